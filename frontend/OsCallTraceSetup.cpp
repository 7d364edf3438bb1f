#include "frontend/OsCallTraceSetup.h"

#include <algorithm>
#include <cstdio>

#include "control/EmulationController.h"
#include "frontend/HeadlessOptions.h"
#include "services/Logger.h"

namespace qelp {

namespace {

constexpr int firstSlot = 1;
constexpr int lastSlot = 7;

// The slot ROM pages the machine shows as it starts: cards' ROMs, or in //e
// mode the ROM's own firmware in their place. Without //e mode an empty slot
// has no ROM at all (a peek there sees what lies behind it).
bool holdsSmartPortFirmware(const EmulationController& controller) {
  const Memory& memory = controller.memory;
  for (int slot = firstSlot; slot <= lastSlot; ++slot) {
    if (!memory.iieMode && !memory.slotBus.card(slot)) continue;
    if (controller.debugger->osCallTrace.smartPortFirmwareAt(static_cast<u16>(0xC000 + slot * 0x100)))
      return true;
  }
  return false;
}

}  // namespace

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
  if (flags.smartPort != 0 && !holdsSmartPortFirmware(controller)) {
    logWarn("--trace-sp",
            "does nothing here: no slot of this machine holds SmartPort firmware (only a IIc-class ROM "
            "brings some, in its slot 5, with --iie)");
  }
}

}  // namespace qelp
