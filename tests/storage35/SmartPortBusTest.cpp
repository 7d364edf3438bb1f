// The SmartPort bus driven byte by byte by the test host, with two units in
// memory: a 3.5-inch disk and a hard disk.

#include "storage35/SmartPortBus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SmartPortHost.h"
#include "core/ByteStream.h"
#include "support/RunProgram.h"

namespace qelp::test {
namespace {

// Byte i is i × 7 + seed + i / 512, truncated to 8 bits. Since 512 × 7 is a multiple of 256, byte
// 0 of block n is seed + n, so each block differs.
std::vector<u8> patternImage(u32 blocks, u8 seed) {
  std::vector<u8> image(blocks * size_t{512});
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(i * 7 + seed + i / 512);
  return image;
}

// Wire bytes written to the bus directly.
SmartPortWire busWire(SmartPortBus& bus) {
  // The callbacks hold a reference to the bus, so the bus must outlive the wire. In the fixture,
  // bus is declared before host, so it is constructed first.
  return {[&bus](bool level) { bus.setReq(level); }, [&bus](u8 b) { bus.hostByte(b); },
          [&bus] { return bus.readReplyByte(); }, [&bus] { return bus.ack(); }};
}

class SmartPortBusTest : public ::testing::Test {
 protected:
  MemoryUnit disk{patternImage(1600, 1), true};
  MemoryUnit hard{patternImage(40, 9), false};
  SmartPortBus bus;
  SmartPortHost host{busWire(bus)};

  // Units go in slots 0 and 1, and only a count of 2 makes both visible.
  void SetUp() override {
    bus.setUnit(0, &disk);
    bus.setUnit(1, &hard);
    bus.setUnitCount(2);
  }

  // A missing reply both fails the expectation and returns $7F, so the caller's comparison fails
  // as well.
  u8 statusOf(const std::optional<SmartPortPacket>& reply) {
    EXPECT_TRUE(reply.has_value());
    return reply ? static_cast<u8>(reply->stat & 0x7F) : 0x7F;
  }
  // The slice covers bytes n × 512 up to (n + 1) × 512 of the unit's image.
  std::vector<u8> block(MemoryUnit& unit, u32 n) {
    return {unit.blocks.begin() + n * 512, unit.blocks.begin() + (n + 1) * 512};
  }
  std::vector<u8> saved() const {
    std::vector<u8> out;
    bus.saveState(out);
    return out;
  }
};

TEST_F(SmartPortBusTest, InitGivesIdsAndUnitsAreFoundByThemAfterwards) {
  // Before INIT, ID k is unit k - 1.
  EXPECT_EQ(bus.findUnit(1), &disk);
  EXPECT_EQ(bus.findUnit(2), &hard);
  EXPECT_EQ(bus.findUnit(3), nullptr);
  EXPECT_EQ(bus.findUnit(0), nullptr);
  EXPECT_EQ(statusOf(host.call(3, statusCommand(0))), SmartPortBus::statusNoUnit);

  // The first INIT reply is $80 and the one that names the last unit is $FF. A further INIT still
  // answers $FF and assigns nothing.
  const auto first = host.init(5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stat, 0x80);
  EXPECT_EQ(first->type, 1);
  EXPECT_EQ(first->source, 1);
  EXPECT_EQ(first->dest, 0);
  const auto last = host.init(6);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->stat, 0xFF);
  EXPECT_EQ(host.init(7)->stat, 0xFF);  // nothing left to name
  EXPECT_EQ(bus.assignedCount, 2);

  EXPECT_EQ(bus.findUnit(5), &disk);
  EXPECT_EQ(bus.findUnit(6), &hard);
  // Once IDs are assigned, the pre-INIT numbering (ID k is unit k − 1) no longer applies.
  EXPECT_EQ(bus.findUnit(1), nullptr);
  EXPECT_EQ(statusOf(host.call(1, statusCommand(0))), SmartPortBus::statusNoUnit);
  EXPECT_EQ(host.call(6, blockCommand(1, 3))->contents, block(hard, 3));

