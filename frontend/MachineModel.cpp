#include "frontend/MachineModel.h"

#include <filesystem>
#include <system_error>

#include "core/M6502.h"
#include "core/Memory.h"
#include "services/Logger.h"

namespace qelp {

namespace {

// The Monitor's ID bytes: $FBB3 is $38 on a II, $EA on a II+ and $06 on the
// //e and IIc; $FBC0 then tells them apart ($EA unenhanced //e, $E0
// enhanced, $00 IIc class).
constexpr u16 machineIdAddress = 0xFBB3;
constexpr u16 iieIdAddress = 0xFBC0;
constexpr u8 appleIIId = 0x38;
constexpr u8 iieFamilyId = 0x06;
constexpr u8 iicClassId = 0x00;

// A system ROM dump of this many bytes holds a //e or IIc ROM.
bool iieDumpSize(const std::string& romPath) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(romPath, ec);
  return !ec && (size == 20480 || size == 32768);
}

// A system ROM dump of this many bytes holds a II or II+ ROM ($D000-$FFFF).
bool iiOrIIPlusDumpSize(const std::string& romPath) {
  std::error_code ec;
  return std::filesystem::file_size(romPath, ec) == 12288 && !ec;
}

}  // namespace

std::string describeMachine(const Memory& memory, const M6502& cpu, bool iieMode) {
  const char* cpuName = cpu.kind == cpuKindNmos6502 ? "6502" : "65C02";
  std::string model;
  if (!iieMode) {
    model = memory.mainRam[machineIdAddress] == appleIIId ? "II" : "II+";
  } else if (memory.profile) {
    model = "IIc-class";
  } else {
    model = cpu.kind == cpuKindNmos6502 ? "//e" : "//e enhanced";
  }
  return model + " (" + cpuName + ")";
}

void warnRomAndModeMismatch(const Memory& memory, const M6502& cpu, const std::string& romPath,
                            bool iieMode) {
  const bool iieFamily = memory.mainRam[machineIdAddress] == iieFamilyId;
  if (!iieMode) {
    if (!iieFamily && !iieDumpSize(romPath)) return;
    const char* model = iieFamily && memory.mainRam[iieIdAddress] == iicClassId ? "IIc-class" : "//e";
    logWarn("ROM", romPath + " is a " + model +
                       " ROM, but without --iie the machine is a II+ with a 6502, where ProDOS and most "
                       "//e software fail: add --iie");
    return;
  }
  // A II or II+ dump has no //e firmware for $C100-$CFFF and no //e ID byte.
  if (iieFamily && !iiOrIIPlusDumpSize(romPath)) return;
  const char* model = memory.mainRam[machineIdAddress] == appleIIId ? "II" : "II+";
  logWarn("ROM", romPath + " is a " + model + " ROM, but with --iie the machine is a " +
                     describeMachine(memory, cpu, true) +
                     " without the //e's own firmware, where software made for the " + model +
                     " may fail: leave out --iie");
}

}  // namespace qelp
