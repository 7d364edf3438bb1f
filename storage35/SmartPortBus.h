#pragma once
// The device side of the IIc's external SmartPort bus, byte by byte: it
// follows the bus-reset and REQ phase lines, collects the bytes the host
// writes through the IWM, checks packets, runs commands against up to 14
// block devices (SmartPortUnit) and puts reply packets on the wire, with ACK
// on the IWM's sense line.
//
// A packet on the wire (every byte has bit 7 set):
//
//   sync     any bytes before PBEGIN (replies begin FF FF FF)
//   PBEGIN   C3
//   header   DEST SRC TYPE AUX STAT ODDCNT GRP7CNT (values in the low 7 bits)
//   odd      when ODDCNT > 0: an MSB byte, then ODDCNT data bytes
//   groups   GRP7CNT times: an MSB byte, then 7 data bytes
//   check    (c | AA) ((c >> 1) | AA): c = XOR of the header bytes as sent
//            and of all decoded data bytes
//   PEND     C8
//
// In an MSB byte, bit 6 - k holds bit 7 of data byte k of its part; the data
// bytes carry their low 7 bits with bit 7 set. TYPE 0 is a command, 1 a
// status reply, 2 a data packet.
//
// One transaction, as the host drives it:
//
//   REQ up, command bytes in  -> packet complete: ACK (ready) drops
//   REQ down                  -> reply on the wire, ACK up
//   REQ up, reply bytes out   -> last byte read: ACK drops
//   REQ down                  -> finished reply dropped, ACK up
//
// A command that carries data (WRITEBLOCK, CONTROL, WRITE) answers nothing
// until its data packet arrives in a second transaction.
//
// With QELP_TRACE_SMARTPORT_BUS set (any value, read once per process) the
// bus prints "[SPBUS] ..." lines to standard error.

#include <array>
#include <vector>

#include "core/Storage35Devices.h"
#include "services/Types.h"

class SmartPortBus {
 public:
  static constexpr int maxUnits = 14;
  // The longest intake a state record may carry: 16 bytes of noise, PBEGIN
  // and the longest packet behind it.
  static constexpr size_t maxRecordedBytes = 1171;

  // Status codes of replies.
  static constexpr u8 statusOk = 0x00;
  static constexpr u8 statusBadCommand = 0x01;
  static constexpr u8 statusNoUnit = 0x11;
  static constexpr u8 statusBadCode = 0x21;
  static constexpr u8 statusIoError = 0x27;
  static constexpr u8 statusWriteProtected = 0x2B;
  static constexpr u8 statusBadBlock = 0x2D;
  static constexpr u8 statusOffline = 0x2F;
  static constexpr u8 statusLastUnit = 0xFF;

  // ---- the units, set by the port from its slot's card ----
  std::array<SmartPortUnit*, maxUnits> units{};  // not owned
  int unitCount = 0;                             // 0-14

  // ---- bus state ----
  std::array<u8, maxUnits> idMap{};  // bus ID INIT gave unit i; 0 = none
  int assignedCount = 0;             // IDs given so far
  std::vector<u8> intake;            // host bytes of the packet being received
  bool awaitingData = false;         // a command waits for its data packet
  u8 pendingUnit = 0;                // bus ID that command went to
  bool mediaSwitched = false;        // that unit's online state changed meanwhile
  u8 pendingCommand = 0;             // its command code
  u32 pendingBlock = 0;              // its 24-bit block number; CONTROL: low byte = control code
  u64 pendingIdentity = 0;           // the unit's medium identity when the command came
  std::vector<u8> reply;             // reply packet as on the wire
  u64 replyPos = 0;                  // next reply byte
  bool replyArmed = false;           // a reply is built but not yet on the wire
  bool replyOnWire = false;          // the reply may be read
  bool ready = true;                 // ACK line
  bool req = false;                  // last REQ level

  // ---- phase lines and bytes from the port ----
  // Idle and ready; the unit table stays.
  void reset();
  // REQ level. A falling REQ puts an armed reply on the wire and raises ACK.
  void setReq(bool level);
  // A byte the host wrote to the IWM's data register.
  void hostByte(u8 b);
  // The next reply byte; 0 while a reply waits for REQ, FF with none.
  u8 readReplyByte();
  bool ack() const { return ready; }
  bool busy() const { return !intake.empty() || replyArmed || replyOnWire || awaitingData || !ready; }

  // ---- units ----
  void setUnit(int index, SmartPortUnit* unit);
  void setUnitCount(int count);
  bool unitOnline(int index) const;
  // The unit a bus ID addresses: by the ID INIT gave it, or before any INIT
  // ID k addresses unit k - 1. None unless the unit is available.
  SmartPortUnit* findUnit(u8 id) const;
  // Units whose online state changed (bit i = unit i) while a command may
  // be waiting for its data.
  void presenceChanged(u32 changedMask);

  // ---- snapshot ----
  // Appends the "SPB3" record.
  void saveState(std::vector<u8>& out) const;
  // Takes an "SPB1", "SPB2" or "SPB3" record: bytes consumed, 0 = refused.
  // A refused record past its tag leaves the bus reset.
  size_t loadState(const u8* data, size_t size);

 private:
  // The unit index an ID addresses, without the availability test; -1 = none.
  int unitIndexFor(u8 id) const;
  // Intake holds a whole packet from `start` (its PBEGIN): check it and act.
  void parsePacket(size_t start);
  void runCommand(u8 dest, const std::vector<u8>& body);
  // No command waits for its data packet any more.
  void forgetPendingCommand();
  void completeWithData(const std::vector<u8>& body);
  // Status packet, or data packet with isData.
  void buildReply(u8 status, const u8* data, size_t length, bool isData);
  void buildStatusReply(u8 status) { buildReply(status, nullptr, 0, false); }
  void runStatus(SmartPortUnit* unit, const std::vector<u8>& body);
  void runReadBlock(SmartPortUnit* unit, u32 block);
  u8 writeBlockStatus(SmartPortUnit* unit, bool switched, const std::vector<u8>& body);
};