  // A unit that is not available is not found.
  hard.isAvailable = false;
  EXPECT_EQ(statusOf(host.call(6, statusCommand(0))), SmartPortBus::statusNoUnit);
}

TEST_F(SmartPortBusTest, StatusCodesAnswerTheUnitsBytes) {
  // The expected DIB is the 4 status bytes, the name length, the 16-byte space-padded name, type,
  // subtype and $00 $01. That is 4 + 1 + 16 + 4 = 25 bytes.
  const auto dib = [](std::vector<u8> head, const std::string& name, u8 nameLength, u8 type, u8 subtype) {
    head.push_back(nameLength);
    head.insert(head.end(), name.begin(), name.end());
    head.insert(head.end(), {type, subtype, 0x00, 0x01});
    return head;
  };
  // The block count after $F8 is little-endian: $40 $06 $00 is 1,600, and the hard disk's is 40.
  const std::vector<u8> diskDib = dib({0xF8, 0x40, 0x06, 0x00}, "DISK 3.5        ", 8, 1, 0x00);
  const std::vector<u8> hardDib = dib({0xF8, 40, 0x00, 0x00}, "QELP HARDDISK   ", 13, 2, 0x20);
  ASSERT_EQ(diskDib.size(), 25u);
  struct Case {
    u8 id;
    u8 code;
    u8 status;
    std::vector<u8> contents;
  };
  const Case cases[] = {
      {1, 0, 0, {0xF8, 0x40, 0x06, 0x00}},
      {1, 3, 0, diskDib},
      {1, 5, 0, std::vector<u8>(8, 0)},
      {1, 4, 0x21, {}},
      {2, 0, 0, {0xF8, 40, 0, 0}},
      {2, 3, 0, hardDib},
      {2, 5, 0x21, {}},  // the extra block is the 3.5-inch drive's only
  };
  for (const Case& c : cases) {
    const auto reply = host.call(c.id, statusCommand(c.code));
    ASSERT_TRUE(reply) << "id " << int(c.id) << " code " << int(c.code);
    EXPECT_EQ(reply->stat & 0x7F, c.status) << "id " << int(c.id) << " code " << int(c.code);
    EXPECT_EQ(reply->contents, c.contents) << "id " << int(c.id) << " code " << int(c.code);
  }

  // Write protection, a medium gone, and a count beyond 16 bits.
  disk.protectedMedium = true;
  EXPECT_EQ(host.call(1, statusCommand(0))->contents, (std::vector<u8>{0xBC, 0x40, 0x06, 0x00}));
  disk.isOnline = false;
  EXPECT_EQ(host.call(1, statusCommand(0))->contents, (std::vector<u8>{0xA8, 0, 0, 0}));
  // 70,000 does not fit in 16 bits, and the expected reply holds the count at $FFFF with a zero
  // third byte.
  hard.reportedBlocks = 70000;
  EXPECT_EQ(host.call(2, statusCommand(0))->contents, (std::vector<u8>{0xF8, 0xFF, 0xFF, 0x00}));
}

TEST_F(SmartPortBusTest, ReadBlockAndFormatAnswerTheirFailures) {
  const auto reply = host.call(1, blockCommand(1, 1599));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, 2);
  EXPECT_EQ(reply->stat, 0x80);
  EXPECT_EQ(reply->contents, block(disk, 1599));

