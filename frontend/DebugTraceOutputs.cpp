#include "frontend/DebugTraceOutputs.h"

#include <string>
#include <utility>

#include "core/M6502Diagnostics.h"
#include "frontend/OutputMessages.h"
#include "services/DebugSwitches.h"

namespace qelp {

DebugTraceOutputs::~DebugTraceOutputs() { detach(); }

void DebugTraceOutputs::detach() {
  cpuDiagnostics.setPcTrace(nullptr, debugSwitches().tracePcMax);
  debugTraceLogs = {};
}

bool DebugTraceOutputs::open(std::FILE* err) {
  for (DebugTrace& trace : requestedDebugTraces()) {
    OutputError error;
    std::unique_ptr<OutputLog> log = OutputLog::open(trace.path, error);
    if (!log) {
      stoppedByStop = stoppedByRequest(error);
      ownFailure = !stoppedByStop;
      std::fprintf(err, "%s\n", cannotWriteText(trace.variable, trace.path, error).c_str());
      return false;
    }
    debugTraceLogs.*trace.log = log.get();
    traces.push_back({std::move(trace), std::move(log)});
  }
  cpuDiagnostics.setPcTrace(debugTraceLogs.pc, debugSwitches().tracePcMax);
  return true;
}

bool DebugTraceOutputs::finish(std::FILE* err) {
  detach();
  bool written = true;
  for (OpenTrace& open : traces) {
    const auto lines = static_cast<unsigned long long>(open.log->lines());
    const OutputOutcome closed = open.log->close();
    if (closed.written()) {
      std::fputs(outputWrittenLine(open.trace.path, std::to_string(lines) + " lines").c_str(), err);
      continue;
    }
    const char* what = closed.partial ? "the rest of the trace" : "the trace";
    std::fputs(outputFailedLine(open.trace.variable, open.trace.path, closed, what).c_str(), err);
    (stoppedByRequest(closed.error) ? stoppedByStop : ownFailure) = true;
    written = false;
  }
  traces.clear();
  return written;
}

}  // namespace qelp
