// The disk list of an archive over arbitrary bytes: the first byte says zip
// or 7z, the rest is the archive (its playlist included). Beyond not
// crashing, a list must hold only disk members, 7z indices that name them,
// no repeats from the playlist, and the first disk must unpack or fail
// cleanly.
//
// A 7z's crafted headers that make libarchive and liblzma reserve large
// blocks meet an allocation failure instead (LargeReservations.h).

#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "acquire/ArchiveDiskList.h"
#include "fuzz/LargeReservations.h"

namespace {

void check(bool condition, const char* message) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_archive_disk_list: %s\n", message);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size == 0) return 0;
  const bool is7z = (data[0] & 1) != 0;
  const std::span<const u8> bytes(data + 1, size - 1);
  ArchiveDiskList list;
  std::string error;
  if (!list.build(bytes, is7z, error)) {
    check(!error.empty(), "a failure without a text");
    return 0;
  }
  check(list.kind == (is7z ? "7z" : "zip"), "wrong kind");
  check(!list.diskNames.empty(), "a list without disks");
  check(is7z ? list.memberIndices.size() == list.diskNames.size() : list.memberIndices.empty(),
        "member indices do not match the names");
  std::set<u64> indices;
  for (size_t k = 0; k < list.diskNames.size(); ++k) {
    check(isDiskMember(list.diskNames[k]), "a listed member is no disk");
    if (is7z) {
      const u64 index = list.memberIndices[k];
      check(index < list.sevenZip.members().size(), "an index past the members");
      check(list.sevenZip.members()[index].name == list.diskNames[k], "an index names another member");
      check(indices.insert(index).second, "a member listed twice");
    }
  }
  std::vector<u8> out;
  if (!list.extractDisk(0, out, error, 1 << 20)) check(out.empty(), "a failed disk left bytes");
  return 0;
}
