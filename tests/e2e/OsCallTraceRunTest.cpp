// The OS-call trace options on whole runs: ProDOS booting to its file
// selector under --trace-mli (with --trace-disk interleaved), and ca65 guests
// calling the Monitor and an Apple Pascal BIOS table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace {

using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::splitLines;

const std::string prodosName = "disks/525/ProDOS_2_4_2.po";

// The trace lines of one kind (by prefix) from a run's standard error.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : splitLines(text)) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// "$xxxx" of the n-th call site listed after a guest's first JMP.
std::string callSite(const std::string& guest, size_t n) {
  const std::string bytes = qelp::test::readFileText(guest);
  const size_t at = 3 + 2 * n;
  const unsigned address =
      static_cast<unsigned char>(bytes.at(at)) | static_cast<unsigned char>(bytes.at(at + 1)) << 8;
  char text[8];
  std::snprintf(text, sizeof text, "$%04X", address);
  return text;
}

class OsCallTraceRunTest : public qelp::test::HeadlessRunFixture {};

TEST_F(OsCallTraceRunTest, ProDosBootToTheFileSelector) {
  QELP_REQUIRE_TESTDATA(prodosName);
  const std::string disk = (dir / "prodos.po").string();
  std::filesystem::copy_file(qelp::test::testdataDir() / prodosName, disk);
  const std::vector<std::string> run = {"--rom", fixtureRom, "--disk", disk, "--frames", "600"};
  auto with = [&run](std::initializer_list<std::string> extra) {
    std::vector<std::string> args = run;
    args.insert(args.end(), extra);
    return args;
  };

  const ProgramResult traced = headless(with({"--trace-mli"}));
  ASSERT_EQ(traced.exitCode, 0) << traced.err;
  const std::vector<std::string> mli = linesStartingWith(traced.err, "MLI  ");
  // PRODOS starts, loads QUIT.SYSTEM and quits into it.
  const std::vector<std::string> boot = {
      "MLI  $2283 ON_LINE S6,D1 buf=$0281 -> S6,D1 /PRODOS.2.4.2",
      "MLI  $229C SET_PREFIX \"/PRODOS.2.4.2\" -> ok",
      "MLI  $22B6 READ_BLOCK S6,D1 block=2 buf=$0C00 -> ok",
      "MLI  $22B6 READ_BLOCK S6,D1 block=3 buf=$0E00 -> ok",
      "MLI  $0800 GET_FILE_INFO \"atinit\" -> ERR $46 file not found",
      "MLI  $08F3 OPEN \"QUIT.SYSTEM\" buf=$1400 -> ref=1",
      "MLI  $08FB GET_EOF ref=1 -> 56",
      "MLI  $0918 READ ref=1 buf=$2000 req=56 -> ok, 56 bytes",
      "MLI  $0926 CLOSE ref=0 -> ok",
      "MLI  $2012 QUIT params=$2031",
  };
  ASSERT_GT(mli.size(), boot.size() + 3) << traced.err;
  EXPECT_EQ(std::vector<std::string>(mli.begin(), mli.begin() + static_cast<long>(boot.size())), boot);
  // The file selector lists the volume: ON_LINE, OPEN, READs, CLOSE.
  const auto has = [](const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
  };
  EXPECT_TRUE(has(mli[10], " ON_LINE S6,D1 buf=") && has(mli[10], " -> S6,D1 /PRODOS.2.4.2")) << mli[10];
  EXPECT_TRUE(has(mli[11], " OPEN \"/PRODOS.2.4.2\" buf=") && has(mli[11], " -> ref=1")) << mli[11];
  for (size_t i = 12; i + 1 < mli.size(); ++i) EXPECT_TRUE(has(mli[i], " READ ref=1 buf=")) << mli[i];
  EXPECT_TRUE(has(mli.back(), " CLOSE ")) << mli.back();

  // With --trace-disk the Disk II's lines come through the same path, in
  // order: the boot's seeks before the first call, more between the calls.
  const ProgramResult both = headless(with({"--trace-mli", "--trace-disk"}));
  ASSERT_EQ(both.exitCode, 0);
  EXPECT_EQ(linesStartingWith(both.err, "MLI  "), mli);
  std::vector<std::string> kinds;
  for (const std::string& line : splitLines(both.err)) {
    if (line.starts_with("MLI  ") || line.starts_with("DISK S6,D1 ")) kinds.push_back(line.substr(0, 4));
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "DISK");
  const auto firstMli = std::find(kinds.begin(), kinds.end(), "MLI ");
  EXPECT_NE(std::find(firstMli, kinds.end(), "DISK"), kinds.end()) << both.err;

  // Tracing reads and never changes the machine.
  const ProgramResult plain = headless(with({"--screen-text", "--registers"}));
  const ProgramResult watched =
      headless(with({"--screen-text", "--registers", "--trace-mli", "--trace-disk"}));
  EXPECT_NE(plain.out.find("PC="), std::string::npos);
  EXPECT_EQ(watched.out, plain.out);
}

