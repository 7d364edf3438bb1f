// The hang report: the sampler's verdicts, the report's text, that printing
// it leaves the machine as it was, and the worker reporting a guest stuck at
// JMP $0300 (in a child process, since the switch is read at start-up).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ControllerTestSupport.h"
#include "control/HangSampler.h"
#include "disk2/DiskIICard.h"
#include "services/DebugSwitches.h"
#include "support/RunProgram.h"

namespace {

using qelp::HangSampler;
using qelp::test::loadProgram;
using qelp::test::makeController;
using Verdict = HangSampler::Verdict;

// One sampler result worth keeping: the sample it came on, the verdict, and the address range the
// sampler reported.
struct Reported {
  // This is the k handed to the pc function, so the first sample is 1, not 0.
  size_t sample;  // 1-based
  Verdict verdict;
  u16 low, high;
};

// Calls sample once for each k from 1 to count, with the address pc(k). It keeps only results
// whose verdict is not none, in the order they came, so an empty vector means the sampler never
// reported.
std::vector<Reported> feed(HangSampler& sampler, size_t count, const std::function<u16(size_t)>& pc) {
  std::vector<Reported> out;
  for (size_t k = 1; k <= count; ++k) {
    const HangSampler::Result r = sampler.sample(pc(k));
    if (r.verdict != Verdict::none) out.push_back({k, r.verdict, r.low, r.high});
  }
  return out;
}

// A loop over 17 addresses gets its first report, hang, at sample 180. It then gets stillFrozen at
// 360 and at 540. The next report would be at 720, past the 600 samples fed, so there are exactly
// three.
TEST(HangSampler, ReportsAConfinedLoopThenEveryFurther180Frames) {
  HangSampler sampler;
  // k % 17 runs from 0 to 16, so the addresses span $0300..$0310; those bounds are the reported
  // low and high.
  const auto reports = feed(sampler, 600, [](size_t k) { return static_cast<u16>(0x0300 + k % 17); });
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].sample, 180u);
  EXPECT_EQ(reports[0].verdict, Verdict::hang);
  EXPECT_EQ(reports[0].low, 0x0300);
  EXPECT_EQ(reports[0].high, 0x0310);
  EXPECT_EQ(reports[1].sample, 360u);
  EXPECT_EQ(reports[1].verdict, Verdict::stillFrozen);
  EXPECT_EQ(reports[2].sample, 540u);
  EXPECT_EQ(reports[2].verdict, Verdict::stillFrozen);
}

// The two addresses alternate between $0800 and $0800 + 9216 = $2C00, and 600 samples bring no
// report.
TEST(HangSampler, WideLoopsAndRestartsReportNothingEarly) {
  HangSampler wide;
  EXPECT_TRUE(
      feed(wide, 600, [](size_t k) { return static_cast<u16>(k % 2 ? 0x0800 : 0x0800 + 9 * 1024); }).empty())
      << "two loops 9 KiB apart are not one confinement";

  // The first feed gives 179 samples, one short of the first report. Because restart drops them,
  // the second feed reports only at its own 180th sample, not at its first.
  HangSampler restarted;
  feed(restarted, 179, [](size_t) { return u16{0x0300}; });
  restarted.restart();  // a card's CPU took the bus
  const auto reports = feed(restarted, 200, [](size_t) { return u16{0x0300}; });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].sample, 180u) << "a full ring's width after the restart";
}

// Wraps reportHang in gtest's stderr capture and returns everything it printed. frozen picks the
// STILL FROZEN header instead of HANG DETECTED.
std::string reportOf(EmulationController& c, u16 low, u16 high, bool frozen) {
  testing::internal::CaptureStderr();
  c.reportHang(low, high, frozen);
  return testing::internal::GetCapturedStderr();
}

// Builds head followed by count bytes, each as " %02X", from byteAt(first + k). The address is
// cast to u16, so a row that runs past $FFFF reads from $0000 on. The 8-byte buffer holds the
// space, two hex digits and the terminator.
std::string hexRow(const char* head, u16 first, int count, const std::function<u8(u16)>& byteAt) {
  std::string row = head;
  char text[8];
  for (int k = 0; k < count; ++k) {
    std::snprintf(text, sizeof text, " %02X", byteAt(static_cast<u16>(first + k)));
    row += text;
  }
  return row;
}

