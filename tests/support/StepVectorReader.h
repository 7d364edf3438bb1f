#pragma once
// The one reader of the single-step CPU vector files (the 6502 and 65C02 sets
// and the Z80 set): a JSON array with one case per line, each an object
// {"name", "initial", "final", "cycles", ...} whose states hold registers and
// "ram": [[addr, value], ...]. JsonCursor walks one line and knows just what
// those files use: objects, arrays, non-negative integers, plain strings and
// null. Each CPU's reader says only what its states and cycles hold.

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "services/Types.h"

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
  u8 byte() { return static_cast<u8>(bounded(0xFF)); }
  u16 word() { return static_cast<u16>(bounded(0xFFFF)); }
  void fail(const std::string& what);

  // An object: `field(key)` runs after each key's colon and reads the value,
  // or fails the cursor for a key it does not know.
  template <class Field>
  void object(Field&& field) {
    expect('{');
    do {
      const std::string key = string();
      expect(':');
      if (failed()) return;
      field(key);
    } while (!failed() && accept(','));
    expect('}');
  }

  // An array, possibly empty: `item()` reads each element.
  template <class Item>
  void array(Item&& item) {
    expect('[');
    if (accept(']')) return;
    do {
      item();
    } while (!failed() && accept(','));
    expect(']');
  }

 private:
  void skipSpace();

  const std::string& text;
  size_t pos = 0;
};

// A state's "ram": [[addr, value], ...].
void readRam(JsonCursor& in, std::vector<std::pair<u16, u8>>& ram);

// A register of a state: its key and the member it goes to (a u8, a u16, or
// a bool written 0 or 1).
template <class State, class Value>
struct StateField {
  const char* key;
  Value State::*field;
};

// Reads the value of `key` into `state` when one of `fields` names it; false
// when none does.
template <class State, class Value, size_t N>
bool readStateField(JsonCursor& in, const std::string& key, State& state,
                    const StateField<State, Value> (&fields)[N]) {
  for (const StateField<State, Value>& f : fields) {
    if (key != f.key) continue;
    if constexpr (std::is_same_v<Value, bool>)
      state.*f.field = in.bounded(1) != 0;
    else if constexpr (std::is_same_v<Value, u16>)
      state.*f.field = in.word();
    else
      state.*f.field = in.byte();
    return true;
  }
  return false;
}

// One case line. "name" and the two states ("initial" and "final", through
// `readState`) are read here; every other key goes to `other(in, key)`,
// which fails the cursor for a key it does not know. False with the reason
// in `error` when the line is not a case.
template <class Case, class ReadState, class Other>
bool parseStepCase(const std::string& line, Case& out, std::string& error, ReadState readState, Other other) {
  out = {};
  JsonCursor in(line);
  in.object([&](const std::string& key) {
    if (key == "name") {
      out.name = in.string();
    } else if (key == "initial") {
      readState(in, out.initial);
    } else if (key == "final") {
      readState(in, out.final);
    } else {
      other(in, key);
    }
  });
  error = in.error;
  return !in.failed();
}

// Calls `parseLine` with each line of a JSON-array-per-line file, the array's
// brackets and the separating commas stripped. Stops at the first line it
// rejects (false plus a reason) and reports the file, the line and the
// reason in `error`; false as well when the file cannot be read.
bool readJsonArrayLines(const std::filesystem::path& path,
                        const std::function<bool(const std::string& line, std::string& why)>& parseLine,
                        std::string& error);

// Every case of a file, each line through `parseCase` (as parseStepCase).
template <class Case, class ParseCase>
bool readStepCases(const std::filesystem::path& path, std::vector<Case>& out, std::string& error,
                   ParseCase parseCase) {
  return readJsonArrayLines(
      path,
      [&](const std::string& line, std::string& why) {
        Case c;
        if (!parseCase(line, c, why)) return false;
        out.push_back(std::move(c));
        return true;
      },
      error);
}

}  // namespace qelp::test
