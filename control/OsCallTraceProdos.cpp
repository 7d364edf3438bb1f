// The ProDOS MLI and SmartPort traces: a JSR to the entry is followed by a
// command byte and a parameter pointer; the caller resumes after them.

#include <array>

#include "control/OsCallTrace.h"
#include "core/M6502.h"
#include "services/CountText.h"

namespace qelp {

namespace {

// Traces ProDOS MLI and SmartPort calls as entry and return pairs. At entry, traceMli and
// traceSmartPort read the command byte and parameter pointer that follow the caller's JSR. They
// build a PendingCall whose return address skips those bytes and whose level is the caller's stack
// level, and push it with its text. When that address is reached at that level, the text is
// printed with a result decoded from A, carry and the parameter block. pendingMli and
// pendingSmartPort hold open calls, newest last.
constexpr u16 mliEntry = 0xBF00;
// QUIT is printed at entry and never pushed, so no return is awaited for it.
constexpr u8 mliQuit = 0x65;
constexpr u8 carryFlag = 0x01;
constexpr u8 smartPortExtended = 0x40;

struct CodeName {
  u8 code;
  const char* name;
};

// Searched by lookUp; numbers not listed print in hex.
constexpr CodeName mliCallNames[] = {
    {0x40, "ALLOC_INTERRUPT"},
    {0x41, "DEALLOC_INTERRUPT"},
    {0x65, "QUIT"},
    {0x80, "READ_BLOCK"},
    {0x81, "WRITE_BLOCK"},
    {0x82, "GET_TIME"},
    {0xC0, "CREATE"},
    {0xC1, "DESTROY"},
    {0xC2, "RENAME"},
    {0xC3, "SET_FILE_INFO"},
    {0xC4, "GET_FILE_INFO"},
    {0xC5, "ON_LINE"},
    {0xC6, "SET_PREFIX"},
    {0xC7, "GET_PREFIX"},
    {0xC8, "OPEN"},
    {0xC9, "NEWLINE"},
    {0xCA, "READ"},
    {0xCB, "WRITE"},
    {0xCC, "CLOSE"},
    {0xCD, "FLUSH"},
    {0xCE, "SET_MARK"},
    {0xCF, "GET_MARK"},
    {0xD0, "SET_EOF"},
    {0xD1, "GET_EOF"},
    {0xD2, "SET_BUF"},
    {0xD3, "GET_BUF"},
};

constexpr CodeName mliErrorNames[] = {
    {0x00, "no error"},
    {0x01, "bad call number"},
    {0x04, "bad parameter count"},
    {0x25, "interrupt table full"},
    {0x27, "I/O error"},
    {0x28, "no device connected"},
    {0x2B, "write protected"},
    {0x2E, "disk switched"},
    {0x40, "invalid pathname"},
    {0x42, "file control block table full"},
    {0x43, "invalid reference number"},
    {0x44, "path not found"},
    {0x45, "volume directory not found"},
    {0x46, "file not found"},
    {0x47, "duplicate filename"},
    {0x48, "volume full"},
    {0x49, "volume directory full"},
    {0x4A, "incompatible file format"},
    {0x4B, "unsupported storage type"},
    {0x4C, "end of file"},
    {0x4D, "position out of range"},
    {0x4E, "access error"},
    {0x50, "file is open"},
    {0x51, "directory structure damaged"},
    {0x52, "not a ProDOS volume"},
    {0x53, "invalid parameter"},
    {0x55, "volume control block table full"},
    {0x56, "bad buffer address"},
    {0x57, "duplicate volume"},
    {0x5A, "bit map disk address impossible"},
};

// Indexed by the command's low six bits; codes 10 and up print in hex.
constexpr std::array<const char*, 10> smartPortCommandNames = {
    "STATUS", "READBLOCK", "WRITEBLOCK", "FORMAT", "CONTROL", "INIT", "OPEN", "CLOSE", "READ", "WRITE"};

constexpr CodeName smartPortErrorNames[] = {
    {0x00, "no error"},
    {0x01, "bad command"},
    {0x04, "bad parameter count"},
    {0x06, "bus error"},
    {0x11, "bad unit"},
    {0x1F, "interrupts not supported"},
    {0x21, "bad control code"},
    {0x22, "bad control parameter"},
    {0x27, "I/O error"},
    {0x28, "no device"},
    {0x2B, "write protected"},
    {0x2D, "bad block"},
    {0x2E, "disk switched"},
    {0x2F, "offline"},
};

template <size_t N>
const char* lookUp(const CodeName (&table)[N], u8 code) {
  for (const CodeName& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// "ERR $xx", with the code's name when it has one.
template <size_t N>
std::string errorText(const CodeName (&table)[N], u8 code) {
  std::string text = OsCallTrace::formatText("ERR $%02X", code);
  if (const char* name = lookUp(table, code)) text += std::string(" ") + name;
  return text;
}

// A ProDOS unit number: slot in bits 4-6, drive 2 when bit 7 is set.
std::string unitText(u8 unit) {
  // For example unit $E0 gives slot 14%8 = 6 and, with bit 7 set, "S6,D2".
  return OsCallTrace::formatText("S%d,D%d", (unit / 16) % 8, (unit & 0x80) ? 2 : 1);
}

}  // namespace

// ---- ProDOS MLI ----

std::string OsCallTrace::mliCallText(u8 number, u16 param) const {
  // Fields are read from offset 1 onward, after the block's parameter-count byte.
  const char* name = lookUp(mliCallNames, number);
  std::string text = name ? name : formatText("$%02X", number);
  // Reads the pathname pointer at the offset and renders the path it points to.
  const auto path = [this, param](unsigned offset) { return prodosPathText(paramWord(param, offset)); };
  const auto byte = [this, param](unsigned offset) { return peekByte(static_cast<u16>(param + offset)); };
  switch (number) {
    case 0x80:  // READ_BLOCK
    case 0x81:  // WRITE_BLOCK
      return text + " " + unitText(byte(1)) +
             formatText(" block=%u buf=$%04X", paramWord(param, 4), paramWord(param, 2));
    case 0xC0:  // CREATE
      return text + formatText(" %s type=$%02X aux=$%04X storage=$%02X", path(1).c_str(), byte(4),
                               paramWord(param, 5), byte(7));
    case 0xC1:  // DESTROY
    case 0xC3:  // SET_FILE_INFO
    case 0xC4:  // GET_FILE_INFO
    case 0xC6:  // SET_PREFIX
      return text + " " + path(1);
    case 0xC2:  // RENAME
      return text + " " + path(1) + " " + path(3);
    case 0xC5:  // ON_LINE
      // A unit of 0 is shown as "all".
      return text + " " + (byte(1) == 0 ? std::string("all") : unitText(byte(1))) +
             formatText(" buf=$%04X", paramWord(param, 2));
    case 0xC8:  // OPEN
      return text + " " + path(1) + formatText(" buf=$%04X", paramWord(param, 3));
    case 0xC9:  // NEWLINE
      return text + formatText(" ref=%d mask=$%02X char=$%02X", byte(1), byte(2), byte(3));
    case 0xCA:  // READ
    case 0xCB:  // WRITE
      return text + formatText(" ref=%d buf=$%04X req=%u", byte(1), paramWord(param, 2), paramWord(param, 4));
    case 0xCC:  // CLOSE
    case 0xCD:  // FLUSH
    case 0xCF:  // GET_MARK
    case 0xD1:  // GET_EOF
    case 0xD3:  // GET_BUF
      return text + formatText(" ref=%d", byte(1));
    case 0xCE:  // SET_MARK
    case 0xD0:  // SET_EOF
      // The position is a 3-byte value read by param24.
      return text + formatText(" ref=%d pos=%u", byte(1), param24(param, 2));
    case 0xD2:  // SET_BUF
      return text + formatText(" ref=%d buf=$%04X", byte(1), paramWord(param, 2));
    default:
      return text + formatText(" params=$%04X", param);
  }
}

// Carry set means A holds an error code; otherwise the result is read from values the MLI wrote
// back into the parameter block.
std::string OsCallTrace::mliResultText(const PendingCall& call, u8 a, bool carry) const {
  if (carry) return errorText(mliErrorNames, a);
  const u16 param = call.param;
  switch (call.number) {
    case 0xC4:  // GET_FILE_INFO
      return formatText("type=$%02X aux=$%04X blocks=%u", peekByte(static_cast<u16>(param + 4)),
                        paramWord(param, 5), paramWord(param, 8));
    case 0xC5: {  // ON_LINE: the first volume of the returned list
      const u16 buffer = paramWord(param, 2);
      const u8 first = peekByte(buffer);
      // The first byte holds the unit in its high nibble and the name length in its low nibble;
      // for example $65 is S6,D1 with a 5-letter name. A length of 0 gives "ok".
      const int length = first & 0x0F;
      if (length == 0) return "ok";
      std::string name;
      for (int i = 1; i <= length; ++i)
        name += static_cast<char>(peekByte(static_cast<u16>(buffer + i)) & 0x7F);
      return unitText(first) + " /" + name;
    }
    case 0xC7:  // GET_PREFIX
      return prodosPathText(paramWord(param, 1));
    case 0xC8:  // OPEN
      return formatText("ref=%d", peekByte(static_cast<u16>(param + 5)));
    case 0xCA:  // READ
    case 0xCB:  // WRITE
      // The transfer count is the word at offset 6.
      return formatText("ok, %u ", paramWord(param, 6)) + nounFor(paramWord(param, 6), "byte");
    case 0xCF:  // GET_MARK
    case 0xD1:  // GET_EOF
      return formatText("%u", param24(param, 2));
    default:
      return "ok";
  }
}

void OsCallTrace::traceMli(u16 pc) {
  if (!cpu) return;
  if (pc == mliEntry) {
    // A JSR at $2000 leaves $2002 here; the command is at $2003, the pointer at $2004, and the
    // caller resumes at $2006, which is ret+4.
    const u16 ret = stackWord(1);
    const u16 level = static_cast<u8>(cpu->SP + 2);
    PendingCall call{
        static_cast<u16>(ret + 4), level, peekByte(static_cast<u16>(ret + 1)), paramWord(ret, 2), {}};
    if (isRepeat(pendingMli, call)) return;
    call.text = formatText("$%04X ", static_cast<u16>(ret - 2)) + mliCallText(call.number, call.param);
    dropUnreturned(pendingMli, level, 0xFF, "MLI ");
    if (call.number == mliQuit) {
      emitLine("MLI  " + call.text);
    } else {
      remember(pendingMli, std::move(call));
    }
    return;
  }
  // Only the newest pending call is checked, so nested calls are matched innermost first.
  if (pendingMli.empty() || pc != pendingMli.back().returnPc) return;
  const u8 sp = cpu->SP;
  const PendingCall& newest = pendingMli.back();
  // A matching address with SP above the stored level goes to dropUnreturned instead of being
  // printed.
  if (sp == newest.returnLevel) {
    emitLine("MLI  " + newest.text + " -> " + mliResultText(newest, cpu->A, cpu->P & carryFlag));
    pendingMli.pop_back();
  } else if (newest.returnLevel < sp) {
    dropUnreturned(pendingMli, sp, 0xFF, "MLI ");
  }
}

// ---- SmartPort ----

std::string OsCallTrace::smartPortCallText(u8 command, u32 param) const {
  // The low six bits select the command; bit 6 marks the extended form.
  const int c = command & 0x3F;
  const bool extended = command & smartPortExtended;
  std::string text = c < static_cast<int>(smartPortCommandNames.size())
                         ? std::string(smartPortCommandNames[static_cast<size_t>(c)])
                         : formatText("$%02X", c);
  if (extended) text += ".X";
  const u16 p = static_cast<u16>(param);
  text += formatText(" unit=%d", peekByte(static_cast<u16>(p + 1)));
  // Extended calls use 4-byte pointers, which shifts later fields by 2 and widens the hex to 8
  // digits. Extended READBLOCK reads a 32-bit block at +6, the standard form a 24-bit block at +4.
  const unsigned g = extended ? 2 : 0;
  const int width = extended ? 8 : 4;
  const u32 pointer = extended ? param32(p, 2) : paramWord(p, 2);
  switch (c) {
    case 0:  // STATUS
    case 4:  // CONTROL
      return text +
             formatText(" code=$%02X list=$%0*X", peekByte(static_cast<u16>(p + 4 + g)), width, pointer);
    case 1:  // READBLOCK
    case 2:  // WRITEBLOCK
      return text +
             formatText(" block=%u buf=$%0*X", extended ? param32(p, 6) : param24(p, 4), width, pointer);
    case 8:  // READ
    case 9:  // WRITE
      return text + formatText(" count=%u addr=$%06X buf=$%0*X", paramWord(p, 4 + g), param24(p, 6 + g),
                               width, pointer);
    default:
      return text;
  }
}

std::string OsCallTrace::smartPortResultText(const PendingCall& call, u8 a, bool carry) const {
  // Any non-zero A is shown as an error even when carry is clear.
  if (a != 0 || carry) return errorText(smartPortErrorNames, a);
  const u16 p = call.param;
  const bool extended = call.number & smartPortExtended;
  const unsigned g = extended ? 2 : 0;
  if ((call.number & 0x3F) == 0) {
    // For unit 0, the first byte of the status list is printed as the device count.
    if (peekByte(static_cast<u16>(p + 1)) == 0) {
      return formatText("ok, %d devices", peekByte(paramWord(p, 2)));
    }
    // For the information block, the name length is in the low 5 bits at +4, capped at 16, and the
    // block count is 3 bytes at +1.
    if (peekByte(static_cast<u16>(p + 4 + g)) == 3) {  // the device information block
      constexpr int nameLimit = 16;
      const u16 block = paramWord(p, 2);
      const int length = std::min(peekByte(static_cast<u16>(block + 4)) & 0x1F, nameLimit);
      std::string name;
      for (int i = 0; i < length; ++i)
        name += static_cast<char>(peekByte(static_cast<u16>(block + 5 + i)) & 0x7F);
      return formatText("ok, \"%s\" %u ", name.c_str(), param24(block, 1)) +
             nounFor(param24(block, 1), "block");
    }
  }
  // The byte count is Y*256+X, so X=$00, Y=$02 gives 512 bytes.
  const unsigned count = static_cast<unsigned>(cpu ? cpu->Y * 256 + cpu->X : 0);
  // Trace lines keep plain digits, as the run's own cycle counts do.
  return count != 0 ? formatText("ok, %u ", count) + nounFor(count, "byte") : "ok";
}

// Compares four fixed bytes at offsets 1, 3, 5 and 7 of the slot's page.
bool OsCallTrace::smartPortFirmwareAt(u16 page) const {
  return peekByte(page + 1) == 0x20 && peekByte(page + 3) == 0x00 && peekByte(page + 5) == 0x03 &&
         peekByte(page + 7) == 0x00;
}

void OsCallTrace::traceSmartPort(u16 pc) {
  if (!cpu) return;
  if (pc >= 0xC100 && pc <= 0xC7FF) {
    const u16 page = pc & 0xFF00;
    const bool firmware = smartPortFirmwareAt(page);
    // The byte at the page's $FF offset gives the entry offset, and this entry is 3 past it: $C5FF
    // holding $0A gives $C50D.
    const u16 entry = static_cast<u16>(page + peekByte(page + 0xFF) + 3);
    if (firmware && pc == entry) {
      const u16 ret = stackWord(1);
      const u16 level = static_cast<u8>(cpu->SP + 2);
      const u8 command = peekByte(static_cast<u16>(ret + 1));
      const bool extended = command & smartPortExtended;
      u32 address = paramWord(ret, 2);
      // The extended form's pointer carries a high word at ret+4.
      if (extended) address |= static_cast<u32>(paramWord(ret, 4)) << 16;
      PendingCall call{
          static_cast<u16>(ret + (extended ? 6 : 4)), level, command, static_cast<u16>(address), {}};
      if (isRepeat(pendingSmartPort, call)) return;
      // The slot comes from pc's high byte: $C5xx prints S5.
      call.text = formatText("$%04X S%d ", static_cast<u16>(ret - 2), (pc / 256) % 8) +
                  smartPortCallText(command, address);
      dropUnreturned(pendingSmartPort, level, 0xFF, "SP  ");
      remember(pendingSmartPort, std::move(call));
      return;
    }
  }
  if (pendingSmartPort.empty() || pc != pendingSmartPort.back().returnPc) return;
  const u8 sp = cpu->SP;
  const PendingCall& newest = pendingSmartPort.back();
  if (sp == newest.returnLevel) {
    emitLine("SP   " + newest.text + " -> " + smartPortResultText(newest, cpu->A, cpu->P & carryFlag));
    pendingSmartPort.pop_back();
  } else if (newest.returnLevel < sp) {
    dropUnreturned(pendingSmartPort, sp, 0xFF, "SP  ");
  }
}

}  // namespace qelp
