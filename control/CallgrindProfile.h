#pragma once
// Turns the debugger's profile into a callgrind-format text, so that
// callgrind tools (callgrind_annotate, KCachegrind) can show where a guest
// program spends its cycles. Every memory bank becomes an object and a file,
// every symbol-delimited stretch of code a function, and every address a cost
// line with two events, Cycles and Visits. Writing the text to disk is left to
// the caller.

#include <string>
#include <vector>

#include "control/ProfileTypes.h"
#include "control/SymbolTable.h"
#include "core/BankId.h"
#include "services/Types.h"

// The whole callgrind file for the entries with at least one visit. symbols
// may be null; cmd names the profiled program ("Apple II" when empty).
[[nodiscard]] std::string formatCallgrindProfile(const std::vector<ProfileEntry>& entries,
                                                 const SymbolTable* symbols, const std::string& cmd);

// The function an address belongs to: the nearest symbol at or below it in
// the same region ($0000-$BFFF, $C000-$CFFF, $D000-$FFFF) and less than 4096
// bytes away, searched among the symbols of the address's own bank and among
// those of any bank (the closer wins; on a tie the own bank's). Without such
// a symbol the address's 256-byte page names it ("page $08").
[[nodiscard]] std::string routineName(const SymbolTable* symbols, u16 address, const BankId& bank);
