// The SSI-263 as a guest and a restore would drive it: the first byte picks
// the voice (clips, formants, or the chip model on a table made from the
// input), the next 31 bytes are a state part, the rest pairs of an
// operation and a value: register writes, counted cycles, clock changes,
// rendered blocks. Samples stay finite, the state part loads into a fresh
// chip and saves unchanged, and nothing reads outside its tables.
//
// The chip model costs about a third of a microsecond a clock cycle under
// AddressSanitizer, so one input may render at most an eighth of a second
// of the chip's clock (its blocks' samples x the cycles of each, plus a
// charge a block); renders past that are skipped. That is eight of the
// longest frames and articulation periods (16,384 cycles each), and an
// input that spends it all takes about 40 ms.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "audio/Ssi263.h"

namespace {

constexpr double chipClockHz = 1022727.0;
constexpr double renderBudgetCycles = 1 << 17;  // chip cycles one input may render
constexpr double renderChargeCycles = 256;      // what a block costs beyond its samples

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + Ssi263::stateBytes) return 0;
  static std::array<u8, Ssi263ChipModel::tableBytes> table{};
  const int backEnd = data[0] % 3;
  for (size_t i = 0; i < table.size(); ++i) table[i] = data[(i % (size - 1)) + 1];
  ssi263BackEnd = backEnd;
  Ssi263ChipModel::setTable(backEnd == Ssi263::backEndChipModel ? table.data() : nullptr);

  Ssi263 chip;
  const size_t part = (data[0] & 0x80) ? Ssi263::stateBytesWithoutMode : Ssi263::stateBytes;
  chip.loadState(data + 1, part);
  std::vector<u8> saved;
  chip.saveState(saved);
  Ssi263 fresh;
  fresh.loadState(saved.data(), saved.size());
  std::vector<u8> again;
  fresh.saveState(again);
  FUZZ_CHECK(again == saved, "a saved speech part loads into a fresh chip and saves unchanged");

  std::vector<float> out(512);
  u64 cycle = 0;
  double rendered = 0;
  double budget = renderBudgetCycles;
  for (size_t i = 1 + Ssi263::stateBytes; i + 1 < size; i += 2) {
    const u8 op = data[i];
    const u8 value = data[i + 1];
    switch (op >> 5) {
      case 0:
      case 1:
      case 2:
        chip.beginWrite();
        chip.writeRegister(op & 7, value);
        chip.queueWrite(op & 7, value, cycle);
        break;
      case 3:
        chip.advance(static_cast<i64>(value) << (op & 15));
        cycle += static_cast<u64>(value) << (op & 15);
        break;
      case 4:
        chip.setCpuClock(1022727.0 * (1 + (value & 15)) / (1 + (op & 15)));
        break;
      default: {
        const int n = 1 + (value % 512);
        const u32 rate = (op & 1) ? 44100 : 8000 + 1000u * (op & 31);
        const double step = (op & 2) ? chipClockHz / rate : -1.0;
        const double cost = n * chipClockHz / rate + renderChargeCycles;
        if (cost > budget) break;
        budget -= cost;
        std::fill(out.begin(), out.end(), 0.0f);
        chip.render(out.data(), n, rate, rendered, step);
        rendered += n * chipClockHz / rate;
        for (int k = 0; k < n; ++k) FUZZ_CHECK(std::isfinite(out[static_cast<size_t>(k)]), "finite samples");
        break;
      }
    }
    FUZZ_CHECK(chip.phoneme < 64, "the clip back end's phoneme is a six-bit code");
  }
  Ssi263ChipModel::setTable(nullptr);
  return 0;
}
