// What a run says as it starts: the start-up line names only what is built
// (escaped like every other message), each option that does nothing in the
// run at hand gets one warning, and so does a ROM that does not fit --iie.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "LoopbackPort.h"
#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace {

using qelp::test::fixtureRom;
using qelp::test::ProgramResult;

const std::string romDir = QELP_E2E_FIXTURE_ROM_DIR;
const std::string enhancedRom = romDir + "/fixture-iie-enhanced.rom";

std::string warning(const std::string& option, const std::string& text) {
  return "[WARN] " + option + ": " + text + "\n";
}
const std::string machineLine = "[QELP headless] machine: II+ (6502)\n";

class StartupMessagesTest : public qelp::test::HeadlessRunFixture {
 protected:
  std::string missingDisk() const {
    return "missing disk: an interactive run boots from a disk; give --disk <image>, or put one at " +
           (dir / "appdata" / "QELP" / "disks_5.4" / "dos33_master.dsk").string() +
           " (a capture run, with --frames say, needs none)\n";
  }
};

// One warning for each option the mode does not read, before the start-up
// line, which then claims no serial card (no port) and, without a disk, no
// Disk II (no PROM).
TEST_F(StartupMessagesTest, OptionsThatDoNothingSaySo) {
  const std::string serialOptionsInCapture =
      warning("--port",
              "does nothing here: a capture run builds no serial card and listens for no telnet client") +
      warning("--setup",
              "does nothing here: a capture run pastes no setup text (--type types in both modes)") +
      warning("--paste-after",
              "does nothing here: a capture run pastes no setup text (--type types in both modes)") +
      warning("--no-setup", "does nothing here: a capture run pastes no setup text anyway");
  struct Case {
    std::vector<std::string> args;
    std::string errStart;
    int exitCode;
  };
  const Case cases[] = {
      {{"--frames", "1", "--port", "7000", "--setup", "X", "--paste-after", "3", "--no-setup"},
       serialOptionsInCapture + "[QELP headless] rom=" + fixtureRom + "\n" + machineLine,
       0},
      {{"--speed", "2", "--pal"},
       warning("--speed",
               "does nothing here: an interactive run goes at the machine's own speed, in real time") +
           warning("--pal", "does nothing here: an interactive run keeps the NTSC timing") + missingDisk(),
       1},
      {{"--frames", "1", "--trace-bdos"},
       warning("--trace-bdos", "does nothing here: there is no Z80 card (--softcard, --als or --softcard2)") +
           "[QELP headless] rom=",
       0},
      {{"--frames", "1", "--prom", "qelp"},
       warning("--prom", "does nothing here: a capture run without a disk builds no Disk II") +
           "[QELP headless] rom=" + fixtureRom + "\n",
       0},
      {{"--disk", "first.dsk", "--disk", "second.dsk", "--disk", "third.dsk", "--frames", "1"},
       warning("--disk", "given 3 times, but one disk is mounted (in drive 1): third.dsk is used") +
           progress("(QELP boot PROM)", "third.dsk"),
       1},
      {{"--frames", "1", "--trace-file", "t.txt", "--trace-format", "%PC %FOO %pc %PCX 100% %% %FOO"},
       warning(
           "--trace-format",
           "%FOO, %pc are no fields and are written as they are (the fields: %PC %BANK %BYTES %DIS %A %X %Y "
           "%P %SP %FLAGS %CYC %TOTAL %LABEL %%)") +
           "[QELP headless] rom=",
       0},
      // The line format without a trace to format.
      {{"--frames", "1", "--trace-format", "%PC %FOO"},
       warning("--trace-format",
               "does nothing here: it is the line format of --trace-file, which is not given") +
           "[QELP headless] rom=",
       0},
      // What each mode reads says nothing.
      {{"--frames", "1", "--speed", "2", "--pal", "--softcard", "4", "--trace-bdos", "--trace-file", "t.txt",
        "--trace-format", "%PC"},
       "[QELP headless] rom=" + fixtureRom + "\n",
       0},
      {{"--port", "7000", "--setup", "X"}, missingDisk(), 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--rom", fixtureRom};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult result = headless(args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_TRUE(result.err.starts_with(c.errStart)) << result.err;
  }
}

// An interactive run names its port; names in the line are escaped, so a
// file name cannot send its own control sequence to the terminal.
TEST_F(StartupMessagesTest, TheStartUpLineNamesWhatIsBuiltEscaped) {
  const qelp::test::LoopbackPort busy(true);
  ASSERT_NE(busy.port, 0);
  const std::string port = std::to_string(busy.port);
  writeFile("plain.dsk", std::string(143'360, '\0'));
  const ProgramResult interactive = headless({"--rom", fixtureRom, "--disk", "plain.dsk", "--port", port});
  EXPECT_EQ(interactive.exitCode, 1);
  EXPECT_TRUE(interactive.err.starts_with("[QELP headless] rom=" + fixtureRom +
                                          " prom=(QELP boot PROM) disk=plain.dsk port=" + port + "\n"))
      << interactive.err;

  const std::string hostile = "a\x1B[2J\x7F" + std::string("\xC2\x9B") + "b.dsk";
  writeFile(hostile, std::string(143'360, '\0'));
  const ProgramResult capture = headless({"--rom", fixtureRom, "--disk", hostile, "--frames", "1"});
  EXPECT_EQ(capture.exitCode, 0) << capture.err;
  EXPECT_TRUE(capture.err.starts_with(progress("(QELP boot PROM)", "a\\x1B[2J\\x7F\\xC2\\x9Bb.dsk")))
      << capture.err;
}

// QELP_MEDIA_WRITE_DEFAULT that keeps the guest's writes out of the image
// write-protects the disk to the guest; one line at mount names the setting,
// so the guest's WRITE PROTECTED error has a visible cause.
TEST_F(StartupMessagesTest, AWriteProtectingSettingIsNamedAtMount) {
  writeFile("plain.dsk", std::string(143'360, '\0'));
  const auto note = [](const std::string& value) {
    return "[INFO] Disk II: QELP_MEDIA_WRITE_DEFAULT=" + value +
           " (a value starting with 0, F, N or P, in either case, keeps the guest's writes out of every "
           "image) "
           "\u2014 mounting write-protected: plain.dsk\n";
  };
  for (const std::string value : {"0", "false", "No", "p"}) {
    options.setEnv["QELP_MEDIA_WRITE_DEFAULT"] = value;
    const ProgramResult result = headless({"--rom", fixtureRom, "--disk", "plain.dsk", "--frames", "1"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find(note(value)), std::string::npos) << result.err;
  }
  options.setEnv["QELP_MEDIA_WRITE_DEFAULT"] = "yes";
  const ProgramResult writable = headless({"--rom", fixtureRom, "--disk", "plain.dsk", "--frames", "1"});
  EXPECT_EQ(writable.err.find("QELP_MEDIA_WRITE_DEFAULT"), std::string::npos) << writable.err;
}

// A WOZ file's own write-protect flag keeps the guest's writes out as the
// setting above does; the line at mount says so in words, and how to write
// such a disk. Done as it says, the disk mounts writable.
TEST_F(StartupMessagesTest, AWozFilesOwnWriteProtectFlagIsSaidInWordsAtMount) {
  const std::string wozName = "disks/woz/dos33master_1.woz";
  QELP_REQUIRE_TESTDATA(wozName);
  std::string woz = qelp::test::readFileText(qelp::test::testdataDir() / wozName);
  ASSERT_GT(woz.size(), 22u);
  ASSERT_EQ(woz.substr(12, 4), "INFO");  // the INFO chunk's data begins at byte 20
  ASSERT_EQ(woz[22], 1) << "the sample's flag is set";
  ASSERT_NE(woz.substr(8, 4), std::string(4, '\0')) << "the sample carries a CRC-32";
  writeFile("master.woz", woz);
  const ProgramResult flagged = headless({"--rom", fixtureRom, "--disk", "master.woz", "--frames", "1"});
  EXPECT_EQ(flagged.exitCode, 0) << flagged.err;
  EXPECT_NE(
      flagged.err.find("file-WP)\n[INFO] Disk II: the WOZ file's own write-protect flag is set, so the "
                       "guest's writes get its write-protect error (DOS 3.3's WRITE PROTECTED); to write "
                       "to this disk, set the byte at offset 22 of the file (counted from 0) to 0, and the "
                       "bytes at offsets 8-11 (its CRC-32) to 0 so that no check fails \u2014 mounting "
                       "write-protected: master.woz\n"),
      std::string::npos)
      << flagged.err;

  // Counted from 1 instead, the edit breaks the header's last sentinel
  // byte, and the refusal points at it rather than at the file's size.
  std::string countedFromOne = woz;
  countedFromOne[21] = 0;
  countedFromOne.replace(7, 4, std::string(4, '\0'));
  writeFile("from-one.woz", countedFromOne);
  const ProgramResult broken = headless({"--rom", fixtureRom, "--disk", "from-one.woz", "--frames", "1"});
  EXPECT_EQ(broken.exitCode, 1) << broken.err;
  EXPECT_NE(
      broken.err.find("Refused from-one.woz: it begins with WOZ1, but its bytes at offsets 4-7 (counted "
                      "from 0) are FF 0A 0D 00, not the FF 0A 0D 0A of a WOZ header\n"),
      std::string::npos)
      << broken.err;

  woz[22] = 0;
  woz.replace(8, 4, std::string(4, '\0'));
  writeFile("writable.woz", woz);
  const ProgramResult writable = headless({"--rom", fixtureRom, "--disk", "writable.woz", "--frames", "1"});
  EXPECT_EQ(writable.exitCode, 0) << writable.err;
  EXPECT_NE(writable.err.find("[INFO] Disk II: Loaded writable.woz (.woz v1"), std::string::npos)
      << writable.err;
  EXPECT_EQ(writable.err.find("file-WP"), std::string::npos) << writable.err;
  EXPECT_EQ(writable.err.find("write-protect"), std::string::npos) << writable.err;
}

// A screenshot is a PPM image whatever its name; a name that promises
// another kind of image gets one warning before the run.
TEST_F(StartupMessagesTest, AScreenshotNamedAsAnotherKindOfImageGetsAWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"shot.png", ".png"}, {"shot.PNG", ".PNG"}, {"shot.jpg", ".jpg"}, {"shot.ppm", ""}, {"shot", ""}};
  for (const auto& [name, extension] : cases) {
    SCOPED_TRACE(name);
    const ProgramResult result = headless({"--rom", fixtureRom, "--frames", "1", "--screenshot", name});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string word =
        warning("--screenshot", name + " will hold a PPM image (binary P6), not a " + extension +
                                    " one: every screenshot is a PPM image, whatever its name says");
    if (extension.empty()) {
      EXPECT_EQ(result.err.find("[WARN]"), std::string::npos) << result.err;
    } else {
      EXPECT_TRUE(result.err.starts_with(word)) << result.err;
    }
    EXPECT_TRUE(qelp::test::readFileText(dir / name).starts_with("P6\n"));
  }
}

// A ROM that does not fit the mode gets one warning either way: a //e ROM
// without --iie, and a II+ ROM with it, which then runs as a //e enhanced.
TEST_F(StartupMessagesTest, ARomThatDoesNotFitTheModeIsNamed) {
  const ProgramResult iiPlusAsIIe = headless({"--rom", fixtureRom, "--iie", "--frames", "1"});
  EXPECT_EQ(iiPlusAsIIe.exitCode, 0) << iiPlusAsIIe.err;
  EXPECT_TRUE(iiPlusAsIIe.err.starts_with(
      "[QELP headless] rom=" + fixtureRom + "\n" +
      warning("ROM",
              fixtureRom +
                  " is a II+ ROM, but with --iie the machine is a //e enhanced (65C02) without the //e's own "
                  "firmware, where software made for the II+ may fail: leave out --iie") +
      "[QELP headless] machine: //e enhanced (65C02)\n"))
      << iiPlusAsIIe.err;

  const ProgramResult iieAsIIPlus = headless({"--rom", enhancedRom, "--frames", "1"});
  EXPECT_EQ(iieAsIIPlus.exitCode, 0) << iieAsIIPlus.err;
  EXPECT_NE(iieAsIIPlus.err.find(
                warning("ROM", enhancedRom + " is a //e ROM, but without --iie the machine is a II+ with a "
                                             "6502, where ProDOS and most //e software fail: add --iie")),
            std::string::npos)
      << iieAsIIPlus.err;

  // A //e ROM with --iie fits, and says nothing.
  const ProgramResult fits = headless({"--rom", enhancedRom, "--iie", "--frames", "1"});
  EXPECT_EQ(fits.err.find("[WARN]"), std::string::npos) << fits.err;
}

}  // namespace
