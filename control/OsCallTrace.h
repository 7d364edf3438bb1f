#pragma once
// The OS-call tracer: watches the guest calling into the entry points of the
// operating systems it runs and writes one text line per call, with the
// caller's address, the call's name, its decoded arguments and, for calls
// that return, the decoded result.
//
// Kinds, each switched on by its own flag:
//   ProDOS MLI ("MLI  "), SmartPort firmware ("SP   "), Apple Pascal BIOS
//   ("PASC "), Monitor output and line input ("MON  "), CP/M-65 ("CPM65 ")
//   and Acorn MOS ("MOS  ") on the 6502; CP/M BDOS ("BDOS ") on a card's
//   Z80; and ready-made disk lines that cards hand over.
//
// Pairing calls with returns
// --------------------------
// A recognised call is kept as a PendingCall holding the address where the
// caller resumes and the stack level it then has. Its line is written when
// an instruction at that address runs with exactly that stack level, so a
// nested call's line comes before its caller's. A later call of the same kind
// from the same or a shallower level closes every pending call that can no
// longer return (" -> (no return)"); only the newest pending call is ever
// compared with the pc. At most 16 calls per kind are pending: deeper ones
// are neither recorded nor printed.
//
// Interrupts
// ----------
// The debugger announces every instruction before it runs (onPc). When the
// CPU takes an interrupt instead, the announced step is remembered (up to 16)
// so that it is not dispatched a second time when it resumes after the
// handler's RTI.
//
// The tracer only reads: registers, and memory through Memory::peek or the
// Z80 card's Z80Bus::peek, so tracing never changes the machine. Guest text
// is only ever a formatting argument. All calls come from the thread that
// runs the machine, under the machine mutex; there is no lock here.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "control/ControlInterfaces.h"
#include "core/CardTraceHooks.h"
#include "services/Types.h"

class M6502;
class Memory;
class Z80;

namespace qelp {

class Z80Bus;

// The eight enable bytes the front end hands over, in this order.
struct OsCallTraceFlags {
  u8 mli = 0;        // ProDOS MLI
  u8 bdos = 0;       // CP/M BDOS of a card's Z80
  u8 smartPort = 0;  // SmartPort firmware calls
  u8 pascal = 0;     // Apple Pascal BIOS jump table
  u8 monitor = 0;    // Monitor text output and line input
  u8 disk = 0;       // cards' disk lines
  u8 mos = 0;        // Acorn MOS (no option switches it on)
  u8 cpm65 = 0;      // CP/M-65 (no option switches it on)
};

// One call that has been seen and waits for its return.
struct PendingCall {
  u16 returnPc = 0;     // where the caller resumes
  u16 returnLevel = 0;  // the caller's SP after the return (6502: 8 bits; Z80: 16)
  u8 number = 0;        // function or command number (0 for Monitor input)
  u16 param = 0;        // parameter word (0 for Monitor input)
  std::string text;     // the line without its kind prefix
};

// An announced 6502 instruction that an interrupt entry replaced.
struct AnnouncedStep {
  u16 pc = 0;
  u8 sp = 0;
  friend bool operator==(const AnnouncedStep&, const AnnouncedStep&) = default;
};

// A byte as text: printable characters as themselves (bit 7 ignored), $7F as
// "^?", other control values as a caret and the letter ($01 -> "^A").
std::string caretChar(u8 byte);

// "$xx", followed by the character in single quotes when it is printable.
std::string mosByteText(u8 value);

// The name in a CP/M file control block in a Z80 card's memory.
std::string z80FcbNameText(const Z80Bus& bus, u16 fcb);

class OsCallTrace final : public Z80Observer, public OsCallWatcher {
 public:
  static constexpr size_t pendingLimit = 16;      // pending calls per kind
  static constexpr size_t interruptedLimit = 16;  // remembered interrupted steps
  static constexpr size_t historyLimit = 4000;    // lines kept in the history

  // ---- configuration ----
  // Receives every emitted line (without a line end); empty: history only.
  std::function<void(const std::string&)> lineSink;

  OsCallTrace() = default;
  OsCallTrace(const OsCallTrace&) = delete;
  OsCallTrace& operator=(const OsCallTrace&) = delete;
  ~OsCallTrace() override = default;  // calls still pending leave no line

  // Attaches the CPU and memory the 6502-side kinds read and copies the
  // flags. A kind switched off forgets its pending calls without a line (the
  // Monitor also its partial lines); the MOS in-OS flag always clears.
  void applyFlags(M6502* cpu, Memory* memory, const OsCallTraceFlags& flags);

  // ---- output ----
  // The single output path: the sink, then the history of the last 4,000 lines.
  void emitLine(std::string line);
  const std::deque<std::string>& history() const { return lines; }
  u64 lineCount() const { return emitted; }

