#pragma once
// The blocks the crash test's child writes: each carries the round that
// wrote it, so a file holding blocks of two rounds at once shows up.

#include <array>

#include "services/Types.h"

namespace qelp::test {

inline constexpr unsigned crashFirstBlock = 10;  // the block image's rounds: blocks 10-19
inline constexpr unsigned crashBlockCount = 10;
inline constexpr unsigned crashTrackBlocks = 12;  // the capture's rounds: cylinder 0, side 0 (blocks 0-11)

inline std::array<u8, 512> crashStampBlock(unsigned block, u32 round) {
  std::array<u8, 512> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(round * 29 + block * 3 + i);
  for (int k = 0; k < 4; ++k) b[static_cast<size_t>(k)] = static_cast<u8>(round >> (8 * k));
  return b;
}

// The round a stamped block carries, or -1 when it is not one.
inline i64 crashStampOf(unsigned block, const u8* data) {
  const u32 round =
      static_cast<u32>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<u32>(data[3]) << 24);
  const std::array<u8, 512> expected = crashStampBlock(block, round);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (data[i] != expected[i]) return -1;
  }
  return round;
}

}  // namespace qelp::test
