// The CPU's crash-hunting traces: the jump trail, the PC trace, the
// illegal-opcode warning, the hang report, and the reset-entry and BRK
// traces, with their exact texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "CpuTestBus.h"
#include "core/M6502Diagnostics.h"
#include "services/DebugSwitches.h"
#include "services/Logger.h"
#include "services/OutputLog.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace {

constexpr CpuKind nmos = cpuKindNmos6502;

// Collects WARN lines as "category: message" while alive, and restores the
// process-wide trace switches afterwards.
class DiagnosticsScope {
 public:
  // WARN lines are kept in the order they were logged.
  std::vector<std::string> warnings;

  // `saved` copies the process-wide switches so the destructor can put them back; clearing the
  // trails keeps entries left by earlier tests out of the dumps.
  DiagnosticsScope() : saved(cpuDiagnostics) {
    cpuDiagnostics.clearTrails();
    Logger::instance().setSink(&DiagnosticsScope::collect, this);
  }
  ~DiagnosticsScope() {
    // The sink is removed first, since `collect` is given this object as its context.
    Logger::instance().setSink(nullptr, nullptr);
    cpuDiagnostics.setHangTrace(saved.hangTraceOn);
    cpuDiagnostics.setPcTrace(saved.pcTrace, saved.pcTraceMax);
    cpuDiagnostics.setIllegalWarning(saved.illegalWarnOn);
    cpuDiagnostics.clearTrails();
  }

 private:
  static void collect(void* context, int level, const char* category, const char* message) {
    // Only WARN-level lines are kept, each written as "category: message".
    if (level == static_cast<int>(LogLevel::WARN)) {
      static_cast<DiagnosticsScope*>(context)->warnings.push_back(std::string(category) + ": " + message);
    }
  }
  CpuDiagnostics saved;
};

void runSteps(CpuRig& rig, int steps) {
  for (int i = 0; i < steps; ++i) rig.cpu.step();
}

TEST(JumpTrail, RecordsBackwardAndLongForwardMovesOnly) {
  DiagnosticsScope scope;
  CpuRig rig(nmos);
  rig.bus.poke(0x0400, {0x4C, 0x00, 0x03});  // JMP $0300
  // BNE +0 and BNE +1 move 2 and 3 bytes (not recorded), JMP $0400 more.
  rig.load(0x0300, {0xD0, 0x00, 0xD0, 0x01, 0xEA, 0x4C, 0x00, 0x04});
  runSteps(rig, 5);  // $0300 $0302 $0305 $0400 $0300
  // Moves of 2 and 3 bytes are left out, while the forward JMP from $0305 to $0400 and the
  // backward one to $0300 are recorded.
  dumpJumpTrail("test");
  ASSERT_EQ(scope.warnings.size(), 1u);
  EXPECT_EQ(scope.warnings[0], "CPU: test (from->to): $0305->$0400 $0400->$0300");
}

TEST(JumpTrail, KeepsTheLast256OldestFirst) {
  DiagnosticsScope scope;
  // Each start is 8 bytes past the one before, and every such move is recorded; only the newest
  // 256 of the 300 remain.
  for (int i = 0; i < 300; ++i) cpuDiagnostics.noteInstructionStart(static_cast<u16>(0x1000 + 8 * i));
  dumpJumpTrail("ring");
  std::string want = "CPU: ring (from->to):";
  for (int i = 300 - 256; i < 300; ++i) {
    char entry[24];
    // Each entry runs from the previous start to the current one.
    std::snprintf(entry, sizeof entry, " $%04X->$%04X", 0x1000 + 8 * (i - 1), 0x1000 + 8 * i);
    want += entry;
  }
  ASSERT_EQ(scope.warnings.size(), 1u);
  EXPECT_EQ(scope.warnings[0], want);
}