// Checks the whole report byte for byte, on a machine that has run one frame of a keyboard poll
// loop and then had its registers and zero page set to known values.
TEST(HangReport, PrintsTheMachineAsTheLoopSeesIt) {
  auto c = makeController();
  Memory& m = c->memory;
  loadProgram(*c, 0x0300, {0xAD, 0x00, 0xC0, 0x10, 0xFB});  // LDA $C000; BPL $0300
  // Turns on the recording of $C0xx reads, which fills the recent-reads section with the loop's
  // $C000 polls. The child test below does not turn it on and expects (none captured).
  m.hotSwitchRecording = 1;
  c->setRunState(1);
  c->runFrame();
  // These are set after the frame, so the register line shows exactly these values. PC and the
  // cycle count stay wherever the frame left them, which is why they are read back below.
  c->cpu.A = 0x12, c->cpu.X = 0x34, c->cpu.Y = 0x56, c->cpu.SP = 0xF0, c->cpu.P = 0x30;
  m.mainRam[0x04] = 0xA4, m.mainRam[0x05] = 0xA5, m.mainRam[0x06] = 0xA6, m.mainRam[0x07] = 0xA7;
  // The pointers are stored low byte first: $EA/$EB = 34 12 prints out=1234, and $EC/$ED = 08 02
  // makes the input pointer $0208.
  m.mainRam[0xEA] = 0x34, m.mainRam[0xEB] = 0x12, m.mainRam[0xEC] = 0x08, m.mainRam[0xED] = 0x02;
  // Covers $01F8..$0237. Main gets 00..3F and aux gets 80..BF, so the main and aux rows are easy
  // to tell apart. The report's three 16-byte rows start 16 bytes below the $0208 pointer, at
  // $01F8.
  for (int k = 0; k < 64; ++k) {
    m.mainRam[0x01F8 + k] = static_cast<u8>(k);
    m.auxRam[0x01F8 + k] = static_cast<u8>(0x80 + k);
  }
  const u16 pc = c->cpu.PC;
  const unsigned long long cycles = m.cycleCounter;

  // With the loop at $0300..$0304, the report prints one 16-byte loop row, which starts three
  // bytes below the loop, at $02FD.
  const std::string report = reportOf(*c, 0x0300, 0x0304, false);
  auto ram = [&m](u16 a) { return m.mainRam[a]; };
  auto aux = [&m](u16 a) { return m.auxRam[a]; };
  char registers[96];
  std::snprintf(registers, sizeof registers, "  A=12 X=34 Y=56 SP=F0 P=30 PC=%04X  cycles=%llu\n", pc,
                cycles);
  const std::string expected =
      "\n*** QELP HANG DETECTED (could be a slow chunk; watch for STILL FROZEN) \u2014 CPU confined to "
      "$0300..$0304 ***\n" +
      std::string(registers) +
      "  //e paging: 80STORE=0 RAMRD=0 RAMWRT=0 INTCXROM=0 ALTZP=0 80COL=0 (flags=$0000)\n"
      "  loop bytes (as currently paged; may be aux RAM):\n" +
      hexRow("    $02FD:", 0x02FD, 16, ram) +
      "\n"
      "  recent $C0xx reads (addr(label)xcount, most-polled first):\n"
      "    $C000(KBD)x128\n"  // the ring's last 128 reads, all the loop's LDA $C000
      "  ZP: $04=A4 $05=A5 $06=A6 $07=A7  out($EA/EB)=1234  in($EC/ED)=0208\n"
      "  bytes around input ptr $0208 (current paging):\n" +
      hexRow("    $01F8:", 0x01F8, 16, ram) + "\n" + hexRow("    $0208:", 0x0208, 16, ram) + "\n" +
      hexRow("    $0218:", 0x0218, 16, ram) +
      "\n"
      "  input region MAIN vs AUX (which bank holds real data?):\n" +
      hexRow("    $01F8 main:", 0x01F8, 16, ram) + hexRow("\n            aux :", 0x01F8, 16, aux) + "\n" +
      hexRow("    $0208 main:", 0x0208, 16, ram) + hexRow("\n            aux :", 0x0208, 16, aux) + "\n" +
      hexRow("    $0218 main:", 0x0218, 16, ram) + hexRow("\n            aux :", 0x0218, 16, aux) + "\n";
  EXPECT_EQ(report, expected);
  // Only the header changes with frozen set, so only the header is checked.
  EXPECT_NE(
      reportOf(*c, 0x0300, 0x0304, true)
          .find(
              "*** QELP STILL FROZEN (permanent loop \u2014 this is the real freeze) \u2014 CPU confined to "
              "$0300..$0304 ***"),
      std::string::npos);
}

