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

// The value of a number as the program's messages write it ("143,360").
inline std::uint64_t fromCommas(const std::string& grouped) {
  std::string digits;
  for (const char c : grouped)
    if (c != ',') digits += c;
  return std::stoull(digits);
}

}  // namespace qelp::test
