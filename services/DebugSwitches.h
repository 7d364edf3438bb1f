#pragma once
// Debug switches: QELP_ environment variables that turn on traces and
// diagnostics. The ones below are read once, before main runs, and are then
// fixed for the life of the process; the trace files are created (truncated)
// at that moment whether or not a line is ever written.

#include <cstdio>

struct DebugSwitches {
  bool debugDisk = false;         // QELP_DEBUG_DISK: Disk II diagnostics
  std::FILE* lssTrace = nullptr;  // QELP_TRACE_LSS: Disk II sequencer trace file, or none
  bool traceHang = false;         // QELP_TRACE_HANG: CPU hang trace (any value, even empty)
  int tracePcMax = 3000000;       // QELP_TRACE_PC_MAX: line cap of the PC trace
  std::FILE* tracePc = nullptr;   // QELP_TRACE_PC: per-instruction trace file, or none
  bool traceIllegal = false;      // QELP_TRACE_ILLEGAL: warn on every illegal or NOP opcode
};

// The switches read before main (forced by a static initialiser).
const DebugSwitches& debugSwitches();

// Parsing rules shared by the switches.
// On when set, not empty, and the first character is not '0'.
bool envFlagFirstCharOn(const char* name);
// On when set, whatever the value (even empty).
bool envIsSet(const char* name);
// On unless the value starts with '0' (an empty value counts as on);
// `whenUnset` when the variable is not set (QELP_IWM_AUTHORITATIVE).
bool envFlagOnUnlessZero(const char* name, bool whenUnset);
// QELP_TRACE_PC_MAX rule: leading decimal number as strtol reads it; a result
// of 0 or less, or no value, gives the default.
int parsePositiveIntOr(const char* value, int fallback);

// QELP_TRACE_IIE_REBOOT, read on first use. The CPU and Memory each keep
// their own copy, so each asks through its own function.
bool traceIieRebootForCpu();
bool traceIieRebootForMemory();
