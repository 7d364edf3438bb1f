#include "frontend/DebugTraceOutputs.h"

#include <string>
#include <utility>

#include "core/M6502Diagnostics.h"
#include "frontend/OutputMessages.h"
#include "services/CountText.h"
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
    std::unique_ptr<OutputLog> log =
        OutputLog::open(trace.path, error, {.seekable = false, .keptExtension = trace.keptExtension});
    if (!log) {
      stoppedByStop = stoppedByRequest(error);
      ownFailure = !stoppedByStop;
      if (stoppedByStop) {
        // Said as every output says what a stop made of it.
        OutputOutcome nothingTraced;
        nothingTraced.error = error;
        std::fputs(outputFailedLine(trace.variable, trace.path, nothingTraced, "the trace").c_str(), err);
      } else {
        std::fprintf(err, "%s\n", cannotWriteText(trace.variable, trace.path, error).c_str());
      }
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
      std::fputs(outputWrittenLine(open.trace.path, counted(lines, "line")).c_str(), err);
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
