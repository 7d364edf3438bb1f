// The run loop over the paged recording bus for the NMOS 6502.

#include "PagedCpuTestBus.h"
#include "core/M6502Execution.h"

template QELP_M6502_RUN_LOOP(PagedCpuTestBus, nmos6502, false);
