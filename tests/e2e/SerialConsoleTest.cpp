// Interactive runs of qelp_headless with telnet clients on the serial card in
// slot 2. The disk's boot sector stands in for BASIC (which the fixture ROM
// lacks): it obeys the pasted "PR#2" and "IN#2", prints READY and echoes
// lines through the card. The clients are python3 scenarios and Debian's
// telnet, piped and in a pseudo-terminal; ports come from the kernel, and
// every wait has a deadline. DOS 3.3 from the test material, on the fixture
// ROM with Applesoft, serves the console of a run that another user tries
// to use; runs under `unshare -U` have their console tried from outside
// their user namespace.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeadlessRunFixture.h"
#include "LoopbackPort.h"
#include "acquire/HelperProcess.h"
#include "support/OtherUser.h"
#include "support/TestPaths.h"

namespace {

using namespace qelp::test;
using namespace std::chrono_literals;

constexpr size_t diskBytes = 143'360;
constexpr int clientTimeoutSeconds = 120;

class SerialConsoleTest : public HeadlessRunFixture {
 protected:
  std::string port;
  std::string rom = fixtureRom;
  std::string pasteAfter = "1";
  std::vector<std::string> launcher;  // a command the run is started under (unshare ...), if any

  void SetUp() override {
    HeadlessRunFixture::SetUp();
    port = std::to_string(LoopbackPort(false).port);
    std::string image = readFileText(QELP_E2E_SERIAL_CONSOLE);
    ASSERT_EQ(image.size(), 256u);
    image.resize(diskBytes, '\0');
    writeFile("boot.dsk", image);
  }

  std::vector<std::string> consoleArgs(const std::string& disk = "boot.dsk") const {
    return {"--rom", rom, "--disk", disk, "--port", port, "--paste-after", pasteAfter};
  }

  std::unique_ptr<ChildProcess> startConsole(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> command = launcher;
    command.push_back(headlessBinary().string());
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(
        command.front(), std::vector<std::string>(command.begin() + 1, command.end()), dir.path(),
        options.setEnv, dir / (name + ".out"), dir / (name + ".err"));
  }

  // Starts a run of consoleArgs(disk) and `extra`, and waits until it
  // listens; null when it does not. The port was free when chosen but is not
  // held until the run binds it, so another process can take it in between:
  // the run then reports it busy and starts again on a new port.
  std::unique_ptr<ChildProcess> startListening(const std::string& name, const std::string& disk = "boot.dsk",
                                               const std::vector<std::string>& extra = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::vector<std::string> args = consoleArgs(disk);
      args.insert(args.end(), extra.begin(), extra.end());
      auto run = startConsole(name, args);
      if (waitListening(*run, name)) return run;
      if (errorText(name).find("SSC listener failed (port busy?)") == std::string::npos) return nullptr;
      port = std::to_string(LoopbackPort(false).port);
    }
    return nullptr;
  }

  std::string errorText(const std::string& name) { return readFileText(dir / (name + ".err")); }

  // Waits until the run's listener is up (a minute at most).
  bool waitListening(ChildProcess& child, const std::string& name) {
    const std::string line = "[INFO] SSC: listening on 127.0.0.1:" + port;
    for (int i = 0; i < 3000; ++i) {
      if (errorText(name).find(line) != std::string::npos) return true;
      if (!child.runsFor(20ms)) return false;
    }
    return false;
  }

  ProgramResult client(const std::string& scenario, const std::vector<std::string>& extra = {}) {
    RunOptions clientOptions;
    clientOptions.timeoutSeconds = clientTimeoutSeconds;
    std::vector<std::string> args = {QELP_E2E_TELNET_CLIENT, port, scenario};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(QELP_PYTHON3, args, clientOptions);
  }

  // The scenario run as nobody, who may not reach the source tree: python3
  // reads the client from its standard input.
  ProgramResult clientAsOtherUser(const std::string& scenario) {
    RunOptions clientOptions;
    clientOptions.timeoutSeconds = clientTimeoutSeconds;
    clientOptions.input = readFileText(QELP_E2E_TELNET_CLIENT);
    return runAsOtherUser({"/usr/bin/python3", "-", port, scenario}, clientOptions);
  }

  // Sends the signal and returns the exit status, or -1 when the run did not end within a minute.
  static int stopWith(ChildProcess& child, int signal) {
    ::kill(child.pid, signal);
    if (child.runsFor(60s)) return -1;
    return child.wait();
  }
};

