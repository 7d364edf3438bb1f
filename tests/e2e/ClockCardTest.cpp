// The clock card in slot 4, as qelp_headless builds it by default, read by
// guest programs against the host's clock: coreutils date runs before and
// after each run, in the time zone the run gets, and the guest's time must
// lie between the two readings. Also its timing-pulse interrupt, the ROM
// dumps found in the data folder, its place going to a Z80 card asked for in
// slot 4, and ProDOS finding it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "support/TestPaths.h"

namespace {

using qelp::test::fixtureRom;
using qelp::test::ProgramResult;
using qelp::test::splitLines;

const std::string programs = QELP_E2E_CLOCK_PROGRAMS;

std::string program(const std::string& name, int port) {
  return programs + "/" + name + "-port" + std::to_string(port) + ".bin";
}

std::filesystem::path datePath() {
  for (const char* candidate : {"/usr/bin/date", "/bin/date"})
    if (std::filesystem::exists(candidate)) return candidate;
  return {};
}

// A calendar reading as the card gives it: no year.
struct Reading {
  int month = 0, weekday = 0, day = 0, hour = 0, minute = 0, second = 0;

  // Orders readings within one year; the weekday follows from the day.
  std::string key() const {
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d", month, day, hour, minute, second);
    return text;
  }
};

// "mo,0w,dd,hh,mm,ss": date's format and the card's read routine's.
bool parseText(const std::string& text, Reading& r) {
  return std::sscanf(text.c_str(), "%2d,%2d,%2d,%2d,%2d,%2d", &r.month, &r.weekday, &r.day, &r.hour,
                     &r.minute, &r.second) == 6 &&
         text.size() == 17;
}

int bcd(unsigned value) { return static_cast<int>((value >> 4) * 10 + (value & 15)); }

// "SS MM HH DD WM" in hex: the register's five bytes.
bool parseRegister(const std::string& text, Reading& r) {
  unsigned b[5];
  if (std::sscanf(text.c_str(), "%2x %2x %2x %2x %2x", &b[0], &b[1], &b[2], &b[3], &b[4]) != 5) return false;
  r.second = bcd(b[0]);
  r.minute = bcd(b[1]);
  r.hour = bcd(b[2]);
  r.day = bcd(b[3]);
  r.weekday = static_cast<int>(b[4] & 15);
  r.month = static_cast<int>(b[4] >> 4);
  return true;
}

class ClockCardRunTest : public qelp::test::HeadlessRunFixture {
 protected:
  // The host's time now, in the time zone of the runs.
  Reading hostNow() {
    const ProgramResult result = qelp::test::runProgram(datePath(), {"+%m,0%w,%d,%H,%M,%S"}, options);
    Reading r;
    EXPECT_TRUE(parseText(result.out.substr(0, 17), r)) << result.out << result.err;
    return r;
  }

  std::vector<std::string> runGuest(const std::vector<std::string>& extra, int port,
                                    const std::string& name) {
    std::vector<std::string> args = {
        "--rom", fixtureRom, "--load", "0x6000:" + program(name, port), "--test-port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramResult result = headless(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    lastErr = result.err;
    return splitLines(result.out);
  }

  std::string lastErr;
};

TEST_F(ClockCardRunTest, GuestReadsTheHostClockThroughTheRomAndTheRegister) {
  if (datePath().empty()) GTEST_SKIP() << "coreutils date not found";
  struct Case {
    const char* program;
    bool (*parse)(const std::string&, Reading&);
  };
  const Case cases[] = {{"read-entry", parseText}, {"read-bits", parseRegister}};
  // UTC, and a zone 14 hours east (POSIX offsets count west), which needs no tzdata.
  for (const char* zone : {"UTC0", "QLP-14"}) {
    options.setEnv["TZ"] = zone;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.program) + " in " + zone);
      const Reading before = hostNow();
      const std::vector<std::string> lines = runGuest({}, 3, c.program);
      const Reading after = hostNow();
      ASSERT_EQ(lines.size(), 1u) << lastErr;
      Reading guest;
      ASSERT_TRUE(c.parse(lines[0], guest)) << lines[0];
      EXPECT_LE(before.key(), guest.key()) << lines[0];
      EXPECT_LE(guest.key(), after.key()) << lines[0];
      EXPECT_TRUE(guest.weekday == before.weekday || guest.weekday == after.weekday) << lines[0];
    }
  }
}

