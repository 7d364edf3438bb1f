/*
 * Tests HelperProcess, which starts a helper program as the leader of a process group of its own,
 * and also tests the free functions isValidUtf8 and findExecutable. Each test follows the same
 * path: start, then poll isRunning until it turns false, then read exitCode. A stop, a
 * destruction, a new start or the leader's own end must take the whole group with it. Scans of
 * /proc confirm that no group member or unreaped child is left behind.
 */
#include "acquire/HelperProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "support/Eventually.h"
#include "support/FileContents.h"
#include "support/ProcessScan.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using qelp::test::childrenNamed;
using qelp::test::eventually;
using qelp::test::livingProcessesInGroup;
using qelp::test::TempDir;

namespace {

const std::string shell = "/bin/sh";

// Polls like the download does, with a deadline instead of a hang.
bool waitForEnd(HelperProcess& helper) {
  return eventually([&] { return !helper.isRunning(); });
}

// SIGKILL is delivered at once but a busy machine may take a moment to carry
// it out; the reaping of the orphans is up to init.
bool groupIsGone(int group) {
  return eventually([&] { return livingProcessesInGroup(group).empty(); });
}

// The state letter follows the last ')', because the command name in parentheses may itself
// contain one; "123 (sh) Z ..." has ')' at 7 and 'Z' at 9. A vanished pid reads as an empty line
// and gives false.
bool isZombie(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// ASSERT_TRUE here returns only from this helper, so a failed start does not end the calling test
// by itself.
void startShell(HelperProcess& helper, const std::string& script, const std::string& folder = "") {
  std::string error;
  ASSERT_TRUE(helper.start(shell, {"-c", script}, folder, error)) << error;
}

TEST(HelperProcess, ReportsTheChildsExitCode) {
  struct Case {
    std::string script;
    int exitCode;
  };
  const Case cases[] = {
      {"exit 3", 3}, {"exit 0", 0}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const Case& c : cases) {
    HelperProcess helper;
    EXPECT_EQ(helper.exitCode(), -1);
    startShell(helper, c.script);
    // A child that is still running, or that has not yet been polled, reports -1.
    EXPECT_EQ(helper.exitCode(), -1);
    ASSERT_TRUE(waitForEnd(helper)) << c.script;
    EXPECT_EQ(helper.exitCode(), c.exitCode) << c.script;
    EXPECT_EQ(helper.program(), shell);
    // Once the end has been polled, the process id goes back to -1 while the program name stays.
    EXPECT_EQ(helper.processId(), -1);
  }
  EXPECT_TRUE(childrenNamed("").empty());
}

TEST(HelperProcess, StopAndDestructionLeaveNothingOfTheGroup) {
  // Runs the same scenario twice, ending the helper once with stop and once by leaving the scope.
  for (const bool byDestruction : {false, true}) {
    int group = -1;
    {
      HelperProcess helper;
      startShell(helper, "sleep 60 & sleep 60");
      group = helper.processId();
      ASSERT_GT(group, 1);
      EXPECT_EQ(::getpgid(group), group);  // the child leads a group of its own
      ASSERT_TRUE(
          eventually([&] { return livingProcessesInGroup(group).size() >= 2; }));  // the shell and its sleeps
      EXPECT_TRUE(helper.isRunning());
      if (!byDestruction) {
        helper.stop(500);
        // A child ended by stop was never seen ending by a poll, so no code is recorded.
        EXPECT_EQ(helper.exitCode(), -1);
        EXPECT_FALSE(helper.isRunning());
        helper.stop(500);  // nothing left to stop
      }
    }
    EXPECT_TRUE(groupIsGone(group)) << byDestruction;
    EXPECT_TRUE(childrenNamed("").empty()) << byDestruction;  // the shell is reaped
  }
}

TEST(HelperProcess, AChildThatEndsTakesWhatItStartedAlong) {
  HelperProcess helper;
  // The background sleep would outlive the shell unless the helper kills the group once its leader
  // is seen to end.
  startShell(helper, "sleep 60 & exit 4");
  const int group = helper.processId();
  ASSERT_TRUE(waitForEnd(helper));
  EXPECT_EQ(helper.exitCode(), 4);
  EXPECT_TRUE(groupIsGone(group));
}

TEST(HelperProcess, ExitCodeAfterStopAndRestart) {
  HelperProcess helper;
  helper.stop(0);  // no child: nothing happens
  EXPECT_EQ(helper.exitCode(), -1);

  // Ended on its own but not yet polled: a stop still leaves -1.
  startShell(helper, "exit 5");
  const int pid = helper.processId();
  // Waits until the child has exited but has not been waited for, so that stop reaps it without
  // recording its code.
  ASSERT_TRUE(eventually([&] { return isZombie(pid); }));
  helper.stop(500);
  EXPECT_EQ(helper.exitCode(), -1);

  // Polled to its end: the code stays through a later stop.
  startShell(helper, "exit 6");
  ASSERT_TRUE(waitForEnd(helper));
  helper.stop(500);
  EXPECT_EQ(helper.exitCode(), 6);

  // A new start retires an ended child, recording its code first.
  startShell(helper, "exit 7");
  const int seventh = helper.processId();
  ASSERT_TRUE(eventually([&] { return isZombie(seventh); }));
  std::string error;
  // The empty program is refused, yet the previous child is still retired first and its code 7
  // kept.
  EXPECT_FALSE(helper.start("", {}, "", error));
  EXPECT_EQ(helper.exitCode(), 7);

  // And stops a running one.
  startShell(helper, "sleep 60");
  const int sleeper = helper.processId();
  // Starting over a running child kills that child's group before the new one begins.
  startShell(helper, "exit 0");
  EXPECT_TRUE(groupIsGone(sleeper));
  ASSERT_TRUE(waitForEnd(helper));
  EXPECT_EQ(helper.exitCode(), 0);
  EXPECT_TRUE(childrenNamed("").empty());
}

TEST(HelperProcess, RefusedStartsAndTheirTexts) {
  TempDir dir;
  qelp::test::writeFileText(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string folder;
    std::string error;
  };
  const std::string missing = (dir / "missing").string();
  const std::string plain = (dir / "not-executable").string();
  // A bad folder is reported with the path text. Embedded NULs count as invalid UTF-8. Failures in
  // the child come back as errno numbers: 2 is ENOENT for the missing file, 13 is EACCES for the
  // file without execute permission.
  const Case cases[] = {
      {"", {}, "", "no helper program configured"},
      {"/bin/s\xC3", {}, "", "helper path is not valid UTF-8"},
      {std::string("/bin/sh\0x", 9), {}, "", "helper path is not valid UTF-8"},
      {shell, {}, "/tmp/\xFF", "helper path is not valid UTF-8"},
      {shell, {"-c", "exit 0", "\xC3\x28"}, "", "helper argument is not valid UTF-8"},
      {shell, {"\xED\xA0\x80"}, "", "helper argument is not valid UTF-8"},  // a surrogate
      {shell, {"\xC0\xAF"}, "", "helper argument is not valid UTF-8"},      // an overlong '/'
      {shell, {std::string("a\0b", 3)}, "", "helper argument is not valid UTF-8"},
      {missing, {}, "", missing + ": execve failed (2)"},
      {plain, {}, "", plain + ": execve failed (13)"},
      {shell, {"-c", "exit 0"}, missing, shell + ": chdir failed (2)"},
  };
  for (const Case& c : cases) {
    HelperProcess helper;
    std::string error;
    EXPECT_FALSE(helper.start(c.program, c.arguments, c.folder, error)) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(helper.processId(), -1);
    EXPECT_FALSE(helper.isRunning());
  }
  EXPECT_TRUE(childrenNamed("").empty());  // failed children are reaped
}

TEST(HelperProcess, Utf8Validation) {
  // Valid samples reach the highest code point U+10FFFF (F4 8F BF BF) and include U+FFFD.
  for (const char* good : {"", "plain", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E",
                           "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD"})
    EXPECT_TRUE(isValidUtf8(good)) << good;
  // Invalid samples: a lone continuation byte, truncated sequences, overlong forms (C1, E0 9F, F0
  // 8F), a surrogate (ED BF BF), a value above U+10FFFF, a five-byte form and FF.
  for (const char* bad :
       {"\x80", "\xC3", "\xC3\x28", "\xE2\x82", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF",
        "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xFF"})
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
}

TEST(HelperProcess, ChildRunsInItsFolderOnDevNullWithNoOtherDescriptor) {
  TempDir dir;
  const int inherited = ::open(dir.path().c_str(), O_RDONLY);  // no close-on-exec
  // The descriptor must lie above 0–2, so the script's check that the child has no descriptors
  // beyond the standard three is meaningful.
  ASSERT_GE(inherited, 3);
  // The script exits 1 if the inherited descriptor is visible, 2 if any standard stream is not
  // /dev/null, and 3 if the working folder differs. It compares against the canonical path because
  // pwd -P resolves links.
  const std::string script =
      "[ -e /proc/$$/fd/" + std::to_string(inherited) +
      " ] && exit 1; "
      "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 2; done; "
      "[ \"$(pwd -P)\" = \"" +
      fs::canonical(dir.path()).string() + "\" ] || exit 3";
  HelperProcess helper;
  startShell(helper, script, dir.path().string());
  ASSERT_TRUE(waitForEnd(helper));
  EXPECT_EQ(helper.exitCode(), 0);
  ::close(inherited);
}

// NAME=value entries whose names a shell passes on.
std::set<std::string> shellVisible(const std::vector<std::string>& entries) {
  std::set<std::string> kept;
  for (const std::string& entry : entries) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string name = entry.substr(0, equals);
    // A shell sets these four variables itself and may drop names that are not identifiers, so
    // both sides leave them out before comparing.
    if (name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_") continue;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
      continue;
    kept.insert(entry);
  }
  return kept;
}

TEST(HelperProcess, GhostscriptVariablesAreHiddenFromTheChild) {
  TempDir dir;
  // The mixed-case names gs_lib and Gs_FontPath are hidden as well, so the hiding ignores case but
  // not length.
  ScopedEnv lowerLib("gs_lib", "x");
  ScopedEnv device("GS_DEVICE", "y");
  ScopedEnv fontPath("Gs_FontPath", "z");
  ScopedEnv options("GS_OPTIONS", "w");
  ScopedEnv longer("GS_LIBRARY", "kept");  // only the exact names go
  ScopedEnv other("QELP_HELPER_VISIBLE", "a b=c");

  HelperProcess helper;
  const fs::path out = dir / "env.txt";
  std::string error;
  // "sh" becomes $0 and the output file $1, so the path never has to be quoted inside the script;
  // exec lets env replace the shell.
  ASSERT_TRUE(helper.start(shell, {"-c", "exec env > \"$1\"", "sh", out.string()}, "", error)) << error;
  ASSERT_TRUE(waitForEnd(helper));
  ASSERT_EQ(helper.exitCode(), 0);

  std::vector<std::string> seen;
  std::istringstream lines(qelp::test::readFileText(out));
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  std::vector<std::string> expected;
  // The expected environment is this process's own, minus the four hidden names.
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (text.starts_with("gs_lib=") || text.starts_with("GS_DEVICE=") || text.starts_with("Gs_FontPath=") ||
        text.starts_with("GS_OPTIONS="))
      continue;
    expected.push_back(text);
  }
  EXPECT_EQ(shellVisible(seen), shellVisible(expected));
  EXPECT_TRUE(shellVisible(seen).contains("GS_LIBRARY=kept"));
  EXPECT_TRUE(shellVisible(seen).contains("QELP_HELPER_VISIBLE=a b=c"));
}

// The launcher is killed outright, so no destructor runs: the child must go
// with it. A subreaper in between adopts the orphan and sees how it ended.
TEST(HelperProcess, ChildDiesWithAKilledLauncher) {
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    ::alarm(60);  // a hang fails the test instead of stopping it
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int report[2];
    if (::pipe(report) != 0) ::_exit(10);
    // Exit codes 10 to 16 each name the step that failed, which the parent sees in WEXITSTATUS.
    const pid_t launcher = ::fork();
    if (launcher == 0) {
      HelperProcess helper;
      std::string error;
      if (!helper.start("/bin/sleep", {"60"}, "", error)) ::_exit(11);
      const int child = helper.processId();
      if (::write(report[1], &child, sizeof child) != sizeof child) ::_exit(12);
      ::pause();
      ::_exit(13);
    }
    int child = -1;
    if (launcher < 0 || ::read(report[0], &child, sizeof child) != sizeof child) ::_exit(14);
    ::kill(launcher, SIGKILL);
    ::waitpid(launcher, nullptr, 0);
    int status = 0;
    // Succeeds only because the sleep was adopted here; its death by SIGKILL shows that it went
    // with the launcher.
    if (::waitpid(child, &status, 0) != child) ::_exit(15);
    ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FindExecutable, SearchesSystemFoldersThenAbsolutePathEntries) {
  TempDir dir;
  auto makeProgram = [&](const fs::path& path, bool executable = true) {
    fs::create_directories(path.parent_path());
    qelp::test::writeFileText(path, "#!/bin/sh\n");
    if (executable) fs::permissions(path, fs::perms::owner_all);
  };
  makeProgram(dir / "system" / "curl");
  makeProgram(dir / "first" / "curl");
  makeProgram(dir / "second" / "curl");
  makeProgram(dir / "plain" / "curl", false);
  fs::create_directories(dir / "folder" / "curl");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "second" / "curl", dir / "linked" / "curl");

