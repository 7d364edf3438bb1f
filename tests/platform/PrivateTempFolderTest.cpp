// A folder a run works in while it lasts: private, marked as a run's, and
// gone with the run's own files when the run ends. What killed runs left
// behind goes with the next run's make, and nothing else does: not a folder
// of the user's own at such a name, not one another user renamed there,
// and nothing at all where another user may rename entries.

#include "platform/PrivateTempFolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/FolderHandle.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::platform::FolderHandle;
using qelp::platform::PrivateTempFolder;

namespace {

constexpr const char* prefix = "qelp-media-";

// The names the runs of these tests give their files.
bool ownName(std::string_view name) { return name.starts_with("own-"); }

// A run's folder made in `parent`; the folders it was told it left go to `left`.
std::unique_ptr<PrivateTempFolder> makeIn(const fs::path& parent, std::vector<fs::path>* left = nullptr) {
  std::error_code ec;
  const FolderHandle held = FolderHandle::open(parent, ec);
  auto made = PrivateTempFolder::make(
      held, parent, prefix, ownName,
      [left](const fs::path& folder, const std::vector<std::string>&) {
        if (left) left->push_back(folder);
      },
      ec);
  EXPECT_TRUE(made) << ec.message();
  return made;
}

// The folder of a run in `parent` that ended without a word (killed): made,
// given the run's files, and left as the process ends. It is made alone in
// a folder of its own, so that its make sweeps none made before, then
// moved beside them.
fs::path folderOfAKilledRun(const fs::path& parent) {
  static int folders = 0;
  const fs::path alone = parent / ("alone-" + std::to_string(++folders));
  fs::create_directory(alone);
  fs::permissions(alone, fs::perms::owner_all);
  int path[2];
  if (::pipe(path) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(path[0]);
    const std::unique_ptr<PrivateTempFolder> made = makeIn(alone);
    if (!made) ::_exit(1);
    std::ofstream(made->path() / "own-GAME.DSK") << "guest";
    std::ofstream(made->path() / "own-GAME.DSK.4242-1.qelptmp") << "curl's download";
    const std::string text = made->path().string();
    ::_exit(::write(path[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(path[1]);
  std::string text;
  char bytes[256];
  for (ssize_t got; (got = ::read(path[0], bytes, sizeof bytes)) > 0;) text.append(bytes, size_t(got));
  ::close(path[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && !text.empty());
  if (text.empty()) return {};
  const fs::path folder = parent / fs::path(text).filename();
  fs::rename(text, folder);
  fs::remove(alone);
  return folder;
}

fs::path folderWithFiles(const fs::path& folder) {
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  std::ofstream(folder / "photo.jpg") << "mine";
  std::ofstream(folder / "own-notes.txt") << "mine too";
  return folder;
}

// Made private in the temporary folder under a fresh name, with its mark,
// and gone with the run's own files when dropped. A folder that then holds
// anything else is left, with that, and the run told; a folder it does
// not own at its name is left alone.
TEST(PrivateTempFolder, IsPrivateAndGoesWithTheRunsOwnFiles) {
  qelp::test::TempDir dir;
  std::vector<fs::path> left;
  auto first = makeIn(dir.path(), &left);
  auto second = makeIn(dir.path(), &left);
  auto third = makeIn(dir.path(), &left);
  ASSERT_TRUE(first && second && third);
  const fs::path made = first->path();
  EXPECT_EQ(made.parent_path(), dir.path());
  EXPECT_TRUE(made.filename().string().starts_with(prefix));
  EXPECT_EQ(made.filename().string().size(), std::string(prefix).size() + 6);
  EXPECT_NE(made, second->path());
  EXPECT_EQ(fs::symlink_status(made).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(made / PrivateTempFolder::markName)));
  std::ofstream(made / "own-disk.dsk") << "guest";
  std::ofstream(made / "own-disk.dsk.1-1.qelptmp") << "temp";
  first.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));

  // Something of the user's in it: only the run's own files go.
  const fs::path kept = second->path();
  std::ofstream(kept / "own-disk.dsk") << "guest";
  std::ofstream(kept / "photo.jpg") << "mine";
  fs::create_directory(kept / "own-folder");  // the run's files are regular files only
  second.reset();
  EXPECT_EQ(left, std::vector<fs::path>{kept});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kept)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"own-folder", "photo.jpg"}));

  // Swapped for another folder at its name: that one stays.
  const fs::path other = third->path();
  fs::rename(other, dir / "moved");
  fs::create_directory(other);
  std::ofstream(other / "own-theirs") << "x";
  third.reset();
  EXPECT_TRUE(fs::exists(other / "own-theirs"));
  EXPECT_TRUE(fs::is_empty(dir / "moved"));
}