TEST_F(OsCallTraceRunTest, MonitorOutputAndLineInput) {
  const std::string guest = QELP_E2E_MONITOR_CALLS;
  const ProgramResult result = headless({"--rom", fixtureRom, "--load", "0x800:" + guest, "--test-port", "7",
                                         "--trace-monitor", "--type", "1:HELLO\\r"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string digits = [] {
    std::string text;
    for (int i = 0; i < 13; ++i) text += "0123456789";
    return text;
  }();
  const std::vector<std::string> expected = {
      "MON  \"QELP FIXTURE ROM\"",  // the ROM's banner before the program starts
      "MON  \"*\"",
      "MON  \"HELLO WORLD\"",
      "MON  \"" + digits.substr(0, 120) + "\"",
      "MON  \"" + digits.substr(120) + "\"",
      "MON  \"^GBELL\"",
      "MON  " + callSite(guest, 0) + " GETLN \"NAME?\" ']' -> \"HELLO\"",
  };
  EXPECT_EQ(linesStartingWith(result.err, "MON  "), expected) << result.err;
}

TEST_F(OsCallTraceRunTest, PascalBiosTable) {
  const std::string guest = QELP_E2E_PASCAL_CALLS;
  const ProgramResult result =
      headless({"--rom", fixtureRom, "--load", "0x800:" + guest, "--test-port", "7", "--trace-pascal"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> expected = {
      "PASC " + callSite(guest, 0) + " CINIT break=$1234 syscom=$5678",
      "PASC " + callSite(guest, 1) + " PWRITE 'H'",
      "PASC " + callSite(guest, 2) + " PWRITE $0D",
      "PASC " + callSite(guest, 3) + " DREAD unit=4 block=280 len=512 buf=$2000 drive=1 control=$0000",
  };
  EXPECT_EQ(linesStartingWith(result.err, "PASC "), expected) << result.err;
}

// A trace that printed nothing by the end of the run says so there, and
// why; one that did trace, or was told at the start that it does nothing
// here, says nothing more.
TEST_F(OsCallTraceRunTest, ATraceThatTracedNothingSaysSoAtTheEnd) {
  const std::string guest = QELP_E2E_PASCAL_CALLS;
  const ProgramResult result =
      headless({"--rom", fixtureRom, "--load", "0x800:" + guest, "--test-port", "7", "--trace-pascal",
                "--trace-mli", "--trace-monitor", "--trace-disk", "--trace-bdos"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto count = [&](const std::string& text) {
    size_t found = 0;
    for (size_t at = 0; (at = result.err.find(text, at)) != std::string::npos; ++at) ++found;
    return found;
  };
  // Told at the start: no Z80 card, no Disk II (a capture run without a disk).
  EXPECT_EQ(count("[WARN] --trace-bdos: does nothing here"), 1u) << result.err;
  EXPECT_EQ(count("[WARN] --trace-disk: does nothing here"), 1u) << result.err;
  EXPECT_EQ(count("--trace-bdos"), 1u) << result.err;
  EXPECT_EQ(count("--trace-disk"), 1u) << result.err;
  // Traced: the guest's BIOS calls and the ROM's banner.
  EXPECT_FALSE(linesStartingWith(result.err, "PASC ").empty());
  EXPECT_FALSE(linesStartingWith(result.err, "MON  ").empty());
  EXPECT_EQ(count("--trace-pascal"), 0u) << result.err;
  EXPECT_EQ(count("--trace-monitor"), 0u) << result.err;
  // Nothing to trace: no ProDOS here. Said after the run's outcome.
  const size_t outcome = result.err.find("[QELP headless] test port: exit 0");
  const size_t silence = result.err.find(
      "[WARN] --trace-mli: traced nothing: the guest made no ProDOS MLI call (only ProDOS makes them; DOS "
      "3.3 "
      "does not)\n");
  ASSERT_NE(silence, std::string::npos) << result.err;
  EXPECT_LT(outcome, silence) << result.err;
  EXPECT_EQ(count("--trace-mli"), 1u) << result.err;
}

// Of the machines this program builds, only a IIc-class one has SmartPort
// firmware: its ROM's own slot 5 page (no card brings any). A run on such a
// ROM traces the guest's calls; on any other machine --trace-sp has nothing
// to trace and says so at once.
TEST_F(OsCallTraceRunTest, SmartPortCallsNeedAIIcClassRomWithTheFirmware) {
  const std::string iicRom = qelp::test::readFileText(QELP_E2E_FIXTURE_ROM_DIR "/fixture-iic.rom");
  const std::string firmware = qelp::test::readFileText(QELP_E2E_SMARTPORT_ROM);
  ASSERT_EQ(iicRom.size(), 16384u);
  ASSERT_EQ(firmware.size(), 256u);
  std::string withFirmware = iicRom;
  withFirmware.replace(0x500, 0x100, firmware);  // $C500-$C5FF of a ROM that starts at $C000
  writeFile("iic-smartport.rom", withFirmware);
  writeFile("iic.rom", iicRom);
  const std::string guest = QELP_E2E_SMARTPORT_CALLS;
  const auto run = [&](std::vector<std::string> machine) {
    machine.insert(machine.end(), {"--load", "0x800:" + guest, "--trace-sp", "--frames", "30"});
    return headless(machine);
  };

  const ProgramResult traced = run({"--iie", "--rom", "iic-smartport.rom"});
  ASSERT_EQ(traced.exitCode, 0) << traced.err;
  const std::vector<std::string> lines = linesStartingWith(traced.err, "SP   ");
  ASSERT_EQ(lines.size(), 6u) << traced.err;
  EXPECT_EQ(lines.front(), "SP   " + callSite(guest, 0) +
                               " S5 STATUS unit=0 code=$00 list=" + callSite(guest, 6) + " -> ok, 2 devices");
  EXPECT_EQ(traced.err.find("[WARN]"), std::string::npos) << traced.err;

  // What the warning says fits the machine: a IIc-class ROM without the
  // firmware is told apart from a machine that could hold none.
  const std::string nothingToTrace =
      "[WARN] --trace-sp: does nothing here: no slot of this machine holds SmartPort firmware (only a "
      "IIc-class ROM brings some, in its slot 5, with --iie)\n";
  const std::string noFirmwareInThisRom =
      "[WARN] --trace-sp: does nothing here: this IIc-class ROM holds no SmartPort firmware in its slot 5, "
      "and no card brings any\n";
  struct Case {
    std::vector<std::string> machine;
    std::string warning;
  };
  for (const Case& c :
       {Case{{"--rom", fixtureRom}, nothingToTrace}, Case{{"--iie", "--rom", "iic.rom"}, noFirmwareInThisRom},
        Case{{"--rom", "iic-smartport.rom"}, nothingToTrace}}) {
    const ProgramResult untraced = run(c.machine);
    SCOPED_TRACE(c.machine.back());
    EXPECT_EQ(untraced.exitCode, 0) << untraced.err;
    EXPECT_NE(untraced.err.find(c.warning), std::string::npos) << untraced.err;
    EXPECT_EQ(untraced.err.find("--trace-sp: traced nothing"), std::string::npos) << "said once is enough";
    EXPECT_TRUE(linesStartingWith(untraced.err, "SP ").empty()) << untraced.err;
  }
}

}  // namespace
