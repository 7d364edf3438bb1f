// The CPU over the flat test bus, compiled once for the tests and benchmarks.

#include "core/M6502Flat.h"

#include "core/M6502Execution.h"

template class BasicM6502<FlatBus>;
