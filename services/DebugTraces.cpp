#include "services/DebugTraces.h"

#include <algorithm>

#include "services/DebugSwitches.h"

namespace qelp {

DebugTraceLogs debugTraceLogs;

std::vector<DebugTrace> requestedDebugTraces() {
  const DebugSwitches& switches = debugSwitches();
  const DebugTrace all[] = {
      {"QELP_TRACE_PC", switches.tracePcPath, &DebugTraceLogs::pc, ".txt",
       static_cast<u64>(std::max(switches.tracePcMax, 0))},
      {"QELP_TRACE_LSS", switches.lssTracePath, &DebugTraceLogs::lss, ".txt", lssTraceMaxLines},
      {"QELP_DEBUG_DISK_STREAM", switches.diskStreamPath, &DebugTraceLogs::diskStream, ".csv", 0},
  };
  std::vector<DebugTrace> requested;
  for (const DebugTrace& trace : all)
    if (!trace.path.empty()) requested.push_back(trace);
  return requested;
}

}  // namespace qelp
