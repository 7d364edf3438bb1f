/*
 * Name helpers for the converter: the extension, base name, host-safe name and ProDOS name, plus a
 * DiskCopy 4.2 header test on just a file's first bytes. Its layout constants repeat the
 * DiskCopy42 ones, so the test needs no whole file.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "acquire/ForeignImageConverter.h"
#include "core/ByteStream.h"

namespace {

constexpr size_t diskCopyHeaderBytes = 84;
constexpr size_t diskCopyNameLengthAt = 0;
constexpr u8 diskCopyLongestName = 63;
constexpr size_t diskCopyDataSizeAt = 64;
constexpr size_t diskCopyFormatAt = 82;  // $01 $00
constexpr std::array<u32, 4> diskCopyDataSizes = {409'600, 737'280, 819'200, 1'474'560};

bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string lowerExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t separator = name.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: "disks.v2/readme" has no extension, while
  // "games/DISK.SHK" gives ".shk".
  if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator)) return {};
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool isConvertibleName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> extensions = {".shk", ".sdk",  ".bxy", ".sea",
                                                                 ".dc",  ".dc42", ".a2r"};
  const std::string extension = lowerExtension(name);
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

bool isConvertibleFile(std::string_view name, std::span<const u8> prefix) {
  if (isConvertibleName(name)) return true;
  // Only the header is checked here, not the file's total length, since prefix may be just the
  // start of the file.
  if (lowerExtension(name) != ".image" || prefix.size() < diskCopyHeaderBytes) return false;
  const u32 dataSize = readU32BE(prefix.data() + diskCopyDataSizeAt);
  return prefix[diskCopyFormatAt] == 1 && prefix[diskCopyFormatAt + 1] == 0 &&
         prefix[diskCopyNameLengthAt] <= diskCopyLongestName &&
         std::find(diskCopyDataSizes.begin(), diskCopyDataSizes.end(), dataSize) != diskCopyDataSizes.end();
}

std::string baseNameOrDisk(std::string_view name) {
  const size_t separator = name.find_last_of("/\\");
  std::string_view base = separator == std::string_view::npos ? name : name.substr(separator + 1);
  const size_t dot = base.rfind('.');
  // A leading dot is kept as part of the name, so ".hidden" stays whole; "a/b/GAME.SHK" gives
  // "GAME", and "dir/" gives "DISK".
  if (dot != std::string_view::npos && dot != 0) base = base.substr(0, dot);
  return base.empty() ? "DISK" : std::string(base);
}

std::string sanitiseOutputName(std::string_view name) {
  static constexpr std::string_view unsafe = "/\\:*?\"<>|";
  std::string out(name);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || unsafe.find(c) != std::string_view::npos) c = '_';
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "DISK" : out;
}

// Example: "2nd disk (v1)" builds "2ND.DISK.V1." (each space opens a '.', the '(' is absorbed into
// it, the ')' adds one), loses the trailing dot, then gets "A" in front: "A2ND.DISK.V1". Empty
// text yields "A".
std::string toProdosName(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c & 0x7F);
    if (isAsciiLetter(byte) || (byte >= '0' && byte <= '9')) {
      out += static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte);
    } else if (!out.empty() && out.back() != '.') {
      out += '.';
    }
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty() || !isAsciiLetter(static_cast<unsigned char>(out.front()))) out.insert(out.begin(), 'A');
  if (out.size() > 15) out.resize(15);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}