  // ---- OsCallWatcher (called by the debugger) ----
  bool watchesCpuCalls() const override;
  void onPc(u16 pc) override;
  void instructionCompleted() override { announced = false; }
  void noteInterrupted() override;
  void discardPending() override;

  // ---- Z80Observer / CardTraceSink (called by cards) ----
  void traceLine(const char* line) override { emitLine(line); }
  void onInstruction(Z80& core) override { onZ80Instruction(core); }
  // The CP/M BDOS trace of a card's Z80.
  void onZ80Instruction(Z80& core);

  // ---- text routines shared by the kinds ----
  // printf into 256 bytes: a piece holds at most 255 characters.
  [[gnu::format(printf, 1, 2)]] static std::string formatText(const char* format, ...);
  u8 peekByte(u16 addr) const;  // $FF without memory
  u16 peekWord(u16 addr) const;
  u16 paramWord(u16 base, unsigned offset) const;
  u32 param24(u16 base, unsigned offset) const;
  u32 param32(u16 base, unsigned offset) const;
  // The word at $0100 + ((SP + offset) mod 256), high byte on the next stack byte.
  u16 stackWord(unsigned offset) const;
  // Up to maxChars bytes from addr in caret form, ending before the
  // terminator (the whole byte) or a zero.
  std::string readText(u16 addr, u8 terminator, size_t maxChars) const;
  // A length-prefixed ProDOS name in double quotes, at most 64 characters.
  std::string prodosPathText(u16 addr) const;
  // The name in a CP/M file control block in 6502 memory.
  std::string fcbNameText(u16 fcb) const;

  // ---- per-kind text builders ----
  std::string mliCallText(u8 number, u16 param) const;
  std::string mliResultText(const PendingCall& call, u8 a, bool carry) const;
  std::string smartPortCallText(u8 command, u32 param) const;
  std::string smartPortResultText(const PendingCall& call, u8 a, bool carry) const;
  // The slot ROM page at `page` ($C100-$C700) is SmartPort firmware: its
  // bytes 1, 3, 5 and 7 are $20, $00, $03 and $00.
  bool smartPortFirmwareAt(u16 page) const;
  static std::string bdosCallText(const Z80Bus& bus, u8 number, u16 de);

 private:
  // The kinds, each consulted by onPc (or the Z80 hook) while it is on.
  void traceMli(u16 pc);
  void traceSmartPort(u16 pc);
  void tracePascal(u16 pc);
  void traceMonitor(u16 pc);
  void traceMos(u16 pc);
  void traceCpm65(u16 pc);
  void monitorOutput(u8 ch);
  std::string mosCallTextFor(u16 entry) const;
  std::string mosServiceText(u8 service) const;

  // Closes every pending call at the same or a shallower stack level.
  void dropUnreturned(std::vector<PendingCall>& pending, u16 level, u16 mask, const char* prefix);
  // Records a call unless 16 are pending already.
  static void remember(std::vector<PendingCall>& pending, PendingCall&& call);
  static bool isRepeat(const std::vector<PendingCall>& pending, const PendingCall& call);
  u8 cpuSp() const;

  M6502* cpu = nullptr;      // not owned; registers of the 6502-side kinds
  Memory* memory = nullptr;  // not owned; read through Memory::peek
  bool mli = false, bdos = false, smartPort = false, pascal = false;
  bool monitor = false, mos = false, cpm65 = false, disk = false;
  std::vector<PendingCall> pendingMli;
  std::vector<PendingCall> pendingBdos;
  std::vector<PendingCall> pendingSmartPort;
  std::vector<PendingCall> pendingMonitor;
  std::vector<PendingCall> pendingCpm65;
  std::string monitorLine;                      // Monitor output since the last return, no input pending
  std::string monitorEcho;                      // Monitor output echoed while an input call is pending
  int monitorEchoState = 0;                     // 0 prompt expected, 1 collecting the echo, 2 echo ended
  bool mosWasInOs = false;                      // the previous instruction lay at $C000 or above
  std::string mosCallText;                      // the MOS call waiting for its return
  u8 mosCallA = 0, mosCallX = 0, mosCallY = 0;  // registers at that call
  u16 mosCallEntry = 0;                         // the MOS entry it stands for
  bool mosCallPending = false;
  u32 cpm65Sector = 0;     // last sector given to the CP/M-65 BIOS
  u16 cpm65Dma = 0;        // last DMA address given to the CP/M-65 BIOS
  bool announced = false;  // onPc announced an instruction that has not completed
  u16 lastPc = 0;          // the last dispatched announcement
  u8 lastSp = 0;
  std::vector<AnnouncedStep> interrupted;  // newest last, at most 16
  std::deque<std::string> lines;           // the last 4,000 emitted lines, oldest first
  u64 emitted = 0;                         // lines emitted since construction
};

}  // namespace qelp
