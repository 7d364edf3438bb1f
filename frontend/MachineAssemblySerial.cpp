#include "frontend/MachineAssemblySerial.h"

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cards/SuperSerialCard.h"
#include "cards/SuperSerialTransport.h"
#include "control/EmulationController.h"
#include "frontend/DataFileProbe.h"
#include "frontend/InteractiveRun.h"
#include "services/DataFile.h"

namespace qelp {

namespace {

constexpr int serialSlot = 2;
// One byte more than a ROM image, so that a longer file is refused.
constexpr size_t firmwareReadLimit = SuperSerialCard::romImageBytes + 1;

void installFirmwareDump(SuperSerialCard& card) {
  for (const char* name : {"roms/ssc_341-0065-a.bin", "roms/341-0065-a.bin", "roms/SSC.rom"}) {
    DataFile found = probeDataFile(name, {});
    // What could be read of it; nothing when it cannot be read at all.
    std::error_code ignored;
    if (found.found() && card.installRom(found.readStart(firmwareReadLimit, ignored))) return;
  }
}

}  // namespace

SuperSerialCard* plugSuperSerial(const HeadlessOptions& options, EmulationController& controller,
                                 std::FILE* err) {
  auto card = std::make_unique<SuperSerialCard>(serialSlot);
  installFirmwareDump(*card);
  if (options.z80Slot == 0) {
    const bool upperCase = !options.iieMode;
    card->setByteObserver(
        [&controller, upperCase](u8 byte) { serialByteToKeyboard(controller, byte, upperCase); });
  }
  card->attachTransport(makeTcpTransport(*card, serialSlot));
  if (!card->startTransport(static_cast<u16>(options.port))) {
    std::fprintf(err, "SSC listener failed (port busy?)\n");
    return nullptr;
  }
  SuperSerialCard* plugged = card.get();  // not owned: the slot bus keeps it for the machine's life
  controller.memory.slotBus.insertCard(serialSlot, std::move(card));
  return plugged;
}

}  // namespace qelp
