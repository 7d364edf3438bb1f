// The CPU over the flat test bus, compiled once for the tests and
// benchmarks. Its run loops are compiled in core/M6502FlatRunLoop*.cpp, one
// loop per file.

#include "core/M6502Flat.h"

#include "core/M6502Execution.h"

extern template QELP_M6502_RUN_LOOP(FlatBus, nmos6502, false);
extern template QELP_M6502_RUN_LOOP(FlatBus, full65C02, false);
extern template QELP_M6502_RUN_LOOP(FlatBus, plain65C02, false);

template class BasicM6502<FlatBus>;
