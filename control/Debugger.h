#pragma once
// The debugger: the one object that watches the 6502 while it runs. It is
// the CPU's debug hook (a stop before an instruction, a look after each
// instruction and interrupt entry) and Memory's watch sink (reads and writes
// of watched addresses). On every instruction boundary it decides whether to
// stop: execution breakpoints, a stop nobody has cleared yet, the run-to
// request, and instructions to pass once after a stop. It feeds the
// instruction trace and the OS-call tracer, and while profiling it counts
// visits and cycles per address and per video frame.
//
// All calls come from the thread that runs the CPU, under the machine mutex;
// the debugger has no lock of its own. The controller installs it as the
// CPU's hook only while isActive() says something is armed, so an idle
// debugger costs the CPU nothing.

#include <array>
#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "control/OsCallTrace.h"
#include "control/ProfileTypes.h"
#include "core/BankId.h"
#include "core/M6502DebugHook.h"
#include "core/MemoryWatchSink.h"
#include "services/Types.h"

class Memory;
class M6502;

namespace qelp {

class InstructionTraceSink;

// A breakpoint's or watchpoint's key; plain ones use bank {0,0,0} ("any").
struct BreakKey {
  u16 address = 0;
  BankId bank;
  // Ordered by address, then bank kind, index and sub, all unsigned.
  friend constexpr auto operator<=>(const BreakKey&, const BreakKey&) = default;
  friend constexpr bool operator==(const BreakKey&, const BreakKey&) = default;
};

// Comparison codes of conditions: 0 =, 1 !=, 2 <, 3 <=, 4 >, 5 >= (unsigned);
// any other code compares false.
bool applyCompare(i32 op, u32 a, u32 b);

// A condition on a register: applyCompare(op, register & mask, value).
struct BreakCondition {
  i32 reg = 0;  // 0 A, 1 X, 2 Y, 3 P, 4 SP, 5 PC; any other reads as 0
  i32 op = 0;
  u16 value = 0;
  u16 mask = 0xFFFF;
};

// The options and hit state of one breakpoint or watchpoint key.
struct BreakpointRecord {
  bool windowOn = false;          // only stop inside the raster window below
  u16 firstLine = 0;              // first scan line (a window may wrap: first > last)
  u16 lastLine = 311;             // last scan line; 311 covers a PAL frame
  u8 firstColumn = 0;             // first cycle of the line, 0-64
  u8 lastColumn = 64;             // last cycle of the line
  bool valueConditionOn = false;  // compare the accessed byte (watchpoints)
  i32 valueOp = 0;                // comparison code, as applyCompare
  u8 valueOperand = 0;            // right-hand side of the comparison
  u32 ignoreCount = 0;            // the first ignoreCount hits do not stop
  u64 hits = 0;                   // hits counted so far
  u64 lastHitInstruction = 0;     // hitInstruction() at the last counted hit
  u8 lastAccessKind = 0;          // of the last counted hit: 0 read or execute, 1 write
};

// An address at which execution must not stop the next time it gets there.
struct PassOnceEntry {
  u16 address = 0;
  BankId bank;
  i32 sp = -1;  // stack pointer when recorded; -1 when not known
};

// Why the CPU stopped. 1 and 4-10 stop before the instruction at pc runs;
// 2 and 3 stop after the instruction that made the access.
struct StopReason {
  static constexpr i32 none = 0;
  static constexpr i32 breakpoint = 1;
  static constexpr i32 readWatch = 2;
  static constexpr i32 writeWatch = 3;
  static constexpr i32 runToAddress = 4;  // reported by address-mode requests
  static constexpr i32 runToReturn = 5;   // reported by stack-mode (step out) requests
  static constexpr i32 runToCycle = 7;    // the cycle-mode request reached its cycle
};

struct StopRecord {
  i32 reason = StopReason::none;
  u16 pc = 0;                // instruction at which it stopped (watch: the one that made the access)
  u16 dataAddress = 0;       // watchpoints: the address read or written
  u8 value = 0;              // watchpoints: the byte read or written
  BankId pcBank;             // bank of pc
  BankId dataBank;           // watchpoints: bank of the access
  bool fromCardCpu = false;  // raised while a bus-owning card's CPU ran
  u64 cycle = 0;             // video-timeline cycle of the stop
};

// A watched address as Memory's watch flags are armed from it.
struct WatchpointInfo {
  u16 address = 0;
  u8 flags = 0;  // bit 0 read, bit 1 write
  BankId bank;   // {0,0,0} for plain watchpoints
};

// A temporary stop that fires once: at a video cycle (kind 7), at an address
// (optionally in a bank), or, in stack mode, when the current call frame has
// returned.
struct RunToRequest {
  BankId targetBank;              // address mode: kind 0 = any bank
  u16 targetAddress = 0;          // address mode
  i32 kind = 0;                   // 7 cycle mode; else address mode, or stack mode with stackCpu
  M6502* stackCpu = nullptr;      // stack mode when set
  Memory* stackMemory = nullptr;  // stack mode: opcodes and the stack page are peeked here
  u8 targetSp = 0;                // stack mode: fires at the first boundary with this SP...
  bool returning = false;         // ...once the return ending the frame has been seen
  std::vector<u8> shadowStack;    // SP of calls made since arming (SP + 3 of interrupts), <= 256
  bool skipOnce = false;          // do not look at skipAddress while SP = targetSp
  u16 skipAddress = 0;
  bool snapshotValid = false;           // the stack page was copied at arming
  u8 snapshotSp = 0;                    // SP at arming
  std::array<u8, 256> stackSnapshot{};  // $0100-$01FF at arming
  u64 targetCycle = 0;                  // cycle mode: the video cycle at which it fires
};

// Statistics of one video frame.
struct FrameStats {
  u64 frame = 0;            // frame number on the video timeline
  u64 cycles = 0;           // CPU cycles run in it
  u64 interruptCycles = 0;  // of those, inside interrupt handlers (entries included)
  u32 interruptEntries = 0;
};

// One executed instruction of the history.
struct HistoryEntry {
  u16 pc = 0;
  u16 nextPc = 0;
  u8 a = 0, x = 0, y = 0, p = 0, sp = 0;  // after the instruction
  i32 cycles = 0;
  BankId bank;  // bank of pc
};

// Optional watcher of everything the debugger sees.
class DebugObserver {
 public:
  virtual ~DebugObserver() = default;
  // Before every instruction that runs.
  virtual void instructionBoundary(u16 pc, const BankId& bank) = 0;
  // Around each run of a bus-owning card's CPU.
  virtual void cardCpuActive(bool active) = 0;
  // After an instruction (or interrupt entry) of more than 0 cycles.
  virtual void instructionExecuted(u8 sp, int cycles, u64 frame) = 0;
  virtual void interruptEntered(u8 sp, int cycles, u64 frame) = 0;
};

class Debugger final : public M6502DebugHook, public MemoryWatchSink {
 public:
  static constexpr size_t passOnceLimit = 8;
  static constexpr size_t shadowStackLimit = 256;
  static constexpr size_t frameRingSize = 256;
  static constexpr int interruptLevelLimit = 8;
  static constexpr u64 frameCyclesNtsc = 17030;
  static constexpr u64 frameCyclesPal = 20280;
  static constexpr u64 cyclesPerLine = 65;

