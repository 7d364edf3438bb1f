#pragma once
// Numbers as the program's messages should write them, made by the standard
// library's own digit grouping rather than the program's: "143,360".

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>

namespace qelp::test {

namespace detail {
struct CommaGrouping : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};
}  // namespace detail

inline std::string withCommas(std::uint64_t value) {
  std::ostringstream text;
  text.imbue(std::locale(std::locale::classic(), new detail::CommaGrouping));
  text << value;
  return text.str();
}

}  // namespace qelp::test
