// The editor's transactions against a reference that works the plain way:
// before every change it copies the whole image and opens the copy afresh
// (so the whole volume is walked again), and after a failed change it keeps
// the copy. Random sequences of changes, many of them failing half-way
// (disk full, full directories, locked files, bad names), and changes made
// to the image from outside must give the same images and messages as the
// editor with its undo record and kept proof.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ProdosTestVolumes.h"
#include "acquire/ProdosVolume.h"

namespace {

using namespace prodos_test;

class RandomChanges {
 public:
  RandomChanges(u32 seed, u32 blocks) : random(seed) {
    std::string error;
    reference = ProdosVolume::format(blocks, "VOL", error);
    EXPECT_TRUE(subject.open(reference, error)) << error;
    for (const char* folder : {"D1", "D2", "D1/SUB", "D2/SUB"}) {
      EXPECT_TRUE(subject.makeDirectory(folder, error)) << error;
    }
    reference = subject.imageBytes();
  }

  void step(int index) {
    if (!beforeDamage.empty()) {  // undo the last step's damage from outside
      replaceFromOutside(std::move(beforeDamage));
      beforeDamage.clear();
    }
    const u32 kind = pick(100);
    if (kind < 5) {
      editEntryFromOutside();
      return;
    }
    if (kind < 10) {
      damage();
      if (beforeDamage.empty()) return;
    }
    const bool directory = kind < 30;
    const std::string path = randomPath(directory);
    const u8 fileType = pick(20) == 0 ? 0x0F : static_cast<u8>(pick(256));
    const u16 auxType = static_cast<u16>(pick(65536));
    const std::vector<u8> data = pattern(randomSize(), static_cast<u32>(index));
    auto change = [&](ProdosVolume& volume, std::string& error) {
      return directory ? volume.makeDirectory(path, error)
                       : volume.writeFile(path, fileType, auxType, data, error);
    };

    // The reference: a fresh copy, checked in full by the change itself.
    ProdosVolume plain;
    std::string referenceError;
    ASSERT_TRUE(plain.open(reference, referenceError)) << referenceError;
    const bool referenceOk = change(plain, referenceError);
    if (referenceOk) reference = plain.takeImage();

    std::string error;
    const bool ok = change(subject, error);
    const std::string what = "step " + std::to_string(index) +
                             (directory ? ": makeDirectory " : ": writeFile ") + path + " (" +
                             std::to_string(data.size()) + " bytes)";
    ASSERT_EQ(ok, referenceOk) << what << ": " << error << " / " << referenceError;
    if (!ok) {
      ASSERT_EQ(error, referenceError) << what;
      ++failures;
      if (error == "disk full") ++diskFull;
      if (error.starts_with("volume is inconsistent")) ++inconsistent;
    }
    ASSERT_TRUE(subject.imageBytes() == reference) << what << (ok ? "" : ": " + error);
  }

  void finish() {
    ProdosVolume fresh;
    std::string error;
    ASSERT_TRUE(fresh.open(reference, error)) << error;
    if (beforeDamage.empty()) {
      EXPECT_TRUE(fresh.checkConsistency(error)) << error;
    }
  }

  int failures = 0;
  int diskFull = 0;
  int inconsistent = 0;

 private:
  u32 pick(u32 below) { return std::uniform_int_distribution<u32>(0, below - 1)(random); }

  // Mostly new and existing files in a few folders; now and then a name or
  // a folder that cannot work.
  std::string randomPath(bool directory) {
    static const std::vector<std::string> folders = {"D1", "D2", "D1/SUB", "d2/sub", "NOPE", "F1"};
    static const std::vector<std::string> odd = {"DOC.1", "long.name.here", "9BAD", "A_B", "x.y", "D1"};
    std::string path;
    const u32 prefix = pick(20);
    if (prefix == 0) path = "/VOL/";
    if (prefix == 1) path = "/other/";
    if (pick(3) != 0) path += folders[pick(static_cast<u32>(folders.size()))] + "/";
    if (pick(10) == 0) return path + odd[pick(static_cast<u32>(odd.size()))];
    return path + (directory ? "D" + std::to_string(pick(8)) : "F" + std::to_string(pick(60)));
  }

