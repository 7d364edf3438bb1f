// Hostile volumes, listings and host folders: no pass writes outside the
// served folder or loses a host file. A sentinel tree beside the folder is
// compared by bytes, kind and last-write time after every pass.

#include <gtest/gtest.h>

#include <filesystem>

#include "FolderTestSupport.h"
#include "media/HostNames.h"
#include "media/ProdosFolderDecoder.h"
#include "platform/FileTimes.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using foldertest::RawVolume;
using namespace qelp;

namespace {

class HostileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    outside = fs::weakly_canonical(dir / "outside");
    served = fs::weakly_canonical(dir / "served");
    foldertest::makeSentinelTree(outside);
    fs::create_directories(served);
    fs::create_symlink(outside / "secret.txt", served / "LINKF");
    fs::create_directory_symlink(outside / "dir", served / "LINKD");
    fs::create_symlink(outside / "HELLO.txt", served / "HELLO.txt");
    fs::create_symlink(outside / "dir" / "A.bin", served / "A.bin");
    sentinel = foldertest::snapshotTree(outside);
    hostBefore = foldertest::snapshotTree(served);
  }

  // Runs the volume through passes without and with a sync time, with and
  // without the registry, then checks that nothing outside changed and that
  // every host entry that was in the folder is still there, as it was.
  void passes(const std::vector<u8>& volume, const MountListings* listings = nullptr) {
    FingerprintRegistry registry;
    for (const bool withSync : {false, true}) {
      const std::optional<i64> sync = withSync ? std::optional(platform::currentFileTime()) : std::nullopt;
      const FolderDecodeResult result =
          decodeVolumeToFolder(volume, served.string(), sync, withSync ? &registry : nullptr, true, listings);
      EXPECT_TRUE(result.hasSyncTime) << result.message;
      ASSERT_EQ(foldertest::snapshotTree(outside), sentinel) << "sync " << withSync;
      const auto host = foldertest::snapshotTree(served);
      for (const auto& [path, entry] : hostBefore) {
        const auto now = host.find(path);
        ASSERT_NE(now, host.end()) << path << " lost";
        EXPECT_EQ(now->second, entry) << path << " changed";
      }
    }
  }

  qelp::test::TempDir dir;
  fs::path outside;
  fs::path served;
  std::map<std::string, foldertest::TreeEntry> sentinel;
  std::map<std::string, foldertest::TreeEntry> hostBefore;
};

TEST_F(HostileFolder, NamesThatLeaveTheFolderOrNameDevices) {
  RawVolume volume(64);
  volume.fill(40, 'x');
  const char* fileNames[] = {"..",    ".",     "...", "CON",      "con.txt", "A/B",
                             "LINKF", "HELLO", "A",   ".PROFILE", "..."};
  u32 slot = 1;
  u32 block = 2;
  for (const char* name : fileNames) {
    const u8 fileType = std::string_view(name) == "HELLO"   ? 0x04
                        : std::string_view(name) == "LINKF" ? 0x00
                                                            : 0x06;
    volume.entry(block, slot, 1, name, 40, 100, fileType);
    if (++slot == 13) {
      volume.chain(block, 3);
      block = 3;
      slot = 0;
    }
  }
  const char* folderNames[] = {"..", ".", "NUL", "A/B", "LINKD", "/"};
  u32 key = 10;
  for (const char* name : folderNames) {
    volume.subdirectoryHeader(key, "X");
    volume.entry(key, 1, 1, "INSIDE", 40, 10);
    volume.entry(block, slot, 0xD, name, key++, 512);
    if (++slot == 13) {
      volume.chain(block, 4);
      block = 4;
      slot = 0;
    }
  }
  passes(volume.bytes);
  EXPECT_TRUE(fs::is_regular_file(served / "%2ePROFILE#060000"));
  EXPECT_FALSE(fs::exists(served / "CON.bin") || fs::exists(served / "NUL") || fs::exists(served / "A"));
}

