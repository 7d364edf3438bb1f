/*
 * Builds and parses SmartPort bus packets for tests and carries them over callback wires.
 * encodeSmartPortPacket and readSmartPortPacket are inverse framings: the header, the odd bytes,
 * then groups of seven, each chunk led by a byte that holds its top bits. smartPortCommand and its
 * wrappers build the 9-byte command contents that SmartPortHost sends. FirmwareWire maps the four
 * SmartPortWire callbacks onto soft-switch reads and writes, tracking Q6 and Q7 so that each touch
 * reads what they select. SmartPortHost holds REQ up around each send or receive, and a call is
 * its packets out followed by one reply in.
 */
#include "SmartPortHost.h"

#include <algorithm>
#include <cstring>

namespace qelp::test {

namespace {

constexpr u8 syncBytes[] = {0xFF, 0x3F, 0xCF, 0xF3, 0xFC, 0xFF};
constexpr u8 pbegin = 0xC3;
constexpr u8 pend = 0xC8;

// An MSB byte and its bytes with their top bits moved into it.
void appendChunk(std::vector<u8>& wire, const u8* bytes, size_t count) {
  // Starting at 0x80 keeps the MSB byte's own top bit set.
  u8 msbs = 0x80;
  for (size_t k = 0; k < count; ++k) {
    // Byte k's top bit goes to bit 6 - k, so count must be at most 7; bytes {0x80, 0x01} give
    // 0xC0.
    if (bytes[k] & 0x80) msbs |= static_cast<u8>(0x40 >> k);
  }
  wire.push_back(msbs);
  for (size_t k = 0; k < count; ++k) wire.push_back(static_cast<u8>(bytes[k] | 0x80));
}

}  // namespace

std::vector<u8> encodeSmartPortPacket(u8 dest, u8 type, const std::vector<u8>& contents, u8 source) {
  // Odd bytes lead and groups follow; 9 content bytes give odd 2 and groups 1.
  const size_t odd = contents.size() % 7;
  const size_t groups = contents.size() / 7;
  std::vector<u8> wire(std::begin(syncBytes), std::end(syncBytes));
  wire.push_back(pbegin);
  const u8 header[7] = {
      static_cast<u8>(0x80 | dest), static_cast<u8>(0x80 | source), static_cast<u8>(0x80 | type), 0x80, 0x80,
      static_cast<u8>(0x80 | odd),  static_cast<u8>(0x80 | groups)};
  // The checksum covers the header as sent (top bits set) but the contents before chunk encoding,
  // which is what the reader recomputes.
  u8 checksum = 0;
  for (u8 b : header) {
    wire.push_back(b);
    checksum ^= b;
  }
  for (u8 b : contents) checksum ^= b;
  if (odd) appendChunk(wire, contents.data(), odd);
  for (size_t g = 0; g < groups; ++g) appendChunk(wire, contents.data() + odd + 7 * g, 7);
  // Checksum 0x5C travels as 0xFE, then 0xAE; each byte is padded with ones where the other
  // carries the real bits.
  wire.push_back(checksum | 0xAA);
  wire.push_back(static_cast<u8>(checksum >> 1 | 0xAA));
  wire.push_back(pend);
  return wire;
}

std::optional<SmartPortPacket> readSmartPortPacket(const std::function<u8()>& next, int limit) {
  int skipped = 0;
  // Sync bytes are consumed here too; more than limit bytes that are not PBEGIN give up.
  while (next() != pbegin) {
    if (++skipped > limit) return std::nullopt;
  }
  u8 header[7];
  u8 checksum = 0;
  for (u8& b : header) {
    b = next();
    checksum ^= b;
  }
  SmartPortPacket packet;
  packet.dest = header[0] & 0x7F;
  packet.source = header[1] & 0x7F;
  packet.type = header[2] & 0x7F;
  packet.aux = header[3] & 0x7F;
  packet.stat = header[4];
  const int odd = header[5] & 0x7F;
  const int groups = header[6] & 0x7F;
  const auto readChunk = [&](int count) {
    const u8 msbs = next();
    for (int k = 0; k < count; ++k) {
      const u8 low = next() & 0x7F;
      // Bit 6 - k of the MSB byte restores the top bit that the wire forced on.
      packet.contents.push_back(static_cast<u8>(low | ((msbs & (0x40 >> k)) ? 0x80 : 0)));
    }
  };
  if (odd) readChunk(odd);
  for (int g = 0; g < groups; ++g) readChunk(7);
  for (u8 b : packet.contents) checksum ^= b;
  const u8 even = next();
  const u8 oddBits = next();
  // The shifted odd byte fills bits 1, 3, 5 and 7, and the or-ed 1 keeps bit 0 from the even byte;
  // 0xFE and 0xAE give back 0x5C.
  const u8 received = static_cast<u8>(even & (oddBits << 1 | 1));
  // PEND is only read once the checksum matches.
  if (received != checksum || next() != pend) return std::nullopt;
  return packet;
}

std::vector<u8> smartPortCommand(u8 command, u8 paramCount, const std::vector<u8>& params) {
  // Byte 2, the buffer pointer's low byte, stays 0; parameters beyond five are dropped.
  std::vector<u8> contents(9, 0);
  contents[0] = command;
  contents[1] = paramCount;
  contents[3] = 0x20;  // buffer at $2000
  for (size_t i = 0; i < params.size() && 4 + i < contents.size(); ++i) contents[4 + i] = params[i];
  return contents;
}

std::vector<u8> statusCommand(u8 code) { return smartPortCommand(0, 3, {code}); }

std::vector<u8> blockCommand(u8 command, u32 block) {
  // The block number goes low byte first: 0x012345 gives 45 23 01 in bytes 4 to 6.
  return smartPortCommand(
      command, 3, {static_cast<u8>(block), static_cast<u8>(block >> 8), static_cast<u8>(block >> 16)});
}

std::vector<u8> controlCommand(u8 code) { return smartPortCommand(4, 3, {code}); }

u8 FirmwareWire::touch(u8 reg) {
  u8 value = 0;
  lastHandled = readReg(reg, value);
  // Registers 12 and 13 clear and set Q6, 14 and 15 clear and set Q7.
  if (reg >= 12) (reg < 14 ? q6 : q7) = reg & 1;
  return value;
}

void FirmwareWire::enable() {
  // 13 comes before the first phase touch so that the phase reads answer with Q6 on.
  for (u8 reg : {9, 11, 13, 1, 5, 0, 4, 3, 7}) touch(reg);
}

SmartPortWire FirmwareWire::wire() {
  return {[this](bool level) {
            if (!q6) touch(13);
            touch(level ? 1 : 0);
          },
          [this](u8 b) {
            if (!q6) touch(13);
            // writeReg bypasses touch, so Q7 is recorded by hand.
            writeReg(15, b);
            q7 = true;
          },
          [this] {
            // Q7 is turned off first, then reading 12 clears Q6 so that the data register answers.
            if (q7) touch(14);
            return touch(12);  // Q6 off: the data read
          },
          [this] {
            if (q7) touch(14);
            return (touch(13) & 0x80) != 0;
          }};
}

void SmartPortHost::sendBytes(const std::vector<u8>& bytes) {
  wire_.setReq(true);
  for (u8 b : bytes) wire_.send(b);
  wire_.setReq(false);
}

std::optional<SmartPortPacket> SmartPortHost::receive() {
  wire_.setReq(true);
  std::optional<SmartPortPacket> packet = readSmartPortPacket(wire_.receive);
  wire_.setReq(false);
  return packet;
}

std::optional<SmartPortPacket> SmartPortHost::call(u8 unitId, const std::vector<u8>& command) {
  // Type 0 carries the command, type 2 the data, both to the same unit before the one reply.
  sendPacket(unitId, 0, command);
  return receive();
}

std::optional<SmartPortPacket> SmartPortHost::callWithData(u8 unitId, const std::vector<u8>& command,
                                                           const std::vector<u8>& data) {
  sendPacket(unitId, 0, command);
  sendPacket(unitId, 2, data);
  return receive();
}

bool MemoryUnit::readBlock(u32 block, u8 out[512]) {
  // The end is computed in size_t; block 1599 of a 1600-block image fits exactly.
  if (failReads || (block + 1) * size_t{512} > blocks.size()) return false;
  std::memcpy(out, blocks.data() + block * size_t{512}, 512);
  return true;
}

bool MemoryUnit::writeBlock(u32 block, const u8 data[512]) {
  if ((block + 1) * size_t{512} > blocks.size()) return false;
  std::memcpy(blocks.data() + block * size_t{512}, data, 512);
  // Only writes that land are counted.
  ++writes;
  return true;
}

}  // namespace qelp::test