// Checks where the report's rows start and stop near $0000 and $FFFF, for both the loop range and
// the input pointer.
TEST(HangReport, RowsAtTheEdgesOfTheAddressSpace) {
  struct Case {
    const char* name;
    u16 low, high, pointer;
    std::string expectedPart;
  };
  // Each case gives a loop range and an input pointer, plus a piece of text the report must
  // contain. The rows start three bytes below the loop and 16 below the pointer. So the loop row
  // at $0000 starts at $0000 rather than wrapping back, while pointer $0005 minus 16 wraps to
  // $FFF5.
  const std::vector<Case> cases = {
      {"low $0000: the loop rows start at $0000", 0x0000, 0x0002, 0x0300,
       "  loop bytes (as currently paged; may be aux RAM):\n    $0000:"},
      {"high $FFF9: the end wraps and no loop row is printed", 0xFF00, 0xFFF9, 0x0300,
       "  loop bytes (as currently paged; may be aux RAM):\n  recent $C0xx reads"},
      {"input pointer $0005: the first row wraps to $FFF5", 0x0300, 0x0300, 0x0005,
       "  bytes around input ptr $0005 (current paging):\n    $FFF5:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = makeController();
    // The pointer is written low byte first into $EC/$ED, where the report reads the input
    // pointer.
    controller->memory.mainRam[0xEC] = static_cast<u8>(c.pointer);
    controller->memory.mainRam[0xED] = static_cast<u8>(c.pointer >> 8);
    const std::string report = reportOf(*controller, c.low, c.high, false);
    EXPECT_NE(report.find(c.expectedPart), std::string::npos) << report;
  }
  // The loop rows of $FFF0..$FFF7 run from $FFED to $FFFF: two rows, the second of three bytes.
  auto controller = makeController();
  // Three bytes below $FFF0 is $FFED. The first row is 16 bytes, through $FFFC, and the second
  // stops at $FFFF after three bytes.
  const std::string report = reportOf(*controller, 0xFFF0, 0xFFF7, false);
  EXPECT_TRUE(std::regex_search(
      report, std::regex(R"(\n    \$FFED:( [0-9A-F]{2}){16}\n    \$FFFD:( [0-9A-F]{2}){3}\n)")))
      << report;
}

// The report reads bytes at $C0xx addresses without the side effects a CPU read would have. The
// pending key must keep its strobe, and the Disk II motor in slot 6 must stay off.
TEST(HangReport, ReadingTheRowsTouchesNoSoftSwitch) {
  auto c = makeController();
  auto disk = std::make_unique<DiskIICard>(6);
  DiskIICard* card = disk.get();
  c->memory.slotBus.insertCard(6, std::move(disk));
  c->memory.keyboard.pressKey('Q');
  ASSERT_EQ(c->memory.keyboard.strobe, 1);
  // $C010 is the keyboard strobe-clear switch, and $C0E9 is in slot 6's $C0E0..$C0EF range, where
  // the Disk II card sits.
  for (u16 pointer : {u16{0xC010}, u16{0xC0E9}}) {
    SCOPED_TRACE(pointer);
    c->memory.mainRam[0xEC] = static_cast<u8>(pointer);
    c->memory.mainRam[0xED] = static_cast<u8>(pointer >> 8);
    // The loop range ends at the pointer, so both the loop rows and the input rows read across the
    // soft-switch address.
    const std::string report = reportOf(*c, static_cast<u16>(pointer - 4), pointer, false);
    EXPECT_NE(report.find("bytes around input ptr"), std::string::npos);
  }
  EXPECT_EQ(c->memory.keyboard.strobe, 1) << "the key is still waiting";
  EXPECT_FALSE(card->spinning.load()) << "the Disk II motor stays off";
}

// Runs in a child started by the test below with QELP_TRACE_HANG set: the
// worker runs a guest stuck at JMP $0300 for 370 frames, paced by a clock
// that never waits, so the run takes milliseconds.
class InstantClock final : public qelp::PacingClock {
 public:
  // Runs on the thread that called sleepNs, at the exact call where the count of calls reaches
  // limit.
  std::function<void()> atLimit;
  int limit = 0;
  // Time is virtual: it moves only when sleepNs is called, so pacing never waits on the real
  // clock.
  i64 nowNs() override { return now; }
  // Adds ns to the virtual time instead of sleeping. Because the test compares with ==, atLimit
  // runs once, on the limit-th call.
  void sleepNs(i64 ns) override {
    now += ns;
    if (++frames == limit) atLimit();
  }
  // Unlike sleepNs, this one really blocks on the condition variable. It waits for up to ns of
  // real time and returns early once wake is true.
  void waitNs(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, i64 ns,
              const std::function<bool()>& wake) override {
    condition.wait_for(lock, std::chrono::nanoseconds(ns), wake);
  }

 private:
  i64 now = 0;
  int frames = 0;
};

TEST(HangReportChild, WorkerReportsAGuestStuckAtOneAddress) {
  // A normal run skips this test. Only the parent test below starts it, with QELP_TRACE_HANG set.
  if (!debugSwitches().traceHang) GTEST_SKIP() << "runs in a child process with QELP_TRACE_HANG set";
  // The controller keeps a raw pointer to this clock. Declaring the clock first means it is
  // destroyed after the controller.
  InstantClock clock;  // outlives the controller
  auto c = makeController();
  // The bytes 4C 00 03 are JMP with its operand stored low byte first, a one-instruction loop at
  // $0300.
  loadProgram(*c, 0x0300, {0x4C, 0x00, 0x03});
  std::atomic<bool> limitReached{false};
  // At one sampler report every 180 samples, 370 lies past the freeze report at 360 and short of
  // the next one at 540. The parent expects exactly one of each.
  clock.limit = 370;
  clock.atLimit = [&] {
    c->setRunState(0);  // on the worker: no further frame starts
    limitReached = true;
  };
  c->pacingClock = &clock;
  c->start();
  // A real-time deadline: if the worker never reaches the limit, the ASSERT fails instead of the
  // child hanging.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!limitReached && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(limitReached.load());
  c->stop();
}

TEST(HangReport, TheWorkerReportsAHangAndThenTheFreeze) {
  // /proc/self/exe names this test binary itself, so the child runs the same tests in a fresh
  // process, with the switch read at its start-up.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  qelp::test::RunOptions options;
  options.setEnv["QELP_TRACE_HANG"] = "1";
  // The filter limits the child to the child test, which in turn skips nothing because the
  // variable is set.
  const auto child = qelp::test::runProgram(self, {"--gtest_filter=HangReportChild.*"}, options);
  ASSERT_EQ(child.exitCode, 0) << child.out << child.err;

  const std::string hang =
      "\n*** QELP HANG DETECTED (could be a slow chunk; watch for STILL FROZEN) \u2014 CPU confined to "
      "$0300..$0300 ***\n";
  const std::string frozen =
      "\n*** QELP STILL FROZEN (permanent loop \u2014 this is the real freeze) \u2014 CPU confined to "
      "$0300..$0300 ***\n";
  const size_t first = child.err.find(hang);
  const size_t second = child.err.find(frozen);
  ASSERT_NE(first, std::string::npos) << child.err;
  ASSERT_NE(second, std::string::npos) << child.err;
  EXPECT_LT(first, second);
  // Looking again from one past each match proves each header appears only once.
  EXPECT_EQ(child.err.find(hang, first + 1), std::string::npos) << "one hang report";
  EXPECT_EQ(child.err.find(frozen, second + 1), std::string::npos) << "370 frames hold one freeze report";

  // The text from the hang header up to the freeze header is the first report alone.
  const std::string report = child.err.substr(first, second - first);
  // The values of A, X, Y and the zero page vary, so the patterns fix only what the JMP loop
  // implies. PC is 0300, and the loop row at $02FD has 4C 00 03 three bytes in. There are no $C0xx
  // reads, because no read recording was turned on here. The last pattern ends at $, so the report
  // stops after the MAIN vs AUX rows.
  for (
      const char* pattern :
      {R"(\n  A=[0-9A-F]{2} X=[0-9A-F]{2} Y=[0-9A-F]{2} SP=[0-9A-F]{2} P=[0-9A-F]{2} PC=0300  cycles=\d+\n)",
       R"(\n  //e paging: 80STORE=0 RAMRD=0 RAMWRT=0 INTCXROM=0 ALTZP=0 80COL=0 \(flags=\$0000\)\n)",
       R"(\n    \$02FD:( [0-9A-F]{2}){3} 4C 00 03( [0-9A-F]{2}){6}\n)",
       R"(\n  recent \$C0xx reads \(addr\(label\)xcount, most-polled first\):\n    \(none captured\)\n)",
       R"(\n  ZP: \$04=[0-9A-F]{2} \$05=[0-9A-F]{2} \$06=[0-9A-F]{2} \$07=[0-9A-F]{2}  out\(\$EA/EB\)=[0-9A-F]{4}  in\(\$EC/ED\)=[0-9A-F]{4}\n)",
       R"(\n  bytes around input ptr \$[0-9A-F]{4} \(current paging\):(\n    \$[0-9A-F]{4}:( [0-9A-F]{2}){16}){3}\n)",
       R"(\n  input region MAIN vs AUX \(which bank holds real data\?\):(\n    \$[0-9A-F]{4} main:( [0-9A-F]{2}){16}\n            aux :( [0-9A-F]{2}){16}){3}\n$)"}) {
    EXPECT_TRUE(std::regex_search(report, std::regex(pattern))) << pattern << "\n" << report;
  }
}

}  // namespace