TEST_F(HostileFolder, BrokenStructures) {
  // Cycles through both chains, subdirectories that are their own parent,
  // pointers past the end of the image, and a tree far too deep.
  RawVolume volume(40);
  volume.fill(30, 'y');
  volume.entry(2, 1, 1, "ONE", 30, 600);
  volume.entry(2, 2, 2, "PASTKEY", 0xFFFF, 600);
  volume.entry(2, 3, 2, "PASTDATA", 31, 600);
  volume.indexPointer(31, 0, 30);
  volume.indexPointer(31, 1, 0xFFF0);
  volume.entry(2, 4, 3, "TREE", 32, 16'777'215);
  volume.indexPointer(32, 0, 0xFFFF);
  volume.entry(2, 5, 0xD, "SELF", 10, 512);
  volume.subdirectoryHeader(10, "SELF");
  volume.entry(10, 1, 0xD, "AGAIN", 10, 512);
  volume.entry(10, 2, 0xD, "UP", 2, 512);
  volume.chain(10, 11);
  volume.chain(11, 10);
  volume.entry(11, 0, 1, "TWO", 30, 10);
  volume.chain(2, 3);
  volume.chain(3, 2);
  passes(volume.bytes);
  EXPECT_TRUE(fs::exists(served / "SELF" / "TWO.bin"));

  RawVolume deep(64);
  for (u32 level = 0; level < 20; ++level) {
    const u32 parent = level == 0 ? 2 : 10 + level - 1;
    deep.entry(parent, 1, 0xD, "D", 10 + level, 512);
    deep.subdirectoryHeader(10 + level, "D");
    deep.entry(10 + level, 2, 1, "F", 40, 1);
  }
  passes(deep.bytes);
}

TEST_F(HostileFolder, ListingsWithAbsoluteOrParentHostNames) {
  RawVolume volume(64);
  volume.fill(40, 'z');
  volume.entry(2, 1, 1, "SECRET", 40, 20, 0x04);
  volume.entry(2, 2, 1, "HELLO2", 40, 20, 0x04);
  volume.entry(2, 3, 1, "DOTS", 40, 20, 0x04);
  const char* folders[] = {"UP", "ROOTDIR", "AWAY"};
  for (u32 i = 0; i < 3; ++i) {
    volume.entry(2, 4 + i, 0xD, folders[i], 10 + i, 512);
    volume.subdirectoryHeader(10 + i, folders[i]);
    volume.entry(10 + i, 1, 1, "INNER", 40, 20, 0x04);
  }
  const auto record = [](const std::string& host, const std::string& prodos, bool directory) {
    MountRecord r;
    r.hostName = host;
    r.prodosName = prodos;
    r.isDirectory = directory;
    r.contentKnown = !directory;
    r.fileType = directory ? 0 : 0x04;
    r.fingerprint = 1;  // never the guest's: every file counts as changed
    return r;
  };
  MountListings listings;
  listings[hostPathKey(served)] = {
      record((outside / "secret.txt").string(), "SECRET", false),
      record("../outside/HELLO.txt", "HELLO2", false),
      record("..", "DOTS", false),
      record("..", "UP", true),
      record("/", "ROOTDIR", true),
      record((outside / "dir").string(), "AWAY", true),
  };
  listings[hostPathKey(served / "dir")] = {record("../../outside/dir/A.bin", "INNER", false)};
  passes(volume.bytes, &listings);
  EXPECT_TRUE(fs::is_regular_file(served / "secret.txt"));
  EXPECT_TRUE(fs::is_regular_file(served / "dir" / "A.bin")) << "named as served, inside the folder";
  EXPECT_TRUE(fs::is_regular_file(served / "DOTS.txt"));
}

TEST_F(HostileFolder, ChangesThroughLinksInTheFolderAreRefused) {
  // The guest changes files and folders whose host names are links out of
  // the folder: each is refused, and the summary names them.
  RawVolume volume(64);
  volume.fill(40, 'w');
  volume.entry(2, 1, 1, "LINKF", 40, 30, 0x00);
  volume.entry(2, 2, 1, "HELLO", 40, 30, 0x04);
  volume.entry(2, 3, 0xD, "LINKD", 10, 512);
  volume.subdirectoryHeader(10, "LINKD");
  volume.entry(10, 1, 1, "A", 40, 30);
  const FolderDecodeResult result =
      decodeVolumeToFolder(volume.bytes, served.string(), std::nullopt, nullptr, false, nullptr);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.failedNames, (std::vector<std::string>{"LINKF", "HELLO", "LINKD"}));
  passes(volume.bytes);
}

}  // namespace
