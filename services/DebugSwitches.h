#pragma once
// Debug switches: QELP_ environment variables that turn on traces and
// diagnostics. The ones below are read once, before main runs, and are then
// fixed for the life of the process. The trace files they name are only
// named here: a run judges them with its other outputs and opens them when
// it starts (services/DebugTraces.h).

#include <optional>
#include <string>

// The default line cap of the PC trace.
constexpr int defaultTracePcMax = 3000000;

struct DebugSwitches {
  bool debugDisk = false;              // QELP_DEBUG_DISK: Disk II diagnostics
  std::string lssTracePath;            // QELP_TRACE_LSS: Disk II sequencer trace file; empty: none
  bool traceHang = false;              // QELP_TRACE_HANG: CPU hang trace (any value, even empty)
  int tracePcMax = defaultTracePcMax;  // QELP_TRACE_PC_MAX: line cap of the PC trace
  // QELP_TRACE_PC_MAX as given when it was set but held no positive number,
  // so that the default cap holds; the PC trace warns of it at its start.
  std::optional<std::string> tracePcMaxIgnored;
  std::string tracePcPath;     // QELP_TRACE_PC: per-instruction trace file; empty: none
  bool traceIllegal = false;   // QELP_TRACE_ILLEGAL: warn on every illegal or NOP opcode
  std::string diskStreamPath;  // QELP_DEBUG_DISK_STREAM: Disk II data reads as CSV; empty: none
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
