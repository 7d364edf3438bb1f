// The SoftCard II's BIOS-call trace. The CP/M system on the Z80 asks the 6502
// for every service by sending a call number and its parameter bytes through
// the mailbox, and the 6502 answers with reply bytes. Once a call's bytes are
// all there, one line describes it, e.g. "SC2  READSEC S6,D1 T17 sector 3 -> ok".
// Lines are built by appending pieces, so no guest byte is ever a format.

#include <string>

#include "cards/SoftCardIICard.h"

namespace {

constexpr i32 callCount = 17;
constexpr const char* linePrefix = "SC2  ";

// Call numbers index callShapes, so the order of the enum and the order of the table must match.
enum Call : i32 {
  callSub = 0,
  readMem,
  writeMem,
  readSec,
  writeSec,
  readSlot,
  writeSlot,
  statSlot,
  initSlot,
  warmStart,
  format,
  update,
  beep,
  clear,
  invert,
  setPattern1,
  setPattern2,
};

struct CallShape {
  const char* name;
  size_t requestBytes;
  size_t replyBytes;  // READSEC: 257 once its status is 0
};

// Gives the number of bytes the Z80 sends and the 6502 answers for each call. traceBios writes a
// line only once both counts are reached.
constexpr CallShape callShapes[callCount] = {
    {"CALLSUB", 5, 4},  {"READMEM", 2, 1},   {"WRITEMEM", 3, 0}, {"READSEC", 4, 1},  {"WRITESEC", 260, 1},
    {"READSLOT", 1, 1}, {"WRITESLOT", 2, 1}, {"STATSLOT", 1, 1}, {"INITSLOT", 1, 0}, {"WSTART", 0, 2560},
    {"FORMAT", 2, 1},   {"UPDATE", 34, 0},   {"BEEP", 2, 0},     {"CLEAR", 2, 0},    {"INVERT", 0, 0},
    {"SETPT1", 4, 0},   {"SETPT2", 3, 0},
};
constexpr size_t sectorReplyBytes = 257;  // status 0, then the 256 data bytes

// Writes the low digits*4 bits, high nibble first. For value 0x1A2B with 4 digits, the shifts are
// 12, 8, 4 and 0, giving "1A2B".
void appendHexDigits(std::string& out, unsigned value, int digits) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xF];
}

// "$%02X"
void appendByte(std::string& out, u8 value) {
  out += '$';
  appendHexDigits(out, value, 2);
}

// "$%04X" of a little-endian address at bytes[at].
void appendAddress(std::string& out, const std::vector<u8>& bytes, size_t at) {
  out += '$';
  appendHexDigits(out, static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8), 4);
}

// std::to_string takes the u8 as an integer, so 3 becomes "3" and not a character.
void appendDecimal(std::string& out, u8 value) { out += std::to_string(value); }

// A set bit 0 names drive 1; a clear bit 0 names drive 2.
void appendDrive(std::string& out, u8 value) { out += (value & 1) ? '1' : '2'; }

// The character in quotes without bit 7; control characters and DEL as "$%02X".
void appendCharacter(std::string& out, u8 value) {
  const u8 low = value & 0x7F;
  // Bits 5 and 6 both clear mean a control character, with or without bit 7. So 0xC1 shows as 'A'
  // and 0x8D as "$8D".
  if ((value & 0x60) == 0 || low == 0x7F) {
    appendByte(out, value);
    return;
  }
  out += '\'';
  out += static_cast<char>(low);
  out += '\'';
}

// Known status codes get words, and any other shows as its hex byte.
void appendStatus(std::string& out, u8 value) {
  switch (value) {
    case 0x00:
      out += "ok";
      break;
    case 0x10:
      out += "$10 write-protected";
      break;
    case 0x20:
      out += "$20 volume mismatch";
      break;
    case 0x40:
      out += "$40 I/O error";
      break;
    default:
      appendByte(out, value);
      break;
  }
}

// " S<slot>,D<drive> T<track> sector <sector> -> <status>" of READSEC and WRITESEC.
void appendSectorCall(std::string& out, const std::vector<u8>& request, u8 status) {
  out += " S";
  appendDecimal(out, request[2]);
  out += ",D";
  appendDrive(out, request[1]);
  out += " T";
  appendDecimal(out, request[0]);
  out += " sector ";
  appendDecimal(out, request[3]);
  out += " -> ";
  appendStatus(out, status);
}