  // ---- wiring (set by the controller and the front end) ----
  Memory* memory = nullptr;                   // not owned; null makes banks "any" and cycles 0
  InstructionTraceSink* traceSink = nullptr;  // not owned; the instruction trace, or null
  OsCallTrace osCallTrace;                    // the OS-call tracer, owned
  OsCallWatcher* osCalls = &osCallTrace;      // what the hooks feed: the tracer, or null
  M6502* conditionCpu = nullptr;              // not owned; registers for conditions; null = all false
  DebugObserver* observer = nullptr;          // not owned
  bool cardCpuRunning = false;                // a bus-owning card's CPU runs now (controller)
  bool evaluateOnly = false;                  // breakpoint checks count nothing and match at once
  bool watchesSuppressed = false;             // checkWatch returns at once

  Debugger() = default;
  Debugger(const Debugger&) = delete;
  Debugger& operator=(const Debugger&) = delete;

  // ---- breakpoints ----
  void addBreakpoint(u16 address);
  void removeBreakpoint(u16 address);
  void addBankedBreakpoint(u16 address, const BankId& bank);
  void removeBankedBreakpoint(u16 address, const BankId& bank);
  // A condition on a plain (bank kind 0) or banked breakpoint; replaces any earlier one.
  void setBreakpointCondition(u16 address, const BankId& bank, const BreakCondition& condition);
  // The options and hit state of a breakpoint key (created with defaults).
  BreakpointRecord& breakpointRecord(u16 address, const BankId& bank = {});
  bool hasBreakpointAt(u16 pc, const BankId& bank) const;

