// The run loop over the paged recording bus for the 65C02 without its bit instructions.

#include "PagedCpuTestBus.h"
#include "core/M6502Execution.h"

template QELP_M6502_RUN_LOOP(PagedCpuTestBus, plain65C02, false);
