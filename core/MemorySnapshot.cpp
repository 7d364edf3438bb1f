// Memory: the environment and extension chunks of the machine snapshot.

#include <bit>
#include <cstring>
#include <utility>

#include "core/ByteStream.h"
#include "core/CpuSocketAccelerator.h"
#include "core/Memory.h"
#include "core/NoSlotClock.h"
#include "core/Storage35Devices.h"

namespace {

// Both chunks start with this version byte.
constexpr u8 chunkVersion = 1;

// Appends a u32 length and whatever `fill` appends after it.
template <class Fill>
void appendSubBlock(std::vector<u8>& out, Fill fill) {
  // A zero length is written first and patched after fill. The length excludes its own four bytes,
  // so a fill of 10 bytes stores 10.
  const size_t lengthAt = out.size();
  appendU32LE(out, 0);
  fill();
  writeU32LE(out.data() + lengthAt, static_cast<u32>(out.size() - lengthAt - 4));
}

template <size_t N>
void appendBytes(std::vector<u8>& out, const std::array<u8, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// The header holds the version, a flags byte (bit 0 for //e mode, bit 1 for a profile present),
// the video standard as 1 or 0, a zero byte and the aux bank count. Then come 12288 flag and byte
// pairs for $D000-$FFFF.
void Memory::writeEnvChunk(std::vector<u8>& out) const {
  appendU8(out, chunkVersion);
  appendU8(out, static_cast<u8>((iieMode ? 0x01 : 0) | (profile ? 0x02 : 0)));
  appendU8(out, videoStandard.load() == 1 ? 1 : 0);
  appendU8(out, 0);
  appendU32LE(out, auxBankCount);

  for (u32 addr = 0xD000; addr <= 0xFFFF; ++addr) {
    const bool watched = !writeWatchMap.empty() && (writeWatchMap[addr] & 1);
    // For a watched address, the flag is the direct-write state that the watch recorded in bit 1,
    // not the current flag.
    const u8 flag = watched ? static_cast<u8>((writeWatchMap[addr] >> 1) & 1) : directWrite[addr];
    u8 rom = 0;
    // The ROM byte is recorded only when the flag is 0. A card overlay from the lowest slot
    // replaces the mainRam byte.
    if (!flag) {
      rom = mainRam[addr];
      for (int slot = 1; slot < SlotBus::slotCount; ++slot) {
        SlotPeripheral* card = slotBus.card(slot);
        u8 overlay = 0;
        if (card && card->romOverlayByte(static_cast<u16>(addr), overlay)) {
          rom = overlay;
          break;
        }
      }
    }
    appendU8(out, flag);
    appendU8(out, rom);
  }

  appendBytes(out, internalCxRom);
  // After the internal Cx ROM comes a zero length for the character ROM, then a sub-block that is
  // empty without a profile.
  appendU32LE(out, 0);  // no character ROM
  appendSubBlock(out, [&] {
    if (profile) profile->writeRomEnv(out);
  });
}

// This is not const because it first copies the live aux arrays back into their bank slot in
// auxBankStore.
void Memory::writeMexChunk(std::vector<u8>& out) {
  appendU8(out, chunkVersion);
  appendU8(out, iieMode);
  appendU16LE(out, iieSwitches);
  appendU8(out, lcReadRam);
  appendU8(out, lcWriteEnabled);
  appendU8(out, lcBank2Selected);
  appendU8(out, lcPreWrite);
  {
    // The display fields are read under displayMutex.
    std::lock_guard<std::mutex> lock(displayMutex);
    const DisplayState& d = displayState;
    for (u8 byte : {d.text, d.mixed, d.page2, d.hires, d.col80, d.an3, d.altChar, d.doubleHires, d.store80})
      appendU8(out, byte);
  }
  appendU64LE(out, cycleCounter);
  // Only paddle timer 0 goes here. Timers 1-3 follow in sub-block 3.
  appendU64LE(out, gameInput.paddleStart[0]);
  appendBytes(out, lcBank1);
  appendBytes(out, lcBank2);
  appendBytes(out, lcHigh);

  appendU32LE(out, auxBankCount);
  const bool banked = auxBankCount > 1;
  // The low 7 bits hold the bank index. Bit 7 marks that no bank is selected, and it is set only
  // when there are several banks.
  appendU8(out, static_cast<u8>((auxBankIndex & 0x7F) | (banked && auxBankNone ? 0x80 : 0)));
  if (!banked) {
    appendBytes(out, auxRam);
    appendBytes(out, auxLcBank1);
    appendBytes(out, auxLcBank2);
    appendBytes(out, auxLcHigh);
  } else {
    const size_t slotAt = static_cast<size_t>(auxBankIndex) * auxBankBytes;
    // The copy back is skipped when no bank is selected or the slot lies past the end of the
    // store.
    if (!auxBankNone && slotAt + auxBankBytes <= auxBankStore.size()) {
      u8* slotBytes = auxBankStore.data() + slotAt;
      const std::pair<const u8*, size_t> parts[] = {{auxRam.data(), auxRam.size()},
                                                    {auxLcBank1.data(), auxLcBank1.size()},
                                                    {auxLcBank2.data(), auxLcBank2.size()},
                                                    {auxLcHigh.data(), auxLcHigh.size()}};
      for (const auto& [bytes, size] : parts) {
        std::memcpy(slotBytes, bytes, size);
        slotBytes += size;
      }
    }
    appendU32LE(out, static_cast<u32>(auxBankStore.size()));
    out.insert(out.end(), auxBankStore.begin(), auxBankStore.end());
  }
  appendU8(out, iicSlot5RomEnabled);

  // 1. IWM
  appendSubBlock(out, [&] {
    if (iwm) iwm->saveState(out);
  });
  // 2. machine profile
  appendSubBlock(out, [&] {
    if (profile) profile->saveState(out);
  });
  // 3. IIc latches, annunciators and paddle timers
  appendSubBlock(out, [&] {
    const int owner = slotBus.expansionRomOwner;
    // An expansion owner outside 1-7 is saved as 0.
    for (u8 byte : {intC8Rom, ioudis, vblIrqEnabled, vblIrqPending, displayState.an0, an1, displayState.an2,
                    inVisiblePart, iicC5Latch, static_cast<u8>(owner >= 1 && owner <= 7 ? owner : 0),
                    iicFixedSlotCardSeen})
      appendU8(out, byte);
    for (int timer = 1; timer < 4; ++timer) appendU64LE(out, gameInput.paddleStart[timer]);
    // Each paddle duration is cut to 16 bits.
    for (u32 duration : gameInput.paddleDuration) appendU16LE(out, static_cast<u16>(duration));
  });
  // 4. No-Slot Clock
  appendSubBlock(out, [&] {
    if (noSlotClock) noSlotClock->writeState(out);
  });
  // 5, 6. the first two 3.5-inch drives
  for (int drive = 0; drive < 2; ++drive) {
    // Drives 0 and 1 go here, and drive 2 follows in sub-block 8.
    appendSubBlock(out, [&] {
      if (driveMux) driveMux->saveDriveState(drive, out);
    });
  }
  // 7. the IIc's slot-4 card
  appendSubBlock(out, [&] {
    if (profile) {
      // The slot-4 card's state is saved only when a profile exists.
      if (SlotPeripheral* card = slotBus.card(4)) card->saveIIcState(out);
    }
  });
  // 8. the third 3.5-inch drive
  appendSubBlock(out, [&] {
    if (driveMux) driveMux->saveDriveState(2, out);
  });
  // 9. CPU-socket accelerator
  appendSubBlock(out, [&] {
    if (accelerator) accelerator->saveState(out);
  });
  // 10. video clock mapping, empty at nominal speed
  appendSubBlock(out, [&] {
    // The block stays empty at ratio 1.0 with equal anchors.
    if (videoRatio == 1.0 && videoAnchor == cpuAnchor) return;
    appendU64LE(out, cpuAnchor);
    appendU64LE(out, videoAnchor);
    // The ratio is stored as the raw bits of the double.
    appendU64LE(out, std::bit_cast<u64>(videoRatio));
  });
  // 11. joystick adapter
  appendSubBlock(out, [&] {
    appendU8(out, 1);
    appendU8(out, gameInput.digitalJoystickMode);
    appendU8(out, gameInput.digitalJoystickBits[0]);
    appendU8(out, gameInput.digitalJoystickBits[1]);
    appendU8(out, gameInput.joystickConnected);
  });
}
