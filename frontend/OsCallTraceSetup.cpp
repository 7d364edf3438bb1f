#include "frontend/OsCallTraceSetup.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "control/EmulationController.h"
#include "frontend/HeadlessOptions.h"
#include "services/Logger.h"

namespace qelp {

namespace {

constexpr int firstSlot = 1;
constexpr int lastSlot = 7;

// Each option, the first word of its lines, and what a run that printed
// none of them never saw.
struct TracedKind {
  OsTraceKind kind;
  const char* option;
  std::array<std::string_view, 2> firstWords;
  const char* silence;
};

constexpr TracedKind tracedKinds[] = {
    {OsTraceKind::prodosMli,
     "--trace-mli",
     {"MLI", ""},
     "the guest made no ProDOS MLI call (only ProDOS makes them; DOS 3.3 does not)"},
    {OsTraceKind::cpmBdos, "--trace-bdos", {"BDOS", "SC2"}, "CP/M on the Z80 card made no BDOS call"},
    {OsTraceKind::smartPort, "--trace-sp", {"SP", ""}, "the guest made no SmartPort firmware call"},
    {OsTraceKind::applePascal,
     "--trace-pascal",
     {"PASC", ""},
     "the guest made no Apple Pascal BIOS call (only an Apple Pascal system makes them)"},
    {OsTraceKind::monitor,
     "--trace-monitor",
     {"MON", ""},
     "the guest printed nothing through the Monitor's COUT and read no line through its GETLN"},
    {OsTraceKind::diskII,
     "--trace-disk",
     {"DISK", ""},
     "the Disk II's head never moved, its motor never turned and nothing was written"},
};

size_t indexOf(OsTraceKind kind) { return static_cast<size_t>(kind); }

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

// Why no slot holds SmartPort firmware. A IIc-class ROM is the only place
// some can come from, but not every one has it (the first IIc's has none).
const char* noSmartPortFirmwareReason(const Memory& memory) {
  if (memory.iieMode && memory.profile)
    return "this IIc-class ROM holds no SmartPort firmware in its slot 5, and no card brings any";
  return "no slot of this machine holds SmartPort firmware (only a IIc-class ROM brings some, in its slot 5, "
         "with --iie)";
}

// Prints the line and counts it for the option whose kind it names.
void printAndCount(OsCallTraceTally& tally, const std::string& line) {
  traceLineToStderr(line);
  const std::string_view firstWord = std::string_view(line).substr(0, line.find(' '));
  for (const TracedKind& traced : tracedKinds) {
    if (std::find(traced.firstWords.begin(), traced.firstWords.end(), firstWord) != traced.firstWords.end()) {
      ++tally.lines[indexOf(traced.kind)];
      return;
    }
  }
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

std::shared_ptr<OsCallTraceTally> startOsCallTraces(const HeadlessOptions& options,
                                                    EmulationController& controller, bool hasDiskII) {
  const auto& given = options.traceFlags;
  if (std::find(given.begin(), given.end(), true) == given.end()) return nullptr;
  const auto flag = [&given](OsTraceKind kind) { return static_cast<u8>(given[indexOf(kind)] ? 1 : 0); };
  OsCallTraceFlags flags;
  flags.mli = flag(OsTraceKind::prodosMli);
  flags.bdos = flag(OsTraceKind::cpmBdos);
  flags.smartPort = flag(OsTraceKind::smartPort);
  flags.pascal = flag(OsTraceKind::applePascal);
  flags.monitor = flag(OsTraceKind::monitor);
  flags.disk = flag(OsTraceKind::diskII);
  // MOS and CP/M-65 have no option: they stay off.
  auto tally = std::make_shared<OsCallTraceTally>();
  controller.debugger->osCallTrace.lineSink = [tally](const std::string& line) {
    printAndCount(*tally, line);
  };
  applyOsCallTraceFlags(controller, flags);
  // Without a Z80 card, --trace-bdos was told so with the other options.
  tally->warnedAtStart[indexOf(OsTraceKind::cpmBdos)] = options.z80Slot == 0;
  if (flags.smartPort != 0 && !holdsSmartPortFirmware(controller)) {
    logWarn("--trace-sp", std::string("does nothing here: ") + noSmartPortFirmwareReason(controller.memory));
    tally->warnedAtStart[indexOf(OsTraceKind::smartPort)] = true;
  }
  if (flags.disk != 0 && !hasDiskII) {
    logWarn("--trace-disk", "does nothing here: a capture run without a disk builds no Disk II");
    tally->warnedAtStart[indexOf(OsTraceKind::diskII)] = true;
  }
  return tally;
}

void reportSilentOsCallTraces(const HeadlessOptions& options, const OsCallTraceTally* tally) {
  if (!tally) return;
  for (const TracedKind& traced : tracedKinds) {
    const size_t index = indexOf(traced.kind);
    if (!options.traceFlags[index] || tally->lines[index] != 0 || tally->warnedAtStart[index]) continue;
    logWarn(traced.option, std::string("traced nothing: ") + traced.silence);
  }
}

}  // namespace qelp
