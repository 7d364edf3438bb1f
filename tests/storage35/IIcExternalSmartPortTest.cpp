// The external SmartPort port driven as the IIc's disk firmware drives it:
// phase lines, motor, drive 2, Q6/Q7 and the data register, through the
// port's own IWM (plain IIc) or the machine's IWM (IIc Plus). A test card in
// slot 5 offers a 3.5-inch unit over the 800K volume P8_SRC.2mg and a hard
// disk.

#include "storage35/IIcExternalSmartPort.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "SmartPortHost.h"
#include "core/ByteStream.h"
#include "support/TestPaths.h"

namespace qelp::test {
namespace {

std::vector<u8> volumeBlocks() {
  std::ifstream file(testdataDir() / "disks/525/P8_SRC.2mg", std::ios::binary);
  const std::vector<u8> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (image.size() < 64) return {};
  const u32 offset = readU32LE(image.data() + 0x18);
  const u32 length = readU32LE(image.data() + 0x1C);
  if (u64{offset} + length > image.size()) return {};
  return {image.begin() + offset, image.begin() + offset + length};
}

class IIcExternalSmartPortTest : public ::testing::Test {
 protected:
  IIcExternalSmartPort::SlotTable slots;
  SmartPortTestCard* card = nullptr;
  MemoryUnit disk{std::vector<u8>(1600 * 512, 0xE5), true};
  MemoryUnit hard{std::vector<u8>(64 * 512, 0x00), false};
  IIcExternalSmartPort port{&slots, 5};
  u64 cycle = 1000;
  FirmwareWire firmware;
  SmartPortHost host{SmartPortWire{}};

  void SetUp() override {
    auto owned = std::make_unique<SmartPortTestCard>();
    card = owned.get();
    card->offered = {&disk, &hard};
    slots[5] = std::move(owned);
    hard.reportedBlocks = 70000;
    firmware.readReg = [this](u8 reg, u8& out) { return port.readRegister(reg, cycle += 4, out); };
    firmware.writeReg = [this](u8 reg, u8 value) { return port.writeRegister(reg, value, cycle += 4); };
    host = SmartPortHost(firmware.wire());
  }