// Only traceBios calls this, once the request has exactly its byte count and the reply at least
// its count. So every index read here exists.
std::string describeCall(i32 call, const std::vector<u8>& request, const std::vector<u8>& reply) {
  std::string line = linePrefix;
  line += callShapes[call].name;
  switch (call) {
    case callSub:
      line += ' ';
      appendAddress(line, request, 0);
      line += " A=";
      appendByte(line, request[2]);
      line += " X=";
      appendByte(line, request[3]);
      line += " Y=";
      appendByte(line, request[4]);
      line += " -> A=";
      appendByte(line, reply[0]);
      line += " X=";
      appendByte(line, reply[1]);
      line += " Y=";
      appendByte(line, reply[2]);
      line += " P=";
      appendByte(line, reply[3]);
      break;
    case readMem:
      line += ' ';
      appendAddress(line, request, 0);
      line += " -> ";
      appendByte(line, reply[0]);
      break;
    case writeMem:
      line += ' ';
      appendAddress(line, request, 0);
      line += " = ";
      appendByte(line, request[2]);
      break;
    case readSec:
    case writeSec:
      appendSectorCall(line, request, reply[0]);
      break;
    case readSlot:
      line += " S";
      appendDecimal(line, request[0]);
      line += " -> ";
      appendCharacter(line, reply[0]);
      break;
    case writeSlot:
      line += " S";
      appendDecimal(line, request[0]);
      line += ' ';
      appendCharacter(line, request[1]);
      break;
    case statSlot:
      line += " S";
      appendDecimal(line, request[0]);
      // Any nonzero reply reads as ready.
      line += reply[0] != 0 ? " -> ready" : " -> not ready";
      break;
    case initSlot:
      line += " S";
      appendDecimal(line, request[0]);
      break;
    case warmStart:
      line += " -> 2560 bytes";
      break;
    case format:
      line += " S";
      appendDecimal(line, request[0]);
      line += ",D";
      appendDrive(line, request[1]);
      line += " -> ";
      appendStatus(line, reply[0]);
      break;
    case update:
      line += " (terminal definition, 34 bytes)";
      break;
    case beep:
      line += " duration ";
      appendDecimal(line, request[0]);
      line += " period ";
      appendDecimal(line, request[1]);
      break;
    case clear:
      line += ' ';
      appendByte(line, request[0]);
      line += '/';
      appendByte(line, request[1]);
      break;
    case invert:
      break;
    case setPattern1:
    case setPattern2:
      line += ' ';
      appendAddress(line, request, 0);
      line += " XOR ";
      appendByte(line, request[2]);
      if (call == setPattern1) {
        line += " AND ";
        appendByte(line, request[3]);
      }
      break;
    default:
      break;
  }
  return line;
}

}  // namespace

void SoftCardIICard::forgetBiosCall() {
  biosCall = -1;
  biosRequest.clear();
  biosReply.clear();
}

void SoftCardIICard::traceZ80Byte(u8 value) {
  if (biosCall < 0) {
    // When no call is in progress, a byte below callCount starts a call. Any other byte is
    // reported once; further stray bytes stay silent until a call starts and clears
    // notBiosReported.
    if (value < callCount) {
      notBiosReported = false;
      biosRequest.clear();
      biosReply.clear();
      biosCall = value;
      traceBios();  // a call with no bytes to wait for is written at once
      return;
    }
    if (!notBiosReported) {
      std::string line = linePrefix;
      appendByte(line, value);
      line += " (not a 6502 BIOS call)";
      traceLineSink(line);
    }
    notBiosReported = true;
    return;
  }
  // While the request is short, the byte is a parameter, and traceBios checks whether the call is
  // now complete.
  if (biosRequest.size() < callShapes[biosCall].requestBytes) {
    biosRequest.push_back(value);
    traceBios();
    return;
  }
  // A Z80 byte that arrives after the request is full but before the reply ends cannot belong to
  // the call. So it is reported and the call is dropped.
  std::string line = linePrefix;
  appendByte(line, value);
  line += " (out of step: call abandoned)";
  traceLineSink(line);
  forgetBiosCall();
}

void SoftCardIICard::traceHostByte(u8 value) {
  // 6502 bytes seen with no call in progress are ignored, including those that follow a call's
  // line.
  if (biosCall < 0) return;
  biosReply.push_back(value);
  traceBios();
}

void SoftCardIICard::traceBios() {
  if (biosCall < 0) return;
  const CallShape& shape = callShapes[biosCall];
  size_t replyBytes = shape.replyBytes;
  // READSEC's reply length depends on its first byte: status 0 means 257 bytes, and any other
  // status ends the reply at 1.
  if (biosCall == readSec && !biosReply.empty() && biosReply[0] == 0) replyBytes = sectorReplyBytes;
  if (biosRequest.size() != shape.requestBytes || biosReply.size() < replyBytes) return;
  traceLineSink(describeCall(biosCall, biosRequest, biosReply));
  // Only biosCall is reset here; the byte vectors are cleared when the next call starts.
  biosCall = -1;
}
