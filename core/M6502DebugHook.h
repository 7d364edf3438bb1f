#pragma once
// The CPU's debug hook: called around every step of M6502::run so that the
// debugger can stop before an instruction and see each instruction and each
// interrupt entry as it completes.

#include "services/Types.h"

// The hook interface for a CPU type. The machine's CPU uses M6502DebugHook
// below; the CPU tests instantiate it for their own bus so that the very same
// run loop calls the hook.
template <class Cpu>
class BasicM6502DebugHook {
 public:
  virtual ~BasicM6502DebugHook() = default;
  // Before every step, with the PC of the instruction about to run; true
  // stops the run before it executes.
  virtual bool beforeInstruction(u16 pc) = 0;
  // After a step that executed an instruction (or idled while halted);
  // cycles is the step's total.
  virtual void afterInstruction(Cpu& cpu, u16 pcBefore, int cycles) = 0;
  // Instead of afterInstruction after a step that was an interrupt entry;
  // pcBefore is the PC interrupted, cycles is 7.
  virtual void onInterrupt(Cpu& cpu, u16 pcBefore, int cycles) = 0;
  // 65,536 bytes, one per address: the run loop calls the three functions
  // above only for instructions at addresses whose byte is not 0, and runs
  // the others as if there were no hook (a byte rather than a bit, so the
  // test before each instruction is one compare). Null (the default) asks
  // for every instruction. The loop asks again after every call it makes to
  // the hook.
  virtual const u8* instructionFilter() const { return nullptr; }
  // Set by the hook during an instruction (a watched access, say): the run
  // loop then asks beforeInstruction at the next boundary, marked or not.
  // beforeInstruction clears it.
  bool boundaryWanted = false;
};

class M6502;

// Implemented by qelp::Debugger.
class M6502DebugHook : public BasicM6502DebugHook<M6502> {};
