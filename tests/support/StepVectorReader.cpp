/*
 * Walks one case line of a vector file with a cursor, and hands each line of such a file to a
 * parser. expect, accept and acceptNull do nothing once the cursor has failed, and fail keeps only
 * the first error. A bad line therefore runs on harmlessly and still reports where it first went
 * wrong, and readJsonArrayLines adds the file name and line number to that report.
 */
#include "support/StepVectorReader.h"

#include <fstream>

namespace qelp::test {

// No newline is skipped, because each cursor walks one line already split off by getline.
void JsonCursor::skipSpace() {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r')) ++pos;
}

bool JsonCursor::peek(char c) {
  skipSpace();
  return pos < text.size() && text[pos] == c;
}

void JsonCursor::expect(char c) {
  if (failed()) return;
  if (!peek(c)) {
    fail(std::string("expected '") + c + "'");
    return;
  }
  ++pos;
}

bool JsonCursor::accept(char c) {
  if (failed() || !peek(c)) return false;
  ++pos;
  return true;
}

bool JsonCursor::acceptNull() {
  if (failed() || !peek('n') || text.compare(pos, 4, "null") != 0) return false;
  pos += 4;
  return true;
}

std::string JsonCursor::string() {
  expect('"');
  std::string out;
  while (!failed() && pos < text.size() && text[pos] != '"') {
    if (text[pos] == '\\') ++pos;  // the names hold no escapes beyond \"
    if (pos < text.size()) out += text[pos++];
  }
  expect('"');
  return out;
}

long JsonCursor::number() {
  skipSpace();
  long value = 0;
  const size_t start = pos;
  // Reading stops once value reaches 1,000,000, so at most seven digits are taken and long cannot
  // overflow. For "12345678", value is 1234567 and the eighth digit is left unread, and bounded
  // with a limit of 0xFFFF fails it as out of range.
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && value < 1'000'000) {
    value = value * 10 + (text[pos++] - '0');
  }
  if (pos == start) fail("expected a number");
  return value;
}

long JsonCursor::bounded(long limit) {
  const long value = number();
  if (value > limit) fail("number out of range");
  return value;
}

void JsonCursor::fail(const std::string& what) {
  if (error.empty()) error = what + " at column " + std::to_string(pos);
}

void readRam(JsonCursor& in, std::vector<std::pair<u16, u8>>& ram) {
  in.array([&] {
    in.expect('[');
    const u16 addr = in.word();
    in.expect(',');
    const u8 value = in.byte();
    in.expect(']');
    ram.emplace_back(addr, value);
  });
}

bool readJsonArrayLines(const std::filesystem::path& path,
                        const std::function<bool(const std::string& line, std::string& why)>& parseLine,
                        std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path.string();
    return false;
  }
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    // Trailing commas, carriage returns and spaces are dropped so each case line is a bare object,
    // and lines holding only the outer array's brackets are skipped.
    while (!line.empty() && (line.back() == ',' || line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    if (line.empty() || line == "[" || line == "]") continue;
    std::string why;
    if (!parseLine(line, why)) {
      error = path.filename().string() + " line " + std::to_string(lineNumber) + ": " + why;
      return false;
    }
  }
  return true;
}

}  // namespace qelp::test
