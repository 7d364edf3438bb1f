#pragma once
// The CPU over the flat test bus, as the tests and benchmarks use it. Its
// code is compiled once, in core/M6502Flat.cpp and its run loops' files.

#include "core/FlatBus.h"
#include "core/M6502Core.h"

extern template class BasicM6502<FlatBus>;

using FlatM6502 = BasicM6502<FlatBus>;
