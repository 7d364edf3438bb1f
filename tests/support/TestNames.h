#pragma once
// Names of parameterised test cases made from their descriptions, so that
// ctest's test names stay the same from build to build and say what the
// case is ("taken into the next page" becomes "taken_into_the_next_page").

#include <cctype>
#include <string>
#include <string_view>

namespace qelp::test {

// Letters and digits of `text` kept, every run of other characters one '_'
// (test names may hold nothing else), none at either end.
inline std::string testNameFrom(std::string_view text) {
  std::string name;
  bool gap = false;
  for (const char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      if (gap && !name.empty()) name += '_';
      name += ch;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

}  // namespace qelp::test