TEST_F(SerialConsoleTest, ClientsAreServedInTurnAndSignalsEndTheRun) {
  auto run = startListening("first");
  ASSERT_TRUE(run) << errorText("first");

  const ProgramResult session = client("session");
  EXPECT_EQ(session.exitCode, 0) << session.out << errorText("first");
  const ProgramResult telnet = client("telnet");
  EXPECT_EQ(telnet.exitCode, 0) << telnet.out;
  EXPECT_TRUE(run->runsFor(0us)) << "still running after the clients left";

  EXPECT_EQ(stopWith(*run, SIGTERM), 0);
  const std::string err = errorText("first");
  for (const std::string& line : {"[QELP headless] running. telnet 127.0.0.1 " + port + " to interact.\n",
                                  std::string("[QELP headless] setup paste 10 chars at t\u22481s.\n"),
                                  std::string("[QELP headless] t=1s \u2014 pasting setup.\n"),
                                  std::string("[INFO] SSC: client disconnected\n")})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  EXPECT_TRUE(err.ends_with("[QELP headless] shutting down.\n")) << err;

  // A new instance binds the same port at once, and SIGINT ends it the same way.
  auto again = startConsole("second", consoleArgs());
  ASSERT_TRUE(waitListening(*again, "second")) << errorText("second");
  EXPECT_EQ(stopWith(*again, SIGINT), 0);
  EXPECT_TRUE(errorText("second").ends_with("[QELP headless] shutting down.\n")) << errorText("second");
}

// The README's console, telnet in a terminal: the guest ends its lines with
// CR, and the terminal must show each on a line of its own.
TEST_F(SerialConsoleTest, TelnetInATerminalShowsEachGuestLineOnItsOwn) {
  const std::string telnet = findExecutable("telnet");
  if (telnet.empty()) GTEST_SKIP() << "telnet is not installed (scripts/bootstrap installs inetutils-telnet)";
  auto run = startListening("run");
  ASSERT_TRUE(run) << errorText("run");
  const ProgramResult terminal = client("terminal", {telnet});
  EXPECT_EQ(terminal.exitCode, 0) << terminal.out << errorText("run");
  EXPECT_EQ(stopWith(*run, SIGTERM), 0) << errorText("run");
}

TEST_F(SerialConsoleTest, HostileClientsNeverStopTheEmulator) {
  auto run = startListening("run");
  ASSERT_TRUE(run) << errorText("run");
  const ProgramResult session = client("session");
  ASSERT_EQ(session.exitCode, 0) << session.out << errorText("run");
  const ProgramResult hostile = client("hostile");
  EXPECT_EQ(hostile.exitCode, 0) << hostile.out;
  EXPECT_EQ(stopWith(*run, SIGTERM), 0) << errorText("run");
}

// With a Z80 card the serial card stays a serial line: the setup text asked
// for is pasted on the keyboard, and what the client sends reaches the card
// only, not the keyboard as well.
TEST_F(SerialConsoleTest, WithAZ80CardTelnetBytesStayOffTheKeyboard) {
  std::string image = readFileText(QELP_E2E_KEYBOARD_OR_SERIAL);
  ASSERT_EQ(image.size(), 256u);
  image.resize(diskBytes, '\0');
  writeFile("keys.dsk", image);
  auto run = startListening("z80", "keys.dsk", {"--softcard", "5", "--setup", "X\\r"});
  ASSERT_TRUE(run) << errorText("z80");

  const ProgramResult apart = client("keyboard-apart");
  EXPECT_EQ(apart.exitCode, 0) << apart.out << errorText("z80");
  EXPECT_EQ(stopWith(*run, SIGTERM), 0);
  EXPECT_NE(errorText("z80").find("[QELP headless] t=1s \u2014 pasting setup.\n"), std::string::npos)
      << errorText("z80");
}

