// The CP/M traces: BDOS calls of a card's Z80 (CALL 5), and a CP/M-65
// system's BDOS and BIOS on the 6502, recognised by the dispatch code at the
// pc rather than by fixed addresses.

#include <array>

#include "cards/Z80.h"
#include "cards/Z80Bus.h"
#include "control/OsCallTrace.h"
#include "core/M6502.h"

namespace qelp {

namespace {

// Z80 programs reach the BDOS with CALL 5.
constexpr u16 bdosEntry = 0x0005;
// The 6502 status register's carry bit, shown as C in CP/M-65 results.
constexpr u8 carryFlag = 0x01;

// Indexed by function number 0-50; bdosCallText names the other numbers separately.
constexpr std::array<const char*, 51> bdosNames = {
    "P_TERMCPM", "C_READ",    "C_WRITE",    "A_READ",       "A_WRITE",   "L_WRITE",    "C_RAWIO",
    "A_STATIN",  "A_STATOUT", "C_WRITESTR", "C_READSTR",    "C_STAT",    "S_BDOSVER",  "DRV_ALLRESET",
    "DRV_SET",   "F_OPEN",    "F_CLOSE",    "F_SFIRST",     "F_SNEXT",   "F_DELETE",   "F_READ",
    "F_WRITE",   "F_MAKE",    "F_RENAME",   "DRV_LOGINVEC", "DRV_GET",   "F_DMAOFF",   "DRV_ALLOCVEC",
    "DRV_SETRO", "DRV_ROVEC", "F_ATTRIB",   "DRV_DPB",      "F_USERNUM", "F_READRAND", "F_WRITERAND",
    "F_SIZE",    "F_RANDREC", "DRV_RESET",  "DRV_ACCESS",   "DRV_FREE",  "F_WRITEZF",  "F_TESTWRITE",
    "F_LOCK",    "F_UNLOCK",  "F_MULTISEC", "F_ERRMODE",    "DRV_SPACE", "P_CHAIN",    "DRV_FLUSH",
    "S_SCB",     "S_BIOS"};

// Functions 98 to 112.
constexpr std::array<const char*, 15> bdosNames98 = {
    "F_CLEANUP",   "F_TRUNCATE", "DRV_SETLABEL", "DRV_GETLABEL", "F_TIMEDATE",
    "F_WRITEXFCB", "T_SET",      "T_GET",        "F_PASSWD",     "S_SERIAL",
    "P_CODE",      "C_MODE",     "C_DELIMIT",    "C_WRITEBLK",   "L_WRITEBLK"};

// Indexed by Y at the CP/M-65 BDOS entry; slot 39 is empty and prints as BDOS_39.
constexpr std::array<const char*, 44> cpm65BdosNames = {"EXIT_PROGRAM",
                                                        "CONSOLE_INPUT",
                                                        "CONSOLE_OUTPUT",
                                                        "AUX_INPUT",
                                                        "AUX_OUTPUT",
                                                        "PRINTER_OUTPUT",
                                                        "DIRECT_IO",
                                                        "GET_IO_BYTE",
                                                        "SET_IO_BYTE",
                                                        "WRITE_STRING",
                                                        "READ_LINE",
                                                        "CONSOLE_STATUS",
                                                        "GET_VERSION",
                                                        "RESET_DISKS",
                                                        "SELECT_DISK",
                                                        "OPEN_FILE",
                                                        "CLOSE_FILE",
                                                        "FIND_FIRST",
                                                        "FIND_NEXT",
                                                        "DELETE_FILE",
                                                        "READ_SEQUENTIAL",
                                                        "WRITE_SEQUENTIAL",
                                                        "CREATE_FILE",
                                                        "RENAME_FILE",
                                                        "GET_LOGIN_BITMAP",
                                                        "GET_CURRENT_DRIVE",
                                                        "SET_DMA_ADDRESS",
                                                        "GET_ALLOCATION_BITMAP",
                                                        "SET_DRIVE_READONLY",
                                                        "GET_READONLY_BITMAP",
                                                        "SET_FILE_ATTRIBUTES",
                                                        "GET_DPB",
                                                        "GET_SET_USER_NUMBER",
                                                        "READ_RANDOM",
                                                        "WRITE_RANDOM",
                                                        "COMPUTE_FILE_SIZE",
                                                        "COMPUTE_RANDOM_POINTER",
                                                        "RESET_DISK",
                                                        "GET_BIOS",
                                                        "",
                                                        "WRITE_RANDOM_FILLED",
                                                        "GETZP",
                                                        "GETTPA",
                                                        "PARSE_FILENAME"};

// Indexed by Y at the CP/M-65 BIOS dispatch.
constexpr std::array<const char*, 16> cpm65BiosNames = {
    "CONST",    "CONIN",  "CONOUT", "SELDSK", "SETSEC", "SETDMA",  "READ",   "WRITE",
    "RELOCATE", "GETTPA", "SETTPA", "GETZP",  "SETZP",  "SETBANK", "ADDDRV", "FINDDRV"};

// Functions whose argument is a file control block (both BDOS flavours).
bool takesFileName(unsigned function) {
  // The same numbers serve both Z80 function numbers in C and CP/M-65 Y values, so both traces
  // print the FCB's name for them.
  switch (function) {
    case 15:
    case 16:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 30:
    case 33:
    case 34:
    case 35:
    case 36:
    case 40:
      return true;
    default:
      return false;
  }
}

std::string charOrHex(u8 value, const char* charFormat, const char* hexFormat) {
  // Bytes $20-$7E use the character format, all others the hex format; e.g. $41 with "'%c'" gives
  // 'A', $0D gives $0D.
  return value >= 0x20 && value <= 0x7E ? OsCallTrace::formatText(charFormat, value)
                                        : OsCallTrace::formatText(hexFormat, value);
}

// BDOS function 9's string, up to '$' and at most 48 characters, with line
// ends as backslash escapes.
std::string bdosString(const Z80Bus& bus, u16 address) {
  constexpr int limit = 48;
  std::string text;
  for (int i = 0; i < limit; ++i) {
    const char c = static_cast<char>(bus.peek(static_cast<u16>(address + i)) & 0x7F);
    // The match comes after bit 7 is stripped, so $A4 also ends the string.
    if (c == '$') break;
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else {
      text += (c & 0x60) && c != 0x7F ? c : '?';
    }
  }
  return text;
}

std::string bdosResultText(const Z80& core, u8 function) {
  // Results are chosen by function: character input shows A as a character, output and DMA-setting
  // functions show nothing, functions answering in HL show HL, and the rest show A.
  switch (function) {
    case 1:
    case 3:
    case 6:
      return charOrHex(core.a, "'%c'", "$%02X");
    case 2:
    case 4:
    case 5:
    case 9:
    case 26:
      return {};
    case 12:
    case 24:
    case 27:
    case 29:
    case 31:
      return OsCallTrace::formatText("HL=$%04X", core.hl());
    default:
      return OsCallTrace::formatText("A=$%02X", core.a);
  }
}

}  // namespace

// ---- CP/M BDOS on a card's Z80 ----

std::string OsCallTrace::bdosCallText(const Z80Bus& bus, u8 number, u16 de) {
  std::string text;
  // Numbers 0-50, 59, 60 and 98-112 are named; any other prints as its number, e.g. #75.
  if (number < bdosNames.size()) {
    text = bdosNames[number];
  } else if (number == 59) {
    text = "P_LOAD";
  } else if (number == 60) {
    text = "P_RSX";
  } else if (number >= 98 && number <= 112) {
    text = bdosNames98[number - 98u];
  } else {
    text = formatText("#%d", number);
  }
  const u8 e = static_cast<u8>(de);
  // FCB functions decode the name at DE before any other case is considered.
  if (takesFileName(number)) return text + " " + z80FcbNameText(bus, de);
  switch (number) {
    case 2:
    case 4:
    case 5:
      return text + charOrHex(e, " '%c'", " $%02X");
    case 6:
      // Function 6's E selects input ($FF) or status ($FE); any other value is shown as hex.
      return text + (e == 0xFF   ? std::string(" in")
                     : e == 0xFE ? std::string(" status")
                                 : formatText(" $%02X", e));
    case 9:
      return text + " \"" + bdosString(bus, de) + "\"";
    case 14:
      return text + formatText(" %c:", 'A' + e % 16);
    case 23:
      // The second name is read 16 bytes into the FCB.
      return text + " " + z80FcbNameText(bus, de) + " " + z80FcbNameText(bus, static_cast<u16>(de + 16));
    case 26:
      return text + formatText(" $%04X", de);
    case 32:
      return text + (e == 0xFF ? std::string(" get") : formatText(" %d", e));
    case 10:
    case 28:
    case 38:
    case 39:
      return text + formatText(" DE=$%04X", de);
    default:
      // Functions above 40 without a case of their own show DE raw; lower ones show only the name.
      return number > 40 ? text + formatText(" DE=$%04X", de) : text;
  }
}

void OsCallTrace::onZ80Instruction(Z80& core) {
  if (!bdos) return;
  const Z80Bus& bus = *core.bus;
  // At the entry instruction, CALL 5 has just pushed the return address at SP.
  if (core.pc == bdosEntry) {
    const u16 ret = static_cast<u16>(bus.peek(core.sp) | bus.peek(static_cast<u16>(core.sp + 1)) << 8);
    // RET will leave SP 2 higher: SP $EFFE at entry gives return level $F000.
    const u16 level = static_cast<u16>(core.sp + 2);
    PendingCall call{ret, level, core.c, core.de(), {}};
    if (isRepeat(pendingBdos, call)) return;
    // ret - 3 is the 3-byte CALL's address; e.g. return $0103 gives $0100.
    call.text = formatText("$%04X ", static_cast<u16>(ret - 3)) + bdosCallText(bus, core.c, core.de());
    // The mask $FFFF compares the Z80's full 16-bit stack levels.
    dropUnreturned(pendingBdos, level, 0xFFFF, "BDOS");
    // Function 0 ends the program, so its line is written at once rather than waiting for a
    // return.
    if (call.number == 0) {
      emitLine("BDOS " + call.text);
    } else {
      remember(pendingBdos, std::move(call));
    }
    return;
  }
  if (pendingBdos.empty() || core.pc != pendingBdos.back().returnPc) return;
  const PendingCall& newest = pendingBdos.back();
  // The recorded level at the return pc means the call returned. A higher SP there means the stack
  // unwound past the call, so stale calls are closed. A lower SP is nested code, and it is
  // ignored.
  if (core.sp == newest.returnLevel) {
    const std::string result = bdosResultText(core, newest.number);
    emitLine("BDOS " + newest.text + (result.empty() ? std::string() : " -> " + result));
    pendingBdos.pop_back();
  } else if (newest.returnLevel < core.sp) {
    dropUnreturned(pendingBdos, core.sp, 0xFFFF, "BDOS");
  }
}

// ---- CP/M-65 ----

void OsCallTrace::traceCpm65(u16 pc) {
  // Without a CPU there are no registers to read.
  if (!cpu) return;
  const u8 sp = cpu->SP;
  const u8 a = cpu->A;
  const u8 x = cpu->X;
  const u8 y = cpu->Y;
  // The 16-bit argument comes with X high and A low: X=$12, A=$34 gives $1234.
  const u16 xa = static_cast<u16>(x << 8 | a);
  const auto at = [this, pc](unsigned offset) { return peekByte(static_cast<u16>(pc + offset)); };

  // Returns are checked first, and a matching pc never goes on to the entry patterns.
  if (!pendingCpm65.empty() && pc == pendingCpm65.back().returnPc) {
    const PendingCall& newest = pendingCpm65.back();
    // At a deeper SP, nested code reached the address and nothing happens; at a shallower SP, the
    // call was abandoned.
    if (sp != newest.returnLevel) {
      if (newest.returnLevel < sp) dropUnreturned(pendingCpm65, sp, 0xFF, "CPM65");
      return;
    }
    std::string result;
    if (newest.number == 10) {  // READ_LINE: the line, as long as the count the BDOS stored
      result = '"';
      // The count stored at buffer+1 limits the text read from buffer+2; a zero byte ends it
      // early.
      result += readText(static_cast<u16>(newest.param + 2), 0, peekByte(static_cast<u16>(newest.param + 1)));
      result += '"';
    } else {
      // Other calls show A and X, with C appended when carry is set on return.
      result = formatText("A=$%02X X=$%02X", a, x) + ((cpu->P & carryFlag) ? " C" : "");
    }
    emitLine("CPM65 " + newest.text + " -> " + result);
    pendingCpm65.pop_back();
    return;
  }

  // BDOS entry: STA z; STX z+1; JSR ...; JSR dispatch; JMP ..., where the
  // dispatch pushes two table bytes indexed by Y and returns into the handler.
  const u8 zp = at(1);
  // The opcodes are $85 STA zp, $86 STX zp, $20 JSR and $4C JMP, and the STX must store to the
  // byte after the STA's.
  if (at(0) == 0x85 && at(2) == 0x86 && at(3) == static_cast<u8>(zp + 1) && at(4) == 0x20 && at(7) == 0x20 &&
      at(10) == 0x4C) {
    // This is the second JSR's target: the dispatch routine whose shape is checked next.
    const u16 t = static_cast<u16>(at(8) | at(9) << 8);
    const auto tAt = [this, t](unsigned offset) { return peekByte(static_cast<u16>(t + offset)); };
    // The dispatch is $B9 LDA abs,Y and $48 PHA, twice, then $60 RTS, which returns into the
    // address taken from the table.
    if (tAt(0) == 0xB9 && tAt(3) == 0x48 && tAt(4) == 0xB9 && tAt(7) == 0x48 && tAt(8) == 0x60) {
      // These console functions leave neither a line nor a pending call.
      if (y == 1 || y == 2 || y == 6 || y == 11) return;  // console traffic
      std::string text =
          y < cpm65BdosNames.size() && y != 39 ? std::string(cpm65BdosNames[y]) : formatText("BDOS_%d", y);
      if (takesFileName(y)) {
        text += " " + fcbNameText(xa);
      } else if (y == 9) {
        text += " \"" + readText(xa, '$', 64) + "\"";
      } else if (y == 14) {
        text += formatText(" %c:", 'A' + a % 16);
      } else if (y == 23) {
        text += " " + fcbNameText(xa) + " " + fcbNameText(static_cast<u16>(xa + 16));
      } else if (y == 3 || y == 4 || y == 5 || y == 7 || y == 8 || y == 10 || y == 26 || y == 28 || y == 32 ||
                 y == 37 || y == 39 || y >= 43) {
        text += formatText(" XA=$%04X", xa);
      }
      // The caller's JSR pushed its return address minus one. A JSR at $2000 leaves $2002, so the
      // caller resumes at $2003 and $2000 is printed.
      const u16 ret = stackWord(1);
      // RTS will leave SP 2 higher, kept to 8 bits: SP $FF gives level $01.
      const u16 level = static_cast<u8>(sp + 2);
      PendingCall call{static_cast<u16>(ret + 1), level, y, xa, {}};
      if (isRepeat(pendingCpm65, call)) return;
      call.text = formatText("$%04X BDOS ", static_cast<u16>(ret - 2)) + text;
      dropUnreturned(pendingCpm65, level, 0xFF, "CPM65");
      // EXIT_PROGRAM is written at once and never waits for a return.
      if (y == 0) {
        emitLine("CPM65 " + call.text);
      } else {
        remember(pendingCpm65, std::move(call));
      }
      return;
    }
  }

  // BIOS entry: STA zp; LDA hi,Y; PHA; LDA lo,Y; PHA; LDA zp; RTS, with the
  // low-byte table right behind it and the high-byte table 16 bytes further.
  if (at(0) == 0x85 && at(2) == 0xB9 && at(5) == 0x48 && at(6) == 0xB9 && at(9) == 0x48 && at(10) == 0xA5 &&
      at(12) == 0x60 && at(11) == zp) {
    const u16 lowTable = static_cast<u16>(at(7) | at(8) << 8);
    const u16 highTable = static_cast<u16>(at(3) | at(4) << 8);
    // The tables must sit where this layout puts them, low at pc+13 and high 16 bytes further; any
    // other layout is not treated as the BIOS.
    if (lowTable != static_cast<u16>(pc + 13) || highTable != static_cast<u16>(lowTable + 16)) return;
    // Y 0-2 are console calls and leave no line.
    if (y < 3) return;  // console traffic
    if (y == 4) {
      // SETSEC's XA points at a 24-bit sector number, which is kept for the next READ or WRITE
      // line instead of being printed.
      cpm65Sector = param24(xa, 0);
      return;
    }
    if (y == 5) {
      // SETDMA likewise only updates the address shown on READ and WRITE lines.
      cpm65Dma = xa;
      return;
    }
    std::string text = "BIOS ";
    text += y < cpm65BiosNames.size() ? std::string(cpm65BiosNames[y]) : formatText("BIOS_%d", y);
    if (y == 3) {
      text += formatText(" %c:", 'A' + a % 16);
    } else if (y == 6 || y == 7) {
      text += formatText(" sector=%u dma=$%04X", cpm65Sector, cpm65Dma);
    } else if (y != 9 && y != 11) {
      text += formatText(" XA=$%04X", xa);
    }
    // BIOS calls get no pending entry, so their lines carry no result.
    emitLine("CPM65 " + text);
  }
}

}  // namespace qelp