  const std::string first = (dir / "first").string(), second = (dir / "second").string();
  const std::string plain = (dir / "plain").string(), folder = (dir / "folder").string();
  struct Case {
    std::vector<fs::path> system;
    std::string path;
    std::string found;
  };
  // System folders are searched before PATH. Empty entries, non-executable files and folders are
  // skipped. A link is returned at its own path, not resolved, and relative entries are never
  // searched.
  const Case cases[] = {
      {{dir / "system"}, first, (dir / "system" / "curl").string()},
      {{dir / "none"}, first + ":" + second, (dir / "first" / "curl").string()},
      {{}, plain + ":" + folder + "::" + second, (dir / "second" / "curl").string()},
      {{}, (dir / "linked").string(), (dir / "linked" / "curl").string()},
      {{}, "first:./second:second", ""},  // relative entries are never searched
      {{}, "", ""},
  };
  const fs::path previous = fs::current_path();
  // Changing into the temporary folder makes the relative entries resolvable, so an empty result
  // shows they were skipped rather than missing.
  fs::current_path(dir.path());  // so that a relative entry would find something
  for (const Case& c : cases) EXPECT_EQ(findExecutable("curl", {c.system, c.path}), c.found) << c.path;
  // A name containing a slash is not searched for, even though dir/first/curl exists.
  EXPECT_EQ(findExecutable("first/curl", {{dir.path()}, ""}), "");
  EXPECT_EQ(findExecutable("", {{dir / "system"}, ""}), "");
  EXPECT_EQ(findExecutable("curl\xFF", {{dir / "system"}, ""}), "");
  fs::current_path(previous);

  // Assumes the host has /usr/bin/sh, which wins over any PATH match.
  EXPECT_EQ(findExecutable("sh"), "/usr/bin/sh");  // the system folders come first
}

}  // namespace
