// The flat test bus's run loop for the 65C02 with its bit instructions, WAI and STP.

#include "core/M6502Execution.h"
#include "core/M6502Flat.h"

template QELP_M6502_RUN_LOOP(FlatBus, full65C02, false);
