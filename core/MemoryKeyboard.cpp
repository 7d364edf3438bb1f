// Memory: the keyboard data read and the pacing after a carriage return.
//
// When a queued carriage return reaches the guest, the keys behind it are
// held until the guest's text page has stopped changing (the program has
// finished reacting to the line) or two seconds of machine time have passed.
// The pause is timed only while the guest polls $C000.

#include "core/Memory.h"

u8 Memory::readKeyboard() {
  if (keyboard.paused.load(std::memory_order_acquire)) {
    if (!cpu) {
      keyboard.resume();
    } else {
      const u64 v = videoCycles(cycleCounter);
      if (!pacingActive) {
        pacingActive = 1;
        pacingStart = pacingLastChange = pacingLastSample = v;
        pacingLastHash = textPageHash();
      } else if (v - pacingLastSample > pacingSampleCycles) {
        pacingLastSample = v;
        const u64 hash = textPageHash();
        if (hash != pacingLastHash) {
          pacingLastHash = hash;
          pacingLastChange = v;
        }
      }
      if (v - pacingLastChange > pacingQuietCycles || v - pacingStart > pacingMaxCycles) {
        pacingActive = 0;
        keyboard.resume();
      }
    }
  }
  if (!keyboard.paused.load(std::memory_order_acquire)) pacingActive = 0;
  return keyboard.readData();
}

u64 Memory::textPageHash() const {
  u64 hash = 0x14650fb0739d0383ull;
  auto mix = [&hash](u8 byte) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  };
  for (u32 addr = 0x0400; addr < 0x0800; ++addr) {
    mix(mainRam[addr]);
    if (iieMode) mix(auxRam[addr]);
  }
  return hash;
}
