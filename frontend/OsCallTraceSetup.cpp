#include "frontend/OsCallTraceSetup.h"

#include <algorithm>
#include <cstdio>

#include "control/EmulationController.h"
#include "frontend/HeadlessOptions.h"

namespace qelp {

void traceLineToStderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void applyOsCallTraceFlags(EmulationController& controller, const OsCallTraceFlags& flags) {
  OsCallTrace& tracer = controller.debugger->osCallTrace;
  tracer.applyFlags(&controller.cpu, &controller.memory, flags);
  controller.memory.slotBus.setZ80Observer(flags.bdos ? &tracer : nullptr);
  controller.memory.slotBus.setCardTraceSink(flags.disk ? &tracer : nullptr);
  controller.refreshDebuggerHooks();
}

void startOsCallTraces(const HeadlessOptions& options, EmulationController& controller) {
  const auto& given = options.traceFlags;
  if (std::find(given.begin(), given.end(), true) == given.end()) return;
  const auto flag = [&given](OsTraceKind kind) {
    return static_cast<u8>(given[static_cast<size_t>(kind)] ? 1 : 0);
  };
  OsCallTraceFlags flags;
  flags.mli = flag(OsTraceKind::prodosMli);
  flags.bdos = flag(OsTraceKind::cpmBdos);
  flags.smartPort = flag(OsTraceKind::smartPort);
  flags.pascal = flag(OsTraceKind::applePascal);
  flags.monitor = flag(OsTraceKind::monitor);
  flags.disk = flag(OsTraceKind::diskII);
  // MOS and CP/M-65 have no option: they stay off.
  controller.debugger->osCallTrace.lineSink = traceLineToStderr;
  applyOsCallTraceFlags(controller, flags);
}

}  // namespace qelp
