// Golden capture runs on the fixture ROMs: set-up failures, every outcome
// line and exit code, the register line, the text screen, program launch and
// the screenshot, checked byte for byte on both streams.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "support/FailureExcerpt.h"
#include "support/NumberText.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::ProgramResult;

const std::string romDir = QELP_E2E_FIXTURE_ROM_DIR;
const std::string iiplusRom = romDir + "/fixture-iiplus-own.rom";
const std::string applesoftRom = romDir + "/fixture-iiplus-applesoft.rom";
const std::string enhancedRom = romDir + "/fixture-iie-enhanced.rom";
const std::string unenhancedRom = romDir + "/fixture-iie-unenhanced.rom";
const std::string screenProgram = QELP_E2E_SCREEN_PROGRAM;

const std::string fixtureScreen = "QELP FIXTURE ROM\n*\n" + std::string(22, '\n');

using qelp::test::withCommas;

// A count beside its noun, in the singular for one, its digits grouped.
std::string running(int frames) {
  return "[QELP headless] capture: running " + withCommas(static_cast<std::uint64_t>(frames)) +
         (frames == 1 ? " frame\n" : " frames\n");
}
std::string stats(const std::string& size, int colours, int differ, int total) {
  return "[QELP headless] capture: " + size + ", " + std::to_string(colours) +
         (colours == 1 ? " colour, " : " colours, ") + withCommas(static_cast<std::uint64_t>(differ)) + "/" +
         withCommas(static_cast<std::uint64_t>(total)) + " pixels differ from the background\n";
}
const std::string fixtureStats = stats("280x192", 2, 224, 53760);
// The fixture ROM's banner, prompt and cursor at its first key wait, whole:
// a run that stops there, mid-frame, shows the next frame.
const std::string keyWaitStats = stats("280x192", 2, 280, 53760);

class CaptureRunTest : public qelp::test::HeadlessRunFixture {
 protected:
  // The progress line of the machine set-up with that ROM and no disk: a
  // capture run then builds neither a Disk II nor a serial card.
  static std::string paths(const std::string& rom) { return "[QELP headless] rom=" + rom + "\n"; }
  // That line and the one naming the machine the ROM made.
  static std::string progress(const std::string& rom, const std::string& machine = "II+ (6502)") {
    return paths(rom) + "[QELP headless] machine: " + machine + "\n";
  }

  // What a run says when no folder holds the ROM: every folder searched, in
  // order (the data home first, as LOCALAPPDATA is set; the program's folder,
  // its parent and the parent's share/QELP; the current folder, its parent
  // and grandparent), and where to put it.
  std::string missingRomLine(const std::string& rom) const {
    const fs::path home = dir / "appdata" / "QELP";
    const fs::path program = fs::weakly_canonical(qelp::test::headlessBinary()).parent_path();
    std::vector<std::string> folders;
    for (const fs::path& folder : {home, program, program / "..", program / ".." / "share" / "QELP",
                                   dir.path(), dir / "..", dir / ".." / ".."}) {
      const std::string name = fs::weakly_canonical(folder).string();
      if (std::find(folders.begin(), folders.end(), name) == folders.end()) folders.push_back(name);
    }
    std::string list;
    for (const std::string& folder : folders) list += (list.empty() ? "" : ", ") + folder;
    return "missing " + rom + ": no roms/" + rom + " in " + list + "; put it at " +
           (home / "roms" / rom).string() + ", or give --rom <file>\n";
  }

