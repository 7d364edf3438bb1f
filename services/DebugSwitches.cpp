/*
 * Reads the QELP_ environment variables into one DebugSwitches that is built once and cached in a
 * function-local static. A namespace-scope reference calls debugSwitches() during static
 * initialisation, so the values are fixed before main and ignore later changes to the environment.
 */
#include "services/DebugSwitches.h"

#include <cstdlib>

bool envIsSet(const char* name) { return std::getenv(name) != nullptr; }

bool envFlagFirstCharOn(const char* name) {
  const char* value = std::getenv(name);
  // "0" and "" are off, "00" is off too, while "1" or "yes" is on.
  return value && value[0] != '\0' && value[0] != '0';
}

bool envFlagOnUnlessZero(const char* name, bool whenUnset) {
  const char* value = std::getenv(name);
  // An empty value has '\0' as its first character, not '0', so it counts as on.
  return value ? value[0] != '0' : whenUnset;
}

int parsePositiveIntOr(const char* value, int fallback) {
  if (!value) return fallback;
  const long parsed = std::strtol(value, nullptr, 10);
  // "abc" and "-5" parse to 0 or less and give the fallback; "12x" gives 12; a number above the
  // largest 32-bit int is clamped to it.
  if (parsed <= 0 || parsed > 0x7FFFFFFFL) return parsed <= 0 ? fallback : 0x7FFFFFFF;
  return static_cast<int>(parsed);
}

namespace {

// A trace file's path; an empty value names no file, as an empty option does.
std::string tracePath(const char* name) {
  const char* path = std::getenv(name);
  return path ? path : "";
}

DebugSwitches readSwitches() {
  DebugSwitches s;
  s.debugDisk = envFlagFirstCharOn("QELP_DEBUG_DISK");
  s.lssTracePath = tracePath("QELP_TRACE_LSS");
  s.traceHang = envIsSet("QELP_TRACE_HANG");
  const char* tracePcMax = std::getenv("QELP_TRACE_PC_MAX");
  s.tracePcMax = parsePositiveIntOr(tracePcMax, defaultTracePcMax);
  // The same parse again tells "set but not positive" apart from unset, so only a given bad value
  // such as "-5" is kept for the warning.
  if (tracePcMax && std::strtol(tracePcMax, nullptr, 10) <= 0) s.tracePcMaxIgnored = tracePcMax;
  s.tracePcPath = tracePath("QELP_TRACE_PC");
  s.traceIllegal = envIsSet("QELP_TRACE_ILLEGAL");
  s.diskStreamPath = tracePath("QELP_DEBUG_DISK_STREAM");
  return s;
}

// Reads the switches during static initialisation, before main.
const DebugSwitches& forcedAtStartup = debugSwitches();

}  // namespace

const DebugSwitches& debugSwitches() {
  static const DebugSwitches switches = readSwitches();
  return switches;
}

bool traceIieRebootForCpu() {
  // Each of these two functions has its own static, read on its own first call.
  static const bool on = envFlagFirstCharOn("QELP_TRACE_IIE_REBOOT");
  return on;
}

bool traceIieRebootForMemory() {
  static const bool on = envFlagFirstCharOn("QELP_TRACE_IIE_REBOOT");
  return on;
}