  // ---- stops ----
  const StopRecord& stopRecord() const { return stop; }
  void clearStop() { stop = StopRecord{}; }
  // Lets the instruction at pc run once without stopping; sp is the stack
  // pointer now (-1 when not known). Entries of deeper or equal stack level
  // are dropped, and at most 8 are kept.
  void passBreakpointOnce(u16 pc, int sp);
  const std::vector<PassOnceEntry>& passOnceEntries() const { return passOnce; }
  // Something is armed, so the CPU must call the hook.
  bool isActive() const;
  // Back to a fresh run: run-to request, pass-once list, stop and the
  // tracer's pending calls go; breakpoints and watchpoints stay. The profile
  // goes too unless keepProfile.
  void reset(bool keepProfile);
  // Bookkeeping of an instruction boundary for a manual single step: counts
  // a breakpoint's hit but never stops, and steps past a stop at pc.
  void beforeSingleStep(u16 pc) { noteInstruction(pc, true); }

  // ---- watchpoints and run-to requests (DebuggerWatch.cpp) ----
  // Adds the flag bits (1 read, 2 write) to a plain (bank kind 0) or banked watchpoint.
  void addWatchpoint(u16 address, u8 flags, const BankId& bank = {});
  // Removes the flag bits; a watchpoint left with none is gone with its hit record.
  void removeWatchpoint(u16 address, u8 flags, const BankId& bank = {});
  BreakpointRecord& watchpointRecord(u16 address, const BankId& bank = {});
  std::vector<WatchpointInfo> listWatchpoints() const;
  bool hasWatchpoints() const { return watchCount + bankedWatchpoints.size() > 0; }
  void armRunToCycle(u64 videoCycle);
  void armRunToAddress(u16 address, const BankId& bank);
  // Stops once the subroutine the CPU is in now has returned to its caller.
  void armRunToReturn(M6502& cpu, Memory& stackMemory);
  const RunToRequest& runToRequest() const { return runTo; }
  bool runToArmed() const { return runToPending.load(std::memory_order_relaxed); }
  // The controller cancels whenever it pauses, possibly from a thread other
  // than the CPU's, so this is the one field written outside the machine mutex.
  void cancelRunTo() { runToPending.store(false, std::memory_order_relaxed); }
  // Between instructions of a bus-owning card's CPU: fires a due cycle-mode request.
  bool checkCycleStop(u16 pc);

  // ---- profile and statistics (DebuggerProfile.cpp) ----
  void setProfiling(bool on) { profiling = on; }
  bool isProfiling() const { return profiling; }
  void resetProfile();
  // Entries with visits, by cycles descending, then address and bank ascending; at most limit.
  std::vector<ProfileEntry> profileEntries(u64 limit) const;
  // Frame number of the first cycle of a step of `cycles` that has just ended.
  u64 frameOfInstruction(int cycles) const;
  void addFrameCycles(int cycles, bool inInterrupt, u64 frame);
  // Finished frames, oldest first (at most 256), and the frame in progress.
  std::vector<FrameStats> finishedFrames() const;
  const FrameStats* frameInProgress() const { return currentFrameValid ? &currentFrame : nullptr; }
  int interruptDepth() const { return interruptDepthNow; }
  // History of executed instructions in a ring of `capacity` (at least 1) while on.
  void setHistory(bool on, size_t capacity = 1024);
  std::vector<HistoryEntry> historyEntries() const;  // oldest first

  // ---- M6502DebugHook ----
  bool beforeInstruction(u16 pc) override;
  void afterInstruction(M6502& cpu, u16 pcBefore, int cycles) override;
  void onInterrupt(M6502& cpu, u16 pcBefore, int cycles) override;
  // The addresses of plain and banked breakpoints while nothing else armed
  // needs every instruction; null otherwise.
  const u8* instructionFilter() const override;

  // ---- MemoryWatchSink ----
  void onMemoryAccess(u16 address, u8 value, bool isWrite) override;
  void checkWatch(u16 address, u8 value, bool isWrite, const BankId& bank) override;

 private:
  using HitMap = std::map<BreakKey, BreakpointRecord>;