  void expectRun(const std::vector<std::string>& args, const std::string& out, const std::string& err,
                 int exitCode) {
    const ProgramResult result = headless(args);
    std::string what;
    for (const auto& arg : args) what += arg + " ";
    EXPECT_EQ(result.exitCode, exitCode) << what;
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, result.out, out) << what;
    EXPECT_PRED_FORMAT2(qelp::test::sameContents, result.err, err) << what;
  }

  // A 12 KiB II+ ROM ($D000-$FFFF) of our own: it clears text page 1 to
  // spaces in text mode and then loops, never waiting for a key.
  std::string writeBlankScreenRom() {
    std::string rom(0x3000, '\xEA');
    const unsigned char code[] = {
        0xAD, 0x51, 0xC0,                    // D000 LDA $C051    text
        0xAD, 0x54, 0xC0,                    // D003 LDA $C054    page 1
        0xA9, 0xA0,                          // D006 LDA #$A0
        0xA2, 0x00,                          // D008 LDX #0
        0x9D, 0x00, 0x04, 0x9D, 0x00, 0x05,  // D00A STA $0400,X / $0500,X
        0x9D, 0x00, 0x06, 0x9D, 0x00, 0x07,  //      STA $0600,X / $0700,X
        0xE8, 0xD0, 0xF1,                    // D016 INX, BNE $D00A
        0x4C, 0x19, 0xD0,                    // D019 JMP $D019
    };
    rom.replace(0, sizeof code, reinterpret_cast<const char*>(code), sizeof code);
    for (size_t vector = 0x2FFA; vector < 0x3000; vector += 2)
      rom.replace(vector, 2, std::string("\x00\xD0", 2));
    writeFile("blank.rom", rom);
    return (dir / "blank.rom").string();
  }
};

TEST_F(CaptureRunTest, SetUpFailures) {
  writeFile("labels.sym", "start = $0803\nloop = $0810\n");
  const std::string missingRom = (dir / "absent.rom").string();
  expectRun({"--frames", "5"}, "", missingRomLine("apple2.rom"), 1);
  expectRun({"--iie", "--until", "$300"}, "", missingRomLine("apple2e.rom"), 1);
  // One line with the system's reason (the load used to add a second line naming a function).
  writeFile("folder.rom/x", "");
  writeFile("short.rom", std::string(100, '\0'));
  writeFile("big.rom", std::string(143360, '\0'));
  // Never opened: a FIFO nobody writes would hold the run.
  ASSERT_EQ(::mkfifo((dir / "pipe.rom").c_str(), 0600), 0);
  const std::string sizesTaken = " bytes (taken: 12, 16, 20 or 32 KiB, or a multiple of 2 KiB up to 16 KiB)";
  for (const auto& [rom, reason] : std::vector<std::pair<std::string, std::string>>{
           {missingRom, "Cannot open ROM: " + missingRom + ": No such file or directory"},
           {"folder.rom", "Cannot open ROM: folder.rom: it is a folder"},
           {"pipe.rom", "Cannot open ROM: pipe.rom: it is a named pipe (FIFO), not a file"},
           {"short.rom", "Unexpected ROM size: short.rom: 100" + sizesTaken},
           {"big.rom", "Unexpected ROM size: big.rom: 143,360" + sizesTaken}}) {
    expectRun({"--rom", rom, "--frames", "5"}, "", paths(rom) + reason + "\n", 1);
  }
  expectRun({"--symbols", "absent.sym"}, "",
            "--symbols absent.sym: cannot read the file: No such file or directory\n", 1);
  expectRun({"--symbols", "labels.sym", "--frames", "5"}, "",
            "[QELP headless] 2 symbols from labels.sym\n" + missingRomLine("apple2.rom"), 1);
  // The test port comes after the Z80 card, so the card's slot is reported.
  expectRun({"--rom", iiplusRom, "--softcard", "3", "--test-port", "3"}, "",
            progress(iiplusRom) + "--test-port: slot 3 holds the SoftCard Z80\n", 1);
  expectRun({"--rom", iiplusRom, "--als", "4", "--test-port", "4"}, "",
            progress(iiplusRom) + "--test-port: slot 4 holds the ALS CP/M Card\n", 1);
  expectRun({"--rom", iiplusRom, "--softcard2", "5", "--test-port", "5"}, "",
            progress(iiplusRom) + "--test-port: slot 5 holds the SoftCard II\n", 1);
}

