// What a run names as kept stays where the run said: a recording that could
// not take its name, and that no name beside it could hold either (its
// folder made read-only during the run, every kept name taken by another
// user), goes to the folder of kept copies in the data home, and the next
// run to the same name, which sweeps what killed runs left beside it,
// leaves it. A FIFO's recording that a stop kept from its reader goes there
// too; and where no folder can hold it, the line says it is lost.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HeadlessRunFixture.h"
#include "support/Eventually.h"
#include "support/FifoReader.h"
#include "support/FileContents.h"
#include "support/FileModeText.h"
#include "support/HeldLock.h"
#include "support/OtherUser.h"
#include "support/ScopedUmask.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::readFileText;

// LDA #0; STA $C0F1; JMP $0805: exits through the test port in slot 7 at once.
const std::string exitProgram("\xA9\x00\x8D\xF1\xC0\x4C\x05\x08", 8);

void giveToOtherUser(const fs::path& path) { ASSERT_TRUE(qelp::test::giveToOtherUser(path)) << path; }

bool anyTemporaryFile(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".qelptmp") return true;
  return false;
}

class KeptOutputTest : public qelp::test::HeadlessRunFixture {
 protected:
  // Prepares runs as nobody: the scratch folder open to nobody, and copies
  // of the program and the ROM in it. Empty when that worked, else why not.
  std::string prepareRunsAsOtherUser() {
    if (std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) return why;
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    return copies.make(dir / "build-copies", {qelp::test::headlessBinary().string(), fixtureRom});
  }

  // The command line of a run that records `wav` with the exit program,
  // as nobody or as this user.
  std::vector<std::string> recording(const std::string& wav, bool asOtherUser,
                                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> command = {qelp::test::headlessBinary().string(),
                                        "--rom",
                                        fixtureRom,
                                        "--load",
                                        "0x800:" + writeFile("exit.bin", exitProgram),
                                        "--test-port",
                                        "7",
                                        "--wav",
                                        wav};
    command.insert(command.end(), extra.begin(), extra.end());
    return asOtherUser ? qelp::test::asOtherUser(copies.rewrite(command)) : command;
  }

  // Starts `command` with its output in out.txt and err.txt, which the last
  // run's lines must not be taken from: they go first.
  std::unique_ptr<qelp::test::ChildProcess> start(const std::vector<std::string>& command) {
    fs::remove(dir / "out.txt");
    fs::remove(dir / "err.txt");
    return std::make_unique<qelp::test::ChildProcess>(
        command.front(), std::vector<std::string>(command.begin() + 1, command.end()), dir.path(),
        options.setEnv, dir / "out.txt", dir / "err.txt");
  }

  // Runs `command`, held at the program's launch, where its trace waits for
  // a reader of trace.fifo, until `duringTheRun` has changed what it
  // writes; then lets it end. Every wait has its cap.
  ProgramResult heldRun(std::vector<std::string> command, const std::function<void()>& duringTheRun) {
    const fs::path fifo = dir / "trace.fifo";
    fs::remove(fifo);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    fs::permissions(fifo, static_cast<fs::perms>(0666));  // whatever the umask: nobody's run writes it too
    command.insert(command.end(), {"--trace-file", fifo.string()});
    const qelp::test::ScopedUmask umask(022);
    const std::unique_ptr<qelp::test::ChildProcess> run = start(command);
    const bool launched = qelp::test::eventually([&] {
      return !run->running() || readFileText(dir / "err.txt").find("] launched $") != std::string::npos;
    });
    EXPECT_TRUE(launched) << "the program was not seen launched within a minute";
    duringTheRun();
    qelp::test::FifoReader trace(fifo);
    ProgramResult result;
    result.exitCode = run->wait();
    (void)trace.finish();
    result.err = readFileText(dir / "err.txt");
    return result;
  }

  qelp::test::OtherUsersCopies copies;
};

