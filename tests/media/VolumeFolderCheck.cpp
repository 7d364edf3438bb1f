/*
 * Checks one ProDOS volume decoded into a host folder against what the tests' own reader lists.
 * readVolume supplies the files and folders, and decodeVolumeToFolder writes them. Each listed
 * file is then matched by name prefix to exactly one host file through candidatesFor, compared
 * byte for byte, and its read-only state checked against its access byte. A second decode is then
 * given the first one's syncTime, and the folder tree, captured with snapshotTree before it, must
 * come out unchanged with nothing written and no conflicts.
 */
#include "VolumeFolderCheck.h"

#include <gtest/gtest.h>

#include <map>

#include "FolderTestSupport.h"
#include "ProdosTestReader.h"
#include "media/ProdosFolderDecoder.h"
#include "support/FileContents.h"

namespace fs = std::filesystem;

namespace prodostest {

namespace {

// Read-only here means no write bit is set for owner, group or others.
bool isReadOnly(const fs::path& path) {
  const fs::perms mode = fs::status(path).permissions();
  return (mode & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) ==
         fs::perms::none;
}

// The host files a reader's file may have become: named after it plus, at
// most, a plain extension or a "#TTAAAA" type suffix.
std::vector<fs::path> candidatesFor(const fs::path& folder, const std::string& prodosName) {
  std::vector<fs::path> found;
  std::error_code ec;
  // The error_code overload turns a missing folder into an empty result instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prodosName)) continue;
    const std::string rest = name.substr(prodosName.size());
    // A suffix of exactly seven characters starting with '#' is taken as the type form, without
    // checking its characters.
    const bool plain = rest.empty() || rest == ".txt" || rest == ".bin" || rest == ".sys" || rest == ".bas" ||
                       rest == ".int" || (rest.size() == 7 && rest[0] == '#');
    if (plain) found.push_back(entry.path());
  }
  return found;
}

}  // namespace

void expectVolumeDecodesIntoFolder(const std::vector<u8>& volume, const fs::path& folder,
                                   const std::vector<std::string>& names) {
  const Listing listing = readVolume(volume);
  ASSERT_FALSE(listing.files.empty());
  size_t withData = 0;
  // Only storage types 1 to 3 are expected on the host; the decode is expected to report ok only
  // when every listed file is of these types.
  for (const File& file : listing.files) withData += file.storage >= 1 && file.storage <= 3;

  const qelp::FolderDecodeResult first =
      qelp::decodeVolumeToFolder(volume, folder.string(), std::nullopt, nullptr, false, nullptr);
  ASSERT_EQ(first.ok, withData == listing.files.size()) << first.message;
  EXPECT_EQ(first.written, withData);
  EXPECT_EQ(first.directories, listing.folders.size());
  EXPECT_TRUE(first.hasSyncTime);

  for (const std::string& name : names) EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  size_t hostFiles = 0;
  // Counting every regular file in the tree catches stray extra files as well as missing ones.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) hostFiles += entry.is_regular_file();
  EXPECT_EQ(hostFiles, withData);
  for (const File& file : listing.files) {
    const std::vector<fs::path> candidates = candidatesFor(folder / file.folder, file.name);
    if (file.storage > 3) {
      EXPECT_TRUE(candidates.empty()) << "a file with a resource fork is not written: " << file.name;
      continue;
    }
    ASSERT_EQ(candidates.size(), 1u) << file.folder << "/" << file.name;
    EXPECT_EQ(qelp::test::readFileBytes(candidates[0]), file.data) << candidates[0];
    // A file whose access byte has bit 0x02 clear must come out with no write permission.
    EXPECT_EQ(isReadOnly(candidates[0]), (file.access & 0x02) == 0) << candidates[0];
  }

  // A second pass, as the backing runs it with the first one's sync time,
  // writes nothing and leaves every file as it was.
  const std::map<std::string, foldertest::TreeEntry> before = foldertest::snapshotTree(folder);
  const qelp::FolderDecodeResult second =
      qelp::decodeVolumeToFolder(volume, folder.string(), first.syncTime, nullptr, false, nullptr);
  EXPECT_EQ(second.ok, first.ok) << second.message;
  EXPECT_EQ(second.written, 0u);
  EXPECT_EQ(second.conflicts, 0u);
  EXPECT_EQ(foldertest::snapshotTree(folder), before);
}

}  // namespace prodostest
