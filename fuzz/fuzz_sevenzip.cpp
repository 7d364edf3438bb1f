// The 7z reader over arbitrary bytes: open with the caps media acquisition
// uses, then unpack every member in order and the last one again (a second
// reader). Beyond not crashing, the member list must keep its promises and
// every extraction must stay within its cap and the recorded size.
//
// The first byte's bit 0 asks for the start and next headers' CRC-32 to be
// set right before opening, so that mutated headers get past the checks
// and reach libarchive.
//
// Crafted headers that make libarchive and liblzma reserve large blocks
// meet an allocation failure instead (LargeReservations.h).

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "acquire/SevenZipArchive.h"
#include "core/ByteStream.h"
#include "core/Crc32.h"
#include "fuzz/LargeReservations.h"

namespace {

constexpr u64 unpackCap = 268'435'456;
constexpr u64 fileCountCap = 65'536;
constexpr u64 memberCap = 35'651'584;

void check(bool condition, const char* message) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_sevenzip: %s\n", message);
  std::abort();
}

// Stores the CRC-32 of the next header (when it lies inside) and of the
// start header.
void fixHeaderCrcs(std::vector<u8>& bytes) {
  if (bytes.size() < 32 || !isSevenZip(bytes)) return;
  const u64 offset = u64{readU32LE(&bytes[12])} | u64{readU32LE(&bytes[16])} << 32;
  const u64 length = u64{readU32LE(&bytes[20])} | u64{readU32LE(&bytes[24])} << 32;
  const u64 room = bytes.size() - 32;
  if (offset <= room && length <= room - offset) writeU32LE(&bytes[28], crc32(&bytes[32 + offset], length));
  writeU32LE(&bytes[8], crc32(&bytes[12], 20));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size == 0) return 0;
  std::vector<u8> input(data + 1, data + size);
  if (data[0] & 1) fixHeaderCrcs(input);
  SevenZipArchive archive;
  std::string error;
  if (!archive.open(input, error, unpackCap, fileCountCap)) {
    check(!archive.isOpen() && archive.members().empty() && !error.empty(), "a failed open left state");
    return 0;
  }
  const std::vector<SevenZipMember>& members = archive.members();
  check(members.size() <= fileCountCap, "more members than allowed");
  u64 total = 0;
  for (const SevenZipMember& member : members) {
    check(!member.isDirectory || member.size == 0, "a directory with a size");
    check(member.name.find('\\') == std::string::npos, "a backslash left in a name");
    total += member.size;
    check(total <= unpackCap, "members past the unpack cap");
  }
  std::vector<u64> order;
  for (u64 i = 0; i < members.size(); ++i) order.push_back(i);
  if (!members.empty()) order.push_back(members.size() - 1);
  order.push_back(members.size());  // no such member
  for (const u64 i : order) {
    std::vector<u8> out;
    if (archive.extract(i, out, error, memberCap)) {
      check(i < members.size(), "a member past the end");
      check(out.size() <= members[i].size && out.size() <= memberCap, "more bytes than recorded");
    } else {
      check(out.empty() && !error.empty(), "a failed extraction left bytes or no text");
    }
  }
  return 0;
}
