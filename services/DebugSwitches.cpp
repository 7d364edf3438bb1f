#include "services/DebugSwitches.h"

#include <cstdlib>

#include "services/OutputFile.h"

bool envIsSet(const char* name) { return std::getenv(name) != nullptr; }

bool envFlagFirstCharOn(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] != '\0' && value[0] != '0';
}

bool envFlagOnUnlessZero(const char* name, bool whenUnset) {
  const char* value = std::getenv(name);
  return value ? value[0] != '0' : whenUnset;
}

int parsePositiveIntOr(const char* value, int fallback) {
  if (!value) return fallback;
  const long parsed = std::strtol(value, nullptr, 10);
  if (parsed <= 0 || parsed > 0x7FFFFFFFL) return parsed <= 0 ? fallback : 0x7FFFFFFF;
  return static_cast<int>(parsed);
}

namespace {

// Through the one writer of outputs, published at once so that the trace
// shows everything up to a crash.
std::FILE* openTraceFile(const char* name) {
  const char* path = std::getenv(name);
  if (!path) return nullptr;
  qelp::OutputError ignored;  // a failure leaves the trace off, silently
  return qelp::openOutputLog(path, ignored);
}

DebugSwitches readSwitches() {
  DebugSwitches s;
  s.debugDisk = envFlagFirstCharOn("QELP_DEBUG_DISK");
  s.lssTrace = openTraceFile("QELP_TRACE_LSS");
  s.traceHang = envIsSet("QELP_TRACE_HANG");
  s.tracePcMax = parsePositiveIntOr(std::getenv("QELP_TRACE_PC_MAX"), 3000000);
  s.tracePc = openTraceFile("QELP_TRACE_PC");
  s.traceIllegal = envIsSet("QELP_TRACE_ILLEGAL");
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
  static const bool on = envFlagFirstCharOn("QELP_TRACE_IIE_REBOOT");
  return on;
}

bool traceIieRebootForMemory() {
  static const bool on = envFlagFirstCharOn("QELP_TRACE_IIE_REBOOT");
  return on;
}
