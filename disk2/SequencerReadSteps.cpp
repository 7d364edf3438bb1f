#include "disk2/SequencerReadSteps.h"

namespace {

constexpr u8 qaBit = 0x02;

// The index a PROM output byte leads to: output bits 4-7 become the state
// bits 5, 0, 6 and 7; the inputs (Q6, Q7, the pulse) stay; QA follows the
// data register's top bit.
u8 nextIndex(u8 index, u8 out, u8 data) {
  return static_cast<u8>((index & 0x1C) | ((out & 0x10) << 1) | ((out >> 5) & 1) | (out & 0xC0) |
                         ((data >> 6) & qaBit));
}

}  // namespace

SequencerReadSteps::SequencerReadSteps(const DiskIIProms::Page& prom) {
  // One tick, from every read-mode index with every data register.
  for (unsigned index = 0; index < 256; ++index) {
    if (index & 0x0C) continue;  // Q6 or Q7 set: not reading
    for (unsigned data = 0; data < 256; ++data) {
      const u8 out = prom[index];
      u8 next = static_cast<u8>(data);
      bool passable = true;
      switch (out & 0x0F) {
        case 8:
        case 12:
          break;  // NOP
        case 9:
          next = static_cast<u8>(data << 1);  // SL0
          break;
        case 13:
          next = static_cast<u8>(data << 1 | 1);  // SL1
          break;
        case 10:
        case 11:
        case 14:
        case 15:
          passable = false;  // SR, LD
          break;
        default:
          next = 0;  // CLR
          break;
      }
      moves[0][packed(static_cast<u8>(index), static_cast<u8>(data))] =
          passable ? packed(nextIndex(static_cast<u8>(index), out, next), next) : blocked;
    }
  }
  // Twice as many ticks: the move from where the shorter one leads.
  for (int level = 1; level < levels; ++level) {
    const auto& shorter = moves[static_cast<size_t>(level - 1)];
    auto& longer = moves[static_cast<size_t>(level)];
    for (size_t state = 0; state < stateCount; ++state) {
      const State half = shorter[state];
      longer[state] = half == blocked ? blocked : shorter[half];
    }
  }
}
