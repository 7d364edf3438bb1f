#pragma once
// What every fuzz target shares: a reader that takes choices from the front
// of the input, a check that stops the run with a message when a property of
// the product fails (libFuzzer keeps the input as a crash), and a logger
// that formats every message but prints none, so that a hundred thousand
// refusals a second do not flood the terminal or slow the run.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "services/Logger.h"
#include "services/Types.h"

namespace fuzz {

// Stops the run when a property the product promises does not hold.
#define FUZZ_CHECK(condition, message)                                                           \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, message, \
                   #condition);                                                                  \
      std::abort();                                                                              \
    }                                                                                            \
  } while (false)

// Reads choices from the front of the input; what is left is the payload.
class Input {
 public:
  Input(const u8* data, size_t size) : bytes(data, size) {}

  // The next byte, or 0 when the input is used up.
  u8 byte() {
    if (bytes.empty()) return 0;
    const u8 value = bytes.front();
    bytes = bytes.subspan(1);
    return value;
  }
  u16 word() {
    const u8 low = byte();
    return static_cast<u16>(low | byte() << 8);
  }
  std::span<const u8> rest() const { return bytes; }

 private:
  std::span<const u8> bytes;  // not yet consumed
};

// `pattern` repeated (and cut) to `length` bytes; zeros for an empty pattern.
// Like every buffer handed to the product, the result is new and exactly
// as long as the data, so that AddressSanitizer sees a read past its end.
inline std::vector<u8> tiled(std::span<const u8> pattern, size_t length) {
  std::vector<u8> out(length, 0);
  if (pattern.empty()) return out;
  for (size_t at = 0; at < length; at += pattern.size()) {
    std::copy_n(pattern.begin(), std::min(pattern.size(), length - at),
                out.begin() + static_cast<ptrdiff_t>(at));
  }
  return out;
}

// Each byte as eight bit cells (0 or 1), most significant first, in a new
// vector exactly as long as the cells.
inline std::vector<u8> bitCellsOf(std::span<const u8> bytes) {
  std::vector<u8> cells(bytes.size() * 8);
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (size_t bit = 0; bit < 8; ++bit) cells[i * 8 + bit] = (bytes[i] >> (7 - bit)) & 1;
  }
  return cells;
}

// 64-bit FNV-1a over the input: the seed of choices the input does not spell out.
inline u64 hashOf(const u8* data, size_t size) {
  u64 hash = 0xCBF29CE484222325ULL;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ULL;
  return hash;
}

// Installs the silent log sink before the first input runs.
inline void quietLogging() {
  Logger::instance().setSink([](void*, int, const char*, const char*) {}, nullptr);
}

}  // namespace fuzz