// A folder a killed run left (its mark, which nobody holds in use) goes,
// with the run's files, when the next run makes one; one that also holds
// anything else keeps that and stays, and the run is told. One that a live
// run holds in use stays, and so does anything that is no run's folder: a
// folder of the user's own at such a name (no mark), another prefix, a
// longer name, a link (and what it leads to), another user's folder.
TEST(PrivateTempFolder, FoldersKilledRunsLeftGoWithTheNextMake) {
  qelp::test::TempDir dir;
  const std::unique_ptr<PrivateTempFolder> live = makeIn(dir.path());
  ASSERT_TRUE(live);
  std::ofstream(live->path() / "own-GAME.DSK") << "guest";
  const fs::path killed = folderOfAKilledRun(dir.path());
  const fs::path killedWithMore = folderOfAKilledRun(dir.path());
  const fs::path linked = folderOfAKilledRun(dir.path());
  ASSERT_FALSE(killed.empty() || killedWithMore.empty() || linked.empty());
  std::ofstream(killedWithMore / "photo.jpg") << "put there since";
  fs::rename(linked, dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", linked);
  const std::vector<fs::path> notRuns = {folderWithFiles(dir / "qelp-media-photos"),
                                         folderWithFiles(dir / "qelp-other-Zz99Zz"),
                                         folderWithFiles(dir / "qelp-media-Zz99Zz9")};
  fs::path theirs;
  if (::geteuid() == 0) {
    theirs = folderOfAKilledRun(dir.path());
    for (const auto& entry : fs::recursive_directory_iterator(theirs))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }

  std::vector<fs::path> left;
  const std::unique_ptr<PrivateTempFolder> next = makeIn(dir.path(), &left);
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(fs::symlink_status(killed))) << "left by a killed run";
  EXPECT_EQ(left, std::vector<fs::path>{killedWithMore});
  EXPECT_TRUE(fs::exists(killedWithMore / "photo.jpg"));
  EXPECT_FALSE(fs::exists(killedWithMore / "own-GAME.DSK"));
  EXPECT_TRUE(fs::exists(live->path() / "own-GAME.DSK")) << "in use by a live run";
  for (const fs::path& folder : notRuns) {
    EXPECT_TRUE(fs::exists(folder / "photo.jpg")) << folder;
    EXPECT_TRUE(fs::exists(folder / "own-notes.txt")) << folder;
  }
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "own-GAME.DSK"));
  if (!theirs.empty()) {
    EXPECT_TRUE(fs::exists(theirs / "own-GAME.DSK"));
  }
}

// Where another user may rename entries (a folder every user may write to,
// without the sticky bit), nothing is swept: neither a killed run's folder
// nor a folder of the user's own that the other user renamed to such a
// name. In a sticky folder, where nobody renames another user's entries, a
// killed run's folder goes.
TEST(PrivateTempFolder, NothingIsSweptWhereAnotherUserMayRename) {
  qelp::test::TempDir dir;
  const fs::path open = dir / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  const fs::path killed = folderOfAKilledRun(open);
  ASSERT_FALSE(killed.empty());
  fs::path renamed;
  if (qelp::test::cannotActAsOtherUser().empty()) {
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    folderWithFiles(open / "photos");
    renamed = open / "qelp-media-Ph0t0s";
    const qelp::test::ProgramResult moved =
        qelp::test::runAsOtherUser({"mv", (open / "photos").string(), renamed.string()});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
  }

  ASSERT_TRUE(makeIn(open));
  EXPECT_TRUE(fs::exists(killed / "own-GAME.DSK"));
  if (!renamed.empty()) {
    EXPECT_TRUE(fs::exists(renamed / "photo.jpg"));
    EXPECT_TRUE(fs::exists(renamed / "own-notes.txt"));
  }

  fs::permissions(open, fs::perms::sticky_bit, fs::perm_options::add);
  ASSERT_TRUE(makeIn(open));
  EXPECT_FALSE(fs::exists(fs::symlink_status(killed)));
}

}  // namespace