// The emulation thread asks for a higher priority, and says in a debug line
// whether it got it; a user the system does not let raise a priority (here
// root without CAP_SYS_NICE) hears the system's reason.
TEST_F(SerialConsoleTest, TheEmulationThreadSaysWhatPriorityItGot) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can run the program with and without the right to raise priority";
  const auto priorityLine = [this](const std::vector<std::string>& launcher, const std::string& name) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::vector<std::string> command = launcher;
      command.insert(command.end(), {"/usr/bin/env", "QELP_LOG=debug", headlessBinary().string()});
      const std::vector<std::string> args = consoleArgs();
      command.insert(command.end(), args.begin(), args.end());
      ChildProcess run(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                       dir.path(), options.setEnv, dir / (name + ".out"), dir / (name + ".err"));
      const std::string marker = "[DEBUG] Emulation: thread ";
      // The deadline only stops a run that hangs; the line comes as the thread starts.
      for (int wait = 0;
           wait < 3000 && errorText(name).find(marker) == std::string::npos && run.runsFor(20ms); ++wait) {
      }
      const std::string err = errorText(name);
      if (const size_t at = err.find(marker); at != std::string::npos) {
        EXPECT_EQ(stopWith(run, SIGTERM), 0) << err;
        return err.substr(at, err.find('\n', at) - at);
      }
      if (err.find("SSC listener failed (port busy?)") == std::string::npos) return "no line in: " + err;
      port = std::to_string(LoopbackPort(false).port);
    }
    return std::string("the port stayed busy");
  };
  EXPECT_EQ(priorityLine({}, "raised"), "[DEBUG] Emulation: thread raised to above normal priority");
  EXPECT_EQ(priorityLine({"/usr/bin/setpriv", "--bounding-set=-sys_nice"}, "refused"),
            "[DEBUG] Emulation: thread runs at normal priority: the system refused to raise it (Permission "
            "denied)");
}

// The file names in the catalog of a DOS 3.3 disk inside a 2IMG file, read
// the way DOS reads them: the VTOC at track 17 sector 0 points at the first
// catalog sector, each names the next; 7 entries of 35 bytes from byte 11,
// a track of 0 ending the list and $FF marking a deleted file.
std::vector<std::string> catalogNames(const std::string& image) {
  const auto byteAt = [&](size_t at) {
    return at < image.size() ? static_cast<unsigned char>(image[at]) : 0u;
  };
  const size_t dataOffset = byteAt(24) | byteAt(25) << 8 | byteAt(26) << 16 | byteAt(27) << 24;
  const auto sector = [&](unsigned track, unsigned sector) {
    return dataOffset + (track * 16 + sector) * 256;
  };
  std::vector<std::string> names;
  const size_t vtoc = sector(17, 0);
  unsigned track = byteAt(vtoc + 1);
  unsigned index = byteAt(vtoc + 2);
  for (int hops = 0; track != 0 && hops < 16; ++hops) {
    const size_t at = sector(track, index);
    for (size_t entry = at + 11; entry < at + 11 + 7 * 35; entry += 35) {
      if (byteAt(entry) == 0) return names;
      if (byteAt(entry) == 0xFF) continue;
      std::string name;
      for (size_t i = 3; i < 33; ++i) name.push_back(static_cast<char>(byteAt(entry + i) & 0x7F));
      names.push_back(name.substr(0, name.find_last_not_of(' ') + 1));
    }
    track = byteAt(at + 1);
    index = byteAt(at + 2);
  }
  return names;
}

