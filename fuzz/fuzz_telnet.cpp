// The serial card's telnet receive filter and its replies: arbitrary client
// bytes, cut into batches, go through telnetFilter and into the card's
// queues with the echo on, and every batch drains the replies and the
// encoded output. The first input byte sets the batch length.
//
// One card serves every input. A new connection starts the telnet
// negotiation, the receive queue and the overrun afresh, and a drain empties
// what the last input left to send, so each input meets the card as a
// client that has just connected. The card's clock never moves, so pacing
// (off until a control write, which no input makes) cannot depend on time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "cards/SuperSerialCard.h"

namespace {

SuperSerialCard& card() {
  static SuperSerialCard instance(2, [] {
    SuperSerialSettings settings;
    settings.steadyClock = [] { return SuperSerialSettings::Clock::time_point{}; };
    return settings;
  }());
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static std::vector<u8> out;  // what the card sends; only its capacity is kept
  SuperSerialCard& serial = card();
  serial.onClientConnected();
  out.clear();
  serial.drainTransmit(out);
  serial.ioWrite(10, 0x1B);  // DTR and echo: received bytes go back out through the encoder
  const size_t batch = static_cast<size_t>(data[0]) + 1;
  std::vector<u8> chunk;
  for (size_t i = 1; i < size; i += batch) {
    chunk.assign(data + i, data + std::min(size, i + batch));
    const size_t kept = serial.telnetFilter(chunk.data(), chunk.size());
    FUZZ_CHECK(kept <= chunk.size(), "the filter keeps no more than it was given");
    serial.onReceived(chunk.data(), kept, true);
    while (serial.ioRead(9) & 0x08) serial.ioRead(8);  // the guest reads what arrived
    out.clear();
    serial.drainTransmit(out);
  }
  return 0;
}