  // Block 1599 is the last valid block of 1,600, so 1600 is out of range.
  EXPECT_EQ(statusOf(host.call(1, blockCommand(1, 1600))), SmartPortBus::statusBadBlock);
  EXPECT_EQ(statusOf(host.call(9, blockCommand(1, 0))), SmartPortBus::statusNoUnit);
  disk.failReads = true;
  EXPECT_EQ(statusOf(host.call(1, blockCommand(1, 0))), SmartPortBus::statusIoError);
  disk.isOnline = false;
  // failReads is still set here, yet the offline status is expected, so offline is reported in
  // preference to a read error.
  EXPECT_EQ(statusOf(host.call(1, blockCommand(1, 0))), SmartPortBus::statusOffline);
  EXPECT_EQ(statusOf(host.call(1, blockCommand(3, 0))), SmartPortBus::statusOffline);

  const std::vector<u8> before = hard.blocks;
  EXPECT_EQ(statusOf(host.call(2, blockCommand(3, 0))), SmartPortBus::statusOk);
  hard.protectedMedium = true;
  EXPECT_EQ(statusOf(host.call(2, blockCommand(3, 0))), SmartPortBus::statusWriteProtected);
  EXPECT_EQ(statusOf(host.call(9, blockCommand(3, 0))), SmartPortBus::statusNoUnit);
  // Formatting answers OK or write-protected but leaves every byte of the image unchanged.
  EXPECT_EQ(hard.blocks, before);  // formatting writes nothing
  EXPECT_EQ(statusOf(host.call(2, smartPortCommand(6, 1, {}))), SmartPortBus::statusBadCommand);
}

TEST_F(SmartPortBusTest, WriteBlockWaitsForItsDataAndChecksTheMedium) {
  std::vector<u8> data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(0xFF - i);

  // The write command alone sets awaitingData and produces no reply. The reply comes only after
  // the type 2 data packet.
  host.sendPacket(1, 0, blockCommand(2, 7));
  EXPECT_TRUE(bus.awaitingData);
  EXPECT_FALSE(bus.replyOnWire || bus.replyArmed);  // no answer before the data
  host.sendPacket(1, 2, data);
  EXPECT_EQ(statusOf(host.receive()), SmartPortBus::statusOk);
  EXPECT_EQ(block(disk, 7), data);
  EXPECT_EQ(host.call(1, blockCommand(1, 7))->contents, data);

  struct Case {
    const char* what;
    std::function<void()> betweenPackets;
    u32 block;
    size_t length;
    u8 status;
  };
  // betweenPackets runs after the command and before the data. Changing the medium's identity, or
  // a presence change on the same unit, refuses the write. A change on the other unit does not.
  const Case cases[] = {
      {"medium replaced", [this] { ++disk.identity; }, 3, 512, SmartPortBus::statusIoError},
      {"unit went offline and back",
       [this] {
         bus.presenceChanged(1);
         bus.presenceChanged(1);
       },
       3, 512, SmartPortBus::statusIoError},
      {"other unit changed", [this] { bus.presenceChanged(2); }, 3, 512, SmartPortBus::statusOk},
      {"unit offline", [this] { disk.isOnline = false; }, 3, 512, SmartPortBus::statusOffline},
      {"write-protected", [this] { disk.protectedMedium = true; }, 3, 512,
       SmartPortBus::statusWriteProtected},
      {"past the end", [] {}, 1600, 512, SmartPortBus::statusBadBlock},
      {"short body", [] {}, 3, 511, SmartPortBus::statusIoError},
  };
  for (const Case& c : cases) {
    // Earlier cases leave the disk offline or protected, so both are reset before every case.
    disk.isOnline = true;
    disk.protectedMedium = false;
    const int writes = disk.writes;
    host.sendPacket(1, 0, blockCommand(2, c.block));
    c.betweenPackets();
    host.sendPacket(1, 2, std::vector<u8>(data.begin(), data.begin() + static_cast<long>(c.length)));
    EXPECT_EQ(statusOf(host.receive()), c.status) << c.what;
    // The unit records exactly one write on success and none on any refusal.
    EXPECT_EQ(disk.writes - writes, c.status == 0 ? 1 : 0) << c.what;
  }
}

