/*
 * Reads single-step Z80 test vectors into Z80VectorCase values. readZ80VectorFile passes each line
 * to parseZ80VectorCase, which hands the shared case layout to parseStepCase along with readState
 * for the two register states and a callback for the "cycles" and "ports" keys. Every reader
 * reports bad input through the cursor's fail, so one parse result and error string covers them
 * all.
 */
#include "Z80VectorCase.h"

#include "support/StepVectorReader.h"

namespace {

using qelp::test::JsonCursor;

void readState(JsonCursor& in, Z80VectorState& state) {
  using Byte = qelp::test::StateField<Z80VectorState, u8>;
  using Word = qelp::test::StateField<Z80VectorState, u16>;
  using Flag = qelp::test::StateField<Z80VectorState, bool>;
  // Each table maps a JSON key to a member pointer, so a new register of one of these types needs
  // only an entry in its table.
  static constexpr Byte bytes[] = {
      {"a", &Z80VectorState::a}, {"f", &Z80VectorState::f},   {"b", &Z80VectorState::b},
      {"c", &Z80VectorState::c}, {"d", &Z80VectorState::d},   {"e", &Z80VectorState::e},
      {"h", &Z80VectorState::h}, {"l", &Z80VectorState::l},   {"i", &Z80VectorState::i},
      {"r", &Z80VectorState::r}, {"im", &Z80VectorState::im}, {"p", &Z80VectorState::p},
      {"q", &Z80VectorState::q}};
  static constexpr Word words[] = {
      {"pc", &Z80VectorState::pc},   {"sp", &Z80VectorState::sp},   {"ix", &Z80VectorState::ix},
      {"iy", &Z80VectorState::iy},   {"wz", &Z80VectorState::wz},   {"af_", &Z80VectorState::af_},
      {"bc_", &Z80VectorState::bc_}, {"de_", &Z80VectorState::de_}, {"hl_", &Z80VectorState::hl_}};
  static constexpr Flag flags[] = {
      {"ei", &Z80VectorState::ei}, {"iff1", &Z80VectorState::iff1}, {"iff2", &Z80VectorState::iff2}};
  // Each key is tried against the byte, word and flag tables in turn; a key that none of them
  // holds, other than "ram", fails the parse with its name.
  in.object([&](const std::string& key) {
    // "ram" is a list of address and value pairs rather than one field, so it is read on its own.
    if (key == "ram")
      qelp::test::readRam(in, state.ram);
    else if (!qelp::test::readStateField(in, key, state, bytes) &&
             !qelp::test::readStateField(in, key, state, words) &&
             !qelp::test::readStateField(in, key, state, flags))
      in.fail("unknown state key " + key);
  });
}

// "cycles": one pin sample per T-state, [addr|null, data|null, "rwmi"].
void readCycles(JsonCursor& in, std::vector<Z80VectorCycle>& cycles) {
  in.array([&] {
    Z80VectorCycle cycle;
    in.expect('[');
    // A null leaves hasAddress false and address at 0, so a null stays distinct from a real
    // address of 0.
    if (!in.acceptNull()) {
      cycle.hasAddress = true;
      cycle.address = in.word();
    }
    in.expect(',');
    if (!in.acceptNull()) {
      cycle.hasData = true;
      cycle.data = in.byte();
    }
    in.expect(',');
    const std::string pins = in.string();
    if (pins.size() != 4) in.fail("pins should be four characters: " + pins);
    // The check also keeps a short string from being indexed; for example, "r-m-" sets read and
    // memory and leaves write and io false.
    if (!in.failed()) {
      cycle.read = pins[0] == 'r';
      cycle.write = pins[1] == 'w';
      cycle.memory = pins[2] == 'm';
      cycle.io = pins[3] == 'i';
    }
    in.expect(']');
    cycles.push_back(cycle);
  });
}

// "ports": [port, value, "r"|"w"], ...
void readPorts(JsonCursor& in, std::vector<Z80VectorPort>& ports) {
  in.array([&] {
    Z80VectorPort port;
    in.expect('[');
    port.port = in.word();
    in.expect(',');
    port.value = in.byte();
    in.expect(',');
    const std::string kind = in.string();
    if (kind != "r" && kind != "w") in.fail("unknown port access " + kind);
    // Only "w" counts as a write, so after a failed kind the field is false.
    port.write = kind == "w";
    in.expect(']');
    ports.push_back(port);
  });
}

}  // namespace

bool parseZ80VectorCase(const std::string& line, Z80VectorCase& out, std::string& error) {
  return qelp::test::parseStepCase(line, out, error, readState,
                                   [&out](JsonCursor& in, const std::string& key) {
                                     // Any key other than "cycles" or "ports" that reaches this
                                     // callback fails the parse.
                                     if (key == "cycles")
                                       readCycles(in, out.cycles);
                                     else if (key == "ports")
                                       readPorts(in, out.ports);
                                     else
                                       in.fail("unknown key " + key);
                                   });
}

bool readZ80VectorFile(const std::filesystem::path& path, std::vector<Z80VectorCase>& out,
                       std::string& error) {
  return qelp::test::readStepCases(path, out, error, parseZ80VectorCase);
}