// Loopback is open to every user of the host: root runs the console on its
// own 0600 disk, and nobody connects. Nobody's connection is closed with
// none of the guest's output, its SAVE never reaches DOS and the disk stays
// as it was; root's own clients, before and after, are served, and their
// SAVE lands.
TEST_F(SerialConsoleTest, OnlyTheUserRunningQelpMayUseTheConsole) {
  if (const std::string why = cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  QELP_REQUIRE_TESTDATA("disks/525/dos33-disk.2mg");
  rom = std::string(QELP_E2E_FIXTURE_ROM_DIR) + "/fixture-iiplus-applesoft.rom";
  if (!std::filesystem::exists(rom))
    GTEST_SKIP() << "the build made no " << rom << ": the test material holds no Applesoft";
  const std::string original = readFileText(testdataDir() / "disks/525/dos33-disk.2mg");
  const std::string disk = writeFile("root.2mg", original);
  std::filesystem::permissions(disk,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(catalogNames(original), std::vector<std::string>{"HELLO"});

  // DOS has booted well before 6 s. Its PR# and IN# call Monitor entries
  // the fixture ROM lacks, so the setup sets the output and input hooks
  // itself and has DOS take them over.
  pasteAfter = "6";
  auto run = startListening("dos", "root.2mg",
                            {"--setup", "POKE 54,0:POKE 55,194:POKE 56,0:POKE 57,194:CALL 1002\\r"});
  ASSERT_TRUE(run) << errorText("dos");

  const ProgramResult ready = client("dos-ready");
  ASSERT_EQ(ready.exitCode, 0) << ready.out << errorText("dos");
  const ProgramResult refused = clientAsOtherUser("dos-refused");
  EXPECT_EQ(refused.exitCode, 0) << refused.out << refused.err << errorText("dos");
  EXPECT_NE(
      errorText("dos").find("[WARN] SSC: refused a connection from another user (nobody, user 65534): only "
                            "the user running QELP may use its console\n"),
      std::string::npos)
      << errorText("dos");
  EXPECT_PRED_FORMAT2(sameContents, readFileText(disk), original);

  const ProgramResult saved = client("dos-save");
  EXPECT_EQ(saved.exitCode, 0) << saved.out << errorText("dos");
  EXPECT_EQ(stopWith(*run, SIGTERM), 0) << errorText("dos");
  EXPECT_EQ(catalogNames(readFileText(disk)), (std::vector<std::string>{"HELLO", "Y"})) << errorText("dos");
}

// Inside a user namespace the kernel shows a socket's owner as that
// namespace sees it, and one it does not map as the overflow id 65534. A
// run under a bare `unshare -U` is itself 65534 there, as is every other
// user: it says at the start that its console can serve nobody, and refuses
// root's client as a user the namespace does not map. With its user mapped
// (`unshare -U -r`) root's client is served and nobody's refused, named as
// unmapped, not as nobody.
TEST_F(SerialConsoleTest, InAUserNamespaceAnIdThatReadsAsTheOverflowIdIsRefused) {
  if (const std::string why = cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const std::string unshare = findExecutable("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare (util-linux) is not installed";
  if (runProgram(unshare, {"-U", "-r", "true"}).exitCode != 0)
    GTEST_SKIP() << "no user namespace may be made here";
  const std::string servesNobody =
      "[WARN] SSC: the console can serve nobody: this user namespace does not map the user running QELP (its "
      "id reads as the overflow id 65534, as every unmapped user's does); run QELP with its user mapped "
      "(unshare -U -r) or outside the namespace\n";
  const std::string unmappedRefused =
      "[WARN] SSC: refused a connection from a user this user namespace does not map (its id reads as the "
      "overflow id 65534): only the user running QELP may use its console\n";

  // The refused scenario sends a line that this guest would echo, and wants none of it back.
  launcher = {unshare, "-U"};
  auto unmapped = startListening("unmapped");
  ASSERT_TRUE(unmapped) << errorText("unmapped");
  const ProgramResult root = client("dos-refused");
  EXPECT_EQ(root.exitCode, 0) << root.out << errorText("unmapped");
  EXPECT_EQ(stopWith(*unmapped, SIGTERM), 0) << errorText("unmapped");
  std::string err = errorText("unmapped");
  EXPECT_NE(err.find(servesNobody), std::string::npos) << err;
  EXPECT_NE(err.find(unmappedRefused), std::string::npos) << err;
  EXPECT_EQ(err.find("client connected"), std::string::npos) << err;

  launcher = {unshare, "-U", "-r"};
  auto mapped = startListening("mapped");
  ASSERT_TRUE(mapped) << errorText("mapped");
  const ProgramResult served = client("session");
  EXPECT_EQ(served.exitCode, 0) << served.out << errorText("mapped");
  const ProgramResult nobody = clientAsOtherUser("dos-refused");
  EXPECT_EQ(nobody.exitCode, 0) << nobody.out << nobody.err << errorText("mapped");
  EXPECT_EQ(stopWith(*mapped, SIGTERM), 0) << errorText("mapped");
  err = errorText("mapped");
  EXPECT_EQ(err.find(servesNobody), std::string::npos) << err;
  EXPECT_NE(err.find(unmappedRefused), std::string::npos) << err;
  EXPECT_EQ(err.find("(nobody, user 65534)"), std::string::npos) << err;
}

TEST_F(SerialConsoleTest, InteractiveRunNeedsADisk) {
  const ProgramResult result = headless({"--rom", fixtureRom, "--port", port});
  EXPECT_EQ(result.exitCode, 1);
  // It says what it needs and where the default disk goes.
  EXPECT_EQ(result.err,
            "missing disk: an interactive run boots from a disk; give --disk <image>, or put one at " +
                (dir / "appdata" / "QELP" / "disks_5.4" / "dos33_master.dsk").string() +
                " (a capture run, with --frames say, needs none)\n");
}

TEST_F(SerialConsoleTest, BusyPortFailsTheSetUp) {
  const LoopbackPort taken(true);
  ASSERT_NE(taken.port, 0);
  port = std::to_string(taken.port);
  options.timeoutSeconds = 30;
  const ProgramResult result = headless(consoleArgs());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.err.ends_with("[WARN] SSC: bind 127.0.0.1:" + port +
                                   " failed: Address already in use\nSSC listener failed (port busy?)\n"))
      << result.err;
}

}  // namespace