TEST_F(CaptureRunTest, FixtureRomsBootToTheirPrompt) {
  expectRun({"--rom", iiplusRom, "--frames", "120", "--screen-text"}, fixtureScreen,
            progress(iiplusRom) + running(120) + fixtureStats, 0);
  expectRun({"--iie", "--rom", enhancedRom, "--text-dump"}, fixtureScreen,
            progress(enhancedRom, "//e enhanced (65C02)") + running(300) + stats("280x192", 2, 280, 53760),
            0);
}

// The build makes this ROM only when the test material holds Applesoft.
TEST_F(CaptureRunTest, FixtureRomWithApplesoftBootsToItsPrompt) {
  if (!fs::exists(applesoftRom))
    GTEST_SKIP() << qelp::test::missingMaterial << " when the build was configured, so it did not make "
                 << applesoftRom << " from the material's Applesoft";
  expectRun({"--rom", applesoftRom, "--frames", "120", "--screen-text"}, fixtureScreen,
            progress(applesoftRom) + running(120) + fixtureStats, 0);
}

TEST_F(CaptureRunTest, RomFoundInTheDataHome) {
  const fs::path home = dir / "appdata/QELP/roms";
  fs::create_directories(home);
  fs::copy_file(iiplusRom, home / "apple2.rom");
  const ProgramResult result = headless({"--frames", "10", "--screen-text"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, fixtureScreen);
  EXPECT_NE(result.err.find("rom=" + (home / "apple2.rom").string() + "\n"), std::string::npos) << result.err;
}

// A link or a folder where the search finds the ROM first hides every later
// folder; the run says which entry it passed over before it gives up.
TEST_F(CaptureRunTest, RomEntryPassedOverIsNamed) {
  const fs::path home = dir / "appdata/QELP/roms";
  fs::create_directories(home);
  fs::create_symlink(iiplusRom, home / "apple2.rom");
  const std::string link = fs::weakly_canonical(home / "apple2.rom").string();
  // weakly_canonical follows the link itself; the search names the link.
  const std::string named = (fs::weakly_canonical(home) / "apple2.rom").string();
  ASSERT_NE(link, named);
  expectRun({"--frames", "5"}, "",
            "roms/apple2.rom: passed over " + named +
                ", a symbolic link (data files must be regular files)\n" + missingRomLine("apple2.rom"),
            1);
}

TEST_F(CaptureRunTest, UntilStopsBeforeTheAddress) {
  expectRun({"--rom", iiplusRom, "--until", "$FD1B", "--registers"},
            "PC=FD1B A=A0 X=FF Y=01 SP=FD P=A4 CYCLES=20438\n",
            progress(iiplusRom) + running(3600) + "[QELP headless] reached $FD1B after 20,438 cycles\n" +
                keyWaitStats,
            0);
  // --cycles replaces the frame count; the last instruction may run past it.
  expectRun({"--rom", iiplusRom, "--until", "0x300", "--cycles", "50000", "--registers"},
            "PC=FD1B A=A0 X=FF Y=01 SP=FD P=26 CYCLES=50001\n",
            progress(iiplusRom) + "[QELP headless] capture: running 50,000 cycles\n" +
                "ERROR: $0300 was not reached in 50,001 cycles (PC=$FD1B)\n" +
                stats("280x192", 2, 280, 53760),
            4);
}

TEST_F(CaptureRunTest, FrameBudgetFollowsTheVideoStandardAndSpeed) {
  struct Case {
    std::vector<std::string> args;
    std::string registers;
  };
  const Case cases[] = {
      {{"--frames", "3"}, "PC=FD24 A=A0 X=FF Y=01 SP=FD P=26 CYCLES=51093\n"},
      {{"--pal", "--frames", "3"}, "PC=FD1D A=A0 X=FF Y=01 SP=FD P=A4 CYCLES=60848\n"},
      {{"--pal", "--speed", "2", "--frames", "3"}, "PC=FD1B A=A0 X=FF Y=01 SP=FD P=26 CYCLES=121687\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--rom", iiplusRom, "--registers"});
    const ProgramResult result = headless(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, c.registers) << args[0];
  }
}

