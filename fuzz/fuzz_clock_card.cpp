// The clock card's state record and register: the input's first byte gives
// the length of a state record (with the "CLK1" tag put in front when its
// top bit is set) and the next six the host's calendar fields; the rest is a
// script of (operation, value) pairs: register writes, reads, cycles and
// clock rates. At the end the card's record must survive a load into a
// fresh card on the same clock unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "FuzzSupport.h"
#include "cards/ClockCard.h"
#include "core/WallClock.h"

namespace {

std::tm hostTime{};

void supply(std::tm& out, void*) { out = hostTime; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  qelp::wallClockHook = {&supply, nullptr};
  hostTime = std::tm{};
  hostTime.tm_sec = data[1] - 64;
  hostTime.tm_min = data[2] - 64;
  hostTime.tm_hour = data[3] - 64;
  hostTime.tm_mday = data[4] - 64;
  hostTime.tm_mon = data[5] - 64;
  hostTime.tm_year = data[6] * 4 - 400;
  const ClockCard::TimeSource source = [] { return hostTime; };

  ClockCard card(4, source, false);
  size_t position = 7;
  const size_t recordLength = std::min<size_t>(data[0] & 0x7F, size - position);
  std::vector<u8> record(data + position, data + position + recordLength);
  if ((data[0] & 0x80) && record.size() >= 4) std::memcpy(record.data(), "CLK1", 4);
  card.loadState(record.data(), record.size());
  position += recordLength;

  double hz = ClockCard::defaultCpuClockHz;
  for (; position + 1 < size; position += 2) {
    const u8 operation = data[position];
    const u8 value = data[position + 1];
    switch (operation & 3) {
      case 0:
        card.ioWrite(operation >> 4, value);
        break;
      case 1:
        (void)card.ioRead(operation >> 4);
        break;
      case 2:
        card.tick(value * (operation >> 2));
        break;
      case 3:
        hz = 100'000.0 + value * 20'000.0;
        card.setCpuClockHz(hz);
        break;
    }
  }

  std::vector<u8> saved, again;
  card.saveState(saved);
  ClockCard copy(4, source, false);
  copy.setCpuClockHz(hz);
  copy.loadState(saved.data(), saved.size());
  copy.saveState(again);
  FUZZ_CHECK(saved == again, "the state record reloads unchanged");
  qelp::wallClockHook = {};
  return 0;
}
