// Memory: the few places that reach into the CPU. Kept in one unit so that
// Memory.h needs only a forward declaration of M6502.

#include "core/M6502.h"
#include "core/M6502Diagnostics.h"
#include "core/Memory.h"

int Memory::cpuInFlightCycles() const { return cpu ? cpu->cycles : 0; }

const int* Memory::cpuInFlightCyclesRef() const { return cpu ? &cpu->cycles : nullptr; }

u16 Memory::cpuPc() const { return cpu ? cpu->PC : 0; }

u16 Memory::cpuInstructionPc() const {
  if (!cpu) return 0;
  // PC moves on as the instruction fetches its operands; the start is noted
  // in the diagnostics. An interrupt entry changes PC only at its end.
  return cpu->inInterruptEntry ? cpu->PC : cpuDiagnostics.previousInstructionPc();
}

void Memory::cpuSetIrqSource(int source, bool level) {
  if (cpu) cpu->setIrqSource(source, level);
}

void Memory::cpuTriggerNmi() {
  if (cpu) cpu->triggerNmi();
}

void Memory::cpuDumpJumpTrail(const char* title) { dumpJumpTrail(title); }
