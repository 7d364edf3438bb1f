// cc65 debug files: Cc65DebugInfo::parse and cc65LabelsToSymbolText on the
// input as the file's text. The conversion promises lines that the symbol
// file parser accepts, one name per label written.

#include "FuzzSupport.h"
#include "control/Cc65DebugInfo.h"
#include "control/SymbolTable.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Cc65DebugInfo info;
  std::string error;
  const bool parsed = Cc65DebugInfo::parse(text, info, error);
  FUZZ_CHECK(parsed == error.empty(), "a failure, and only a failure, has a text");
  if (parsed) {
    for (const auto& [id, sym] : info.syms) (void)info.symbolPath(sym, 0);
  }

  // The front end passes no bank qualifier; a qualified one must read as well.
  const std::string_view qualifier = (size & 1) ? "aux1" : "";
  Cc65LabelText labels;
  std::string labelError;
  if (!cc65LabelsToSymbolText(text, labels, labelError, qualifier)) {
    FUZZ_CHECK(!parsed ? labelError == error : labelError == "The cc65 debug file has no labels.",
               "the conversion fails with the parse error or for want of labels");
    return 0;
  }
  FUZZ_CHECK(parsed && labels.written > 0, "a conversion writes labels of a readable file");
  SymbolTable table;
  std::string symbolError;
  FUZZ_CHECK(SymbolTable::parseSymbolFile(table, labels.text, symbolError), "the symbol text parses");
  FUZZ_CHECK(table.byName.size() == labels.written, "one name per label written");
  return 0;
}