TEST_F(ClockCardRunTest, PulseInterruptComes64TimesASecond) {
  const std::vector<std::string> lines = runGuest({}, 3, "pulse-irq");
  ASSERT_EQ(lines.size(), 1u) << lastErr;
  const long count = std::stol(lines[0], nullptr, 16);
  EXPECT_GE(count, 63);
  EXPECT_LE(count, 65);
}

// Lines of the ROM probe: $C400-$C407 and $C4FF, then $C800-$C803, $CBFF and $CFFE.
std::string hexBytes(const std::vector<u8>& image, std::initializer_list<size_t> offsets) {
  std::string text;
  for (size_t offset : offsets) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", image[offset]);
    text += (text.empty() ? "" : " ") + std::string(digits);
  }
  return text;
}

std::vector<u8> dumpImage(size_t size, bool signedDump) {
  std::vector<u8> image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<u8>(i * 7 + i / 256);
  if (signedDump) {
    image[0] = 0x08;
    image[2] = 0x28;
    image[4] = 0x58;
    image[6] = 0x70;
  }
  return image;
}

TEST_F(ClockCardRunTest, RomDumpFromTheDataFolder) {
  const std::string fallbackPage = "08 D8 28 D8 58 78 70 00 00";
  const std::string refused = " \u2014 using synthetic ROM";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<u8>>> files;  // under the data home
    std::string page;                                            // first probe line
    std::string window;                                          // second probe line, or empty: not compared
    std::string message;                                         // expected on standard error
  };
  const std::vector<u8> good = dumpImage(2048, true);
  const Case cases[] = {
      {"signed 2 KiB dump",
       {{"roms/thunderclock.rom", good}},
       hexBytes(good, {0, 1, 2, 3, 4, 5, 6, 7, 0xFF}),
       hexBytes(good, {0, 1, 2, 3, 0x3FF, 0x7FE}),
       "[DEBUG] Clock: Loaded ThunderClock+ ROM dump: "},
      {"4 KiB file",
       {{"roms/thunderclock.rom", dumpImage(4096, true)}},
       fallbackPage,
       "",
       "roms/thunderclock.rom has unexpected size 2049 B (expected 256 or 2048)" + refused},
      {"unsigned dump",
       {{"roms/thunderclock_u9.bin", dumpImage(256, false)}},
       fallbackPage,
       "",
       "roms/thunderclock_u9.bin missing $08/$28/$58/$70 ProDOS signature" + refused},
      {"the first name found is the only one tried",
       {{"roms/thunderclock_u9_v1.3.bin", dumpImage(100, true)}, {"roms/thunderclock.rom", good}},
       fallbackPage,
       "",
       "roms/thunderclock_u9_v1.3.bin has unexpected size 100 B (expected 256 or 2048)" + refused},
      {"no dump", {}, fallbackPage, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "appdata");
    for (const auto& [name, bytes] : c.files)
      writeFile("appdata/QELP/" + name, std::string(bytes.begin(), bytes.end()));
    options.setEnv["QELP_LOG"] = "debug";
    const std::vector<std::string> lines = runGuest({}, 3, "rom-probe");
    ASSERT_EQ(lines.size(), 2u) << lastErr;
    EXPECT_EQ(lines[0], c.page);
    if (!c.window.empty()) {
      EXPECT_EQ(lines[1], c.window);
    }
    if (c.message.empty()) {
      EXPECT_EQ(lastErr.find("Clock:"), std::string::npos) << lastErr;
    } else {
      EXPECT_NE(lastErr.find(c.message), std::string::npos) << lastErr;
    }
  }
}