// Where no lock can be had (every flock refused, as on NFS without its
// lock service), an output to a free name needs no turn and is written;
// one that would replace a file can take no turn with other runs, so it
// replaces nothing: its bytes are kept beside it, and its line says why.
TEST_F(KeptOutputTest, WhereNoLockCanBeHadAnOutputReplacesNothingAndIsKept) {
  const fs::path folder = dir / "f";
  fs::create_directory(folder);
  const auto runWithoutLocks = [&](std::vector<std::string> command) {
    command.insert(command.begin(), qelp::test::withoutLocksProgram().string());
    return qelp::test::runProgram(command.front(),
                                  std::vector<std::string>(command.begin() + 1, command.end()), options);
  };
  const ProgramResult first = runWithoutLocks(recording("f/t.wav", false));
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_TRUE(readFileText(folder / "t.wav").starts_with("RIFF"));

  qelp::test::writeFileText(folder / "t.wav", "the last run's");
  const ProgramResult run = runWithoutLocks(recording("f/t.wav", false));
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("ERROR: --wav: cannot write f/t.wav: the file system here lends no locks"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; the recording is kept as f/t.kept.wav\n"), std::string::npos) << run.err;
  EXPECT_EQ(readFileText(folder / "t.wav"), "the last run's");
  EXPECT_TRUE(readFileText(folder / "t.kept.wav").starts_with("RIFF"));
  EXPECT_FALSE(anyTemporaryFile(folder));
}

// The recording cannot take its name, and no kept name beside it is free:
// it is kept in the data home, and the next run to the same name, which
// sweeps what killed runs left there, leaves it.
TEST_F(KeptOutputTest, ARecordingTheRunSaysItKeptSurvivesTheNextRunToTheSameName) {
  if (const std::string why = prepareRunsAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool asOtherUser;     // the runs are nobody's, with a data home of nobody's
    std::string refusal;  // the reason of the failed line
    std::function<void(const fs::path& folder)> layOut;  // before the run
    std::function<void(const fs::path& folder)> change;  // during the run
    std::function<void(const fs::path& folder)> undo;    // before the next run
  };
  const auto takeEveryKeptName = [](const fs::path& folder) {
    for (int n = 1; n <= 999; ++n) {
      const fs::path name = folder / (n == 1 ? "t.kept.wav" : "t.kept-" + std::to_string(n) + ".wav");
      qelp::test::writeFileText(name, "");
      giveToOtherUser(name);
    }
  };
  const Case cases[] = {
      {"a folder made read-only during the run", true, "Permission denied",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         giveToOtherUser(folder);
       },
       [](const fs::path& folder) {
         fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       [](const fs::path& folder) {
         fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
       }},
      {"every kept name taken by another user in a sticky folder", false, "it belongs to nobody, user 65534",
       [&](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
         takeEveryKeptName(folder);
       },
       [](const fs::path& folder) {
         // Another user's file at the name, which the sticky rule lets
         // nobody but its owner replace.
         qelp::test::writeFileText(folder / "t.wav", "theirs");
         giveToOtherUser(folder / "t.wav");
       },
       [](const fs::path& folder) { fs::remove(folder / "t.wav"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = "f/t.wav";
    const fs::path folder = dir / "f";
    fs::remove_all(folder);
    const fs::path dataHome = dir / (c.asOtherUser ? "nobodys-data" : "appdata");
    fs::remove_all(dataHome);
    fs::create_directory(dataHome);
    if (c.asOtherUser) giveToOtherUser(dataHome);
    options.setEnv["LOCALAPPDATA"] = dataHome.string();
    c.layOut(folder);

    const ProgramResult run = heldRun(recording(wav, c.asOtherUser), [&] { c.change(folder); });
    const fs::path kept = dataHome / "QELP" / "kept" / "t.kept.wav";
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("ERROR: --wav: cannot write " + wav + ": " + c.refusal), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("; the recording is kept as " + kept.string() + "\n"), std::string::npos)
        << run.err;
    const std::string recorded = readFileText(kept);
    EXPECT_TRUE(recorded.starts_with("RIFF")) << kept;
    struct stat keptStatus {};
    if (::stat(kept.c_str(), &keptStatus) == 0) {
      EXPECT_EQ(keptStatus.st_uid, c.asOtherUser ? qelp::test::otherUserId : ::geteuid());
      EXPECT_EQ(qelp::test::FileMode(keptStatus.st_mode), qelp::test::FileMode(0644u));
    }

    c.undo(folder);
    const std::vector<std::string> next = recording(wav, c.asOtherUser);
    const ProgramResult again =
        qelp::test::runProgram(next.front(), std::vector<std::string>(next.begin() + 1, next.end()), options);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(readFileText(kept), recorded) << "the next run to " << wav << " took the kept recording";
    EXPECT_FALSE(anyTemporaryFile(folder));
  }
}

// A data home inside another user's folder (as `sudo` keeping the caller's
// HOME gives root) is never made: not by a run that writes nothing there,
// nor by one whose recording needs it, which says once why not and that the
// recording is lost.
TEST_F(KeptOutputTest, ADataHomeInAnotherUsersFolderIsNeitherMadeNorUsed) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const fs::path theirs = dir / "their-home";
  fs::create_directory(theirs);
  giveToOtherUser(theirs);
  options.setEnv.erase("LOCALAPPDATA");
  {
    SCOPED_TRACE("HOME");
    qelp::test::RunOptions byHome = options;
    byHome.setEnv["HOME"] = theirs.string();
    byHome.unsetEnv.push_back("XDG_DATA_HOME");
    const ProgramResult quiet =
        qelp::test::runProgram(qelp::test::headlessBinary(), {"--rom", fixtureRom, "--frames", "5"}, byHome);
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_TRUE(fs::is_empty(theirs)) << "a run that wrote nothing made its data home";
  }
  options.setEnv["XDG_DATA_HOME"] = (theirs / "xdg").string();
  const ProgramResult quiet = headless({"--rom", fixtureRom, "--frames", "5"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_TRUE(fs::is_empty(theirs)) << "a run that wrote nothing made its data home";

  // Every kept name beside the recording is another user's in a sticky
  // folder, where it takes the name of another user's file meanwhile: only
  // the data home could keep it.
  const fs::path folder = dir / "f";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
  for (int n = 1; n <= 999; ++n) {
    const fs::path name = folder / (n == 1 ? "t.kept.wav" : "t.kept-" + std::to_string(n) + ".wav");
    qelp::test::writeFileText(name, "");
    giveToOtherUser(name);
  }
  const ProgramResult run = heldRun(recording("f/t.wav", false), [&] {
    qelp::test::writeFileText(folder / "t.wav", "theirs");
    giveToOtherUser(folder / "t.wav");
  });
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const std::string said = "[WARN] Data home: " + (theirs / "xdg/QELP/kept").string() +
                           " is not used: the folder " + theirs.string() + " belongs to nobody, user 65534";
  EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(said), run.err.rfind(said)) << "said more than once\n" << run.err;
  EXPECT_NE(run.err.find("; the recording is lost: no copy of it could be kept"), std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::is_empty(theirs)) << "the recording made its data home";
}

// A FIFO nobody reads, with every kept name beside it taken: a stop keeps
// the recording in the data home, or, where the data home cannot hold it
// (a folder of kept copies others may write in), says it is lost.
TEST_F(KeptOutputTest, AFifosRecordingAStopKeptFromItsReaderIsKeptWithEveryNameTaken) {
  struct Case {
    const char* name;
    bool keptFolderTrusted;
  };
  for (const Case& c : {Case{"in the data home", true}, Case{"nowhere", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path kept = dir / "appdata" / "QELP" / "kept";
    fs::remove_all(dir / "appdata");
    if (!c.keptFolderTrusted) {
      fs::create_directories(kept);
      fs::permissions(kept, fs::perms::all);
    }
    fs::remove(dir / "out.fifo");
    ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0644), 0);
    for (int n = 1; n <= 999; ++n)
      writeFile(n == 1 ? "out.kept.wav" : "out.kept-" + std::to_string(n) + ".wav", "");

    const std::unique_ptr<qelp::test::ChildProcess> run =
        start(recording("out.fifo", false, {"--registers"}));
    // The registers are printed just before the recording waits for its reader.
    EXPECT_TRUE(qelp::test::eventually([&] {
      return !run->running() || readFileText(dir / "out.txt").find("PC=") != std::string::npos;
    })) << "the run was not seen at its end within a minute";
    if (run->running()) ::kill(run->pid, SIGHUP);
    EXPECT_EQ(run->wait(), 129);
    const std::string err = readFileText(dir / "err.txt");
    const std::string failed =
        "ERROR: --wav: cannot write out.fifo: interrupted by a stop signal; the recording ";
    if (c.keptFolderTrusted) {
      EXPECT_NE(err.find(failed + "is kept as " + (kept / "out.kept.wav").string() + "\n"), std::string::npos)
          << err;
      EXPECT_TRUE(readFileText(kept / "out.kept.wav").starts_with("RIFF"));
    } else {
      EXPECT_NE(err.find(failed + "is lost: no copy of it could be kept\n"), std::string::npos) << err;
      EXPECT_TRUE(fs::is_empty(kept));
    }
    EXPECT_EQ(readFileText(dir / "out.kept.wav"), "");
    EXPECT_FALSE(anyTemporaryFile(dir.path()));
  }
}

// A kept copy beside its target is named for what it holds: the recording
// and the screenshot by their kind's extension, whatever the name given;
// the profile, a callgrind file that no extension marks, by the extension
// its name was given, and ".callgrind" for a name without one. Each name
// holds an earlier file, which another program keeps the output from
// replacing: it holds the lock of the folder for longer than a run waits.
// The runs go at once, one folder each, as each waits out its lock; the
// locks go in the reverse order of their making, as each lock's process
// holds the ends of those made before it. The guest's exit is still said.
TEST_F(KeptOutputTest, AnOutputKeptBesideItsNameIsNamedForWhatItHolds) {
  struct Case {
    const char* option;
    const char* given;
    const char* kept;
    const char* what;
  };
  const Case cases[] = {
      {"--profile", "o.prof", "o.kept.prof", "the profile"},
      {"--profile", "o", "o.kept.callgrind", "the profile"},
      {"--wav", "o.snd", "o.kept.wav", "the recording"},
      {"--screenshot", "o.png", "o.kept.ppm", "the screenshot"},
  };
  const std::string program = "0x800:" + writeFile("exit.bin", exitProgram);
  struct Run {
    const Case* c;
    std::string folder;
    std::unique_ptr<qelp::test::HeldLock> lock;
    std::unique_ptr<qelp::test::ChildProcess> child;
  };
  std::vector<Run> runs;
  struct LocksInReverse {
    std::vector<Run>& runs;
    ~LocksInReverse() {
      for (auto run = runs.rbegin(); run != runs.rend(); ++run) run->lock.reset();
    }
  } releaseLocks{runs};
  for (const Case& c : cases) {
    Run run{&c, "f" + std::to_string(runs.size()), nullptr, nullptr};
    fs::create_directory(dir / run.folder);
    writeFile(run.folder + "/" + c.given, "an earlier file");
    run.lock =
        std::make_unique<qelp::test::HeldLock>(dir / run.folder, qelp::test::HeldLock::Kind::exclusive);
    ASSERT_TRUE(run.lock->isHeld()) << run.folder;
    run.child = std::make_unique<qelp::test::ChildProcess>(
        qelp::test::headlessBinary(),
        std::vector<std::string>{"--rom", fixtureRom, "--load", program, "--test-port", "7", c.option,
                                 run.folder + "/" + c.given},
        dir.path(), options.setEnv, dir / (run.folder + ".out"), dir / (run.folder + ".err"));
    runs.push_back(std::move(run));
  }
  for (Run& run : runs) {
    SCOPED_TRACE(std::string(run.c->option) + " " + run.c->given);
    EXPECT_EQ(run.child->wait(), 1);
    const std::string err = readFileText(dir / (run.folder + ".err"));
    const std::string target = run.folder + "/" + run.c->given;
    const std::string kept = run.folder + "/" + run.c->kept;
    EXPECT_NE(err.find("ERROR: " + std::string(run.c->option) + ": cannot write " + target +
                       ": another program held the lock of its folder"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("; " + std::string(run.c->what) + " is kept as " + kept + "\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[QELP headless] test port: exit 0 after "), std::string::npos) << err;
    EXPECT_TRUE(fs::is_regular_file(dir / kept)) << kept;
    EXPECT_EQ(readFileText(dir / target), "an earlier file");
  }
}

}  // namespace
