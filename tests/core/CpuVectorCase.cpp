#include "CpuVectorCase.h"

#include <fstream>

namespace {

// A cursor over one line of JSON with just the pieces the vectors use:
// objects, arrays, non-negative integers and plain strings.
class JsonCursor {
 public:
  explicit JsonCursor(const std::string& text) : text(text) {}

  bool failed() const { return !error.empty(); }
  std::string error;

  void skipSpace() {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r')) ++pos;
  }
  bool peek(char c) {
    skipSpace();
    return pos < text.size() && text[pos] == c;
  }
  void expect(char c) {
    if (failed()) return;
    if (!peek(c)) {
      fail(std::string("expected '") + c + "'");
      return;
    }
    ++pos;
  }
  // Consumes c when it is next.
  bool accept(char c) {
    if (failed() || !peek(c)) return false;
    ++pos;
    return true;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (!failed() && pos < text.size() && text[pos] != '"') {
      if (text[pos] == '\\') ++pos;  // the names hold no escapes beyond \"
      if (pos < text.size()) out += text[pos++];
    }
    expect('"');
    return out;
  }
  long number() {
    skipSpace();
    long value = 0;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && value < 1'000'000) {
      value = value * 10 + (text[pos++] - '0');
    }
    if (pos == start) fail("expected a number");
    return value;
  }
  // A number that must fit in `limit`.
  long bounded(long limit) {
    const long value = number();
    if (value > limit) fail("number out of range");
    return value;
  }
  void fail(const std::string& what) {
    if (error.empty()) error = what + " at column " + std::to_string(pos);
  }

 private:
  const std::string& text;
  size_t pos = 0;
};

void parseState(JsonCursor& in, CpuVectorState& state) {
  in.expect('{');
  do {
    const std::string key = in.string();
    in.expect(':');
    if (key == "pc") {
      state.pc = static_cast<u16>(in.bounded(0xFFFF));
    } else if (key == "s") {
      state.s = static_cast<u8>(in.bounded(0xFF));
    } else if (key == "a") {
      state.a = static_cast<u8>(in.bounded(0xFF));
    } else if (key == "x") {
      state.x = static_cast<u8>(in.bounded(0xFF));
    } else if (key == "y") {
      state.y = static_cast<u8>(in.bounded(0xFF));
    } else if (key == "p") {
      state.p = static_cast<u8>(in.bounded(0xFF));
    } else if (key == "ram") {
      in.expect('[');
      if (!in.accept(']')) {
        do {
          in.expect('[');
          const u16 addr = static_cast<u16>(in.bounded(0xFFFF));
          in.expect(',');
          const u8 value = static_cast<u8>(in.bounded(0xFF));
          in.expect(']');
          state.ram.emplace_back(addr, value);
        } while (!in.failed() && in.accept(','));
        in.expect(']');
      }
    } else {
      in.fail("unknown state key " + key);
    }
  } while (!in.failed() && in.accept(','));
  in.expect('}');
}

void parseCycles(JsonCursor& in, std::vector<CpuVectorAccess>& cycles) {
  in.expect('[');
  if (in.accept(']')) return;
  do {
    CpuVectorAccess access;
    in.expect('[');
    access.addr = static_cast<u16>(in.bounded(0xFFFF));
    in.expect(',');
    access.value = static_cast<u8>(in.bounded(0xFF));
    in.expect(',');
    const std::string kind = in.string();
    if (kind != "read" && kind != "write") in.fail("unknown access kind " + kind);
    access.write = kind == "write";
    in.expect(']');
    cycles.push_back(access);
  } while (!in.failed() && in.accept(','));
  in.expect(']');
}

}  // namespace

bool parseCpuVectorCase(const std::string& line, CpuVectorCase& out, std::string& error) {
  out = {};
  JsonCursor in(line);
  in.expect('{');
  do {
    const std::string key = in.string();
    in.expect(':');
    if (key == "name") {
      out.name = in.string();
    } else if (key == "initial") {
      parseState(in, out.initial);
    } else if (key == "final") {
      parseState(in, out.final);
    } else if (key == "cycles") {
      parseCycles(in, out.cycles);
    } else {
      in.fail("unknown key " + key);
    }
  } while (!in.failed() && in.accept(','));
  in.expect('}');
  error = in.error;
  return !in.failed();
}

bool readCpuVectorFile(const std::filesystem::path& path, std::vector<CpuVectorCase>& out,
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
    // The file is a JSON array with one case per line.
    while (!line.empty() && (line.back() == ',' || line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    if (line.empty() || line == "[" || line == "]") continue;
    CpuVectorCase c;
    std::string why;
    if (!parseCpuVectorCase(line, c, why)) {
      error = path.filename().string() + " line " + std::to_string(lineNumber) + ": " + why;
      return false;
    }
    out.push_back(std::move(c));
  }
  return true;
}