// A Z80 card asked for in slot 4 takes the clock card's place: no clock card
// is built at all, so the dump in the data folder is never read.
TEST_F(ClockCardRunTest, AZ80CardInSlot4MeansNoClockCard) {
  const std::vector<u8> dump = dumpImage(2048, true);
  writeFile("appdata/QELP/roms/thunderclock.rom", std::string(dump.begin(), dump.end()));
  options.setEnv["QELP_LOG"] = "debug";
  const std::string loaded = "[DEBUG] Clock: Loaded ThunderClock+ ROM dump: ";
  for (const char* card : {"", "--softcard", "--als", "--softcard2"}) {
    SCOPED_TRACE(card);
    std::vector<std::string> args = {"--rom", fixtureRom, "--frames", "1"};
    if (*card) args.insert(args.end(), {card, "4"});
    const ProgramResult result = headless(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    if (*card) {
      EXPECT_EQ(result.err.find("Clock:"), std::string::npos) << result.err;
    } else {
      EXPECT_NE(result.err.find(loaded), std::string::npos) << result.err;
    }
  }
}

// ProDOS looks for the card's signature while it boots, installs its clock
// driver behind $BF06 and sets bit 0 of MACHID; GET_TIME then reads the card
// through its ROM. A program loaded at $6000 runs at the file selector's
// first key wait and logs "MACHID JMP LO HI" and DATE/TIME ($BF90-$BF93).
TEST_F(ClockCardRunTest, ProdosFindsTheClockAndReadsTheHostTime) {
  const std::string prodosName = "disks/525/ProDOS_2_4_2.po";
  QELP_REQUIRE_TESTDATA(prodosName);
  if (datePath().empty()) GTEST_SKIP() << "coreutils date not found";
  const std::string disk = (dir / "prodos.po").string();
  std::filesystem::copy_file(qelp::test::testdataDir() / prodosName, disk);
  options.setEnv["TZ"] = "UTC0";

  const Reading before = hostNow();
  std::vector<std::string> lines = runGuest({"--disk", disk}, 3, "prodos-time");
  const Reading after = hostNow();
  ASSERT_EQ(lines.size(), 2u) << lastErr;
  unsigned machid = 0, jmp = 0, low = 0, high = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "%2x %2x %2x %2x", &machid, &jmp, &low, &high), 4) << lines[0];
  EXPECT_EQ(machid & 1, 1u) << "a clock was found";
  EXPECT_EQ(jmp, 0x4Cu) << "$BF06 jumps to ProDOS's clock driver";
  unsigned date0 = 0, date1 = 0, minute = 0, hour = 0;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "%2x %2x %2x %2x", &date0, &date1, &minute, &hour), 4) << lines[1];
  // DATE: year in bits 15-9 (ProDOS's own guess: the card has none), month 8-5, day 4-0.
  const unsigned date = date1 << 8 | date0;
  Reading guest;
  guest.month = static_cast<int>(date >> 5 & 15);
  guest.day = static_cast<int>(date & 31);
  guest.hour = static_cast<int>(hour);
  guest.minute = static_cast<int>(minute);
  auto sameMinute = [&](Reading host) {
    host.second = 0;
    host.weekday = 0;
    return host.key() == guest.key();
  };
  EXPECT_TRUE(sameMinute(before) || sameMinute(after))
      << lines[1] << " between " << before.key() << " and " << after.key();

  // With the test port in slot 4 there is no clock card.
  lines = runGuest({"--disk", disk}, 4, "prodos-time");
  ASSERT_EQ(lines.size(), 2u) << lastErr;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "%2x %2x", &machid, &jmp), 2) << lines[0];
  EXPECT_EQ(machid & 1, 0u);
  EXPECT_EQ(jmp, 0x60u) << "$BF06 holds RTS";
}

}  // namespace
