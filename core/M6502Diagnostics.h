#pragma once
// Process-wide diagnostics of the CPU, shared by every CPU instance (one CPU
// runs at a time, so none of this is synchronised):
//
//   jump trail    always on: the last 256 jumps, taken branches, calls,
//                 returns and interrupt entries, dumped by dumpJumpTrail.
//   hang trace    QELP_TRACE_HANG: the last 512 step PCs; one report on
//                 standard error when the PC sticks or runs into $C0xx.
//   PC trace      QELP_TRACE_PC / QELP_TRACE_PC_MAX: one line per instruction.
//   illegal/NOP   QELP_TRACE_ILLEGAL: a warning per no-operation or jam run.
//   reset entry   QELP_TRACE_IIE_REBOOT: a report when the //e monitor's
//                 reset entry at $FA62 runs.
//
// The settings come from the debug switches read before main, but for the
// PC trace's file, which a run opens when it starts (services/DebugTraces.h)
// and hands over through setPcTrace; tests may change them too.

#include <array>
#include <cstdio>
#include <string>

#include "services/Types.h"

namespace qelp {
class OutputLog;
}

struct CpuDiagnostics {
  static constexpr int jumpTrailSize = 256;
  static constexpr int hangTrailSize = 512;
  static constexpr int hangRepeatLimit = 200;  // identical step PCs that count as a hang
  static constexpr int trampolineLineLimit = 90;
  static constexpr int pcTraceFlushLines = 4096;

  struct Jump {
    u16 from = 0;  // PC of the instruction before the move
    u16 to = 0;    // PC the CPU moved to
  };

  // "No previous instruction yet": a value no 16-bit PC can be within 3 of,
  // so the first instruction always takes the slow path of the jump trail.
  static constexpr u32 noPreviousPc = 0x80000000u;

  // jump trail
  std::array<Jump, jumpTrailSize> jumps{};  // ring, oldest at jumpIndex
  u8 jumpIndex = 0;                         // next entry to write
  u32 previousPc = noPreviousPc;            // PC of the previous instruction, or noPreviousPc

  // hang trace
  bool hangTraceOn = false;                    // QELP_TRACE_HANG present
  std::array<u16, hangTrailSize> hangTrail{};  // step PCs, ring
  u32 hangCount = 0;                           // PCs stored so far
  u16 hangLastPc = 0xFFFF;                     // PC of the previous step
  u32 hangRepeats = 0;                         // steps in a row at hangLastPc
  bool hangReported = false;                   // the report is printed once per process
  int trampolineLines = 0;                     // "[TRAMP]" lines printed

  // PC trace
  qelp::OutputLog* pcTrace = nullptr;  // open trace, or none; not owned
  int pcTraceMax = 3000000;            // line limit
  int pcTraceLines = 0;                // lines written

  bool illegalWarnOn = false;  // QELP_TRACE_ILLEGAL set

  // Any of the three traces above is on: the one flag the step tests.
  bool tracesOn = false;

  CpuDiagnostics();

  // Switch the traces (the debug switches set them before main; tests too).
  void setHangTrace(bool on);
  // The PC trace is off while `log` is null; its line count starts again.
  void setPcTrace(qelp::OutputLog* log, int maxLines);
  void setIllegalWarning(bool on);

  // Clears the trails and counters (the switches stay).
  void clearTrails();

  // The jump trail at the start of every instruction: a backward move or a
  // forward move of more than 3 bytes from the previous instruction is
  // recorded. Costs one compare and one store when nothing is recorded.
  void noteInstructionStart(u16 pc) {
    if (static_cast<u32>(pc) - previousPc > 3u) [[unlikely]] {
      if (previousPc != noPreviousPc) {
        jumps[jumpIndex] = {static_cast<u16>(previousPc), pc};
        ++jumpIndex;
      }
    }
    previousPc = pc;
  }
  // The same for an instruction that follows the previous one in memory
  // without wrapping past $FFFF, which is never a jump: only the store.
  void noteFollowingInstructionStart(u16 pc) { previousPc = pc; }
  // The previous instruction's PC, 0 before the first.
  u16 previousInstructionPc() const { return previousPc == noPreviousPc ? 0 : static_cast<u16>(previousPc); }
};

extern CpuDiagnostics cpuDiagnostics;

// Logs the jump trail as one WARN line, category "CPU": the title, then
// " (from->to):" and " $FROM->$TO" for every entry from the oldest, skipping
// entries whose two addresses are both 0.
void dumpJumpTrail(const char* title);

// The PC-trace line of one instruction, "%04X %02X A=%02X X=%02X Y=%02X
// SP=%02X cyc=%llu\n".
std::string pcTraceLine(u16 pc, u8 opcode, u8 a, u8 x, u8 y, u8 sp, u64 cycle);

// Writes a PC-trace line when the trace is open and below its limit.
void writePcTraceLine(u16 pc, u8 opcode, u8 a, u8 x, u8 y, u8 sp, u64 cycle);

// The hang trace of one step with the registers at its start: stores pc in
// the trail, prints a "[TRAMP]" line at $0080/$0081 when memory is present,
// and prints the hang report once when the PC sticks or enters $C000-$C0FF.
void hangTraceStep(u16 pc, u8 a, u8 x, u8 y, u8 sp, u8 p, bool haveMemory, int altZp);
