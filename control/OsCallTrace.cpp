/*
 * Holds the tracer's shared machinery. Flags switch the kinds on and off, and emitLine is the
 * single output path, with a bounded history. The pending-call helpers keep each kind's stack of
 * unreturned calls. onPc filters each announced 6502 pc, skipping repeats and steps resumed after
 * an interrupt, and sends the rest to the kinds whose entry points or return addresses it could
 * be. The memory helpers decode arguments through peek only, and without attached memory every
 * byte reads as $FF.
 */
#include "control/OsCallTrace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "cards/Z80Bus.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace qelp {

namespace {

constexpr u16 mliEntry = 0xBF00;

bool inRange(u16 value, u16 first, u16 last) { return value >= first && value <= last; }

}  // namespace

// ---- configuration ----

void OsCallTrace::applyFlags(M6502* cpuToRead, Memory* memoryToRead, const OsCallTraceFlags& flags) {
  cpu = cpuToRead;
  memory = memoryToRead;
  mli = flags.mli != 0;
  bdos = flags.bdos != 0;
  smartPort = flags.smartPort != 0;
  pascal = flags.pascal != 0;
  monitor = flags.monitor != 0;
  disk = flags.disk != 0;
  mos = flags.mos != 0;
  cpm65 = flags.cpm65 != 0;
  // Pascal and the disk lines keep no pending list, so there is nothing of theirs to clear.
  if (!mli) pendingMli.clear();
  if (!bdos) pendingBdos.clear();
  if (!smartPort) pendingSmartPort.clear();
  if (!cpm65) pendingCpm65.clear();
  if (!monitor) {
    pendingMonitor.clear();
    monitorLine.clear();
    monitorEcho.clear();
  }
  mosWasInOs = false;
}

// ---- output ----

void OsCallTrace::emitLine(std::string line) {
  if (lineSink) lineSink(line);
  lines.push_back(std::move(line));
  // One line is trimmed per emit, so the history stays at 4,000 while emitted keeps counting.
  if (lines.size() > historyLimit) lines.pop_front();
  ++emitted;
}

void OsCallTrace::dropUnreturned(std::vector<PendingCall>& pending, u16 level, u16 mask, const char* prefix) {
  // Stack levels grow downward, so a pending call whose return level is at or below the new level
  // can no longer return. E.g. pending levels $F8 then $F4 and a new call at $F6: $F4 is closed,
  // $F8 stays. The mask limits the comparison to 8 bits for the 6502.
  while (!pending.empty() && (pending.back().returnLevel & mask) <= (level & mask)) {
    emitLine(formatText("%s ", prefix) + pending.back().text + " -> (no return)");
    pending.pop_back();
  }
}

void OsCallTrace::remember(std::vector<PendingCall>& pending, PendingCall&& call) {
  // A call beyond the limit is dropped without a line.
  if (pending.size() < pendingLimit) pending.push_back(std::move(call));
}

bool OsCallTrace::isRepeat(const std::vector<PendingCall>& pending, const PendingCall& call) {
  return !pending.empty() && pending.back().returnLevel == call.returnLevel &&
         pending.back().returnPc == call.returnPc;
}

// ---- the 6502 side ----

bool OsCallTrace::watchesCpuCalls() const { return mli || smartPort || pascal || monitor || mos || cpm65; }

u8 OsCallTrace::cpuSp() const { return cpu ? cpu->SP : 0; }

void OsCallTrace::onPc(u16 pc) {
  const u8 sp = cpuSp();
  // An announcement repeated before instructionCompleted is not dispatched twice.
  if (announced && pc == lastPc && sp == lastSp) return;
  announced = true;
  lastPc = pc;
  lastSp = sp;
  // The step an interrupt replaced comes back after RTI with the same pc and SP. It was dispatched
  // already, so it is consumed here.
  if (!interrupted.empty() && interrupted.back() == AnnouncedStep{pc, sp}) {
    interrupted.pop_back();
    return;
  }
  // MLI is consulted only at its entry $BF00 or at the newest pending call's return address.
  if (mli && (pc == mliEntry || (!pendingMli.empty() && pc == pendingMli.back().returnPc))) traceMli(pc);
  if (smartPort && (inRange(pc, 0xC100, 0xC7FF) ||
                    (!pendingSmartPort.empty() && pc == pendingSmartPort.back().returnPc))) {
    traceSmartPort(pc);
  }
  if (pascal) tracePascal(pc);
  // While a Monitor call is pending, every pc goes to it, not only those in page $FD.
  if (monitor && (inRange(pc, 0xFD00, 0xFDFF) || !pendingMonitor.empty())) traceMonitor(pc);
  if (mos) traceMos(pc);
  if (cpm65) traceCpm65(pc);
}

