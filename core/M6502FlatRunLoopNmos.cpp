// The flat test bus's run loop for the NMOS 6502.

#include "core/M6502Execution.h"
#include "core/M6502Flat.h"

template QELP_M6502_RUN_LOOP(FlatBus, nmos6502, false);
