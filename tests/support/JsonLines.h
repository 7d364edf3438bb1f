#pragma once
// A small reader for the per-instruction CPU vector files: a JSON array with
// one object per line. JsonCursor walks one line and knows just the pieces
// those files use: objects, arrays, non-negative integers, plain strings and
// null.

#include <filesystem>
#include <functional>
#include <string>

namespace qelp::test {

class JsonCursor {
 public:
  explicit JsonCursor(const std::string& text) : text(text) {}

  bool failed() const { return !error.empty(); }
  std::string error;  // the first failure, with its column; empty while all is well

  // True when c is the next character after white space.
  bool peek(char c);
  // Consumes c, or fails.
  void expect(char c);
  // Consumes c when it is next.
  bool accept(char c);
  // Consumes `null` when it is next.
  bool acceptNull();
  std::string string();
  long number();
  // A number that must not exceed `limit`.
  long bounded(long limit);
  void fail(const std::string& what);

 private:
  void skipSpace();

  const std::string& text;
  size_t pos = 0;
};

// Calls `parseLine` with each line of a JSON-array-per-line file, the array's
// brackets and the separating commas stripped. Stops at the first line it
// rejects (false plus a reason) and reports the file, the line and the
// reason in `error`; false as well when the file cannot be read.
bool readJsonArrayLines(const std::filesystem::path& path,
                        const std::function<bool(const std::string& line, std::string& why)>& parseLine,
                        std::string& error);

}  // namespace qelp::test