  size_t randomSize() {
    switch (pick(8)) {
      case 0:
        return 0;
      case 1:
        return 512;
      case 2:
        return 513 + pick(2000);
      case 3:
        return 131072 + pick(3) * 20000;  // sapling or tree
      case 4:
        return pick(40000);
      default:
        return pick(600);
    }
  }

  // The image changed by another program: the subject opens it again.
  void replaceFromOutside(std::vector<u8> changed) {
    std::string error;
    if (!subject.open(changed, error)) return;  // both keep the old image
    reference = std::move(changed);
  }

  // What other software does to entries, leaving the volume consistent:
  // locks or unlocks a file, deletes an entry (its slot turns free, its
  // blocks stay marked used), or gives an entry the name of another entry
  // of its directory.
  void editEntryFromOutside() {
    std::vector<Listed> entries;
    const u32 folder = pick(4);
    for (const Listed& e : listDirectory(reference, 2)) {
      if (folder == 0 || (e.storageType == 0xD && e.name == "D" + std::to_string(folder)))
        entries.push_back(e);
    }
    if (folder != 0) {
      if (entries.empty()) return;
      entries = listDirectory(reference, entries.front().keyPointer);
    }
    if (entries.empty()) return;
    const Listed& target = entries[pick(static_cast<u32>(entries.size()))];
    std::vector<u8> changed = reference;
    switch (pick(3)) {
      case 0:
        changed[target.offset + 0x1E] ^= 0x02;
        break;
      case 1:
        changed[target.offset] = 0;
        break;
      default: {
        const Listed& source = entries[pick(static_cast<u32>(entries.size()))];
        changed[target.offset] =
            static_cast<u8>((changed[target.offset] & 0xF0) | (changed[source.offset] & 0x0F));
        std::copy(changed.begin() + source.offset + 1, changed.begin() + source.offset + 16,
                  changed.begin() + target.offset + 1);
        break;
      }
    }
    replaceFromOutside(std::move(changed));
  }

  // Flips a bit-map bit, changes a key pointer or a byte of a volume
  // directory block, for the next change to meet; undone after it.
  void damage() {
    std::vector<u8> changed = reference;
    const std::vector<Listed> entries = listDirectory(changed, 2);
    switch (pick(3)) {
      case 0: {
        const u32 block = pick(word(changed, 2 * 512 + 4 + 0x25));
        setBitMapFree(changed, block, !bitMapFree(changed, block));
        break;
      }
      case 1:
        if (entries.empty()) return;
        changed[entries[pick(static_cast<u32>(entries.size()))].offset + 0x11 + pick(2)] ^= 1u << pick(8);
        break;
      default:
        changed[(2 + pick(4)) * 512 + 4 + 39 + pick(512 - 4 - 39)] = static_cast<u8>(pick(256));
        break;
    }
    beforeDamage = reference;
    replaceFromOutside(std::move(changed));
  }

  std::mt19937 random;
  std::vector<u8> reference;     // the image as the plain way leaves it
  ProdosVolume subject;          // the editor, used the whole time
  std::vector<u8> beforeDamage;  // the image before the last damage, while it lasts
};

class ProdosVolumeTransactions : public ::testing::TestWithParam<u32> {};

TEST_P(ProdosVolumeTransactions, MatchCopyingAndCheckingEveryTime) {
  for (u32 blocks : {280u, 1600u}) {
    RandomChanges changes(GetParam() * 7919 + blocks, blocks);
    for (int i = 0; i < 400; ++i) {
      changes.step(i);
      if (::testing::Test::HasFatalFailure()) return;
    }
    changes.finish();
    // The sequences reach the failures the undo record exists for.
    EXPECT_GT(changes.failures, 40) << blocks;
    EXPECT_GT(changes.diskFull, 0) << blocks;
    EXPECT_GT(changes.inconsistent, 0) << blocks;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProdosVolumeTransactions, ::testing::Range(1u, 9u));

}  // namespace
