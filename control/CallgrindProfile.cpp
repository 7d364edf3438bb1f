/*
 * Sums the profile entries into nested sorted maps (bank name, then routine name, then address)
 * and prints them as callgrind text: a header with a summary line, then one ob=/fl= block per
 * bank, one fn= block per routine and one cost line per address, and finally a totals line equal
 * to the summary. routineName finds each routine through nearestSymbol, which walks the symbol map
 * downward from the address and gives up at a region boundary or past the window.
 */
#include "control/CallgrindProfile.h"

#include <cstdio>
#include <map>

namespace {

// A symbol names code at most this many bytes past it.
constexpr u32 routineWindowBytes = 4096;

// Symbols never reach across the boundaries between RAM, the I/O and slot
// ROM space, and the language card / system ROM.
int regionOf(u16 address) {
  if (address < 0xC000) return 0;
  if (address < 0xD000) return 1;
  return 2;
}

using SymbolEntry = SymbolTable::AddressMap::value_type;

// The nearest symbol of exactly this bank at or below address, inside the
// region and the window; null when there is none.
const SymbolEntry* nearestSymbol(const SymbolTable::AddressMap& map, u16 address, const BankId& bank) {
  // Searching with the highest bank puts the iterator just past every key at this very address, so
  // stepping back reaches keys at the address before keys below it.
  const BankId highestBank{0xFF, 0xFF, 0xFF};
  auto it = map.upper_bound(SymbolAddress{address, highestBank});
  const int region = regionOf(address);
  while (it != map.begin()) {
    --it;
    const SymbolAddress& key = it->first;
    // The walk stops at the first key outside the region or the window, even if a farther key of
    // the wanted bank exists. For example, $D010 never takes a symbol at $C800, and $1800 never
    // takes one at $0700 (a gap of 4352 bytes).
    if (regionOf(key.address) != region || static_cast<u32>(address - key.address) >= routineWindowBytes)
      return nullptr;
    if (key.bank == bank) return &*it;
  }
  return nullptr;
}

std::string pageName(u16 address) {
  char text[16];
  std::snprintf(text, sizeof text, "page $%02X", static_cast<unsigned>(address >> 8));
  return text;
}

struct Cost {
  u64 cycles = 0;
  u64 visits = 0;
};

using Function = std::map<u16, Cost>;             // address -> cost
using Object = std::map<std::string, Function>;   // function name -> its addresses
using ObjectMap = std::map<std::string, Object>;  // bank name -> its functions

void appendTotals(std::string& out, const char* label, const Cost& total) {
  out += label;
  out += std::to_string(total.cycles);
  out += ' ';
  out += std::to_string(total.visits);
  out += '\n';
}

}  // namespace

std::string routineName(const SymbolTable* symbols, u16 address, const BankId& bank) {
  if (symbols == nullptr) return pageName(address);
  const SymbolEntry* own = nearestSymbol(symbols->byAddress, address, bank);
  const SymbolEntry* anyBank = nearestSymbol(symbols->byAddress, address, BankId{});
  const SymbolEntry* best = own;
  // Only a strictly higher address lets the any-bank symbol win, so on equal addresses the own
  // bank's symbol is kept.
  if (anyBank != nullptr && (own == nullptr || anyBank->first.address > own->first.address)) best = anyBank;
  return best != nullptr ? best->second : pageName(address);
}

std::string formatCallgrindProfile(const std::vector<ProfileEntry>& entries, const SymbolTable* symbols,
                                   const std::string& cmd) {
  ObjectMap objects;
  Cost total;
  for (const ProfileEntry& entry : entries) {
    // Zero-visit entries get no cost line and add nothing to the totals.
    if (entry.visits == 0) continue;
    Cost& cell =
        objects[bankName(entry.bank)][routineName(symbols, entry.address, entry.bank)][entry.address];
    cell.cycles += entry.cycles;
    cell.visits += entry.visits;
    total.cycles += entry.cycles;
    total.visits += entry.visits;
  }

  std::string out;
  out.reserve(256 + entries.size() * 32);
  out += "# callgrind format\n";
  out += "version: 1\n";
  out += "creator: QELP\n";
  out += "cmd: ";
  out += cmd.empty() ? "Apple II" : cmd;
  out += '\n';
  out += "positions: instr\n";
  out += "events: Cycles Visits\n";
  appendTotals(out, "summary: ", total);
  out += '\n';

  char line[64];
  for (const auto& [objectName, functions] : objects) {
    out += "ob=" + objectName + "\n";
    out += "fl=" + objectName + "\n";
    for (const auto& [functionName, addresses] : functions) {
      out += "fn=" + functionName + "\n";
      for (const auto& [address, cost] : addresses) {
        // Each cost line is the address in four hex digits followed by the Cycles and Visits
        // counts, for example "0x0803 12 4".
        std::snprintf(line, sizeof line, "0x%04X %llu %llu\n", static_cast<unsigned>(address),
                      static_cast<unsigned long long>(cost.cycles),
                      static_cast<unsigned long long>(cost.visits));
        out += line;
      }
    }
    out += '\n';
  }
  appendTotals(out, "totals: ", total);
  return out;
}
