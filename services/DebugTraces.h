#pragma once
// The debug traces, each written to the file a QELP_ variable names (the
// paths are read before main with the other switches, DebugSwitches.h):
//
//   QELP_TRACE_PC            one line per instruction, up to QELP_TRACE_PC_MAX
//   QELP_TRACE_LSS           the Disk II sequencer, every 80th pass, up to 4,000 lines
//   QELP_DEBUG_DISK_STREAM   every data read of the Disk II, as CSV
//
// They are outputs like the run's others: judged with them before the run
// (an input or another output at the name is refused), opened when the run
// starts, and closed at its end with a line saying what became of each. In
// between the machine writes them through debugTraceLogs.

#include <string>
#include <vector>

#include "services/Types.h"

namespace qelp {

// QELP_TRACE_LSS writes a line for every 80th pass of the sequencer, and
// stops at 4,000 lines: the sequencer passes millions of times a second.
constexpr u64 lssTracePassesPerLine = 80;
constexpr u64 lssTraceMaxLines = 4000;

class OutputLog;

// The traces a run has open; null when a trace is off.
struct DebugTraceLogs {
  OutputLog* pc = nullptr;          // QELP_TRACE_PC (the CPU takes it through CpuDiagnostics::setPcTrace)
  OutputLog* lss = nullptr;         // QELP_TRACE_LSS
  OutputLog* diskStream = nullptr;  // QELP_DEBUG_DISK_STREAM
};

// Set when a run starts and cleared when it ends, while no machine runs;
// the machine only reads it.
extern DebugTraceLogs debugTraceLogs;

// One trace asked for.
struct DebugTrace {
  const char* variable;             // "QELP_TRACE_PC", as messages name it
  std::string path;                 // as the variable gives it
  OutputLog* DebugTraceLogs::*log;  // where the open trace goes
  const char* keptExtension;        // of a copy kept beside it (".txt"), as every output's kind has one
};

// The traces whose variable names a file, in the order above.
[[nodiscard]] std::vector<DebugTrace> requestedDebugTraces();

}  // namespace qelp
