#pragma once
// Switching the OS-call traces on from the options (--trace-mli, -bdos, -sp,
// -pascal, -monitor and -disk): every traced line goes to standard error.

#include <array>
#include <string>

#include "control/OsCallTrace.h"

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

// When any trace option was given: lines to standard error, then the flags.
// --trace-sp on a machine whose slot ROMs hold no SmartPort firmware gets a
// warning: no call can be traced.
void startOsCallTraces(const HeadlessOptions& options, EmulationController& controller);

}  // namespace qelp
