/*
 * Reports whether QELP_TRACE_IWM_SENSE is set, read once and cached.
 */
#include "storage35/SenseTrace.h"

#include "services/DebugSwitches.h"

bool iwmSenseTraceOn() {
  static const bool on = envIsSet("QELP_TRACE_IWM_SENSE");
  return on;
}
