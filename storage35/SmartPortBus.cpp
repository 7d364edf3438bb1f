/*
 * Gathers host bytes until a whole packet follows PBEGIN, then checks its checksum and PEND. A
 * command packet runs at once; a data packet completes a pending write or control command. Each
 * reply is built in full, armed, and goes on the wire at the next falling REQ, where the host
 * reads it byte by byte. Unit ids map through INIT assignments, or to id-1 before any INIT.
 * presenceChanged marks a pending write stale so it fails.
 */
#include "storage35/SmartPortBus.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "services/DebugSwitches.h"

namespace {

constexpr u8 packetBegin = 0xC3;
constexpr u8 packetEnd = 0xC8;
// Header after PBEGIN: dest, src, type, aux, stat, odd count, group count.
constexpr int headerBytes = 7;
// Seven leftover bytes would form a group, so a larger odd count cannot be decoded.
constexpr int maxOddCount = 6;

enum class PacketType : u8 { command = 0, status = 1, data = 2 };

// Values not listed here end in statusBadCommand.
enum class Command : u8 {
  status = 0,
  readBlock = 1,
  writeBlock = 2,
  format = 3,
  control = 4,
  init = 5,
  write = 9,
};

// Status codes of the STATUS command (body[4]).
constexpr u8 statusCodeUnit = 0;
constexpr u8 statusCodeDib = 3;
constexpr u8 statusCode35Extra = 5;

constexpr u8 controlCodeReset = 0;
constexpr u8 controlCodeEject = 4;

bool traceOn() {
  static const bool on = envIsSet("QELP_TRACE_SMARTPORT_BUS");
  return on;
}

[[gnu::format(printf, 1, 2)]] void trace(const char* format, ...) {
  if (!traceOn()) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// Bytes a packet needs after its PBEGIN: header, odd part, groups, checksum
// and PEND.
size_t bytesAfterBegin(u8 oddCount, u8 groupCount) {
  // 10 is the 7 header bytes, 2 checksum bytes and PEND. Each group takes 8 wire bytes, and the
  // odd part takes its count plus one. For 512 data bytes (1 odd, 73 groups): 10 + 584 + 2 = 596.
  return 10 + 8 * size_t{groupCount} + (oddCount > 0 ? oddCount + size_t{1} : 0);
}

// Decodes `count` data bytes behind the MSB byte at p.
void decodePart(const u8* p, int count, std::vector<u8>& body) {
  // Bit 6-k of the MSB byte is data byte k's bit 7; shifting left by k+1 moves it to bit 7. For
  // k=0 that is bit 6.
  const u8 msb = p[0];
  for (int k = 0; k < count; ++k)
    body.push_back(static_cast<u8>((p[1 + k] & 0x7F) | ((msb << (k + 1)) & 0x80)));
}

void encodePart(const u8* data, int count, std::vector<u8>& wire) {
  // Starting at 0x80 keeps bit 7 set on every wire byte, as the data bytes get too.
  u8 msb = 0x80;
  for (int k = 0; k < count; ++k) msb |= static_cast<u8>((data[k] & 0x80) >> (k + 1));
  wire.push_back(msb);
  for (int k = 0; k < count; ++k) wire.push_back(data[k] | 0x80);
}

}  // namespace

// ---- phase lines and bytes ----

void SmartPortBus::reset() {
  // Clearing the id map sends unitIndexFor back to its id-1 fallback.
  idMap.fill(0);
  assignedCount = 0;
  intake.clear();
  reply.clear();
  replyPos = 0;
  replyArmed = replyOnWire = false;
  ready = true;
  req = false;
  forgetPendingCommand();
}

void SmartPortBus::setReq(bool level) {
  if (level == req) return;
  req = level;
  // Only a falling REQ acts.
  if (level) return;
  // A reply read to its end leaves the wire.
  if (replyOnWire && replyPos >= reply.size()) replyOnWire = false;
  // An armed reply starts from its first byte once REQ falls.
  if (replyArmed) {
    replyArmed = false;
    replyOnWire = true;
    replyPos = 0;
  }
  ready = true;
  trace("[SPBUS] REQ low -> ready%s\n", replyOnWire ? ", reply on the wire" : "");
}

void SmartPortBus::hostByte(u8 b) {
  // While not ready, bytes are ignored unless a packet is already being gathered.
  if (!ready && intake.empty()) return;
  // Any host byte ends a reply still on the wire.
  if (replyOnWire) {
    reply.clear();
    replyPos = 0;
    replyArmed = replyOnWire = false;
  }
  intake.push_back(b);
  trace("[SPBUS] host -> %02X\n", b);

  const auto begin = std::find(intake.begin(), intake.end(), packetBegin);
  if (begin == intake.end()) {
    // Without PBEGIN, intake shrinks to its last 8 bytes once it passes 16, so sync bytes cannot
    // grow it.
    if (intake.size() > 16) intake.erase(intake.begin(), intake.end() - 8);
    return;
  }
  const size_t start = static_cast<size_t>(begin - intake.begin());
  const size_t following = intake.size() - start - 1;
  // The whole header must be in before the counts at start+6 and start+7 can be read.
  if (following < headerBytes) return;
  const u8 oddCount = intake[start + 6] & 0x7F;
  const u8 groupCount = intake[start + 7] & 0x7F;
  if (following < bytesAfterBegin(oddCount, groupCount)) return;
  // Bytes before PBEGIN are dropped, so parsePacket(0) finds it at index 0.
  intake.erase(intake.begin(), intake.begin() + static_cast<std::ptrdiff_t>(start));
  parsePacket(0);
}

u8 SmartPortBus::readReplyByte() {
  if (replyOnWire && replyPos < reply.size()) {
    const u8 b = reply[static_cast<size_t>(replyPos++)];
    if (replyPos == reply.size()) {
      // Ready drops after the last reply byte.
      ready = false;
      trace("[SPBUS] reply fully read\n");
    }
    return b;
  }
  // A pending or finished reply reads 0x00; with no reply the bus reads 0xFF.
  return replyArmed || replyOnWire ? 0x00 : 0xFF;
}

// ---- packets ----

void SmartPortBus::parsePacket(size_t start) {
  const u8* header = intake.data() + start + 1;
  const u8 dest = header[0] & 0x7F;
  const u8 src = header[1] & 0x7F;
  const u8 type = header[2] & 0x7F;
  const u8 aux = header[3] & 0x7F;
  const u8 stat = header[4] & 0x7F;
  const u8 oddCount = header[5] & 0x7F;
  const u8 groupCount = header[6] & 0x7F;

  const size_t received = intake.size() - start - 1 - headerBytes;
  const size_t bodyWire = (oddCount > 0 ? oddCount + size_t{1} : 0) + 8 * size_t{groupCount};
  std::vector<u8> body;
  bool checksumOk = false;
  // PEND follows the body and the two checksum bytes.
  const bool endOk = bodyWire + 3 <= received && header[headerBytes + bodyWire + 2] == packetEnd;
  // An odd count over 6 is not decoded, so checksumOk stays false and the packet is dropped.
  if (oddCount <= maxOddCount && bodyWire + 3 <= received) {
    const u8* p = header + headerBytes;
    if (oddCount > 0) {
      decodePart(p, oddCount, body);
      p += oddCount + 1;
    }
    for (int g = 0; g < groupCount; ++g, p += 8) decodePart(p, 7, body);
    u8 c = 0;
    // XOR of the 7 header bytes as sent, with bit 7 set, and of the decoded body bytes.
    for (int k = 0; k < headerBytes; ++k) c ^= header[k];
    for (u8 b : body) c ^= b;
    // The first byte carries the checksum's even bits, the second its odd bits shifted down. For
    // c=0x3C both are 0xBE, and 0xBE & 0x17D gives 0x3C.
    checksumOk = (p[0] & ((p[1] << 1) | 1)) == c;
  }
  trace(
      "[SPBUS] packet dest=%02X src=%02X type=%02X aux=%02X stat=%02X odd=%u grp=%u body=%zu chk=%s end=%s\n",
      dest, src, type, aux, stat, oddCount, groupCount, body.size(), checksumOk ? "ok" : "BAD",
      endOk ? "ok" : "BAD");

  // Good or bad, a parsed packet empties intake and drops ready.
  intake.clear();
  ready = false;
  if (!checksumOk || !endOk) return;
  if (type == static_cast<u8>(PacketType::command)) {
    runCommand(dest, body);
  } else if (type == static_cast<u8>(PacketType::data) && awaitingData) {
    completeWithData(body);
  } else {
    trace("[SPBUS] unexpected packet type %02X ignored\n", type);
  }
}

void SmartPortBus::forgetPendingCommand() {
  awaitingData = false;
  pendingUnit = 0;
  mediaSwitched = false;
  pendingCommand = 0;
  pendingBlock = 0;
  pendingIdentity = 0;
}

void SmartPortBus::runCommand(u8 dest, const std::vector<u8>& body) {
  // A new command drops any write or control still waiting for data.
  forgetPendingCommand();
  if (body.empty()) return;

  const u8 cmd = body[0];
  // Body bytes 4-6 form the block number, low byte first, and are 0 for a shorter body. For
  // CONTROL, the low byte is the control code.
  const u32 block = body.size() >= 7 ? u32{body[4]} | u32{body[5]} << 8 | u32{body[6]} << 16 : 0;
  trace("[SPBUS] cmd=$%02X unit=%u params=%u block=%u\n", cmd, dest, body.size() > 1 ? body[1] : 0u, block);

  SmartPortUnit* unit = findUnit(dest);
  switch (static_cast<Command>(cmd)) {
    // No reply yet; the data packet brings it. completeWithData handles only control and
    // writeBlock, so data for `write` gets statusBadCommand.
    case Command::writeBlock:
    case Command::control:
    case Command::write:
      awaitingData = true;
      pendingUnit = dest;
      pendingBlock = block;
      pendingCommand = cmd;
      // The identity is kept so writeBlockStatus can tell whether the medium changed.
      pendingIdentity = unit ? unit->mediaIdentity() : 0;
      return;
    case Command::status:
      runStatus(unit, body);
      return;
    case Command::readBlock:
      runReadBlock(unit, block);
      return;
    // FORMAT only reports status and changes no data.
    case Command::format:
      if (!unit)
        buildStatusReply(statusNoUnit);
      else if (!unit->online())
        buildStatusReply(statusOffline);
      else
        buildStatusReply(unit->writeProtected() ? statusWriteProtected : statusOk);
      return;
    case Command::init:
      // Each INIT with a nonzero dest takes the next slot. With unitCount 2, the first gets
      // statusOk and the second statusLastUnit.
      if (dest != 0 && assignedCount < unitCount) idMap[static_cast<size_t>(assignedCount++)] = dest;
      buildStatusReply(assignedCount >= unitCount ? statusLastUnit : statusOk);
      return;
  }
  // Reached only by values outside the enum.
  buildStatusReply(statusBadCommand);
}

void SmartPortBus::runStatus(SmartPortUnit* unit, const std::vector<u8>& body) {
  if (!unit) return buildStatusReply(statusNoUnit);
  const u8 code = body.size() > 4 ? body[4] : 0;
  const bool online = unit->online();
  // Three fixed status bytes: offline, write-protected and writable.
  const u8 statusByte = !online ? 0xA8 : unit->writeProtected() ? 0xBC : 0xF8;
  // Two bytes hold the count, so it is capped at 0xFFFF; offline reports 0.
  const u32 blocks = online ? std::min<u32>(unit->blockCount(), 0xFFFF) : 0;
  // The unit status, then for the DIB: name length, name, type, subtype, version.
  std::array<u8, 25> data = {statusByte, static_cast<u8>(blocks), static_cast<u8>(blocks >> 8), 0};

  // Code 0 sends 4 bytes: status byte, block count low and high, and 0.
  if (code == statusCodeUnit) return buildReply(statusOk, data.data(), 4, false);
  // The 25 bytes are the 4 unit bytes, name length, a space-padded 16-byte name, type, subtype and
  // two version bytes.
  if (code == statusCodeDib) {
    const bool disk35 = unit->is35();
    const char* name = disk35 ? "DISK 3.5        " : "QELP HARDDISK   ";
    data[4] = disk35 ? 8 : 13;
    std::copy(name, name + 16, data.begin() + 5);
    data[21] = disk35 ? 0x01 : 0x02;
    data[22] = disk35 ? 0x00 : 0x20;
    data[23] = 0x00;
    data[24] = 0x01;
    return buildReply(statusOk, data.data(), data.size(), false);
  }
  // Code 5 answers only for 3.5 units, with eight zero bytes.
  if (code == statusCode35Extra && unit->is35()) {
    const u8 zeros[8] = {};
    return buildReply(statusOk, zeros, sizeof zeros, false);
  }
  buildStatusReply(statusBadCode);
}

void SmartPortBus::runReadBlock(SmartPortUnit* unit, u32 block) {
  if (!unit) return buildStatusReply(statusNoUnit);
  if (!unit->online()) return buildStatusReply(statusOffline);
  // The range is checked before reading; the buffer starts zeroed.
  if (block >= unit->blockCount()) return buildStatusReply(statusBadBlock);
  u8 data[512] = {};
  if (!unit->readBlock(block, data)) return buildStatusReply(statusIoError);
  // Sent as a data packet (type 2) rather than a status packet.
  buildReply(statusOk, data, sizeof data, true);
}

void SmartPortBus::completeWithData(const std::vector<u8>& body) {
  // Both flags are cleared first, so this data packet completes the command only once.
  const bool switched = mediaSwitched;
  awaitingData = false;
  mediaSwitched = false;
  SmartPortUnit* unit = findUnit(pendingUnit);

  u8 status = statusBadCommand;
  if (pendingCommand == static_cast<u8>(Command::control)) {
    // For CONTROL, the block field's low byte is the control code.
    const u8 code = static_cast<u8>(pendingBlock);
    if (!unit) {
      status = statusNoUnit;
    } else if (code == controlCodeEject) {
      // Eject reports statusOk even when the unit is not a 3.5 unit or is offline.
      if (unit->is35() && unit->online()) unit->eject();
      status = statusOk;
    } else {
      // Reset succeeds without acting; any other code gets statusBadCode.
      status = code == controlCodeReset ? statusOk : statusBadCode;
    }
  } else if (pendingCommand == static_cast<u8>(Command::writeBlock)) {
    status = writeBlockStatus(unit, switched, body);
  }
  buildStatusReply(status);
}

u8 SmartPortBus::writeBlockStatus(SmartPortUnit* unit, bool switched, const std::vector<u8>& body) {
  if (!unit) return statusNoUnit;
  if (!unit->online()) return statusOffline;
  // The medium must be the one the command was meant for.
  if (switched) return statusIoError;
  // An identity of 0 at command time skips this check.
  if (pendingIdentity != 0 && pendingIdentity != unit->mediaIdentity()) return statusIoError;
  if (pendingBlock >= unit->blockCount()) return statusBadBlock;
  if (unit->writeProtected()) return statusWriteProtected;
  // A body shorter than 512 bytes fails as an I/O error.
  if (body.size() < 512 || !unit->writeBlock(pendingBlock, body.data())) return statusIoError;
  return statusOk;
}

void SmartPortBus::buildReply(u8 status, const u8* data, size_t length, bool isData) {
  // The length splits into an odd part and 7-byte groups: 25 bytes give 4 odd and 3 groups, and
  // 512 give 1 and 73.
  const u8 oddCount = static_cast<u8>(length % 7);
  const u8 groupCount = static_cast<u8>(length / 7);
  reply.clear();
  replyPos = 0;
  // Three 0xFF bytes come before PBEGIN.
  reply = {0xFF, 0xFF, 0xFF, packetBegin};
  const u8 header[headerBytes] = {0x80,
                                  0x81,
                                  static_cast<u8>(0x80 | (isData ? 2 : 1)),
                                  0x80,
                                  static_cast<u8>(0x80 | status),
                                  static_cast<u8>(0x80 | oddCount),
                                  static_cast<u8>(0x80 | groupCount)};
  reply.insert(reply.end(), header, header + headerBytes);
  u8 c = 0;
  // The checksum covers the header bytes as sent and the raw data, as parsePacket checks it.
  for (u8 b : header) c ^= b;
  for (size_t k = 0; k < length; ++k) c ^= data[k];
  if (oddCount > 0) encodePart(data, oddCount, reply);
  for (size_t g = 0; g < groupCount; ++g) encodePart(data + oddCount + 7 * g, 7, reply);
  reply.push_back(c | 0xAA);
  reply.push_back(static_cast<u8>((c >> 1) | 0xAA));
  reply.push_back(packetEnd);
  // Armed only; it goes on the wire at the next falling REQ.
  replyArmed = true;
  replyOnWire = false;
  trace("[SPBUS] reply armed: status=$%02X contents=%zu (%zu wire bytes)\n", status, length, reply.size());
}

// ---- units ----

void SmartPortBus::setUnit(int index, SmartPortUnit* unit) {
  // An index outside 0..maxUnits-1 is ignored.
  if (index >= 0 && index < maxUnits) units[static_cast<size_t>(index)] = unit;
}

void SmartPortBus::setUnitCount(int count) { unitCount = std::clamp(count, 0, maxUnits); }

bool SmartPortBus::unitOnline(int index) const {
  if (index < 0 || index >= unitCount) return false;
  SmartPortUnit* unit = units[static_cast<size_t>(index)];
  return unit && unit->online();
}

int SmartPortBus::unitIndexFor(u8 id) const {
  // INIT assignments are searched first; zero entries are skipped.
  for (int i = 0; i < unitCount; ++i) {
    if (idMap[static_cast<size_t>(i)] != 0 && idMap[static_cast<size_t>(i)] == id) return i;
  }
  // Before any INIT, id n maps to index n-1 when it is within unitCount.
  if (assignedCount == 0 && id >= 1 && id <= unitCount) return id - 1;
  return -1;
}

SmartPortUnit* SmartPortBus::findUnit(u8 id) const {
  const int index = unitIndexFor(id);
  if (index < 0) return nullptr;
  SmartPortUnit* unit = units[static_cast<size_t>(index)];
  // A unit that is not available counts as absent.
  return unit && unit->available() ? unit : nullptr;
}

void SmartPortBus::presenceChanged(u32 changedMask) {
  if (!awaitingData || changedMask == 0) return;
  const int index = unitIndexFor(pendingUnit);
  // A change on the pending unit's bit, or an unmapped pending unit, marks the medium switched, so
  // the waiting write returns statusIoError.
  if (index < 0 || (changedMask >> index) & 1) mediaSwitched = true;
}
