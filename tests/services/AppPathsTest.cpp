/*
 * Tests the data folder search through a child process. ScratchTree copies this test program into
 * a scratch folder tree, runs its "paths" scenario with a chosen environment and working folder,
 * and turns the printed name=value lines into lists. The tests check which folder becomes the
 * private home and that it is not created, the order the search visits folders in, that a parent
 * folder met twice is listed once, how folder, empty, missing and absolute names resolve, and that
 * a candidate another user controls is passed over.
 */
#include "services/AppPaths.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FileTestHelpers.h"
#include "platform/ExecutablePath.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;  // nullopt: unset

// A scratch tree with a copy of this test program in apps/bin, run from
// work/a/b unless told otherwise:
//   root/apps/bin/<program>  root/apps/share/QELP  root/local  root/xdg  root/home  root/work/a/b
class ScratchTree {
 public:
  // The root is resolved with canonical, so the expected paths built from it contain no symlinks
  // or relative parts.
  ScratchTree() : root(fs::canonical(dir.path())) {
    for (const char* sub : {"apps/bin", "apps/share/QELP", "local", "xdg", "home", "work/a/b"})
      fs::create_directories(root / sub);
    // The copy in apps/bin is the program the child runs, so its program folder and that folder's
    // parent lie inside the tree.
    fs::copy_file(qelp::platform::executablePath(), program());
  }

  fs::path program() const { return root / "apps" / "bin" / "qelp_program"; }
  fs::path workDir() const { return root / "work" / "a" / "b"; }

  // The "paths" scenario's output as name -> values, in order.
  std::map<std::string, std::vector<std::string>> run(const Env& env,
                                                      const std::vector<std::string>& names = {},
                                                      const fs::path& workDir = {}) const {
    qelp::test::RunOptions options;
    options.workDir = workDir.empty() ? this->workDir() : workDir;
    // A nullopt entry unsets the variable in the child, so a value from the test runner's own
    // environment cannot change the result.
    for (const auto& [name, value] : env) {
      if (value)
        options.setEnv[name] = *value;
      else
        options.unsetEnv.push_back(name);
    }
    std::string joined;
    // Names are joined with '|', for example {"a", "b"} gives "a|b"; an empty list gives an empty
    // string.
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? "|" : "") + names[i];
    options.setEnv[childNamesVariable] = joined;
    const auto result = runChildScenario("paths", options, program());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, std::vector<std::string>> fields;
    std::istringstream lines(result.out);
    // Each line is split at its first '='. Repeated names collect their values in output order, so
    // "found" holds one entry per requested name, and an empty value is kept as "". A line without
    // '=' gives npos, so both its name and its value become the whole line.
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      fields[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return fields;
  }

  // Puts a file `name` into each of `dirs` (an empty entry: the working folder).
  void place(const std::string& name, const std::vector<fs::path>& dirs) const {
    for (const fs::path& d : dirs) {
      // The file's content is its own name; the name may hold subfolders such as "roms/", so its
      // parents are made first.
      const fs::path file = (d.empty() ? workDir() : d) / name;
      fs::create_directories(file.parent_path());
      writeFileText(file, name);
    }
  }

  qelp::test::TempDir dir;
  fs::path root;
};

// Places "roms/rank<i>.rom" in every search folder from position i on, and
// checks that each name is found at exactly its own position, so every
// folder must come before the next.
void expectSearchOrder(const ScratchTree& tree, const Env& env, const std::vector<fs::path>& order) {
  // With three folders, rank0 goes into all three, rank1 into the last two and rank2 only into the
  // last. Finding rank<i> at position i therefore shows that folder i is searched before every
  // later one.
  std::vector<std::string> names;
  for (size_t i = 0; i < order.size(); ++i) {
    names.push_back("roms/rank" + std::to_string(i) + ".rom");
    // The cast turns the index into the signed offset that the iterator addition takes.
    tree.place(names.back(), std::vector<fs::path>(order.begin() + static_cast<long>(i), order.end()));
  }
  const auto fields = tree.run(env, names);
  ASSERT_EQ(fields.at("found").size(), names.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // A file in the working folder is reported by its relative name alone.
    const std::string expected = order[i].empty() ? names[i] : (order[i] / names[i]).string();
    EXPECT_EQ(fields.at("found")[i], expected) << "search position " << i;
  }
}

TEST(DataFolderSearch, LocalAppDataIsSearchedFirst) {
  ScratchTree tree;
  const fs::path& r = tree.root;
  // With LOCALAPPDATA set, its QELP folder is the home, is reported as taken from the environment,
  // and comes first in the search.
  const Env env = {{"LOCALAPPDATA", (r / "local").string()},
                   {"XDG_DATA_HOME", (r / "xdg").string()},
                   {"HOME", (r / "home").string()}};
  const auto fields = tree.run(env);
  EXPECT_EQ(fields.at("home"), std::vector<std::string>{(r / "local" / "QELP").string()});
  EXPECT_EQ(fields.at("fromEnvironment"), std::vector<std::string>{"1"});
  // Made only when something is written there.
  EXPECT_FALSE(fs::exists(r / "local" / "QELP"));
  // The empty path stands for the working folder, work/a/b; its parent and its parent's parent
  // follow it.
  expectSearchOrder(tree, env,
                    {r / "local" / "QELP", r / "apps" / "bin", r / "apps", r / "apps" / "share" / "QELP",
                     fs::path(), r / "work" / "a", r / "work"});
}