TEST_F(SmartPortBusTest, ControlEjectsAndWriteIsRefused) {
  const std::vector<u8> list = {0, 0};
  // Control code 4 on the hard disk answers OK but ejects nothing. On the 3.5-inch disk a second
  // eject does not count again.
  EXPECT_EQ(statusOf(host.callWithData(2, controlCommand(4), list)), SmartPortBus::statusOk);
  EXPECT_EQ(hard.ejects, 0);  // a hard disk stays
  EXPECT_EQ(statusOf(host.callWithData(1, controlCommand(4), list)), SmartPortBus::statusOk);
  EXPECT_EQ(disk.ejects, 1);
  EXPECT_EQ(statusOf(host.callWithData(1, controlCommand(4), list)), SmartPortBus::statusOk);
  EXPECT_EQ(disk.ejects, 1);  // already out
  EXPECT_EQ(statusOf(host.callWithData(2, controlCommand(0), list)), SmartPortBus::statusOk);
  EXPECT_EQ(statusOf(host.callWithData(2, controlCommand(7), list)), SmartPortBus::statusBadCode);
  EXPECT_EQ(statusOf(host.callWithData(9, controlCommand(0), list)), SmartPortBus::statusNoUnit);
  EXPECT_EQ(statusOf(host.callWithData(2, smartPortCommand(9, 4, {0, 2}), list)),
            SmartPortBus::statusBadCommand);
}

