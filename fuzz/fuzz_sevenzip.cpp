// The 7z reader over arbitrary bytes: open with the caps media acquisition
// uses, then unpack every member in order and the last one again (a second
// reader). Beyond not crashing, the member list must keep its promises and
// every extraction must stay within its cap and the recorded size.

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "acquire/SevenZipArchive.h"

namespace {

constexpr u64 unpackCap = 268'435'456;
constexpr u64 fileCountCap = 65'536;
constexpr u64 memberCap = 35'651'584;

void check(bool condition, const char* message) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_sevenzip: %s\n", message);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  SevenZipArchive archive;
  std::string error;
  if (!archive.open(std::span<const u8>(data, size), error, unpackCap, fileCountCap)) {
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
