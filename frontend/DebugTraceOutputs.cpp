/*
 * Opens each requested debug trace as an output log, records its pointer in the matching
 * debugTraceLogs slot and gives the PC trace to the CPU diagnostics with its line cap. finish
 * later takes all of them back, closes each with one printed line, and warns when a Disk II trace
 * stayed empty. detach runs first in both finish and the destructor, so the machine stops writing
 * before any log is closed. stoppedByStop and ownFailure record whether a failure came from a stop
 * request or from the trace itself.
 */
#include "frontend/DebugTraceOutputs.h"

#include <string>
#include <utility>

#include "core/M6502Diagnostics.h"
#include "disk2/DiskIICard.h"
#include "frontend/OutputMessages.h"
#include "services/CountText.h"
#include "services/DebugSwitches.h"
#include "services/Logger.h"

namespace qelp {

namespace {

// Why a trace of the Disk II holds no line; empty for the other traces.
// Both follow the logic state sequencer, which reads a WOZ image, and any
// image once the P6 PROM is found, but not a sector or nibble image
// without it: the card then hands out the image's nibbles itself.
std::string emptyDiskTraceReason(const DebugTrace& trace, const DiskIICard* diskII) {
  // Chooses between the two messages at the end once the disk did go through the sequencer.
  const bool sequencerTrace = trace.log == &DebugTraceLogs::lss;
  if (!sequencerTrace && trace.log != &DebugTraceLogs::diskStream) return {};
  if (!diskII) return "this run has no Disk II (a capture run builds one only with a disk)";
  // Without sequencer mode, the card hands out nibbles itself and neither trace gets a line.
  if (!diskII->sequencerMode) {
    return "this trace follows the Disk II's sequencer, and this disk was read without it: a sector or "
           "nibble image (.dsk, .do, .po, .nib) runs on the sequencer only when roms/diskii_p6.rom is found "
           "(a WOZ image always does)";
  }
  return sequencerTrace ? "the Disk II's sequencer never read the disk"
                        : "the guest read nothing from the disk";
}

}  // namespace

DebugTraceOutputs::~DebugTraceOutputs() { detach(); }

void DebugTraceOutputs::detach() {
  // The cap is still passed along with the null trace, so the CPU keeps a valid limit.
  cpuDiagnostics.setPcTrace(nullptr, debugSwitches().tracePcMax);
  // Clearing every slot at once covers all the trace kinds, not just the PC trace.
  debugTraceLogs = {};
}

bool DebugTraceOutputs::open(std::FILE* err) {
  for (DebugTrace& trace : requestedDebugTraces()) {
    OutputError error;
    std::unique_ptr<OutputLog> log =
        OutputLog::open(trace.path, error, {.seekable = false, .keptExtension = trace.keptExtension});
    if (!log) {
      // Exactly one of the two flags is set, so stopped() and failedOnItsOwn() never both report
      // this failure.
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
    // The pointer-to-member picks the slot this trace fills; the raw pointer stays valid while
    // traces owns the log.
    debugTraceLogs.*trace.log = log.get();
    traces.push_back({std::move(trace), std::move(log)});
  }
  const DebugSwitches& switches = debugSwitches();
  // The warning appears only when a PC trace was actually opened, since the cap matters only then.
  if (debugTraceLogs.pc && switches.tracePcMaxIgnored) {
    logWarn("QELP_TRACE_PC_MAX",
            "\"" + *switches.tracePcMaxIgnored +
                "\" is not a positive number, so the PC trace stops at the default cap of " +
                counted(static_cast<u64>(defaultTracePcMax), "line"));
  }
  cpuDiagnostics.setPcTrace(debugTraceLogs.pc, switches.tracePcMax);
  return true;
}

bool DebugTraceOutputs::finish(std::FILE* err, const DiskIICard* diskII) {
  // Detaching first means no line is written into a log while it closes.
  detach();
  bool written = true;
  for (OpenTrace& open : traces) {
    // The count is read before close, which ends the log.
    const u64 lines = open.log->lines();
    const OutputOutcome closed = open.log->close();
    if (closed.written()) {
      const bool capped = open.log->droppedLines();
      std::fputs(
          outputWrittenLine(open.trace.path, counted(lines, "line") + (capped ? ", stopped at its cap" : ""))
              .c_str(),
          err);
      if (const std::string reason = emptyDiskTraceReason(open.trace, diskII); lines == 0 && !reason.empty())
        logWarn(open.trace.variable, "traced nothing: " + reason);
      continue;
    }
    const char* what = closed.partial ? "the rest of the trace" : "the trace";
    std::fputs(outputFailedLine(open.trace.variable, open.trace.path, closed, what).c_str(), err);
    (stoppedByRequest(closed.error) ? stoppedByStop : ownFailure) = true;
    written = false;
  }
  // Emptying the list leaves the destructor nothing to close a second time.
  traces.clear();
  return written;
}

}  // namespace qelp
