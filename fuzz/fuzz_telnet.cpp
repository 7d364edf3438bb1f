// The serial card's telnet receive filter and its replies: arbitrary client
// bytes, cut into batches, go through telnetFilter and into the card's
// queues with the echo on, and every batch drains the replies and the
// encoded output. The first input byte sets the batch length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cards/SuperSerialCard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SuperSerialCard card(2);
  card.onClientConnected();
  card.ioWrite(10, 0x1B);  // DTR and echo: received bytes go back out through the encoder
  const size_t batch = static_cast<size_t>(data[0]) + 1;
  std::vector<u8> chunk;
  std::vector<u8> out;
  for (size_t i = 1; i < size; i += batch) {
    chunk.assign(data + i, data + std::min(size, i + batch));
    const size_t kept = card.telnetFilter(chunk.data(), chunk.size());
    if (kept > chunk.size()) __builtin_trap();
    card.onReceived(chunk.data(), kept, true);
    while (card.ioRead(9) & 0x08) card.ioRead(8);  // the guest reads what arrived
    out.clear();
    card.drainTransmit(out);
  }
  return 0;
}
