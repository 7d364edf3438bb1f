#pragma once
// A 3.5-inch disk as a capture file holds it: the flux transitions of one
// revolution per track side, and the capture file's own bytes, which a save
// writes again with the changed track sides stored as flux.
//
// The record is shared by reference count between the medium and the saves
// that run in the background. Once a save may hold it, nobody changes it in
// place: the medium copies it before it writes flux (copy on write), so a
// save in flight keeps the version it was given.
//
// Capture files are WOZ 2 or MOOF: a 12-byte header (the CRC-32 of what
// follows at bytes 8-11), then chunks of a 4-character id, a u32 LE data size
// and the data. A rewrite relies on INFO, TMAP, TRKS and FLUX only:
//
//   TMAP, FLUX  160 bytes, one per track slot (cylinder x 2 + side): the
//               index of the slot's TRKS entry, $FF for none; a FLUX entry
//               wins over the TMAP entry
//   TRKS        160 entries of 8 bytes (starting block u16, block count u16,
//               bit count u32; a flux track counts its flux bytes), then the
//               track data in whole 512-byte blocks from the file start
//   INFO        WOZ 2: version at 0, largest track at 44, FLUX block at 46,
//               largest flux track at 48; MOOF: 38, 40 and 42
//
// Flux data is one byte per interval between transitions, in 125 ns ticks;
// 255 adds 255 ticks and continues the interval, so 255 ticks is 255, 0.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "services/Types.h"

namespace qelp {

struct Disk35Bitstream {
  static constexpr int slotCount = 160;                         // cylinder x 2 + side
  static constexpr u64 largestRewriteBytes = 16 * 1024 * 1024;  // a rewritten capture never exceeds this

  template <typename T>
  using PerSlot = std::array<T, slotCount>;

  // Where the chunks of a capture file lie, as the rewrite needs them.
  struct CaptureLayout {
    u64 infoData = 0;        // INFO data offset
    u64 infoSize = 0;        // INFO data size
    u64 tmapData = 0;        // TMAP data offset
    u64 trksData = 0;        // TRKS data offset
    u64 trksEnd = 0;         // just past the TRKS data
    u64 fluxChunk = 0;       // offset of the FLUX chunk's 8-byte header; 0 without one
    u64 fluxEnd = 0;         // just past the FLUX data
    u64 fluxBlockField = 0;  // offset of the FLUX block number within INFO's data (46 or 40)
    PerSlot<u8> tmap{};      // the TMAP data
    PerSlot<u8> fluxMap{};   // the FLUX data; all $FF without a FLUX chunk
  };

  std::vector<u8> captureBytes;    // the capture file as it was read (WOZ 2 or MOOF chunks)
  PerSlot<std::vector<u32>> flux;  // transition times of one revolution, ascending, 125 ns ticks
  PerSlot<u32> revolutionTicks{};  // one revolution, 125 ns ticks; 0 = the slot has no flux
  PerSlot<bool> changed{};         // flux replaced since the capture was read; never cleared
  bool moofLayout = false;         // INFO in the MOOF layout, else WOZ 2

  // Checks that captureBytes can be rewritten safely and fills `out`.
  // Returns the reason when it cannot: "Truncated bitstream chunk.",
  // "Capture layout cannot be rewritten safely.", "Invalid capture track
  // map." or "Track data lies outside its TRKS chunk.".
  [[nodiscard]] std::optional<std::string> checkCaptureLayout(CaptureLayout& out) const;

  // Builds the new capture file in `out`: the file as read, with every
  // changed slot stored as a flux track (in place when its old entry has
  // room, else appended), the old FLUX chunk dropped and a new 512-byte one
  // appended on a block boundary, INFO's fields and the CRC-32 updated. On
  // failure `out` is empty and `error` holds one of the messages above,
  // "No free capture track descriptor." or "Capture rewrite exceeds the
  // 16 MiB limit.". Reads the record only, so it runs on any thread.
  [[nodiscard]] bool rewriteCapture(std::vector<u8>& out, std::string& error) const;
};

}  // namespace qelp
