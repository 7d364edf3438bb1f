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

void warnIieRomWithoutIie(const Memory& memory, const std::string& romPath, bool iieMode) {
  if (iieMode) return;
  const bool iieFamily = memory.mainRam[machineIdAddress] == iieFamilyId;
  if (!iieFamily && !iieDumpSize(romPath)) return;
  const char* model = iieFamily && memory.mainRam[iieIdAddress] == iicClassId ? "IIc-class" : "//e";
  logWarn("ROM", romPath + " is a " + model +
                     " ROM, but without --iie the machine is a II+ with a 6502, where ProDOS and most "
                     "//e software fail: add --iie");
}

}  // namespace qelp