TEST_F(SmartPortBusTest, BadPacketsGetNoReplyAndAckStaysLowUntilReqFalls) {
  const std::vector<u8> good = encodeSmartPortPacket(1, 0, statusCommand(0));
  // The checksum's first byte sits 3 from the end, before the second checksum byte and PEND.
  // ODDCNT is at 6 + 1 + 5 = 12.
  const size_t checksumAt = good.size() - 3;
  const size_t oddCountAt = 6 + 1 + 5;  // sync, PBEGIN, DEST..STAT
  struct Case {
    const char* what;
    std::function<void(std::vector<u8>&)> spoil;
  };
  const Case cases[] = {
      {"checksum", [&](std::vector<u8>& p) { p[checksumAt] ^= 0x01; }},
      {"no PEND", [&](std::vector<u8>& p) { p.back() = 0xFF; }},
      {"ODDCNT 7",
       [&](std::vector<u8>& p) {
         // $87 claims 7 odd bytes. The six extra $AA bytes let the bus reach what it takes for the
         // end of the packet.
         p[oddCountAt] = 0x87;
         p.insert(p.end(), 6, 0xAA);  // enough bytes behind it to end the packet
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> packet = good;
    c.spoil(packet);
    // After a rejected packet: intake is empty, ACK stays low, no reply is armed ($FF), and
    // further host bytes are dropped. Only REQ falling brings ACK back and leaves the bus idle.
    bus.setReq(true);
    for (u8 b : packet) bus.hostByte(b);
    EXPECT_TRUE(bus.intake.empty());
    EXPECT_FALSE(bus.ack());
    EXPECT_EQ(bus.readReplyByte(), 0xFF);
    bus.hostByte(0xC3);  // not taken while ACK is low
    EXPECT_TRUE(bus.intake.empty());
    bus.setReq(false);
    EXPECT_TRUE(bus.ack());
    EXPECT_FALSE(bus.busy());
    EXPECT_EQ(bus.readReplyByte(), 0xFF);
  }

  // A packet cut short is still waited for: no reply.
  std::vector<u8> cut = good;
  cut.resize(cut.size() - 1);
  // A packet missing its last byte leaves the bus busy and waiting, with no reply.
  host.sendBytes(cut);
  EXPECT_EQ(bus.readReplyByte(), 0xFF);
  EXPECT_TRUE(bus.busy());
}

TEST_F(SmartPortBusTest, DataPacketNobodyWaitsForIsIgnored) {
  // A data packet with no pending write is ignored and no write is made. A type 1 packet sent by
  // the host is ignored too.
  host.sendPacket(1, 2, std::vector<u8>(512, 0x55));
  EXPECT_FALSE(bus.replyArmed || bus.replyOnWire);
  EXPECT_EQ(disk.writes, 0);
  host.sendPacket(1, 1, {1, 2, 3});  // a status packet from the host: ignored too
  EXPECT_EQ(bus.readReplyByte(), 0xFF);
  // A new command cancels a wait for data.
  host.sendPacket(1, 0, blockCommand(2, 0));
  EXPECT_TRUE(bus.awaitingData);
  EXPECT_EQ(statusOf(host.call(1, statusCommand(0))), 0);
  EXPECT_FALSE(bus.awaitingData);
}

TEST_F(SmartPortBusTest, IntakeWithoutPacketBeginKeepsItsLastEightBytes) {
  bus.setReq(true);
  // Sixteen bytes without PBEGIN are all kept. The seventeenth leaves only the last eight ($8A to
  // $91).
  for (u8 b = 0x81; b <= 0x90; ++b) bus.hostByte(b);
  EXPECT_EQ(bus.intake.size(), 16u);
  bus.hostByte(0x91);
  EXPECT_EQ(bus.intake, (std::vector<u8>{0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x91}));
  // The noise in front of PBEGIN does not disturb the packet behind it.
  for (u8 b : encodeSmartPortPacket(2, 0, statusCommand(0))) bus.hostByte(b);
  bus.setReq(false);
  // ID 2 is the hard disk before INIT, so its 40-block status comes back.
  EXPECT_EQ(host.receive()->contents, (std::vector<u8>{0xF8, 40, 0, 0}));
}

TEST_F(SmartPortBusTest, ReplyBytesFollowTheHandshake) {
  EXPECT_EQ(bus.readReplyByte(), 0xFF);  // nothing pending
  bus.setReq(true);
  for (u8 b : encodeSmartPortPacket(2, 0, statusCommand(0))) bus.hostByte(b);
  EXPECT_FALSE(bus.ack());
  // While REQ is still up after the command, the bus reads $00 with ACK low. Dropping REQ raises
  // ACK to announce the reply.
  EXPECT_EQ(bus.readReplyByte(), 0x00);  // armed, REQ still up
  bus.setReq(false);
  EXPECT_TRUE(bus.ack());
  bus.setReq(true);
  // Sync FF FF FF, PBEGIN, header, MSB byte and 4 odd bytes, checksum, PEND.
  std::vector<u8> wire;
  // 19 bytes make up the reply: 3 sync, PBEGIN, 7 header bytes, 1 MSB byte, 4 odd bytes, 2
  // checksum bytes and PEND ($C8).
  for (int i = 0; i < 19; ++i) wire.push_back(bus.readReplyByte());
  EXPECT_EQ(std::vector<u8>(wire.begin(), wire.begin() + 11),
            (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xC3, 0x80, 0x81, 0x81, 0x80, 0x80, 0x84, 0x80}));
  EXPECT_EQ(wire.back(), 0xC8);
  // After the last byte ACK is low and $00 is still read. Only REQ falling ends the transaction,
  // after which reads give $FF.
  EXPECT_FALSE(bus.ack());               // the last byte drops ACK
  EXPECT_EQ(bus.readReplyByte(), 0x00);  // still on the wire until REQ falls
  bus.setReq(false);
  EXPECT_TRUE(bus.ack());
  EXPECT_FALSE(bus.busy());
  EXPECT_EQ(bus.readReplyByte(), 0xFF);

  // A host byte while a reply is on the wire throws the reply away.
  host.sendPacket(2, 0, statusCommand(0));
  EXPECT_TRUE(bus.replyOnWire);
  bus.setReq(true);
  // A host byte arriving while a reply is on the wire drops the whole reply.
  bus.hostByte(0xFF);
  EXPECT_FALSE(bus.replyOnWire);
  EXPECT_TRUE(bus.reply.empty());
}

TEST_F(SmartPortBusTest, ResetForgetsIdsAndTransactionsButKeepsUnits) {
  host.init(3);
  host.sendPacket(3, 0, blockCommand(2, 0));
  bus.setReq(true);
  // Reset clears REQ, the transaction and the assigned IDs, but keeps the units. ID 1 maps to the
  // disk again.
  bus.reset();
  EXPECT_FALSE(bus.busy());
  EXPECT_FALSE(bus.req);
  EXPECT_EQ(bus.assignedCount, 0);
  EXPECT_EQ(bus.findUnit(1), &disk);
  EXPECT_EQ(bus.unitCount, 2);
  EXPECT_TRUE(bus.unitOnline(1));
  // A unit count of 20 is clamped to maxUnits. Slot 5 holds no unit, so it reports offline.
  bus.setUnitCount(20);
  EXPECT_EQ(bus.unitCount, SmartPortBus::maxUnits);
  EXPECT_FALSE(bus.unitOnline(5));  // no unit there
}

// ---- state records ----

std::vector<u8> olderRecord(const std::vector<u8>& spb3, int version) {
  // Same fields up to the map; SPB2 drops the identity, SPB1 also the map
  // length and keeps 4 map bytes.
  std::vector<u8> out = spb3;
  // Byte 3 is the version digit. The last 8 bytes are the identity. With those bytes dropped, the
  // map-length byte sits 15 from the end, followed by its 14 map bytes.
  out[3] = static_cast<u8>('0' + version);
  out.resize(out.size() - 8);
  if (version == 1) {
    const size_t mapLengthAt = out.size() - 15;
    out.erase(out.begin() + static_cast<long>(mapLengthAt));
    out.resize(mapLengthAt + 4);
  }
  return out;
}

TEST_F(SmartPortBusTest, RecordSavesLoadsAndSavesAgainToTheSameBytes) {
  host.init(4);
  // Saved mid-transaction: a write waiting for data, plus four bytes of a packet under way, so the
  // round trip covers both kinds of state.
  host.sendPacket(4, 0, blockCommand(2, 12));  // waits for its data
  bus.setReq(true);
  for (u8 b : {0xFF, 0x3F, 0xC3, 0x81}) bus.hostByte(b);  // a packet under way
  const std::vector<u8> record = saved();
  ASSERT_EQ(std::string(record.begin(), record.begin() + 4), "SPB3");

  SmartPortBus copy;
  // loadState returns the number of bytes it consumed. A full load of this record consumes all of
  // it, and saving again must reproduce it exactly.
  EXPECT_EQ(copy.loadState(record.data(), record.size()), record.size());
  std::vector<u8> again;
  copy.saveState(again);
  EXPECT_EQ(again, record);
  EXPECT_EQ(copy.pendingIdentity, disk.identity);
  EXPECT_TRUE(copy.awaitingData);
  EXPECT_FALSE(copy.mediaSwitched);

  // A record with a reply part-read carries on where it was.
  SmartPortBus busy;
  busy.setUnit(0, &disk);
  busy.setUnitCount(1);
  SmartPortHost other(busWire(busy));
  other.sendPacket(1, 0, statusCommand(0));
  busy.setReq(true);
  // Five of the 19 reply bytes are read before saving. The resumed bus must serve the remaining
  // 14, ending with PEND $C8, while ACK stays high.
  for (int i = 0; i < 5; ++i) busy.readReplyByte();
  std::vector<u8> midReply;
  busy.saveState(midReply);
  SmartPortBus resumed;
  resumed.setUnit(0, &disk);
  resumed.setUnitCount(1);
  ASSERT_EQ(resumed.loadState(midReply.data(), midReply.size()), midReply.size());
  std::vector<u8> rest;
  while (resumed.ack()) rest.push_back(resumed.readReplyByte());
  EXPECT_EQ(rest.size(), 14u);
  EXPECT_EQ(rest.back(), 0xC8);
}

TEST_F(SmartPortBusTest, OlderRecordsLoadAndMarkAWaitingCommandSwitched) {
  host.init(4);
  host.init(6);
  host.sendPacket(4, 0, blockCommand(2, 12));
  const std::vector<u8> record = saved();
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const std::vector<u8> older = olderRecord(record, version);
    SmartPortBus copy;
    copy.setUnit(0, &disk);
    copy.setUnit(1, &hard);
    copy.setUnitCount(2);
    // Records from before SPB3 carry no identity. The pending identity loads as 0, mediaSwitched
    // is set, and the waiting write is refused with an I/O error even though the disk is
    // unchanged.
    ASSERT_EQ(copy.loadState(older.data(), older.size()), older.size());
    EXPECT_TRUE(copy.awaitingData);
    EXPECT_TRUE(copy.mediaSwitched);
    EXPECT_EQ(copy.pendingIdentity, 0u);
    EXPECT_EQ(copy.assignedCount, 2);
    EXPECT_EQ(copy.findUnit(6), &hard);
    // The write that was waiting is refused: the medium may have changed.
    SmartPortHost other(busWire(copy));
    other.sendPacket(4, 2, std::vector<u8>(512, 1));
    EXPECT_EQ(other.receive()->stat, 0x80 | SmartPortBus::statusIoError);
  }
}

