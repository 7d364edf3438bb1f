#pragma once
// Where the debugger reports each instruction the 6502 executes while an
// instruction trace runs. Called on the CPU's thread, under the machine
// mutex.

#include "core/BankId.h"
#include "services/Types.h"

class M6502;

namespace qelp {

class InstructionTraceSink {
 public:
  virtual ~InstructionTraceSink() = default;
  // The instruction at pc, in bank, is about to run.
  virtual void beforeInstruction(u16 pc, const BankId& bank) = 0;
  // It has run, taking cycles.
  virtual void afterInstruction(M6502& cpu, int cycles) = 0;
  // Instead of running it, the CPU entered an interrupt handler (cpu.PC is
  // the handler's address), taking cycles.
  virtual void onInterrupt(M6502& cpu, int cycles) = 0;
};

}  // namespace qelp
