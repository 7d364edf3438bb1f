// The external SmartPort port as the controller wires it: one port for
// slot 5 over the machine's slot table, handed to Memory and the IIc
// profile. Without units nothing changes; a card in slot 5 that offers units
// answers a host driving $C0E0-$C0EF through Memory.

#include <gtest/gtest.h>

#include "../storage35/SmartPortHost.h"
#include "ControllerTestSupport.h"
#include "control/MachineDevices.h"

namespace {

using qelp::MachineDevices;
using qelp::test::FirmwareWire;
using qelp::test::MemoryUnit;
using qelp::test::SmartPortHost;
using qelp::test::SmartPortTestCard;

struct IIcMachine {
  MachineDevices* devices = new MachineDevices(true);
  std::unique_ptr<EmulationController> controller =
      qelp::test::makeController(std::unique_ptr<qelp::NoSlotDevices>(devices));
  Memory& memory = controller->memory;

  IIcMachine() {
    // A plain IIc: two 16 KiB banks, $00 at $FBC0, $FBBF not 5.
    std::vector<u8> rom(0x8000, 0xEA);
    rom[0x3BC0] = rom[0x7BC0] = 0x00;
    memory.setIIeMode(true);
    memory.installRom({"iic.rom", rom}, true);
  }
};

TEST(MachineDevicesSmartPort, OnePortForSlotFiveOverTheMachinesSlots) {
  IIcMachine m;
  ASSERT_NE(m.devices->smartPort, nullptr);
  EXPECT_EQ(m.memory.smartPortPort, m.devices->smartPort.get());
  EXPECT_EQ(m.devices->smartPort->slotTable, &m.memory.slotBus.cards);
  EXPECT_EQ(m.devices->smartPort->slot, 5);
  ASSERT_NE(m.memory.profile, nullptr);

  // No card offers units: never live, the drive port stays the slot's.
  EXPECT_FALSE(m.memory.profile->smartPortClaims());
  for (u8 reg : {9, 11, 13, 1, 5, 0, 4, 3, 7, 12}) (void)m.memory.readSlow(static_cast<u16>(0xC0E0 + reg));
  EXPECT_FALSE(m.memory.profile->smartPortClaims());
  EXPECT_FALSE(m.devices->smartPort->busActive());
}

TEST(MachineDevicesSmartPort, UnitsOfTheSlotFiveCardAnswerThroughMemory) {
  IIcMachine m;
  MemoryUnit unit(std::vector<u8>(280 * 512, 0x3C), false);
  auto card = std::make_unique<SmartPortTestCard>();
  card->offered = {&unit};
  m.memory.slotBus.insertCard(5, std::move(card));
  EXPECT_TRUE(m.memory.profile->smartPortClaims());

  FirmwareWire firmware;
  firmware.readReg = [&](u8 reg, u8& out) {
    out = m.memory.readSlow(static_cast<u16>(0xC0E0 + reg));
    return true;
  };
  firmware.writeReg = [&](u8 reg, u8 value) {
    m.memory.writeSlow(static_cast<u16>(0xC0E0 + reg), value);
    return true;
  };
  SmartPortHost host(firmware.wire());
  firmware.enable();
  const auto status = host.call(1, qelp::test::statusCommand(0));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->contents, (std::vector<u8>{0xF8, 0x18, 0x01, 0x00}));  // 280 blocks
  EXPECT_EQ(host.call(1, qelp::test::blockCommand(1, 100))->contents, std::vector<u8>(512, 0x3C));
}

}  // namespace