// The start-up names the machine and CPU the ROM and --iie made; a //e or
// IIc-class ROM without --iie (known by its ID bytes, or by a size only such
// dumps have) gets one warning, since it runs as a mixed machine.
TEST_F(CaptureRunTest, StartUpNamesTheMachineAndWarnsOfAIIeRomWithoutIie) {
  // A 32 KiB dump: its upper 16 KiB run, here the II+ image at $D000-$FFFF.
  std::string dump(0x5000, '\0');
  dump += qelp::test::readFileText(iiplusRom);
  writeFile("dump32k.rom", dump);
  const std::string dump32k = (dir / "dump32k.rom").string();
  const std::string iicRom = romDir + "/fixture-iic.rom";
  const std::string iicPlusRom = romDir + "/fixture-iicplus.rom";
  struct Case {
    std::string rom;
    bool iie;
    const char* machine;
    const char* warnedAs;  // the model the warning names; null: no warning
  };
  const Case cases[] = {
      {iiplusRom, false, "II+ (6502)", nullptr},
      {enhancedRom, true, "//e enhanced (65C02)", nullptr},
      {unenhancedRom, true, "//e (6502)", nullptr},
      {iicRom, true, "IIc-class (65C02)", nullptr},
      {iicPlusRom, true, "IIc-class (65C02)", nullptr},
      {enhancedRom, false, "II+ (6502)", "//e"},
      {unenhancedRom, false, "II+ (6502)", "//e"},
      {iicRom, false, "II+ (6502)", "IIc-class"},
      {dump32k, false, "II+ (6502)", "//e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rom + (c.iie ? " --iie" : ""));
    std::vector<std::string> args = {"--rom", c.rom, "--frames", "1"};
    if (c.iie) args.push_back("--iie");
    const ProgramResult result = headless(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::string warning;
    if (c.warnedAs) {
      warning = "[WARN] ROM: " + c.rom + " is a " + c.warnedAs +
                " ROM, but without --iie the machine is a II+ with a 6502, where ProDOS and most //e "
                "software fail: add --iie\n";
    }
    EXPECT_EQ(result.err.substr(0, result.err.find(running(1))),
              paths(c.rom) + warning + "[QELP headless] machine: " + c.machine + "\n");
  }
}

TEST_F(CaptureRunTest, CpuModelFollowsTheRom) {
  // LDA #$41, then $1A: INC A on the 65C02, a one-byte NOP on the NMOS 6502.
  writeFile("inc.bin", "\xA9\x41\x1A\xEA");
  struct Case {
    std::vector<std::string> machine;
    std::string a;
  };
  const Case cases[] = {
      {{"--iie", "--rom", enhancedRom}, "A=42"},
      {{"--iie", "--rom", unenhancedRom}, "A=41"},
      {{"--rom", iiplusRom}, "A=41"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.machine;
    args.insert(args.end(), {"--load", "0x300:inc.bin", "--until", "$0303", "--registers"});
    const ProgramResult result = headless(args);
    EXPECT_EQ(result.exitCode, 0) << c.machine[1];
    EXPECT_EQ(result.out.substr(0, 15), "PC=0303 " + c.a + " X=") << c.machine[1];
  }
}

TEST_F(CaptureRunTest, Cc65ProgramLaunchesAtItsOwnAddress) {
  const std::string programScreen = "CC65 ON THE SCREEN\nSUM OF SQUARES 385\n";
  const ProgramResult result =
      headless({"--rom", iiplusRom, "--load", screenProgram, "--frames", "60", "--screen-text"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out.substr(0, fixtureScreen.find('*') + 1 + programScreen.size()),
            "QELP FIXTURE ROM\n*" + programScreen);
  EXPECT_NE(result.err.find(running(60) + "[QELP headless] launched $0803 after 20,438 cycles\n"),
            std::string::npos)
      << result.err;

  // With --until at the key wait, the launch keeps that breakpoint: the run
  // ends when the program has returned to the ROM's prompt.
  const ProgramResult untilKeyWait =
      headless({"--rom", iiplusRom, "--load", screenProgram, "--until", "$FD1B", "--screen-text"});
  EXPECT_EQ(untilKeyWait.exitCode, 0);
  EXPECT_NE(untilKeyWait.err.find("[QELP headless] reached $FD1B after "), std::string::npos)
      << untilKeyWait.err;
  EXPECT_NE(untilKeyWait.out.find(programScreen + "\n*\n"), std::string::npos) << untilKeyWait.out;
}

TEST_F(CaptureRunTest, HaltAndLaunchOutcomes) {
  // The halt line gives the cycle of the halt, the end of its 3-cycle
  // instruction, not that of the frame or the budget the run had left: a
  // halted CPU idles on to the end of its frame.
  writeFile("kil.bin", std::string(1, '\x02'));  // a jam on the NMOS 6502
  const std::string launched = "[QELP headless] launched $0300 after 20,438 cycles\n";
  const std::string halted = "ERROR: the CPU halted at $0300 after 20,441 cycles\n";
  expectRun({"--rom", iiplusRom, "--load", "0x300:kil.bin", "--registers"},
            "PC=0300 A=A0 X=FF Y=01 SP=FD P=A4 CYCLES=37469\n",
            progress(iiplusRom) + running(3600) + launched + halted + keyWaitStats, 5);
  expectRun({"--rom", iiplusRom, "--load", "0x300:kil.bin", "--cycles", "30000"}, "",
            progress(iiplusRom) + "[QELP headless] capture: running 30,000 cycles\n" + launched + halted +
                keyWaitStats,
            5);

  // A ROM that halts before its key wait: the halt is what kept the program
  // from its launch, and the run says so, with or without a program.
  std::string kilRom(0x3000, '\x22');
  kilRom[0x2FFC] = '\x00';  // the reset vector: $D000, the ROM's first byte
  kilRom[0x2FFD] = '\xD0';
  const std::string kil = writeFile("kil.rom", kilRom);
  const std::string haltedAtOnce =
      "[QELP headless] capture: running 100,000 cycles\n"
      "ERROR: the CPU halted at $D000 after 3 cycles\n";
  expectRun({"--rom", kil, "--load", "0x6000:kil.bin", "--cycles", "100000"}, "",
            progress(kil) + haltedAtOnce + stats("280x192", 2, 35520, 53760), 5);
  expectRun({"--rom", kil, "--cycles", "100000"}, "",
            progress(kil) + haltedAtOnce + stats("280x192", 2, 35520, 53760), 5);

  const std::string blank = writeBlankScreenRom();
  expectRun({"--rom", blank, "--run", "$0300", "--frames", "5"}, "",
            progress(blank) + running(5) +
                "ERROR: the ROM never waited for a key at $FD1B in 85,155 cycles, so the program was not "
                "launched\n" +
                stats("280x192", 1, 0, 53760),
            4);
}

// The loop looks at the test port after each frame: the guest runs on to
// the end of the frame in which it exits, every output holds what it did
// until then (its second letter on the screen), and the exit line gives
// both the end and the exit write's cycle (11 cycles into the program: two
// LDAs, a STA and the exit STA up to its write).
TEST_F(CaptureRunTest, ATestPortExitEndsTheRunAtTheEndOfItsFrame) {
  const unsigned char program[] = {
      0xA9, 0xC8, 0x8D, 0x00, 0x04,  // 0300 LDA #'H' / STA $0400
      0xA9, 0x07, 0x8D, 0xF1, 0xC0,  // 0305 LDA #7 / STA $C0F1   exit 7
      0xA9, 0xC1, 0x8D, 0x01, 0x04,  // 030A LDA #'A' / STA $0401 after the exit
      0x4C, 0x0F, 0x03,              // 030F JMP $030F
  };
  writeFile("exit.bin", std::string(reinterpret_cast<const char*>(program), sizeof program));
  const ProgramResult run =
      headless({"--rom", iiplusRom, "--load", "0x300:exit.bin", "--test-port", "7", "--screen-text"});
  EXPECT_EQ(run.exitCode, 7);
  EXPECT_EQ(run.out.substr(0, 5), "HALP ") << run.out;
  EXPECT_NE(run.err.find("[QELP headless] launched $0300 after 20,438 cycles\n"
                         "[QELP headless] test port: exit 7 after 37,469 cycles, to the end of the frame in "
                         "which the guest exited at cycle 20,449 (0 assertions passed)\n"),
            std::string::npos)
      << run.err;
}

// With a program, the boot up to the key wait counts in the budget, and the
// frame of the key wait ends at the launch: a budget spent by then leaves
// the program nothing to run, which the run says. So does a budget that
// ends as the ROM gets to the key wait, before the breakpoint there is
// asked: the launch comes there. The ROM gets there by JMP (KSWL), five
// cycles, so the four budgets before also end there; one short of that
// jump never got to the key wait. One cycle more runs the program's first
// instruction. The key wait's cycle is read from a run that stops there.
TEST_F(CaptureRunTest, ABudgetThatEndsAtTheLaunchSaysTheProgramRanNothing) {
  const ProgramResult untilKeyWait = headless({"--rom", iiplusRom, "--until", "$FD1B", "--registers"});
  const std::string cyclesField = " CYCLES=";
  const size_t field = untilKeyWait.out.find(cyclesField);
  ASSERT_TRUE(untilKeyWait.out.starts_with("PC=FD1B ") && field != std::string::npos) << untilKeyWait.out;
  const std::uint64_t keyWait = std::stoull(untilKeyWait.out.substr(field + cyclesField.size()));
  const std::string keyWaitRegisters = "A=A0 X=FF Y=01 SP=FD P=A4 CYCLES=";
  const auto cyclesRunning = [](std::uint64_t cycles) {
    return "[QELP headless] capture: running " + withCommas(cycles) + " cycles\n";
  };

  writeFile("nop.bin", std::string(1, '\xEA'));
  const std::string ranNothing =
      "ERROR: the program at $6000 ran nothing: the budget ended at its launch, after " +
      withCommas(keyWait) + " cycles (the boot up to the ROM's key wait counts in --frames and --cycles)\n";
  const std::string launched = "[QELP headless] launched $6000 after " + withCommas(keyWait) + " cycles\n";
  const std::string atTheLaunch = "PC=6000 " + keyWaitRegisters + std::to_string(keyWait) + "\n";
  const std::uint64_t beforeTheJump = keyWait - 5;
  struct Case {
    std::vector<std::string> budget;
    std::string running;
    std::string registers;
    std::string outcome;
    int exitCode;
  };
  const Case cases[] = {
      {{"--frames", "2"}, running(2), atTheLaunch, ranNothing, 4},
      {{"--test-port", "7", "--frames", "2"}, running(2), atTheLaunch, ranNothing, 4},
      {{"--until", "$6001", "--frames", "2"}, running(2), atTheLaunch, ranNothing, 4},
      {{"--cycles", std::to_string(beforeTheJump)},
       cyclesRunning(beforeTheJump),
       "PC=FD18 " + keyWaitRegisters + std::to_string(beforeTheJump) + "\n",  // at the jump
       "ERROR: the ROM never waited for a key at $FD1B in " + withCommas(beforeTheJump) +
           " cycles, so the program was not launched\n",
       4},
      {{"--cycles", std::to_string(beforeTheJump + 1)},
       cyclesRunning(beforeTheJump + 1),
       atTheLaunch,
       ranNothing,
       4},
      {{"--cycles", std::to_string(keyWait - 1)}, cyclesRunning(keyWait - 1), atTheLaunch, ranNothing, 4},
      {{"--cycles", std::to_string(keyWait)}, cyclesRunning(keyWait), atTheLaunch, ranNothing, 4},
      {{"--cycles", std::to_string(keyWait + 1)},
       cyclesRunning(keyWait + 1),
       "PC=6001 " + keyWaitRegisters + std::to_string(keyWait + 2) + "\n",
       "",
       0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--rom", iiplusRom, "--load", "0x6000:nop.bin", "--registers"};
    args.insert(args.end(), c.budget.begin(), c.budget.end());
    const bool launches = c.registers.starts_with("PC=6");
    expectRun(args, c.registers,
              progress(iiplusRom) + c.running + (launches ? launched : "") + c.outcome + keyWaitStats,
              c.exitCode);
  }
}

// Only the NMOS 6502 halts (on a KIL opcode): the machines' 65C02 runs STP
// ($DB) and WAI ($CB) as one-byte, one-cycle no-operations, so a program
// goes on past them.
TEST_F(CaptureRunTest, TheMachines65C02RunsStpAndWaiAsNoOperations) {
  writeFile("stp-wai.bin", "\xDB\xCB");
  const ProgramResult result = headless(
      {"--iie", "--rom", enhancedRom, "--load", "0x300:stp-wai.bin", "--until", "$0302", "--registers"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string launched = "[QELP headless] launched $0300 after ";
  const size_t at = result.err.find(launched);
  ASSERT_NE(at, std::string::npos) << result.err;
  const std::string launchCycles = result.err.substr(
      at + launched.size(), result.err.find(' ', at + launched.size()) - at - launched.size());
  const auto number = [](std::string digits) {
    std::erase(digits, ',');
    return std::stoull(digits);
  };
  // Two cycles for the two: the run reaches $0302 two cycles after the launch.
  EXPECT_NE(result.err.find("[QELP headless] reached $0302 after " + withCommas(number(launchCycles) + 2) +
                            " cycles\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("halted"), std::string::npos) << result.err;
  EXPECT_TRUE(result.out.starts_with("PC=0302 ")) << result.out;
}

// Full-screen graphics hold no text: --screen-text prints nothing then, and
// says why; a mixed screen prints its four text rows.
TEST_F(CaptureRunTest, ScreenTextSaysWhyItPrintedNothing) {
  const std::string note =
      "[QELP headless] --screen-text printed nothing: the screen shows full-screen graphics, which hold no "
      "text\n";
  struct Case {
    const char* name;
    unsigned char mixSwitch;  // $52 full-screen graphics, $53 mixed
    size_t rows;
  };
  const Case cases[] = {{"full-screen graphics", 0x52, 0}, {"mixed graphics and text", 0x53, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned char program[] = {
        0xAD, 0x50,        0xC0,  // 0300 LDA $C050    graphics
        0xAD, c.mixSwitch, 0xC0,  // 0303 LDA $C052 or $C053
        0x4C, 0x06,        0x03,  // 0306 JMP $0306
    };
    writeFile("graphics.bin", std::string(reinterpret_cast<const char*>(program), sizeof program));
    const ProgramResult run =
        headless({"--rom", iiplusRom, "--load", "0x300:graphics.bin", "--frames", "5", "--screen-text"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(qelp::test::splitLines(run.out).size(), c.rows) << run.out;
    EXPECT_EQ(run.err.find(note) != std::string::npos, c.rows == 0) << run.err;
  }
}

TEST_F(CaptureRunTest, FlatScreenAndScreenshots) {
  const std::string blank = writeBlankScreenRom();
  const std::string flat =
      "ERROR: the captured screen is one flat colour (no pixel differs from the background): the machine may "
      "not have booted\n";
  expectRun({"--rom", blank, "--frames", "5", "--screenshot", "flat.ppm"}, "",
            progress(blank) + running(5) + stats("280x192", 1, 0, 53760) +
                "[QELP headless] wrote flat.ppm\n" + flat,
            3);
  EXPECT_EQ(fs::file_size(dir / "flat.ppm"), 15u + 280u * 192u * 3u);
  // A budgeted run is never judged by its screen.
  expectRun(
      {"--rom", blank, "--cycles", "40000"}, "",
      progress(blank) + "[QELP headless] capture: running 40,000 cycles\n" + stats("280x192", 1, 0, 53760),
      0);

  // A screenshot that can never be written ends the run before the machine is built.
  expectRun({"--rom", iiplusRom, "--until", "$FD1B", "--screenshot", "no-such-folder/shot.ppm"}, "",
            "--screenshot: cannot write no-such-folder/shot.ppm: No such file or directory\n", 1);
  // One whose write fails comes after the outcome and only changes the exit code.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  expectRun({"--rom", iiplusRom, "--until", "$FD1B", "--screenshot", "/dev/full"}, "",
            progress(iiplusRom) + running(3600) + "[QELP headless] reached $FD1B after 20,438 cycles\n" +
                keyWaitStats + "ERROR: --screenshot: cannot write /dev/full: No space left on device\n",
            1);
}

// Standard output into a pipe whose reader has gone, met only by the
// results written after the run: the run ends with 141, as any writer into
// it does, and says so on standard error as a stop met mid-run is said.
TEST_F(CaptureRunTest, ResultsIntoAPipeWhoseReaderWentAreSaid) {
  options.outputReaderGone = true;
  expectRun({"--rom", iiplusRom, "--frames", "5", "--registers", "--screen-text"}, "",
            progress(iiplusRom) + running(5) + keyWaitStats +
                "[QELP headless] interrupted by SIGPIPE as the run ended, at frame 5, after 85,157 cycles: "
                "standard output's reader had gone\n",
            141);
}

TEST_F(CaptureRunTest, IdenticalRunsGiveIdenticalOutput) {
  const auto capture = [&](const std::string& shot) {
    const ProgramResult result =
        headless({"--rom", iiplusRom, "--load", screenProgram, "--type", "2:LIST\\r", "--frames", "200",
                  "--screen-text", "--registers", "--screenshot", shot});
    return std::make_pair(result, qelp::test::readFileText(dir / shot));
  };
  const auto [first, firstPpm] = capture("a.ppm");
  const auto [second, secondPpm] = capture("b.ppm");
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, second.out);
  EXPECT_NE(first.out.find("*LIST\n"), std::string::npos) << first.out;
  EXPECT_EQ(firstPpm.size(), 15u + 280u * 192u * 3u);
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, firstPpm, secondPpm);
}

// Text scheduled after the run's end is never typed, and says so: 600
// frames end in emulated second 9.
TEST_F(CaptureRunTest, TypedTextAfterTheEndIsReported) {
  const ProgramResult result = headless({"--rom", iiplusRom, "--frames", "600", "--screen-text", "--type",
                                         "1:A", "--type", "12:DIR\\r", "--type", "10:B"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out.substr(0, result.out.find('\n', result.out.find('*'))), "QELP FIXTURE ROM\n*A");
  const std::string warnings =
      "[WARN] --type: 12:DIR\\r was never typed: the run ended at emulated second 9\n"
      "[WARN] --type: 10:B was never typed: the run ended at emulated second 9\n";
  EXPECT_NE(result.err.find(running(600) + warnings + "[QELP headless] capture: "), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("1:A"), std::string::npos) << result.err;
}

TEST_F(CaptureRunTest, TypedTextFollowsTheMachinesCase) {
  const auto typed = [&](std::vector<std::string> machine) {
    machine.insert(machine.end(), {"--type", "1:hello", "--frames", "90", "--screen-text"});
    const std::string out = headless(machine).out;
    return out.substr(0, out.find('\n', out.find('*')));
  };
  EXPECT_EQ(typed({"--rom", iiplusRom}), "QELP FIXTURE ROM\n*HELLO");
  EXPECT_EQ(typed({"--iie", "--rom", enhancedRom}), "QELP FIXTURE ROM\n*hello");
}

}  // namespace