void OsCallTrace::noteInterrupted() {
  if (!announced) return;
  if (interrupted.size() >= interruptedLimit) interrupted.erase(interrupted.begin());
  interrupted.push_back({lastPc, lastSp});
  // Cleared so that the handler's first instruction is dispatched when it is announced.
  announced = false;
}

void OsCallTrace::discardPending() {
  pendingMli.clear();
  pendingBdos.clear();
  pendingSmartPort.clear();
  pendingMonitor.clear();
  pendingCpm65.clear();
  interrupted.clear();
  mosWasInOs = false;
  announced = false;
}

// ---- text routines ----

std::string OsCallTrace::formatText(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the untruncated length, hence the clamp to 255 below.
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

u8 OsCallTrace::peekByte(u16 addr) const { return memory ? memory->peek(addr) : 0xFF; }

u16 OsCallTrace::peekWord(u16 addr) const {
  return static_cast<u16>(peekByte(addr) | peekByte(static_cast<u16>(addr + 1)) << 8);
}

u16 OsCallTrace::paramWord(u16 base, unsigned offset) const {
  return peekWord(static_cast<u16>(base + offset));
}

u32 OsCallTrace::param24(u16 base, unsigned offset) const {
  return paramWord(base, offset) | static_cast<u32>(peekByte(static_cast<u16>(base + offset + 2))) << 16;
}

u32 OsCallTrace::param32(u16 base, unsigned offset) const {
  return param24(base, offset) | static_cast<u32>(peekByte(static_cast<u16>(base + offset + 3))) << 24;
}

u16 OsCallTrace::stackWord(unsigned offset) const {
  const unsigned sp = cpuSp();
  // Offsets wrap within page 1: SP $FE with offset 1 reads the low byte at $01FF and the high byte
  // at $0100.
  const u8 low = peekByte(static_cast<u16>(0x0100 + ((sp + offset) & 0xFF)));
  const u8 high = peekByte(static_cast<u16>(0x0100 + ((sp + offset + 1) & 0xFF)));
  return static_cast<u16>(low | high << 8);
}

std::string caretChar(u8 byte) {
  const char c = static_cast<char>(byte & 0x7F);
  if (c == 0x7F) return "^?";
  // A character with bit 5 or 6 set lies in $20-$7E and prints as itself; others get $40 added, so
  // $01 becomes ^A.
  if (c & 0x60) return std::string(1, c);
  return std::string{'^', static_cast<char>(c + 0x40)};
}

std::string OsCallTrace::readText(u16 addr, u8 terminator, size_t maxChars) const {
  std::string text;
  for (size_t i = 0; i < maxChars; ++i) {
    const u8 byte = peekByte(static_cast<u16>(addr + i));
    // A zero byte ends the text even when the terminator is something else.
    if (byte == terminator || byte == 0) break;
    text += caretChar(byte);
  }
  return text;
}

std::string OsCallTrace::prodosPathText(u16 addr) const {
  constexpr int nameLimit = 64;
  // The length byte's top bit is ignored and the length is capped at 64; e.g. $85 gives 5
  // characters.
  const int length = std::min(peekByte(addr) & 0x7F, nameLimit);
  std::string text = "\"";
  for (int i = 1; i <= length; ++i) {
    const char c = static_cast<char>(peekByte(static_cast<u16>(addr + i)) & 0x7F);
    text += (c & 0x60) && c != 0x7F ? c : '?';
  }
  return text + "\"";
}

namespace {

// A CP/M file control block's name from any byte source: "B:NAME.EXT".
template <typename PeekFn>
std::string fcbName(u16 fcb, PeekFn peek) {
  std::string text;
  const u8 drive = peek(fcb);
  if (drive != 0) {
    // Drive byte 1 is A:, wrapping every 16, so 17 is A: again; 0 prints no prefix.
    text += static_cast<char>('A' + ((drive - 1) % 16));
    text += ':';
  }
  for (int i = 1; i <= 11; ++i) {
    // Bytes 1-8 hold the name and 9-11 the type; padding spaces in either are skipped.
    if (i == 9) text += '.';
    const char c = static_cast<char>(peek(static_cast<u16>(fcb + i)) & 0x7F);
    if (c == ' ') continue;
    text += (c & 0x60) && c <= '~' ? c : '?';
  }
  // A type made only of spaces leaves a bare dot, which is removed.
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string OsCallTrace::fcbNameText(u16 fcb) const {
  return fcbName(fcb, [this](u16 addr) { return peekByte(addr); });
}

std::string z80FcbNameText(const Z80Bus& bus, u16 fcb) {
  return fcbName(fcb, [&bus](u16 addr) { return bus.peek(addr); });
}

}  // namespace qelp