TEST_F(SmartPortBusTest, DamagedRecordsAreRefusedAndLeaveTheBusReset) {
  host.init(4);
  host.sendPacket(4, 0, statusCommand(0));
  const std::vector<u8> record = saved();

  // Every truncation from 4 bytes up to one short of the full record returns 0. It also leaves the
  // bus reset, with awaitingData cleared and no IDs.
  for (size_t length = 4; length < record.size(); ++length) {
    SmartPortBus copy;
    copy.awaitingData = true;
    EXPECT_EQ(copy.loadState(record.data(), length), 0u) << length;
    EXPECT_FALSE(copy.busy()) << length;
    EXPECT_EQ(copy.assignedCount, 0) << length;
  }

  SmartPortBus untouched;
  untouched.awaitingData = true;
  // An unknown version, a wrong tag, or a record only 3 bytes long is refused before anything
  // changes, so awaitingData stays set.
  for (const char* tag : {"SPB4", "XSP2", "SP"}) {
    std::vector<u8> wrong = record;
    std::memcpy(wrong.data(), tag, std::strlen(tag));
    EXPECT_EQ(untouched.loadState(wrong.data(), std::strlen(tag) == 2 ? 3 : wrong.size()), 0u) << tag;
    EXPECT_TRUE(untouched.awaitingData) << tag;  // refused before anything changed
  }

  // Lengths beyond the longest intake or reply.
  std::vector<u8> longIntake = {'S', 'P', 'B', '3', 0x94, 0x04};  // 1,172
  longIntake.resize(longIntake.size() + 1172 + 64, 0x80);
  SmartPortBus copy;
  EXPECT_EQ(copy.loadState(longIntake.data(), longIntake.size()), 0u);
}

