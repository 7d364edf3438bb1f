// The Acorn MOS trace, for an MOS environment running in the //e's auxiliary
// memory. The MOS lives at $C000 and above: a call is an instruction at $D000
// or above reached straight from below $C000, its return the first
// instruction below $C000 after it. One call is tracked at a time.

#include <array>

#include "control/OsCallTrace.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace qelp {

namespace {

// Traces calls into an Acorn-style MOS running in the //e's auxiliary memory, one call at a time.
// traceMos is fed each program counter and prints entries at $8000 and $8003 straight away. A call
// is noted when control first reaches $D000 or above from below $C000. Its entry is found by
// matching the target against the handler addresses in the RAM vectors or the BRK vector, and
// mosCallTextFor describes the entry registers. When control next drops below $C000, the saved
// text is printed with the returned registers; mosWasInOs, mosCallPending and the mosCall fields
// carry this state between steps.
constexpr u16 osfind = 0xFFCE;
constexpr u16 osgbpb = 0xFFD1;
constexpr u16 osbput = 0xFFD4;
constexpr u16 osbget = 0xFFD7;
constexpr u16 osargs = 0xFFDA;
constexpr u16 osfile = 0xFFDD;
constexpr u16 osword = 0xFFF1;
constexpr u16 osbyte = 0xFFF4;
constexpr u16 oscli = 0xFFF7;
// Read as the BRK handler's address, and also used as a marker entry value that mosCallTextFor
// reports as a BRK.
constexpr u16 brkVector = 0xFFFE;
constexpr u8 carriageReturn = 0x0D;
// Passed to readText as the length cap for every quoted string in this file.
constexpr size_t textLimit = 64;

// A handler reached through one of these vectors is reported as if the matching standard entry had
// been called, so both a jump to the entry and a jump straight to the handler are recognised.
struct MosVector {
  u16 vector;  // where the MOS keeps the handler's address
  u16 entry;   // the standard entry that calls through it
};

// For the character vectors mosCallTextFor has no case, returns empty text, and so no pending call
// is set.
constexpr std::array<MosVector, 11> mosVectors = {{{0x0208, oscli},
                                                   {0x020A, osbyte},
                                                   {0x020C, osword},
                                                   {0x020E, 0xFFEE},  // character output: never printed
                                                   {0x0210, 0xFFE0},  // character input: never printed
                                                   {0x0212, osfile},
                                                   {0x0214, osargs},
                                                   {0x0216, osbget},
                                                   {0x0218, osbput},
                                                   {0x021A, osgbpb},
                                                   {0x021C, osfind}}};

// Gives a label for the listed OSBYTE numbers and nullptr for any other, which mosCallTextFor
// takes as no label.
const char* osbyteName(u8 a) {
  switch (a) {
    case 0x00:
      return "OS version";
    case 0x02:
      return "select input";
    case 0x03:
      return "select output";
    case 0x7C:
      return "clear Escape";
    case 0x7D:
      return "set Escape";
    case 0x7E:
      return "acknowledge Escape";
    case 0x7F:
      return "end of file?";
    case 0x80:
      return "read ADC / buffer";
    case 0x81:
      return "read key with time limit";
    case 0x82:
      return "read high-order address";
    case 0x83:
      return "read OSHWM";
    case 0x84:
      return "read HIMEM";
    case 0x85:
      return "HIMEM for mode";
    case 0x86:
      return "read text cursor";
    case 0x8B:
      return "set filing system options";
    case 0xDA:
      return "clear VDU queue";
    default:
      return nullptr;
  }
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// A byte as "$xx", with the character in quotes when it is printable.
std::string mosByteText(u8 value) {
  std::string text = OsCallTrace::formatText("$%02X", value);
  // Only 0x20 to 0x7E get the quoted character; for example 0x0D yields just "$0D".
  if (value >= 0x20 && value <= 0x7E) text += " '" + caretChar(value) + "'";
  return text;
}

// Uses the service number in A and reads the MOS zero-page workspace: the command text at the
// pointer in $F2 plus Y for 4 and 9, the error pointer at $FD for 6, and the saved OSBYTE/OSWORD
// values at $EF-$F1 for 7 and 8. Other numbers print in decimal.
std::string OsCallTrace::mosServiceText(u8 service) const {
  const u8 y = cpu->Y;
  switch (service) {
    case 4:
      return "OSCLI " + quoted(readText(static_cast<u16>(peekWord(0xF2) + y), carriageReturn, textLimit));
    case 6: {
      // The error block holds its number in the first byte and a zero-terminated message after it.
      const u16 error = peekWord(0xFD);
      return formatText("ERROR %d ", peekByte(error)) +
             quoted(readText(static_cast<u16>(error + 1), 0, textLimit));
    }
    case 7:
      return formatText("OSBYTE $%02X X=$%02X Y=$%02X", peekByte(0xEF), peekByte(0xF0), peekByte(0xF1));
    case 8:
      return formatText("OSWORD $%02X", peekByte(0xEF));
    case 9:
      return "*HELP " + quoted(readText(static_cast<u16>(peekWord(0xF2) + y), carriageReturn, textLimit));
    default:
      return formatText("%d", service);
  }
}

// X and Y form the parameter address as Y*256+X, so X=$00, Y=$09 gives $0900. An empty result
// means the entry is not traced.
std::string OsCallTrace::mosCallTextFor(u16 entry) const {
  const u8 a = cpu->A;
  const u8 x = cpu->X;
  const u8 y = cpu->Y;
  const u16 xy = static_cast<u16>(y << 8 | x);
  switch (entry) {
    case osfind:
      return a != 0 ? formatText("OSFIND open $%02X ", a) + quoted(readText(xy, carriageReturn, textLimit))
                    : formatText("OSFIND close handle=%d", y);
    case osgbpb:
      return formatText("OSGBPB A=$%02X block=$%04X", a, xy);
    case osbput:
      return formatText("OSBPUT handle=%d ", y) + mosByteText(a);
    case osbget:
      return formatText("OSBGET handle=%d", y);
    case osargs:
      return formatText("OSARGS A=$%02X handle=%d", a, y);
    case osfile:
      // OSFILE's block starts with the filename's address, so the name is read through one more
      // pointer.
      return formatText("OSFILE A=$%02X ", a) + quoted(readText(peekWord(xy), carriageReturn, textLimit));
    case osword:
      // OSWORD 0's block holds the buffer address and, at offset 2, the maximum length; the typed
      // line is added on return in traceMos.
      return a != 0 ? formatText("OSWORD $%02X block=$%04X", a, xy)
                    : formatText("OSWORD 0 (read line) buf=$%04X max=%d", peekWord(xy),
                                 peekByte(static_cast<u16>(xy + 2)));
    case osbyte: {
      std::string text = formatText("OSBYTE $%02X", a);
      if (const char* name = osbyteName(a)) text += std::string(" (") + name + ")";
      return text + formatText(" X=$%02X Y=$%02X", x, y);
    }
    case oscli:
      return "OSCLI " + quoted(readText(xy, carriageReturn, textLimit));
    case brkVector: {
      // The message starts at the resume address, and the byte just before it is the error number.
      const u16 resume = stackWord(2);  // what the BRK or interrupt pushed
      return formatText("BRK %d ", peekByte(static_cast<u16>(resume - 1))) +
             quoted(readText(resume, 0, textLimit));
    }
    default:
      return {};
  }
}

void OsCallTrace::traceMos(u16 pc) {
  // Returns at once unless swRamRd is set, so nothing is traced while reads come from main RAM.
  if (!cpu || !memory || !(memory->iieSwitches & Memory::swRamRd)) return;
  // The title is read as a zero-terminated string from $8009.
  if (pc == 0x8000 || pc == 0x8003) {
    const std::string title = quoted(readText(0x8009, 0, textLimit));
    if (pc == 0x8000) {
      emitLine("MOS  LANGUAGE " + title + formatText(" A=$%02X", cpu->A));
    } else {
      emitLine("MOS  SERVICE " + title + " " + mosServiceText(cpu->A));
    }
  }
  const bool inOs = pc >= 0xC000;
  // A call starts only on the first step into $D000 or above from outside $C000 and up, so code
  // the MOS runs internally starts nothing.
  if (!mosWasInOs && pc >= 0xD000) {
    u16 entry = pc;
    for (const MosVector& v : mosVectors) {
      // The first matching vector wins; a BRK vector match overrides it below.
      if (peekWord(v.vector) == pc) {
        entry = v.entry;
        break;
      }
    }
    if (peekWord(brkVector) == pc) entry = brkVector;
    std::string text;
    // Only entries from $FFC8 up are described. Any other target yields empty text, which clears a
    // pending call.
    if (entry >= 0xFFC8) text = mosCallTextFor(entry);
    mosCallPending = !text.empty();
    mosCallText = std::move(text);
    // The entry registers are kept because, on return, the OSWORD 0 buffer must be found after X
    // and Y have changed.
    mosCallA = cpu->A;
    mosCallX = cpu->X;
    mosCallY = cpu->Y;
    mosCallEntry = entry;
  }
  // $C000-$CFFF counts as inside, so passing through it does not end the call.
  if (mosWasInOs && pc < 0xC000 && mosCallPending) {
    std::string line =
        "MOS  " + mosCallText + formatText(" -> A=$%02X X=$%02X Y=$%02X", cpu->A, cpu->X, cpu->Y);
    if (mosCallEntry == osword && mosCallA == 0) {
      const u16 buffer = peekWord(static_cast<u16>(mosCallY << 8 | mosCallX));
      line += ' ';
      line += quoted(readText(buffer, carriageReturn, textLimit));
    }
    emitLine(std::move(line));
    mosCallPending = false;
  }
  // Set last, so the checks above compare with the previous step's location.
  mosWasInOs = inOs;
}

}  // namespace qelp
