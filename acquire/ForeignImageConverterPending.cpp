// Stands in for the foreign-image converter until it is built (see
// ForeignImageConverter.h): every file is refused, so a disk that needs a
// conversion fails its resolution with this text.

#include "acquire/ForeignImageConverter.h"

bool ForeignImageConverter::convert(const std::string&, std::span<const u8>, std::vector<NamedBytes>& outputs,
                                    std::string& description, std::string& error) {
  outputs.clear();
  description.clear();
  error = "not built yet (conversions)";
  return false;
}
