// The CPU over Memory, compiled once for the machine. Its run loops are
// compiled in core/M6502RunLoop*.cpp, one loop per file.

#include "core/M6502.h"

#include "core/M6502Execution.h"
#include "core/Memory.h"

// The hang and BRK traces print these; without them they would print nothing.
static_assert(m6502_detail::HasIieSwitches<Memory> && m6502_detail::DescribesLanguageCard<Memory>);
static_assert(Memory::swAltZp == 0x10, "the TRAMP line reads ALTZP as bit 4");

extern template QELP_M6502_RUN_LOOP(Memory, nmos6502, false);
extern template QELP_M6502_RUN_LOOP(Memory, nmos6502, true);
extern template QELP_M6502_RUN_LOOP(Memory, plain65C02, false);
extern template QELP_M6502_RUN_LOOP(Memory, plain65C02, true);

template class BasicM6502<Memory>;