TEST_F(SmartPortBusTest, LongIdMapLoadsWithTheMapCleared) {
  host.init(4);
  std::vector<u8> record = saved();
  const size_t mapLengthAt = record.size() - 8 - 15;
  // The map-length byte is 14. Claiming 15 and inserting a fifteenth byte still loads the record,
  // but the map is cleared, the count drops to 0, and ID 1 maps to the disk again.
  ASSERT_EQ(record[mapLengthAt], 14);
  record[mapLengthAt] = 15;
  record.insert(record.begin() + static_cast<long>(mapLengthAt + 15), 0x09);
  SmartPortBus copy;
  copy.setUnit(0, &disk);
  copy.setUnitCount(1);
  ASSERT_EQ(copy.loadState(record.data(), record.size()), record.size());
  EXPECT_EQ(copy.assignedCount, 0);
  EXPECT_EQ(copy.idMap, (std::array<u8, 14>{}));
  EXPECT_EQ(copy.findUnit(1), &disk);

  // A count that names an empty map entry is dropped as well.
  std::vector<u8> gap = saved();
  // The byte before the map length is set to 3 while only one ID was assigned, and the count is
  // dropped to 0.
  gap[mapLengthAt - 1] = 3;
  SmartPortBus other;
  ASSERT_EQ(other.loadState(gap.data(), gap.size()), gap.size());
  EXPECT_EQ(other.assignedCount, 0);
}