TEST(DataFolderSearch, WithoutLocalAppDataThePrivateHomeComesAfterTheProgramFolders) {
  // An empty LOCALAPPDATA is handled the same as an unset one.
  for (const std::optional<std::string>& local :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(local ? "LOCALAPPDATA empty" : "LOCALAPPDATA unset");
    ScratchTree tree;
    const fs::path& r = tree.root;
    const Env env = {
        {"LOCALAPPDATA", local}, {"XDG_DATA_HOME", (r / "xdg").string()}, {"HOME", (r / "home").string()}};
    const auto fields = tree.run(env);
    // The home is then XDG_DATA_HOME/QELP, not taken from the environment, and it is searched
    // after the program folders and before the working folder.
    EXPECT_EQ(fields.at("home"), std::vector<std::string>{(r / "xdg" / "QELP").string()});
    EXPECT_EQ(fields.at("fromEnvironment"), std::vector<std::string>{"0"});
    EXPECT_FALSE(fs::exists(r / "xdg" / "QELP"));
    expectSearchOrder(tree, env,
                      {r / "apps" / "bin", r / "apps", r / "apps" / "share" / "QELP", r / "xdg" / "QELP",
                       fs::path(), r / "work" / "a", r / "work"});
  }
}

TEST(DataFolderSearch, PrivateHomeFallsBackToDotLocalShare) {
  // A relative XDG_DATA_HOME is invalid and counts as unset.
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    SCOPED_TRACE(xdg ? "XDG_DATA_HOME relative" : "XDG_DATA_HOME unset");
    ScratchTree tree;
    const fs::path& r = tree.root;
    const auto fields =
        tree.run({{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", xdg}, {"HOME", (r / "home").string()}});
    // With no usable XDG_DATA_HOME, the home is HOME/.local/share/QELP.
    const fs::path home = r / "home" / ".local" / "share" / "QELP";
    EXPECT_EQ(fields.at("home"), std::vector<std::string>{home.string()});
    EXPECT_FALSE(fs::exists(r / "home" / ".local"));
  }
}

TEST(DataFolderSearch, RunFromTheProgramFolderSearchesEachFolderOnce) {
  ScratchTree tree;
  const fs::path& r = tree.root;
  const fs::path exeDir = r / "apps" / "bin";
  tree.place("roms/apple2.rom", {exeDir});
  const auto fields = tree.run({{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", (r / "xdg").string()}},
                               {"roms/apple2.rom"}, exeDir);
  // The current folder's parent is the program's parent, already listed.
  const std::vector<std::string> expected = {exeDir.string(),
                                             (r / "apps").string(),
                                             (r / "apps" / "share" / "QELP").string(),
                                             (r / "xdg" / "QELP").string(),
                                             "",
                                             r.string()};
  // The working folder still appears as the empty entry. Its parent, apps, is not repeated, and
  // the root, two levels up, ends the list.
  EXPECT_EQ(fields.at("dir"), expected);
  EXPECT_EQ(fields.at("found"), std::vector<std::string>{(exeDir / "roms" / "apple2.rom").string()});
}

TEST(DataFolderSearch, FoldersAbsoluteAndMissingNames) {
  ScratchTree tree;
  const fs::path& r = tree.root;
  fs::create_directories(r / "apps" / "firmware");
  // The names cover a folder, an empty name, a missing relative name, and an existing and a
  // missing absolute path.
  const std::vector<std::string> names = {"firmware", "", "missing.rom", tree.program().string(),
                                          (r / "nothing.rom").string()};
  const auto fields =
      tree.run({{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", (r / "xdg").string()}}, names);
  // The folder resolves under apps. The empty and missing names give "". The existing absolute
  // path comes back unchanged, and the missing one gives "".
  const std::vector<std::string> expected = {(r / "apps" / "firmware").string(), "", "",
                                             tree.program().string(), ""};
  EXPECT_EQ(fields.at("found"), expected);
}

// A candidate another user controls is passed over, and the search goes on
// to the next folder; one the user (root here) put in the same shared
// folder is taken.
TEST(DataFolderSearch, CandidatesAnotherUserControlsArePassedOver) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  ScratchTree tree;
  const fs::path& r = tree.root;
  // Others may reach the working folders, and add to work/a as to /tmp.
  for (const fs::path& folder : {r, r / "work"})
    fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  // work/a becomes writable by everyone with the sticky bit set, so another user can add entries
  // there that this user does not own.
  fs::permissions(r / "work" / "a", fs::perms::all | fs::perms::sticky_bit);
  // The other user's roms/x.rom sits in work/a, which is searched before work, where this user's
  // own copy is placed.
  const qelp::test::ProgramResult planted = qelp::test::runAsOtherUser(
      {"sh", "-c",
       "mkdir " + (r / "work/a/roms").string() + " && printf x > " + (r / "work/a/roms/x.rom").string()});
  ASSERT_EQ(planted.exitCode, 0) << planted.err;
  tree.place("roms/x.rom", {r / "work"});
  tree.place("firmware/ours.rom", {r / "work" / "a"});

  const auto fields = tree.run({{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", (r / "xdg").string()}},
                               {"roms/x.rom", "firmware/ours.rom"});
  // x.rom is taken from work, past the planted copy. ours.rom, which this user placed in the
  // shared work/a, is still taken there.
  EXPECT_EQ(fields.at("found"), (std::vector<std::string>{(r / "work/roms/x.rom").string(),
                                                          (r / "work/a/firmware/ours.rom").string()}));
  // The pass-over is reported as the planted file and the folder holding it, joined by '|'.
  EXPECT_EQ(fields.at("passed"), std::vector<std::string>{(r / "work/a/roms/x.rom").string() + "|" +
                                                          (r / "work/a/roms").string()});
}

}  // namespace
