/*
 * Lists the traces whose path switch is set, in the fixed order PC, LSS, disk stream. Each trace
 * is paired with the DebugTraceLogs member where its open log goes; the global debugTraceLogs
 * starts with all three pointers null.
 */
#include "services/DebugTraces.h"

#include "services/DebugSwitches.h"

namespace qelp {

DebugTraceLogs debugTraceLogs;

std::vector<DebugTrace> requestedDebugTraces() {
  const DebugSwitches& switches = debugSwitches();
  const DebugTrace all[] = {
      {"QELP_TRACE_PC", switches.tracePcPath, &DebugTraceLogs::pc, ".txt"},
      {"QELP_TRACE_LSS", switches.lssTracePath, &DebugTraceLogs::lss, ".txt"},
      {"QELP_DEBUG_DISK_STREAM", switches.diskStreamPath, &DebugTraceLogs::diskStream, ".csv"},
  };
  std::vector<DebugTrace> requested;
  for (const DebugTrace& trace : all)
    if (!trace.path.empty()) requested.push_back(trace);
  return requested;
}

}  // namespace qelp