  void noteInstruction(u16 pc, bool stepping);
  // Sets or clears the address's byte in breakpointAddresses.
  void refreshBreakpointAddress(u16 address);
  bool checkBreakpoints(u16 pc);
  bool evaluateBreakpoint(HitMap& hits, const BreakKey& key, u64 now, int value, u8 accessKind,
                          bool countOnce);
  void undoHitThisInstruction(HitMap& hits, const BreakKey& key);
  bool evaluateCondition(const BreakCondition& condition) const;
  bool evaluateRunTo(u16 pc);
  bool evaluateStackRunTo(u16 pc);
  bool passOnceHolds(u16 pc, const BankId& bank) const;
  bool watchesCpuCalls() const;
  // Something armed reads currentBank (breakpoints, watchpoints, the
  // profile, the history, the trace, the observer, pass-once entries, a
  // run-to request).
  bool banksNeeded() const;
  BankId bankOf(u16 address, bool isWrite = false) const;
  u64 videoNow() const;  // the video cycle of the machine clock; 0 without memory
  // Tells the 6502's instructions apart, whether or not the run stopped at
  // their boundaries: the machine clock stands at an instruction's start
  // until it ends (the boundary count without memory).
  u64 instructionStamp() const;
  // Which instruction a hit belongs to: breakpoints count at boundaries (the
  // boundary count, which an interrupt step in place of the instruction
  // keeps), watchpoints inside instructions the run may not stop before.
  u64 hitInstruction(const HitMap& hits) const;
  // currentPc and currentBank for the instruction under way: as noted at its
  // boundary, or from the CPU when the run did not stop there.
  void noteRunningInstruction();
  void beginFrame(u64 frame);
  void profileAfterInstruction(M6502& cpu, u16 pc, int cycles);
  void profileAfterInterrupt(M6502& cpu, int cycles);

  // Members in the order of their roles: hit state, counters, conditions,
  // profile, tables, requests, the stop.
  HitMap breakpointHits;             // hit state of execution breakpoints
  HitMap watchpointHits;             // hit state of watchpoints
  u64 lastWatchStopInstruction = 0;  // instructionStamp() at the last watch stop
  bool passOncePending = false;      // passOncePendingEntry belongs to this instruction
  u64 instructionCounter = 0;        // instruction boundaries seen
  u64 notedInstruction = 0;          // instructionStamp() when currentPc and currentBank were noted
  std::map<BreakKey, BreakCondition> bankedConditions;
  std::map<u16, BreakCondition> plainConditions;
  bool profiling = false;                                 // profile counting on
  bool historyOn = false;                                 // history recording on
  std::map<BreakKey, ProfileEntry> profile;               // per-address profile
  FrameStats currentFrame;                                // statistics of the frame in progress...
  bool currentFrameValid = false;                         // ...when valid
  std::array<u8, interruptLevelLimit> interruptLevels{};  // SP + 3 of each interrupt not yet left
  int interruptDepthNow = 0;                              // 0-8
  std::array<FrameStats, frameRingSize> frameRing{};      // finished frames
  size_t frameRingIndex = 0;                              // next slot to write
  size_t frameRingFill = 0;                               // slots holding a frame, at most 256
  BankId currentBank;                                     // bank of the current instruction, when banksNeeded
  std::set<BreakKey> bankedBreakpoints;
  std::map<BreakKey, u8> bankedWatchpoints;  // flags: bit 0 read, bit 1 write
  std::vector<HistoryEntry> history;         // ring of executed instructions
  size_t historyIndex = 0;                   // next slot to write
  size_t historyFill = 0;
  std::vector<u8> breakpointBits;  // 8192 bytes once used: one bit per address with a plain breakpoint
  std::vector<u8> watchFlags;      // 65536 bytes once used: bit 0 read, bit 1 write watch
  std::array<u8, 0x10000> breakpointAddresses{};  // 1 at each address with any breakpoint
  u64 breakpointCount = 0;                        // bits set in breakpointBits
  u64 watchCount = 0;                             // non-zero bytes in watchFlags
  RunToRequest runTo;                             // the run-to request...
  std::atomic<bool> runToPending{false};          // ...while armed
  std::vector<PassOnceEntry> passOnce;            // at most 8, oldest first
  PassOnceEntry passOncePendingEntry;             // taken from passOnce for a manual step
  u16 currentPc = 0;                              // address of the current instruction
  StopRecord stop;                                // the current stop
};

}  // namespace qelp
