#pragma once
// Switching the OS-call traces on from the options (--trace-mli, -bdos, -sp,
// -pascal, -monitor and -disk): every traced line goes to standard error,
// and a trace that traced nothing says so when the run ends.

#include <array>
#include <memory>
#include <string>

#include "control/OsCallTrace.h"
#include "services/Types.h"

class EmulationController;

namespace qelp {

struct HeadlessOptions;

// Writes one trace line and a line feed to standard error.
void traceLineToStderr(const std::string& line);

// Gives the controller's tracer the CPU and Memory and the flags, registers
// it on the slot bus as every card's Z80 observer (BDOS) and trace sink
// (disk), or removes it, and refreshes the debugger hooks, which stay
// installed while any kind watched on the 6502 is on.
void applyOsCallTraceFlags(EmulationController& controller, const OsCallTraceFlags& flags);

// The lines each trace option printed, by the kind its lines name first
// ("MLI", "SP", "PASC", "MON", "BDOS" and the SoftCard II's "SC2", "DISK"),
// and the options that were already told they do nothing here.
struct OsCallTraceTally {
  std::array<u64, 8> lines{};           // indexed by OsTraceKind
  std::array<bool, 8> warnedAtStart{};  // indexed by OsTraceKind
};

// When any trace option was given: lines to standard error, counted into the
// tally it returns, then the flags. --trace-sp on a machine whose slot ROMs
// hold no SmartPort firmware, and --trace-disk on one without a Disk II, get
// a warning: nothing can be traced. Null when no trace was asked for.
std::shared_ptr<OsCallTraceTally> startOsCallTraces(const HeadlessOptions& options,
                                                    EmulationController& controller, bool hasDiskII);

// After the run: one warning for each trace option given that printed no
// line, saying what the guest never did ("--trace-mli: traced nothing: ..."),
// unless the option was already told at the start that it does nothing.
void reportSilentOsCallTraces(const HeadlessOptions& options, const OsCallTraceTally* tally);

}  // namespace qelp
