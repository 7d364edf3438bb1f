// The machine's run loop for the NMOS 6502 under the debugger's instruction filter.

#include "core/M6502.h"
#include "core/M6502Execution.h"
#include "core/Memory.h"

template QELP_M6502_RUN_LOOP(Memory, nmos6502, true);
