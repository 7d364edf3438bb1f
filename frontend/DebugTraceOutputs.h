#pragma once
// The debug traces (services/DebugTraces.h) as outputs of a run, capture or
// interactive: checked with the run's other outputs before it (see
// OutputPathChecks.h), opened here when it starts, and closed at its end
// with the same lines the other outputs get, each named by its variable:
//
//   QELP_TRACE_PC: cannot write <path>: <reason>        (at the open)
//   [QELP headless] wrote <path> (<n> lines[, stopped at its cap])
//   ERROR: QELP_TRACE_PC: cannot write <path>: <reason>[; the rest of the trace is kept as <kept>]
//
// A Disk II trace that holds no line gets a warning after its line saying
// why, as the OS-call traces do:
//
//   [WARN] QELP_TRACE_LSS: traced nothing: <why>
//
// A trace into a FIFO whose reader stops reading holds the run only until a
// stop signal; one whose reader has gone ends with "Broken pipe".

#include <cstdio>
#include <memory>
#include <vector>

#include "services/DebugTraces.h"
#include "services/OutputLog.h"

class DiskIICard;

namespace qelp {

class DebugTraceOutputs final {
 public:
  DebugTraceOutputs() = default;
  // Detaches and closes, without a line, what finish did not.
  ~DebugTraceOutputs();
  DebugTraceOutputs(const DebugTraceOutputs&) = delete;
  DebugTraceOutputs& operator=(const DebugTraceOutputs&) = delete;

  // Call while no machine runs. Opens every trace asked for and hands it to
  // the machine. False, with its line printed to `err`, at the first that
  // cannot be opened; stopped() tells when a stop request ended its wait for
  // a FIFO's reader.
  [[nodiscard]] bool open(std::FILE* err);
  // Call once the machine has stopped. Takes the traces back from the
  // machine and closes them, with one line each to `err`, and a warning for
  // an empty Disk II trace, which `diskII` (the run's card, or null) tells
  // the reason for. False when one was not written whole.
  [[nodiscard]] bool finish(std::FILE* err, const DiskIICard* diskII);
  // A stop request ended the open, or a trace's wait.
  [[nodiscard]] bool stopped() const { return stoppedByStop; }
  // A trace failed for a reason of its own (not a stop request).
  [[nodiscard]] bool failedOnItsOwn() const { return ownFailure; }

 private:
  struct OpenTrace {
    DebugTrace trace;
    std::unique_ptr<OutputLog> log;
  };
  // Takes every trace back from the machine.
  void detach();

  std::vector<OpenTrace> traces;  // in the order asked for
  bool stoppedByStop = false;     // see stopped()
  bool ownFailure = false;        // see failedOnItsOwn()
};

}  // namespace qelp