// ---- trace lines ----

// Runs in a child with the trace switched on; the parent checks its output.
TEST(SmartPortBusTrace, ChildTransaction) {
  // The child runs only when the parent sets this variable; otherwise it is skipped.
  if (!std::getenv("QELP_SPBUS_TRACE_CHILD")) GTEST_SKIP() << "runs as the child of LinesAreExact";
  MemoryUnit unit(patternImage(4, 0), false);
  SmartPortBus bus;
  bus.setUnit(0, &unit);
  bus.setUnitCount(1);
  SmartPortHost host(busWire(bus));
  bus.setReq(true);
  for (u8 b : encodeSmartPortPacket(1, 0, smartPortCommand(0, 3, {0}))) bus.hostByte(b);
  bus.setReq(false);
  host.receive();
  // This data packet arrives with no write pending, which produces the "ignored" trace line.
  host.sendPacket(1, 2, {0x01});  // nobody waits for data
}

TEST(SmartPortBusTrace, LinesAreExact) {
  RunOptions options;
  options.setEnv["QELP_TRACE_SMARTPORT_BUS"] = "";
  options.setEnv["QELP_SPBUS_TRACE_CHILD"] = "1";
  // The test binary reruns itself, filtered to the child, with the trace variable present but
  // empty. The trace lines are read from the child's standard error.
  const ProgramResult run =
      runProgram("/proc/self/exe", {"--gtest_filter=SmartPortBusTrace.ChildTransaction"}, options);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  // The STATUS command: 9 content bytes = 2 odd bytes and one group.
  const std::vector<u8> status = encodeSmartPortPacket(1, 0, smartPortCommand(0, 3, {0}));
  const std::vector<u8> data = encodeSmartPortPacket(1, 2, {0x01});
  std::string expected;
  char line[160];
  // Every wire byte of both packets is echoed as "host ->". The single data byte gives odd=1
  // grp=0.
  for (u8 b : status) {
    std::snprintf(line, sizeof line, "[SPBUS] host -> %02X\n", b);
    expected += line;
  }
  expected +=
      "[SPBUS] packet dest=01 src=00 type=00 aux=00 stat=00 odd=2 grp=1 body=9 chk=ok end=ok\n"
      "[SPBUS] cmd=$00 unit=1 params=3 block=0\n"
      "[SPBUS] reply armed: status=$00 contents=4 (19 wire bytes)\n"
      "[SPBUS] REQ low -> ready, reply on the wire\n"
      "[SPBUS] reply fully read\n"
      "[SPBUS] REQ low -> ready\n";
  for (u8 b : data) {
    std::snprintf(line, sizeof line, "[SPBUS] host -> %02X\n", b);
    expected += line;
  }
  expected +=
      "[SPBUS] packet dest=01 src=00 type=02 aux=00 stat=00 odd=1 grp=0 body=1 chk=ok end=ok\n"
      "[SPBUS] unexpected packet type 02 ignored\n"
      "[SPBUS] REQ low -> ready\n";
  EXPECT_EQ(run.err, expected);
}

}  // namespace
}  // namespace qelp::test
