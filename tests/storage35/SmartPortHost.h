#pragma once
// The host side of the SmartPort bus for tests, written from the published
// bus packet format (Apple IIc and IIgs firmware references), sharing no
// code with the device side under test:
//
//   sync FF 3F CF F3 FC FF, PBEGIN C3, DEST SRC TYPE AUX STAT ODDCNT GRP7CNT,
//   ODDMSB + odd bytes, GRP7MSB + 7 bytes per group, two checksum bytes, C8.
//
// Every byte on the wire has its top bit set. ODDMSB and GRP7MSB carry the
// top bits of their bytes from bit 6 down (first byte in bit 6). The
// checksum is the XOR of the seven header bytes as sent and of the data
// bytes; it travels as (chk | AA) and (chk >> 1 | AA).
//
// Test units and a test card that offers them live here too.

#include <functional>
#include <optional>
#include <vector>

#include "core/SlotPeripheral.h"
#include "core/Storage35Devices.h"
#include "services/Types.h"

namespace qelp::test {

// How the host reaches the bus: the REQ line, bytes out, bytes in and ACK.
struct SmartPortWire {
  std::function<void(bool)> setReq;
  std::function<void(u8)> send;
  std::function<u8()> receive;
  std::function<bool()> ack;
};

struct SmartPortPacket {
  u8 dest = 0;
  u8 source = 0;
  u8 type = 0;
  u8 aux = 0;
  u8 stat = 0;  // the STAT byte as on the wire (top bit set)
  std::vector<u8> contents;
};

// The wire bytes of one packet, sync bytes first.
std::vector<u8> encodeSmartPortPacket(u8 dest, u8 type, const std::vector<u8>& contents, u8 source = 0x00);
// Reads one packet from a byte source: skips bytes up to PBEGIN and checks
// the checksum and PEND; nothing when the packet is broken or no PBEGIN
// comes within `limit` bytes.
std::optional<SmartPortPacket> readSmartPortPacket(const std::function<u8()>& next, int limit = 64);

// Bus commands as a host sends them (9 content bytes: command, parameter
// count, buffer pointer, then the call's parameters).
std::vector<u8> smartPortCommand(u8 command, u8 paramCount, const std::vector<u8>& params);
std::vector<u8> statusCommand(u8 code);
std::vector<u8> blockCommand(u8 command, u32 block);
std::vector<u8> controlCommand(u8 code);

// The firmware's side of the port's soft switches. Every soft-switch touch
// is a read that answers whatever Q7/Q6 select, so the order matters: Q6 is
// kept on while the phases change, so that no touch eats a reply byte.
class FirmwareWire {
 public:
  std::function<bool(u8 reg, u8& out)> readReg;  // true = the bus answered
  std::function<bool(u8 reg, u8 value)> writeReg;

  // A soft-switch touch: the read of register reg (0-15).
  u8 touch(u8 reg);
  // Motor on, drive 2, then the bus reset (0101) and the bus's phases.
  void enable();
  // REQ on PH0, bytes to the data register with Q6 and Q7 on, reply bytes
  // from it with both off, ACK in bit 7 of the status (Q6 on).
  SmartPortWire wire();

  bool q6 = false, q7 = false;
  bool lastHandled = false;
};

class SmartPortHost {
 public:
  explicit SmartPortHost(SmartPortWire wire) : wire_(std::move(wire)) {}

  // One transaction: REQ up, the bytes out, REQ down.
  void sendBytes(const std::vector<u8>& bytes);
  void sendPacket(u8 dest, u8 type, const std::vector<u8>& contents) {
    sendBytes(encodeSmartPortPacket(dest, type, contents));
  }
  // REQ up, one reply packet in, REQ down.
  std::optional<SmartPortPacket> receive();
  // A command and its reply.
  std::optional<SmartPortPacket> call(u8 unitId, const std::vector<u8>& command);
  // A command, its data packet and the reply.
  std::optional<SmartPortPacket> callWithData(u8 unitId, const std::vector<u8>& command,
                                              const std::vector<u8>& data);
  // Bus reset by the caller's means is up to the wire; INIT gives `id`.
  std::optional<SmartPortPacket> init(u8 id) { return call(id, smartPortCommand(5, 2, {})); }

  SmartPortWire& wire() { return wire_; }

 private:
  SmartPortWire wire_;
};

// A block device in memory.
class MemoryUnit final : public SmartPortUnit {
 public:
  std::vector<u8> blocks;  // 512 bytes a block
  u32 reportedBlocks = 0;  // 0: blocks.size() / 512
  bool isOnline = true;
  bool protectedMedium = false;
  bool disk35 = true;
  bool isAvailable = true;
  bool failReads = false;
  u64 identity = 1;
  int writes = 0;  // successful writeBlock calls
  int ejects = 0;

  MemoryUnit(std::vector<u8> image, bool is35Unit) : blocks(std::move(image)), disk35(is35Unit) {}

  bool online() override { return isOnline; }
  u32 blockCount() override {
    return reportedBlocks ? reportedBlocks : static_cast<u32>(blocks.size() / 512);
  }
  bool writeProtected() override { return protectedMedium; }
  bool readBlock(u32 block, u8 out[512]) override;
  bool writeBlock(u32 block, const u8 data[512]) override;
  bool is35() override { return disk35; }
  u64 mediaIdentity() override { return identity; }
  void eject() override {
    ++ejects;
    isOnline = false;
  }
  bool available() override { return isAvailable; }
};

// A card that offers SmartPort units and nothing else.
class SmartPortTestCard final : public SlotPeripheral {
 public:
  std::vector<SmartPortUnit*> offered;  // not owned
  int countOverride = -1;               // >= 0: the unit count reported instead

  std::string_view name() const override { return "SmartPort test card"; }
  int smartPortUnitCount() override {
    return countOverride >= 0 ? countOverride : static_cast<int>(offered.size());
  }
  SmartPortUnit* smartPortUnit(int index) override {
    return index >= 0 && index < static_cast<int>(offered.size()) ? offered[static_cast<size_t>(index)]
                                                                  : nullptr;
  }
};

}  // namespace qelp::test
