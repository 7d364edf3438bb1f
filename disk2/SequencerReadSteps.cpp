#include "disk2/SequencerReadSteps.h"

#include "disk2/SequencerProm.h"

using namespace sequencer;

SequencerReadSteps::SequencerReadSteps(const DiskIIProms::Page& prom) {
  // One tick, from every read-mode index with every data register.
  for (unsigned index = 0; index < 256; ++index) {
    if (index & 0x0C) continue;  // Q6 or Q7 set: not reading
    for (unsigned data = 0; data < 256; ++data) {
      const u8 out = prom[index];
      u8 next = static_cast<u8>(data);
      bool passable = true;
      switch (commandOf(out)) {
        case Command::Nop:
          break;
        case Command::ShiftLeft0:
          next = static_cast<u8>(data << 1);
          break;
        case Command::ShiftLeft1:
          next = static_cast<u8>(data << 1 | 1);
          break;
        case Command::ShiftRight:
        case Command::Load:
          passable = false;
          break;
        case Command::Clear:
          next = 0;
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
