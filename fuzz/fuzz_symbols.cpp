// Symbol files: SymbolTable::parseSymbolFile on the input as the file's
// text, then the lookups the trace and the debugger make. A failed parse
// leaves the table exactly as it was; a good one holds only valid names,
// each address's name among them.

#include "FuzzSupport.h"
#include "control/SymbolTable.h"

namespace {

const SymbolTable& previousTable() {
  static const SymbolTable table = [] {
    SymbolTable t;
    std::string error;
    FUZZ_CHECK(SymbolTable::parseSymbolFile(t, "start = $0800\naux1:2000 loop\n", error),
               "the fixture parses");
    return t;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SymbolTable table = previousTable();
  std::string error;
  if (!SymbolTable::parseSymbolFile(table, text, error)) {
    FUZZ_CHECK(
        error == "Symbol file exceeds 4 MiB" || error.starts_with("Invalid or conflicting symbol at line "),
        "a refusal has one of the two texts");
    FUZZ_CHECK(table.byName == previousTable().byName && table.byAddress == previousTable().byAddress,
               "a failed parse leaves the table untouched");
    return 0;
  }
  FUZZ_CHECK(table.byName.size() <= SymbolTable::maxNames, "the name limit holds");
  FUZZ_CHECK(table.byAddress.size() <= table.byName.size(), "every address has one of the names");
  for (const auto& [name, address] : table.byName) {
    FUZZ_CHECK(SymbolTable::isValidName(name), "only valid names are kept");
    SymbolAddress found;
    FUZZ_CHECK(table.parseAddress(name, found) && found == address, "a name reads back as its address");
    const std::string* label = table.labelFor(address.address, address.bank);
    FUZZ_CHECK(label != nullptr, "a defined address has a label");
  }
  for (const auto& [address, name] : table.byAddress) {
    const auto it = table.byName.find(name);
    FUZZ_CHECK(it != table.byName.end() && it->second == address, "an address's name is defined there");
  }
  // The input's first line as a typed address, with and without a qualifier.
  const std::string_view first = text.substr(0, std::min<size_t>(text.find('\n'), 64));
  SymbolAddress typed;
  (void)table.parseAddress(first, typed);
  BankId bank;
  (void)parseBankQualifier(first, bank);
  return 0;
}
