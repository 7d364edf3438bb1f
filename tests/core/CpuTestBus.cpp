/*
 * Instantiates the CPU core once over the recording test bus, and renders logged accesses as text
 * such as "W $0300=$A9 @2", joined by commas, for failure messages.
 */
#include "CpuTestBus.h"

#include <cstdio>

#include "core/M6502Execution.h"

template class BasicM6502<CpuTestBus>;

std::string describe(const BusAccess& access) {
  char text[48];
  std::snprintf(text, sizeof text, "%s $%04X=$%02X @%d", access.write ? "W" : "R", access.addr, access.value,
                access.inFlight);
  return text;
}

std::string describe(const std::vector<BusAccess>& accesses) {
  std::string text;
  for (const BusAccess& access : accesses) text += (text.empty() ? "" : ", ") + describe(access);
  return text;
}