  u8 statusOf(const std::optional<SmartPortPacket>& reply) {
    EXPECT_TRUE(reply.has_value());
    return reply ? reply->stat : 0;
  }
  std::vector<u8> saved() {
    std::vector<u8> out;
    port.saveState(out);
    return out;
  }
};

TEST_F(IIcExternalSmartPortTest, HostReadsAndWritesTheVolumeThroughTheRegisters) {
  QELP_REQUIRE_TESTDATA("disks/525/P8_SRC.2mg");
  disk.blocks = volumeBlocks();
  ASSERT_EQ(disk.blocks.size(), 1600u * 512);
  firmware.enable();

  // Before INIT, ID k is unit k - 1.
  EXPECT_EQ(host.call(2, statusCommand(0))->contents, (std::vector<u8>{0xF8, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(statusOf(host.init(1)), 0x80);
  EXPECT_EQ(statusOf(host.init(2)), 0xFF);

  EXPECT_EQ(host.call(1, statusCommand(0))->contents, (std::vector<u8>{0xF8, 0x40, 0x06, 0x00}));
  const auto dib35 = host.call(1, statusCommand(3));
  ASSERT_TRUE(dib35);
  ASSERT_EQ(dib35->contents.size(), 25u);
  EXPECT_EQ(std::string(dib35->contents.begin() + 5, dib35->contents.begin() + 21), "DISK 3.5        ");
  EXPECT_EQ(dib35->contents[4], 8);
  EXPECT_EQ(dib35->contents[21], 1);
  EXPECT_EQ(dib35->contents[22], 0);
  const auto dibHard = host.call(2, statusCommand(3));
  ASSERT_TRUE(dibHard);
  EXPECT_EQ(std::vector<u8>(dibHard->contents.begin(), dibHard->contents.begin() + 5),
            (std::vector<u8>{0xF8, 0xFF, 0xFF, 0x00, 13}));
  EXPECT_EQ(std::string(dibHard->contents.begin() + 5, dibHard->contents.begin() + 21), "QELP HARDDISK   ");
  EXPECT_EQ(dibHard->contents[21], 2);
  EXPECT_EQ(dibHard->contents[22], 0x20);

  // Every block of the volume; block 2 is its directory, "P8.SRC".
  std::vector<u8> read;
  for (u32 block = 0; block < 1600; ++block) {
    const auto reply = host.call(1, blockCommand(1, block));
    ASSERT_TRUE(reply) << block;
    ASSERT_EQ(reply->stat, 0x80) << block;
    read.insert(read.end(), reply->contents.begin(), reply->contents.end());
  }
  EXPECT_TRUE(read == disk.blocks);
  EXPECT_EQ(read[1024 + 4] & 0xF0, 0xF0);  // volume directory header
  EXPECT_EQ(std::string(read.begin() + 1024 + 5, read.begin() + 1024 + 5 + (read[1024 + 4] & 0x0F)),
            "P8.SRC");

  std::vector<u8> data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i ^ 0xA5);
  EXPECT_EQ(statusOf(host.callWithData(1, blockCommand(2, 1234), data)), 0x80);
  EXPECT_EQ(host.call(1, blockCommand(1, 1234))->contents, data);

  // The failures the host sees.
  EXPECT_EQ(statusOf(host.call(1, blockCommand(1, 1600))), 0x80 | 0x2D);
  EXPECT_EQ(statusOf(host.call(3, statusCommand(0))), 0x80 | 0x11);
  EXPECT_EQ(statusOf(host.call(1, statusCommand(7))), 0x80 | 0x21);
  EXPECT_EQ(statusOf(host.call(1, smartPortCommand(8, 0, {}))), 0x80 | 0x01);
  hard.protectedMedium = true;
  EXPECT_EQ(statusOf(host.callWithData(2, blockCommand(2, 5), data)), 0x80 | 0x2B);
  EXPECT_EQ(statusOf(host.callWithData(1, controlCommand(4), {0, 0})), 0x80);
  EXPECT_EQ(disk.ejects, 1);
  EXPECT_EQ(statusOf(host.call(1, blockCommand(1, 0))), 0x80 | 0x2F);
  EXPECT_EQ(port.presentMask, 0b10u);
}

TEST_F(IIcExternalSmartPortTest, WriteBlockAcrossAMediumChangeAnswers27) {
  firmware.enable();
  const std::vector<u8> data(512, 0x42);
  const std::function<void()> changes[] = {
      [this] {
        disk.isOnline = false;
        firmware.touch(13);    // the port sees the unit gone...
        disk.isOnline = true;  // ...and back before the data comes
      },
      [this] { ++disk.identity; },
  };
  for (const auto& change : changes) {
    host.sendPacket(1, 0, blockCommand(2, 9));
    change();
    host.sendPacket(1, 2, data);
    EXPECT_EQ(statusOf(host.receive()), 0x80 | 0x27);
  }
  EXPECT_EQ(disk.writes, 0);
  EXPECT_EQ(disk.blocks[9 * 512], 0xE5);
}

TEST_F(IIcExternalSmartPortTest, HandshakeAsTheFirmwareSeesIt) {
  firmware.enable();
  EXPECT_EQ(firmware.touch(12), 0xFF);  // the data register with no reply
  EXPECT_TRUE(firmware.lastHandled);

  auto wire = firmware.wire();
  wire.setReq(true);
  for (u8 b : encodeSmartPortPacket(1, 0, statusCommand(0))) wire.send(b);
  EXPECT_FALSE(wire.ack());         // the packet is in: ACK down
  EXPECT_EQ(wire.receive(), 0x00);  // reply armed, REQ still up
  wire.setReq(false);
  EXPECT_TRUE(wire.ack());
  wire.setReq(true);
  EXPECT_TRUE(readSmartPortPacket(wire.receive).has_value());
  EXPECT_FALSE(wire.ack());  // read to the end
  wire.setReq(false);
  EXPECT_TRUE(wire.ack());
  EXPECT_FALSE(port.bus.busy());

  // Q7 alone: the write register is always ready; Q6 and Q7: not answered.
  firmware.touch(12);
  EXPECT_EQ(firmware.touch(15), 0x80);
  EXPECT_TRUE(firmware.lastHandled);
  firmware.touch(13);
  EXPECT_FALSE(firmware.lastHandled);

  // A bad packet: no reply, ACK low until REQ falls.
  std::vector<u8> bad = encodeSmartPortPacket(1, 0, statusCommand(0));
  bad.back() = 0x80;
  wire.setReq(true);
  for (u8 b : bad) wire.send(b);
  EXPECT_FALSE(wire.ack());
  wire.setReq(false);
  EXPECT_TRUE(wire.ack());
  EXPECT_EQ(wire.receive(), 0xFF);
}

TEST_F(IIcExternalSmartPortTest, AccessesOutsideTheBusAreNotHandled) {
  // Units present, but the motor off, drive 1, or other phases.
  for (u8 reg = 0; reg < 16; ++reg) {
    u8 out = 0;
    EXPECT_FALSE(port.readRegister(reg, cycle += 4, out)) << int(reg);
  }
  firmware.enable();
  firmware.touch(10);  // drive 1
  u8 out = 0;
  EXPECT_FALSE(port.readRegister(12, cycle += 4, out));
  // A write is judged on the switches before its own change.
  EXPECT_FALSE(port.writeRegister(11, 0, cycle += 4));  // selects drive 2 itself
  EXPECT_TRUE(port.writeRegister(10, 0, cycle += 4));   // drive 2 was selected
  firmware.touch(11);
  EXPECT_TRUE(port.readRegister(12, cycle += 4, out));
  firmware.touch(2);  // PH1 off
  EXPECT_FALSE(port.readRegister(12, cycle += 4, out));
  EXPECT_FALSE(port.writeRegister(15, 0xC3, cycle += 4));
  EXPECT_TRUE(port.bus.intake.empty());
}

TEST_F(IIcExternalSmartPortTest, WithoutUnitsNothingIsHandledYetThePhasesReachTheBus) {
  card->offered.clear();
  port.bus.assignedCount = 1;
  port.bus.intake = {0xC3};
  for (u8 reg : {9, 11, 13, 15}) {
    u8 out = 0;
    EXPECT_FALSE(port.readRegister(reg, cycle += 4, out)) << int(reg);
  }
  EXPECT_EQ(port.ownIwm.switches, 0xF0);  // motor, drive 2, Q6, Q7
  EXPECT_FALSE(port.writeRegister(15, 0x81, cycle += 4));
  EXPECT_EQ(port.bus.intake, std::vector<u8>{0xC3});
  EXPECT_FALSE(port.refreshUnits());
  EXPECT_FALSE(port.busActive());

  for (u8 reg : {1, 5}) EXPECT_FALSE(port.writeRegister(reg, 0, cycle += 4));
  EXPECT_EQ(port.lastPhases, 0x05);
  EXPECT_TRUE(port.bus.intake.empty());  // 0101 reset the bus
  EXPECT_EQ(port.bus.assignedCount, 0);
  EXPECT_TRUE(port.bus.req);  // PH0 is REQ

  // No card at all, and no slot table.
  slots[5].reset();
  u8 out = 0;
  EXPECT_FALSE(port.readRegister(12, cycle += 4, out));
  IIcExternalSmartPort scratch(nullptr, 5);
  EXPECT_FALSE(scratch.refreshUnits());
  EXPECT_FALSE(scratch.busActive());
}

TEST_F(IIcExternalSmartPortTest, UnitsComeFromTheCardUpToFourteen) {
  std::vector<MemoryUnit> many(16, MemoryUnit(std::vector<u8>(512), false));
  card->offered.clear();
  for (MemoryUnit& unit : many) card->offered.push_back(&unit);
  EXPECT_TRUE(port.refreshUnits());
  EXPECT_EQ(port.bus.unitCount, 14);
  EXPECT_EQ(port.presentMask, 0x3FFFu);
  EXPECT_EQ(port.bus.units[13], &many[13]);

  for (MemoryUnit& unit : many) unit.isOnline = false;
  EXPECT_FALSE(port.refreshUnits());  // nothing online, nothing under way
  EXPECT_EQ(port.presentMask, 0u);
  EXPECT_FALSE(port.busActive());
  many[15].isOnline = true;  // beyond the bus's fourteen
  EXPECT_FALSE(port.refreshUnits());
  port.bus.intake = {0xFF};
  EXPECT_TRUE(port.refreshUnits());  // a transaction keeps the port live
  EXPECT_TRUE(port.busActive());

  card->countOverride = 3;  // fewer than the card holds
  many[0].isOnline = true;
  port.bus.intake.clear();
  EXPECT_TRUE(port.refreshUnits());
  EXPECT_EQ(port.bus.unitCount, 3);
  EXPECT_EQ(port.bus.units[3], nullptr);
}

TEST_F(IIcExternalSmartPortTest, MotorOffModeWriteReachesOnlyTheIwm) {
  port.bus.hostByte(0xC3);  // a packet under way: the bus takes the port's accesses
  ASSERT_TRUE(port.bus.busy());
  firmware.touch(13);
  EXPECT_TRUE(port.writeRegister(15, 0x1F, cycle += 4));
  EXPECT_EQ(port.ownIwm.modeRegister, 0x1F);
  EXPECT_EQ(port.bus.intake, std::vector<u8>{0xC3});
}

TEST_F(IIcExternalSmartPortTest, ResetClearsTheIwmTheBusAndTheMask) {
  firmware.enable();
  host.init(4);
  port.refreshUnits();
  port.reset();
  EXPECT_EQ(port.ownIwm.switches, 0);
  EXPECT_EQ(port.ownIwm.phases, 0);
  EXPECT_EQ(port.bus.assignedCount, 0);
  EXPECT_EQ(port.lastPhases, 0);
  EXPECT_EQ(port.presentMask, 0u);
  EXPECT_EQ(port.bus.unitCount, 2);  // the units stay
}

// ---- IIc Plus: the machine's IWM carries the traffic ----

TEST_F(IIcExternalSmartPortTest, IIcPlusRidesOnTheMachineIwm) {
  Iwm machine;
  bool routed = false;
  // What the IIc Plus profile does around each access.
  firmware.readReg = [&](u8 reg, u8& out) {
    machine.currentCycle = (cycle += 4);
    machine.advanceTo(cycle);
    const u8 value = machine.read(reg);
    port.setDetached(routed);
    if (port.sharedIwmRead(machine, value, out)) return true;
    out = value;
    return false;
  };
  firmware.writeReg = [&](u8 reg, u8 value) {
    machine.currentCycle = (cycle += 4);
    machine.advanceTo(cycle);
    port.setDetached(routed);
    const bool claimed = port.claimsSharedIwm(machine);
    machine.busOwnsWrite = claimed ? 1 : 0;
    machine.write(reg, value);
    port.sharedIwmWrite(machine, reg, value, claimed);
    return claimed;
  };
  host = SmartPortHost(firmware.wire());
  firmware.enable();
  EXPECT_EQ(statusOf(host.init(1)), 0x80);
  EXPECT_EQ(host.call(1, blockCommand(1, 3))->contents, std::vector<u8>(512, 0xE5));

  // With a drive routed the bus sees phases 0: no reset, no REQ.
  routed = true;
  for (u8 reg : {2, 6, 1, 5}) firmware.touch(reg);
  EXPECT_EQ(machine.phases, 0x05);
  EXPECT_EQ(port.lastPhases, 0);
  EXPECT_FALSE(port.bus.req);
  EXPECT_EQ(port.bus.assignedCount, 1);  // not reset
  EXPECT_FALSE(port.claimsSharedIwm(machine));
  routed = false;
  firmware.touch(0);
  EXPECT_EQ(port.lastPhases, 0x04);
  firmware.touch(1);
  EXPECT_EQ(port.bus.assignedCount, 0);  // 0101 seen now
}

// ---- state records ----

TEST_F(IIcExternalSmartPortTest, RecordSavesLoadsAndSavesAgainToTheSameBytes) {
  firmware.enable();
  host.init(1);
  host.sendPacket(1, 0, blockCommand(2, 7));  // waits for its data
  port.refreshUnits();
  const std::vector<u8> record = saved();
  ASSERT_EQ(std::string(record.begin(), record.begin() + 4), "XSP2");

  IIcExternalSmartPort copy(&slots, 5);
  EXPECT_EQ(copy.validateState(record.data(), record.size()), record.size());
  EXPECT_EQ(copy.loadState(record.data(), record.size()), record.size());
  std::vector<u8> again;
  copy.saveState(again);
  EXPECT_EQ(again, record);
  EXPECT_EQ(copy.presentMask, 0b11u);
  EXPECT_EQ(copy.lastPhases, 0x0A);
  EXPECT_TRUE(copy.bus.awaitingData);
  EXPECT_EQ(copy.ownIwm.switches, port.ownIwm.switches);

  // The loaded port finishes the write.
  firmware.readReg = [&](u8 reg, u8& out) { return copy.readRegister(reg, cycle += 4, out); };
  firmware.writeReg = [&](u8 reg, u8 value) { return copy.writeRegister(reg, value, cycle += 4); };
  host.sendPacket(1, 2, std::vector<u8>(512, 0x11));
  EXPECT_EQ(statusOf(host.receive()), 0x80);
  EXPECT_EQ(disk.blocks[7 * 512], 0x11);
}

// The same record as "XSP1" with a one-byte mask, or with an older bus record inside.
std::vector<u8> rewrite(const std::vector<u8>& xsp2, bool xsp1, int busVersion) {
  const size_t iwmLength = readU32LE(xsp2.data() + 4);
  const size_t busAt = 8 + iwmLength;
  std::vector<u8> out(xsp2.begin(), xsp2.begin() + static_cast<long>(busAt));
  std::vector<u8> bus(xsp2.begin() + static_cast<long>(busAt), xsp2.end() - 5);
  if (busVersion < 3) {
    bus[3] = static_cast<u8>('0' + busVersion);
    bus.resize(bus.size() - 8);
    if (busVersion == 1) {
      const size_t mapLengthAt = bus.size() - 15;
      bus.erase(bus.begin() + static_cast<long>(mapLengthAt));
      bus.resize(mapLengthAt + 4);
    }
  }
  out.insert(out.end(), bus.begin(), bus.end());
  out.push_back(xsp2[xsp2.size() - 5]);  // lastPhases
  if (xsp1) {
    out[3] = '1';
    out.push_back(xsp2[xsp2.size() - 4]);
  } else {
    out.insert(out.end(), xsp2.end() - 4, xsp2.end());
  }
  return out;
}

TEST_F(IIcExternalSmartPortTest, OlderRecordsLoad) {
  firmware.enable();
  host.init(1);
  port.refreshUnits();
  const std::vector<u8> record = saved();
  struct Case {
    bool xsp1;
    int busVersion;
  };
  for (const Case c : {Case{true, 3}, Case{false, 2}, Case{true, 1}}) {
    SCOPED_TRACE(std::to_string(c.xsp1) + " SPB" + std::to_string(c.busVersion));
    const std::vector<u8> older = rewrite(record, c.xsp1, c.busVersion);
    IIcExternalSmartPort copy(&slots, 5);
    ASSERT_EQ(copy.loadState(older.data(), older.size()), older.size());
    EXPECT_EQ(copy.presentMask, 0b11u);
    EXPECT_EQ(copy.lastPhases, 0x0A);
    copy.refreshUnits();  // units come from the card, not the record
    EXPECT_EQ(copy.bus.findUnit(1), &disk);
    EXPECT_EQ(copy.bus.assignedCount, 1);
  }
}

TEST_F(IIcExternalSmartPortTest, DamagedRecordsAreRefusedAndLeaveThePortReset) {
  firmware.enable();
  host.init(1);
  port.refreshUnits();
  const std::vector<u8> record = saved();
  const std::vector<u8> live = saved();

  const auto expectReset = [](IIcExternalSmartPort& p, const std::string& what) {
    EXPECT_EQ(p.lastPhases, 0) << what;
    EXPECT_EQ(p.presentMask, 0u) << what;
    EXPECT_EQ(p.ownIwm.switches, 0) << what;
    EXPECT_EQ(p.bus.assignedCount, 0) << what;
  };
  for (size_t length = 8; length < record.size(); ++length) {
    EXPECT_EQ(port.validateState(record.data(), length), 0u) << length;
    EXPECT_EQ(saved(), live) << "validateState changed the port at " << length;
    IIcExternalSmartPort copy(&slots, 5);
    ASSERT_EQ(copy.loadState(record.data(), record.size()), record.size());
    EXPECT_EQ(copy.loadState(record.data(), length), 0u) << length;
    expectReset(copy, std::to_string(length));
  }

  std::vector<u8> badIwm = record;
  badIwm[8 + 3] = '9';  // "IWM9"
  EXPECT_EQ(port.validateState(badIwm.data(), badIwm.size()), 0u);
  EXPECT_EQ(saved(), live);
  IIcExternalSmartPort copy(&slots, 5);
  ASSERT_EQ(copy.loadState(record.data(), record.size()), record.size());
  EXPECT_EQ(copy.loadState(badIwm.data(), badIwm.size()), 0u);
  expectReset(copy, "bad IWM record");

  // An IWM length beyond the record; a tag that is not ours changes nothing.
  std::vector<u8> longIwm = record;
  writeU32LE(longIwm.data() + 4, static_cast<u32>(record.size()));
  EXPECT_EQ(copy.loadState(longIwm.data(), longIwm.size()), 0u);
  ASSERT_EQ(copy.loadState(record.data(), record.size()), record.size());
  std::vector<u8> otherTag = record;
  otherTag[3] = '3';
  EXPECT_EQ(copy.loadState(otherTag.data(), otherTag.size()), 0u);
  EXPECT_EQ(copy.loadState(record.data(), 7), 0u);
  EXPECT_EQ(copy.lastPhases, 0x0A);

  // Without an IWM record the reset IWM is kept.
  std::vector<u8> noIwm = {'X', 'S', 'P', '2', 0, 0, 0, 0};
  const size_t busAt = 8 + readU32LE(record.data() + 4);
  noIwm.insert(noIwm.end(), record.begin() + static_cast<long>(busAt), record.end());
  EXPECT_EQ(copy.loadState(noIwm.data(), noIwm.size()), noIwm.size());
  EXPECT_EQ(copy.ownIwm.switches, 0);
  EXPECT_EQ(copy.bus.assignedCount, 1);
}

}  // namespace
}  // namespace qelp::test
