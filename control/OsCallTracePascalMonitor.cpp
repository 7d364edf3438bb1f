// The Apple Pascal BIOS trace (calls into the jump table whose address the
// system keeps at $EC) and the Monitor trace (text printed through COUT, and
// the line-input routine with its prompt, echo and returned line).

#include <array>

#include "control/OsCallTrace.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace qelp {

namespace {

// Traces Apple Pascal BIOS calls and Monitor text I/O. tracePascal finds the BIOS jump table
// through the pointer at $EC and checks that it looks like a run of 3-byte JMP or JSR entries. It
// then turns pc's offset into an entry name, with arguments from A and the stack. traceMonitor
// collects COUT output through monitorOutput. For the line-input entries it pushes a PendingCall
// on entry and prints the typed line when the routine returns at the caller's stack level;
// monitorLine, monitorEcho and monitorEchoState carry text between steps.
constexpr u16 pascalTablePointer = 0x00EC;
constexpr u8 opJmp = 0x4C;
constexpr u8 opJsr = 0x20;
constexpr u8 opJmpIndirect = 0x6C;
constexpr u8 opLdaZeroPage = 0xA5;

// Indexed by offset/3, so the order must match the jump table; offsets above 60 are rejected, so
// index 20 is the highest reached.
constexpr std::array<const char*, 21> pascalEntryNames = {
    "CREAD",  "CWRITE", "CINIT", "PWRITE", "PINIT", "DWRITE", "DREAD", "DINIT", "RREAD", "RWRITE", "RINIT",
    "GWRITE", "GRINIT", "PREAD", "CSTAT",  "PSTAT", "DSTAT",  "RSTAT", "CONCK", "UDRWI", "PSUBDRV"};

// Indices into pascalEntryNames whose calls get arguments printed.
enum PascalEntry : size_t { cinit = 2, pwrite = 3, dwrite = 5, dread = 6, dinit = 7, rwrite = 9 };

constexpr u16 cout = 0xFDED;
constexpr u16 getlnz = 0xFD67;
constexpr u16 getln = 0xFD6A;
constexpr u16 getln1 = 0xFD6F;
constexpr u16 nxtchar = 0xFD75;
constexpr u16 promptChar = 0x0033;
constexpr u16 inputBuffer = 0x0200;
constexpr u8 carriageReturn = 0x0D;
constexpr u8 backspace = 0x08;
constexpr size_t monitorLineLimit = 120;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// ---- Apple Pascal ----

void OsCallTrace::tracePascal(u16 pc) {
  if (!cpu || !memory) return;
  // Straight from main RAM, so the //e's alternate zero page is not consulted.
  const u16 base =
      static_cast<u16>(memory->mainRam[pascalTablePointer] | memory->mainRam[pascalTablePointer + 1] << 8);
  // Only pc from base to base+60 counts, the 21 three-byte entries.
  if (base < 0x0200 || pc < base || pc - base > 60) return;
  const u8 op = peekByte(base);
  // The table must start with JMP or JSR and repeat that opcode at +3 and +6 before any pc is read
  // as an entry.
  if (op != opJmp && op != opJsr) return;
  if (peekByte(static_cast<u16>(base + 3)) != op || peekByte(static_cast<u16>(base + 6)) != op) return;
  const unsigned offset = pc - base;
  // pc must land on an entry start; for example base+9 is index 3, PWRITE.
  if (peekByte(pc) != op || offset % 3 != 0) return;
  const size_t index = offset / 3;
  if (index < 2) return;  // CREAD and CWRITE: far too frequent to print
  // The return address on the stack less 2 gives the caller's JSR address.
  std::string line = formatText("PASC $%04X %s", static_cast<u16>(stackWord(1) - 2), pascalEntryNames[index]);
  const u8 a = cpu->A;
  switch (index) {
    case cinit:
      // These arguments are read from stack words above the return address.
      line += formatText(" break=$%04X syscom=$%04X", stackWord(3), stackWord(5));
      break;
    case pwrite:
    case rwrite:
      // Printable ASCII is shown as a character, anything else in hex.
      line += a >= 0x20 && a <= 0x7E ? formatText(" '%c'", a) : formatText(" $%02X", a);
      break;
    case dwrite:
    case dread:
      line += formatText(" unit=%d block=%u len=%u buf=$%04X drive=%u control=$%04X", a, stackWord(3),
                         stackWord(5), stackWord(7), stackWord(9), stackWord(11));
      break;
    case dinit:
      line += formatText(" drive=%d", a);
      break;
    default:
      break;
  }
  emitLine(std::move(line));
}

// ---- Monitor ----

void OsCallTrace::traceMonitor(u16 pc) {
  if (!cpu) return;
  const u8 sp = cpu->SP;
  // With a pending input call, it is first checked for a return or an abandoned stack; otherwise
  // only steps in $FD00-$FDFF go on to the COUT and entry checks.
  if (!pendingMonitor.empty()) {
    const PendingCall& input = pendingMonitor.back();
    // The line length is taken from X and its characters from $0200.
    if (pc == input.returnPc && sp == input.returnLevel) {
      const u8 n = cpu->X;
      std::string typed;
      std::string suffix;
      if (n > 0) {
        for (u8 i = 0; i < n; ++i) typed += caretChar(peekByte(static_cast<u16>(inputBuffer + i)));
      } else if (!monitorEcho.empty()) {
        suffix = " (DOS took " + quoted(monitorEcho) + ")";
      }
      emitLine("MON  " + input.text + " -> " + quoted(typed) + suffix);
      pendingMonitor.pop_back();
      return;
    }
    if (sp > input.returnLevel) {  // the stack unwound past the caller
      // The call is reported with whatever was echoed so far, and this pc is still checked below.
      emitLine("MON  " + input.text + " -> " + quoted(monitorEcho) + " (not returned)");
      pendingMonitor.pop_back();
    }
    if (pc < 0xFD00 || pc > 0xFDFF) return;
  }

  // COUT is traced only while its first byte is JMP (indirect); bit 7 is cleared from the
  // character.
  if (pc == cout && peekByte(cout) == opJmpIndirect) {
    monitorOutput(cpu->A & 0x7F);
    return;
  }
  const bool inputEntry = pc == getlnz || pc == getln || pc == getln1 || pc == nxtchar;
  // These addresses count as the Monitor's input routine only while GETLN begins with LDA $33.
  if (!inputEntry || peekByte(getln) != opLdaZeroPage || peekByte(getln + 1) != promptChar) return;

  // The caller's level is SP after the return address is popped, wrapped to 8 bits: SP=$F0 gives
  // $F2.
  const u16 level = static_cast<u8>(sp + 2);
  // Each entry falls through into the next: a later entry of the same call.
  if (!pendingMonitor.empty() && pendingMonitor.back().returnLevel == level) return;
  const u16 ret = stackWord(1);
  PendingCall call{static_cast<u16>(ret + 1), level, 0, 0, {}};
  std::string shown;
  // Text printed just before input is attached to the call as its prompt line instead of being
  // printed alone.
  if (!monitorLine.empty()) {
    shown = ' ';
    shown += quoted(monitorLine);
  }
  monitorLine.clear();
  monitorEcho.clear();
  std::string prompt;
  // Entries at GETLN1 and NXTCHAR skip the prompt character, so echo capture starts at once.
  if (pc == getln1 || pc == nxtchar) {
    monitorEchoState = 1;
  } else {
    monitorEchoState = 0;
    prompt = " '" + caretChar(peekByte(promptChar)) + "'";
  }
  call.text = formatText("$%04X ", static_cast<u16>(ret - 2)) + (pc == nxtchar ? "NXTCHAR" : "GETLN") +
              shown + prompt;
  dropUnreturned(pendingMonitor, level, 0xFF, "MON ");
  remember(pendingMonitor, std::move(call));
}

// Without a pending input call, characters build monitorLine, which is printed at a carriage
// return or at 120 characters. During input the echo is collected instead: state 0 skips the
// prompt, state 1 keeps typed characters and applies backspace, and state 2 ignores the rest.
void OsCallTrace::monitorOutput(u8 ch) {
  if (pendingMonitor.empty()) {
    if (ch != carriageReturn) {
      monitorLine += caretChar(ch);
      if (monitorLine.size() < monitorLineLimit) return;
    }
    // A carriage return on an empty line prints nothing.
    if (!monitorLine.empty()) emitLine("MON  " + quoted(monitorLine));
    monitorLine.clear();
    return;
  }
  switch (monitorEchoState) {
    case 0:  // the prompt character itself
      if (ch != carriageReturn) monitorEchoState = 1;
      break;
    case 1:
      if (ch == carriageReturn) {
        monitorEchoState = 2;
      } else if (ch == backspace) {
        if (!monitorEcho.empty()) monitorEcho.pop_back();
      } else if (monitorEcho.size() < monitorLineLimit) {
        monitorEcho += caretChar(ch);
      }
      break;
    default:  // the echo has ended
      break;
  }
}

}  // namespace qelp