TEST(PcTrace, WritesOneLinePerInstructionUpToItsLimit) {
  EXPECT_EQ(pcTraceLine(0x0300, 0xA9, 0x01, 0x02, 0x03, 0xFD, 12345),
            "0300 A9 A=01 X=02 Y=03 SP=FD cyc=12345\n");

  DiagnosticsScope scope;
  qelp::test::TempDir dir;
  qelp::OutputError error;
  std::unique_ptr<qelp::OutputLog> log = qelp::OutputLog::open(dir / "pc.txt", error);
  ASSERT_NE(log, nullptr) << error.code.message();
  // A limit of two lines means the third instruction is never written.
  cpuDiagnostics.setPcTrace(log.get(), 2);
  CpuRig rig(nmos);
  rig.cpu.SP = 0xFD;
  // `cyc` is the clock at the instruction's start: 50, then 52 after LDA's two cycles.
  rig.bus.clock = 50;
  rig.load(0x0300, {0xA9, 0x07, 0xEA, 0xEA});  // LDA #7 ; NOP ; NOP
  runSteps(rig, 3);
  // Tracing is turned off before the log is closed, so no trace is written to a closed log.
  cpuDiagnostics.setPcTrace(nullptr, 0);
  EXPECT_TRUE(log->close().written());
  EXPECT_EQ(qelp::test::readFileText(dir / "pc.txt"),
            "0300 A9 A=00 X=00 Y=00 SP=FD cyc=50\n"
            "0302 EA A=07 X=00 Y=00 SP=FD cyc=52\n");
}

// What the trace holds reaches its file every 4,096 lines, for a run that
// crashes before its end.
TEST(PcTrace, ReachesItsFileEvery4096Lines) {
  DiagnosticsScope scope;
  qelp::test::TempDir dir;
  qelp::OutputError error;
  std::unique_ptr<qelp::OutputLog> log = qelp::OutputLog::open(dir / "pc.txt", error);
  ASSERT_NE(log, nullptr) << error.code.message();
  // The limit is large, so the flush interval alone decides what reaches the file.
  cpuDiagnostics.setPcTrace(log.get(), 1000000);
  CpuRig rig(nmos);
  rig.load(0x0300, {0x4C, 0x00, 0x03});  // JMP $0300
  runSteps(rig, CpuDiagnostics::pcTraceFlushLines);
  // The file is read while the log is still open, so it holds only what was flushed.
  const std::string shown = qelp::test::readFileText(dir / "pc.txt");
  cpuDiagnostics.setPcTrace(nullptr, 0);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), CpuDiagnostics::pcTraceFlushLines);
  EXPECT_TRUE(log->close().written());
}

TEST(IllegalWarning, NamesEveryNoOperationAndJam) {
  DiagnosticsScope scope;
  cpuDiagnostics.setIllegalWarning(true);
  CpuRig rig(nmos);
  rig.load(0x0300, {0xA9, 0x00, 0xEA, 0x1A, 0x80, 0x00, 0x02});  // LDA #0 ; NOP ; NOP ; NOP #0 ; JAM
  runSteps(rig, 6);
  const std::vector<std::string> want = {
      "CPU: illegal/NOP opcode $EA at $0302", "CPU: illegal/NOP opcode $1A at $0303",
      "CPU: illegal/NOP opcode $80 at $0304", "CPU: illegal/NOP opcode $02 at $0306"};
  // LDA draws no warning. NOP #0 is two bytes, so the JAM sits at $0306, and the sixth step,
  // already halted, fetches nothing.
  EXPECT_EQ(scope.warnings, want) << "halted steps fetch nothing, so warn nothing";
}

TEST(HangTrace, ReportsASelfLoopOnceWithTheTrail) {
  DiagnosticsScope scope;
  cpuDiagnostics.setHangTrace(true);
  CpuRig rig(nmos);
  rig.cpu.A = 0xAA;
  rig.load(0x0300, {0xEA, 0x4C, 0x01, 0x03});  // NOP ; JMP *
  testing::internal::CaptureStderr();
  // These 201 steps are one NOP and 200 JMPs, which is 199 repeats of the jump.
  runSteps(rig, 201);
  const std::string early = testing::internal::GetCapturedStderr();
  EXPECT_EQ(early, "") << "199 repeats are not yet a hang";
  testing::internal::CaptureStderr();
  runSteps(rig, 50);
  const std::string report = testing::internal::GetCapturedStderr();

  const std::string head =
      "\n*** QELP HANG: PC stuck (self-loop / BRK trap) \xE2\x80\x94 PC=$0301 ***\n"
      "  A=AA X=00 Y=00 SP=FF P=24\n"
      "  PC trail (oldest -> newest, 512 entries) \xE2\x80\x94 find where it left valid code:\n   ";
  ASSERT_EQ(report.substr(0, head.size()), head);
  // 512 entries of " XXXX", a line break after each sixteenth, then "\n":
  // the oldest 310 slots were never written.
  std::string want;
  for (int i = 0; i < 512; ++i) {
    // The newest 202 slots hold the NOP's $0300 followed by 201 entries of $0301.
    want += i < 310 ? " 0000" : (i == 310 ? " 0300" : " 0301");
    // After every sixteenth entry comes a line break and a three-space indent.
    if ((i + 1) % 16 == 0) want += "\n   ";
  }
  want += "\n";
  EXPECT_EQ(report.substr(head.size()), want);
  // The search starts past the first banner, so only a second report would be found.
  EXPECT_EQ(report.find("*** QELP", 10), std::string::npos) << "printed once";
}

