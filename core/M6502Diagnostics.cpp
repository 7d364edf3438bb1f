/*
 * Keeps the process-wide CPU diagnostics that every CPU instance shares. The setters keep the
 * combined tracesOn flag in step with the three switches. clearTrails resets the rings and
 * counters but leaves the switches alone. The free functions read the global to dump the jump
 * ring, to write PC-trace lines up to a limit, and to watch step PCs for a stuck PC or a run into
 * $C0xx, which prints one report on standard error.
 */
#include "core/M6502Diagnostics.h"

#include <cinttypes>
#include <cstdio>

#include "services/DebugSwitches.h"
#include "services/Logger.h"
#include "services/OutputLog.h"

CpuDiagnostics cpuDiagnostics;

CpuDiagnostics::CpuDiagnostics() {
  const DebugSwitches& switches = debugSwitches();
  setHangTrace(switches.traceHang);
  // A null log leaves the PC trace off until a run hands its log over. Only the line limit comes
  // from the switches.
  setPcTrace(nullptr, switches.tracePcMax);
  setIllegalWarning(switches.traceIllegal);
}

void CpuDiagnostics::setHangTrace(bool on) {
  hangTraceOn = on;
  // Each setter recomputes tracesOn from all three traces, because the step tests only that one
  // flag.
  tracesOn = hangTraceOn || pcTrace || illegalWarnOn;
}

void CpuDiagnostics::setPcTrace(qelp::OutputLog* log, int maxLines) {
  pcTrace = log;
  pcTraceMax = maxLines;
  pcTraceLines = 0;
  tracesOn = hangTraceOn || pcTrace || illegalWarnOn;
}

void CpuDiagnostics::setIllegalWarning(bool on) {
  illegalWarnOn = on;
  tracesOn = hangTraceOn || pcTrace || illegalWarnOn;
}

void CpuDiagnostics::clearTrails() {
  jumps = {};
  jumpIndex = 0;
  previousPc = noPreviousPc;
  hangTrail = {};
  hangCount = 0;
  hangLastPc = 0xFFFF;
  hangRepeats = 0;
  hangReported = false;
  trampolineLines = 0;
  pcTraceLines = 0;
}

void dumpJumpTrail(const char* title) {
  const CpuDiagnostics& d = cpuDiagnostics;
  std::string line = title ? title : "";
  line += " (from->to):";
  for (int i = 0; i < CpuDiagnostics::jumpTrailSize; ++i) {
    // jumpIndex is the next slot to write, which is the oldest entry once the ring has wrapped.
    // Adding i from 0 walks from oldest to newest, and the u8 index wraps at 256 to match the ring
    // size.
    const CpuDiagnostics::Jump& jump = d.jumps[(d.jumpIndex + i) % CpuDiagnostics::jumpTrailSize];
    // Slots never written stay {0,0} and are skipped. A real move from $0000 to $0000 is skipped
    // the same way.
    if (jump.from == 0 && jump.to == 0) continue;
    char entry[16];
    std::snprintf(entry, sizeof entry, " $%04X->$%04X", jump.from, jump.to);
    line += entry;
  }
  logWarn("CPU", line);
}

namespace {

constexpr char pcTraceFormat[] = "%04X %02X A=%02X X=%02X Y=%02X SP=%02X cyc=%llu\n";

}  // namespace

std::string pcTraceLine(u16 pc, u8 opcode, u8 a, u8 x, u8 y, u8 sp, u64 cycle) {
  char text[80];
  std::snprintf(text, sizeof text, pcTraceFormat, pc, opcode, a, x, y, sp,
                static_cast<unsigned long long>(cycle));
  return text;
}

void writePcTraceLine(u16 pc, u8 opcode, u8 a, u8 x, u8 y, u8 sp, u64 cycle) {
  CpuDiagnostics& d = cpuDiagnostics;
  if (!d.pcTrace) return;
  // Past the limit, each line goes to dropLine instead of being printed, and the count stops
  // growing.
  if (d.pcTraceLines >= d.pcTraceMax) {
    d.pcTrace->dropLine();
    return;
  }
  // Formatted straight into the log's buffer.
  d.pcTrace->print(pcTraceFormat, pc, opcode, a, x, y, sp, static_cast<unsigned long long>(cycle));
  ++d.pcTraceLines;
  if (d.pcTraceLines % CpuDiagnostics::pcTraceFlushLines == 0) d.pcTrace->flush();
}

namespace {

void printHangReport(const char* what, u16 pc, u8 a, u8 x, u8 y, u8 sp, u8 p) {
  const CpuDiagnostics& d = cpuDiagnostics;
  std::fprintf(stderr, "\n*** QELP %s \xE2\x80\x94 PC=$%04X ***\n", what, pc);
  std::fprintf(stderr, "  A=%02X X=%02X Y=%02X SP=%02X P=%02X\n", a, x, y, sp, p);
  std::fprintf(stderr,
               "  PC trail (oldest -> newest, %d entries) \xE2\x80\x94 find where it left valid code:\n   ",
               CpuDiagnostics::hangTrailSize);
  for (int i = 0; i < CpuDiagnostics::hangTrailSize; ++i) {
    // Once the ring is full, hangCount modulo 512 is the oldest slot. Before that, the slots not
    // yet written print as 0000.
    std::fprintf(stderr, " %04X", d.hangTrail[(d.hangCount + i) % CpuDiagnostics::hangTrailSize]);
    // A line break comes after every 16 PCs, so the 512 entries print as 32 rows.
    if ((i + 1) % 16 == 0) std::fputs("\n   ", stderr);
  }
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

}  // namespace

void hangTraceStep(u16 pc, u8 a, u8 x, u8 y, u8 sp, u8 p, bool haveMemory, int altZp) {
  CpuDiagnostics& d = cpuDiagnostics;
  constexpr u32 size = CpuDiagnostics::hangTrailSize;
  d.hangTrail[d.hangCount % size] = pc;
  ++d.hangCount;

  // The zero-page trampoline at $0080 (ProDOS-style bank switching code).
  if ((pc == 0x0080 || pc == 0x0081) && haveMemory &&
      d.trampolineLines < CpuDiagnostics::trampolineLineLimit) {
    // hangCount has already been incremented, so hangCount-2 is the slot holding the previous
    // step's PC.
    const u16 caller = d.hangTrail[(d.hangCount - 2) % size];
    std::fprintf(stderr, "[TRAMP] enter $%04X ALTZP=%d  caller=$%04X\n", pc, altZp, caller);
    ++d.trampolineLines;
  }

  // hangRepeats counts the steps after the first at the same PC. With a limit of 200, the report
  // fires on the 201st step in a row at one PC.
  if (pc != d.hangLastPc) {
    d.hangLastPc = pc;
    d.hangRepeats = 0;
  } else {
    ++d.hangRepeats;
  }

  // The trail and the repeat count keep updating after the report; only the printing stops.
  if (d.hangReported) return;
  if (d.hangRepeats == CpuDiagnostics::hangRepeatLimit) {
    d.hangReported = true;
    printHangReport("HANG: PC stuck (self-loop / BRK trap)", pc, a, x, y, sp, p);
  } else if (pc >= 0xC000 && pc <= 0xC0FF) {
    d.hangReported = true;
    printHangReport("CPU CRASH (executing $C0xx I/O as code)", pc, a, x, y, sp, p);
  }
}
