// The machine's run loop for the 65C02 without its bit instructions, under the
// debugger's instruction filter.

#include "core/M6502.h"
#include "core/M6502Execution.h"
#include "core/Memory.h"

template QELP_M6502_RUN_LOOP(Memory, plain65C02, true);
