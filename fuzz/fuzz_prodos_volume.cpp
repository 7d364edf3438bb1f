// libFuzzer target: the ProDOS volume editor on arbitrary images.
//
// Input: the whole 512-byte blocks at the start are the image and the bytes
// after the last whole block drive the changes. An input shorter than three
// blocks formats a fresh volume instead: its first two bytes pick the size
// and the rest drive the changes. Every change must either fail and leave the
// image byte for byte as it was, or succeed and leave a volume that a fresh
// editor opens and checks in full without complaint.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "acquire/ProdosVolume.h"

namespace {

// Reads the change bytes; past the end it gives zeros and `done` turns true.
struct ChangeBytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  bool done() const { return at >= size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

// Names that exist on most volumes the fuzzer builds, new names, names other
// software writes, and names the editor must refuse.
const char* const names[] = {
    "A",   "B",      "SUB",    "DOC.1",   "long.name.here",   "Z9", "a_b", "9BAD",
    "X.Y", "README", "PRODOS", "P8V2.03", "ABCDEFGHIJKLMNOP", "q",  "A B", "BASIC.SYSTEM"};

std::string pathFrom(ChangeBytes& in, const ProdosVolume& volume) {
  const uint8_t shape = in.next();
  std::string path;
  if (shape & 0x80) path = "/" + volume.volumeName() + "/";
  if (shape & 0x40) path += "/";
  const int depth = shape & 3;
  for (int i = 0; i <= depth; ++i) {
    if (i > 0) path += "/";
    path += names[in.next() % (sizeof names / sizeof names[0])];
  }
  return path;
}

// The bytes i * 31 + low (mod 256) for i = 0, 1, ..., up to 195,840 of them:
// every storage type. They are copied from a ramp made once (31 is odd, so
// some start in its first 256 bytes holds `low`) into a new vector exactly
// their length, so that a read past their end is seen.
std::vector<uint8_t> contentsFrom(ChangeBytes& in) {
  constexpr size_t longest = 0xFFFF * 3;
  static const std::vector<uint8_t> ramp = [] {
    std::vector<uint8_t> bytes(longest + 256);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
    return bytes;
  }();
  const size_t high = in.next();
  const size_t low = in.next();
  const size_t start = (low * 223) & 0xFF;  // 223 x 31 = 1 (mod 256)
  const auto first = ramp.begin() + static_cast<std::ptrdiff_t>(start);
  return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>((high << 8 | low) * 3));
}

void requireFullCheckPasses(const std::vector<uint8_t>& image) {
  ProdosVolume fresh;
  std::string error;
  if (!fresh.open(image, error) || !fresh.checkConsistency(error)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image;
  ChangeBytes changes{data, size};
  std::string error;
  if (size < 3 * 512) {
    const uint32_t blocks = size >= 2 ? 7 + (data[0] | data[1] << 8) % 600 : 7;
    image = ProdosVolume::format(blocks, "FUZZ", error);
    changes.at = 2;
  } else {
    const size_t whole = size / 512 * 512;
    image.assign(data, data + whole);
    changes.at = whole;
  }

  ProdosVolume volume;
  if (!volume.open(std::move(image), error)) return 0;
  const bool consistent = volume.checkConsistency(error);

  static std::vector<uint8_t> before;  // capacity kept between inputs
  for (int count = 0; count < 48 && !changes.done(); ++count) {
    before.assign(volume.imageBytes().begin(), volume.imageBytes().end());
    const uint8_t kind = changes.next();
    const std::string path = pathFrom(changes, volume);
    bool ok = false;
    if (kind & 1) {
      ok = volume.makeDirectory(path, error);
    } else {
      const uint8_t fileType = changes.next();
      const std::vector<uint8_t> contents = contentsFrom(changes);
      ok = volume.writeFile(path, fileType, static_cast<uint16_t>(kind << 8 | fileType), contents, error);
    }
    if (!ok) {
      if (volume.imageBytes() != before) std::abort();
    } else {
      if (!consistent) std::abort();  // no change passes on a volume that failed the check
      requireFullCheckPasses(volume.imageBytes());
    }
  }
  return 0;
}