TEST(HangTrace, ReportsRunningIntoTheIoPageAndTrampolineEntries) {
  DiagnosticsScope scope;
  cpuDiagnostics.setHangTrace(true);
  CpuRig rig(nmos);
  rig.bus.poke(0x0080, {0x4C, 0x00, 0xC0});  // JMP $C000
  rig.load(0x0300, {0x4C, 0x80, 0x00});      // JMP $0080
  testing::internal::CaptureStderr();
  runSteps(rig, 3);
  const std::string text = testing::internal::GetCapturedStderr();
  // Jumping into zero page logs a trampoline entry with its caller, and the following jump to
  // $C000 lands in the I/O page and raises the crash banner.
  EXPECT_TRUE(
      text.starts_with("[TRAMP] enter $0080 ALTZP=0  caller=$0300\n"
                       "\n*** QELP CPU CRASH (executing $C0xx I/O as code) \xE2\x80\x94 PC=$C000 ***\n"))
      << text;
}

// The switch is read once per process, so this runs in a child process of
// its own: the trace would otherwise stay on for every later test.
void resetEntryTraceChild() {
  // The variable is set before anything in this child process reads it.
  setenv("QELP_TRACE_IIE_REBOOT", "1", 1);
  DiagnosticsScope scope;
  CpuRig rig(nmos);
  rig.cpu.A = 0x11;
  rig.cpu.SP = 0xFD;
  rig.bus.poke(0x03F2, {0x00, 0xE0, 0x45});
  rig.bus.poke(0x01FE, {0x01, 0x02});
  // With SP at $FD, the next bytes are $01FE and $01FF, then $0100 after the wrap, then zeros.
  rig.bus.poke(0x0100, {0x03});  // the stack wraps within page 1
  rig.bus.poke(0xFA62, {0xEA});
  rig.load(0x0300, {0x4C, 0x62, 0xFA});
  runSteps(rig, 2);
  const std::vector<std::string> want = {
      "CPU: IIe reset entry $FA62 hit prevPC=$0300 A=11 X=00 Y=00 SP=FD $03F2=00 $03F3=E0 $03F4=45 "
      "stack(next 6): 01 02 03 00 00 00",
      "CPU: IIe reset $FA62 (from->to): $0300->$FA62"};
  if (scope.warnings != want) {
    // The parent sees only the exit code, so a mismatch is printed here for the log.
    for (const std::string& line : scope.warnings) std::fprintf(stderr, "got: %s\n", line.c_str());
    std::exit(1);
  }
  std::exit(0);
}

TEST(ResetEntryTrace, ReportsRegistersVectorBytesAndStack) {
  // The threadsafe style runs the child by starting the test binary again rather than by a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(resetEntryTraceChild(), testing::ExitedWithCode(0), "");
}

TEST(BrkTrace, ReportsBeforeThePushes) {
  DiagnosticsScope scope;
  CpuRig rig(nmos);
  rig.cpu.brkTrace = true;
  rig.cpu.X = 0x22;
  rig.cpu.SP = 0xFA;
  // The next six stack bytes run from $01FB up to $01FF and wrap to $0100.
  rig.bus.poke(0x01FB, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4});
  rig.bus.poke(0x0100, {0xA5});
  rig.load(0x0300, {0x00, 0x00});
  rig.step();
  const std::vector<std::string> want = {
      "CPU: BRK PC=$0300 A=00 X=22 Y=00 SP=FA stack(next 6): A0 A1 A2 A3 A4 A5",
      "CPU: BRK trace (from->to):", "CPU: bus state:"};
  EXPECT_EQ(scope.warnings, want);
}

}  // namespace
