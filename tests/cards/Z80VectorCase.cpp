#include "Z80VectorCase.h"

#include "support/JsonLines.h"

namespace {

using qelp::test::JsonCursor;

u8 byteValue(JsonCursor& in) { return static_cast<u8>(in.bounded(0xFF)); }
u16 wordValue(JsonCursor& in) { return static_cast<u16>(in.bounded(0xFFFF)); }

void parseState(JsonCursor& in, Z80VectorState& state) {
  struct ByteField {
    const char* key;
    u8 Z80VectorState::*field;
  };
  static constexpr ByteField bytes[] = {
      {"a", &Z80VectorState::a}, {"f", &Z80VectorState::f},   {"b", &Z80VectorState::b},
      {"c", &Z80VectorState::c}, {"d", &Z80VectorState::d},   {"e", &Z80VectorState::e},
      {"h", &Z80VectorState::h}, {"l", &Z80VectorState::l},   {"i", &Z80VectorState::i},
      {"r", &Z80VectorState::r}, {"im", &Z80VectorState::im}, {"p", &Z80VectorState::p},
      {"q", &Z80VectorState::q}};
  struct WordField {
    const char* key;
    u16 Z80VectorState::*field;
  };
  static constexpr WordField words[] = {
      {"pc", &Z80VectorState::pc},   {"sp", &Z80VectorState::sp},   {"ix", &Z80VectorState::ix},
      {"iy", &Z80VectorState::iy},   {"wz", &Z80VectorState::wz},   {"af_", &Z80VectorState::af_},
      {"bc_", &Z80VectorState::bc_}, {"de_", &Z80VectorState::de_}, {"hl_", &Z80VectorState::hl_}};
  struct FlagField {
    const char* key;
    bool Z80VectorState::*field;
  };
  static constexpr FlagField flags[] = {
      {"ei", &Z80VectorState::ei}, {"iff1", &Z80VectorState::iff1}, {"iff2", &Z80VectorState::iff2}};

  in.expect('{');
  do {
    const std::string key = in.string();
    in.expect(':');
    bool known = false;
    for (const ByteField& field : bytes) {
      if (key == field.key) {
        state.*field.field = byteValue(in);
        known = true;
      }
    }
    for (const WordField& field : words) {
      if (key == field.key) {
        state.*field.field = wordValue(in);
        known = true;
      }
    }
    for (const FlagField& field : flags) {
      if (key == field.key) {
        state.*field.field = in.bounded(1) != 0;
        known = true;
      }
    }
    if (key == "ram") {
      known = true;
      in.expect('[');
      if (!in.accept(']')) {
        do {
          in.expect('[');
          const u16 addr = wordValue(in);
          in.expect(',');
          const u8 value = byteValue(in);
          in.expect(']');
          state.ram.emplace_back(addr, value);
        } while (!in.failed() && in.accept(','));
        in.expect(']');
      }
    }
    if (!known) in.fail("unknown state key " + key);
  } while (!in.failed() && in.accept(','));
  in.expect('}');
}

void parseCycles(JsonCursor& in, std::vector<Z80VectorCycle>& cycles) {
  in.expect('[');
  if (in.accept(']')) return;
  do {
    Z80VectorCycle cycle;
    in.expect('[');
    if (!in.acceptNull()) {
      cycle.hasAddress = true;
      cycle.address = wordValue(in);
    }
    in.expect(',');
    if (!in.acceptNull()) {
      cycle.hasData = true;
      cycle.data = byteValue(in);
    }
    in.expect(',');
    const std::string pins = in.string();
    if (pins.size() != 4) in.fail("pins should be four characters: " + pins);
    if (!in.failed()) {
      cycle.read = pins[0] == 'r';
      cycle.write = pins[1] == 'w';
      cycle.memory = pins[2] == 'm';
      cycle.io = pins[3] == 'i';
    }
    in.expect(']');
    cycles.push_back(cycle);
  } while (!in.failed() && in.accept(','));
  in.expect(']');
}

void parsePorts(JsonCursor& in, std::vector<Z80VectorPort>& ports) {
  in.expect('[');
  if (in.accept(']')) return;
  do {
    Z80VectorPort port;
    in.expect('[');
    port.port = wordValue(in);
    in.expect(',');
    port.value = byteValue(in);
    in.expect(',');
    const std::string kind = in.string();
    if (kind != "r" && kind != "w") in.fail("unknown port access " + kind);
    port.write = kind == "w";
    in.expect(']');
    ports.push_back(port);
  } while (!in.failed() && in.accept(','));
  in.expect(']');
}

}  // namespace

bool parseZ80VectorCase(const std::string& line, Z80VectorCase& out, std::string& error) {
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
    } else if (key == "ports") {
      parsePorts(in, out.ports);
    } else {
      in.fail("unknown key " + key);
    }
  } while (!in.failed() && in.accept(','));
  in.expect('}');
  error = in.error;
  return !in.failed();
}

bool readZ80VectorFile(const std::filesystem::path& path, std::vector<Z80VectorCase>& out,
                       std::string& error) {
  return qelp::test::readJsonArrayLines(
      path,
      [&out](const std::string& line, std::string& why) {
        Z80VectorCase c;
        if (!parseZ80VectorCase(line, c, why)) return false;
        out.push_back(std::move(c));
        return true;
      },
      error);
}
