/*
 * Parses the single-step CPU vector files through the shared step-vector reader, and names their
 * files per opcode. parseCpuVectorCase hands that reader readState for the state objects and its
 * own handler for the remaining keys, which takes only "cycles". readCpuVectorFile applies the
 * same parse to every line of a file. The remaining functions turn one opcode of a set into its
 * path, its test name and its printed form.
 */
#include "CpuVectorCase.h"

#include <cstdio>

#include "support/StepVectorReader.h"

namespace {

using qelp::test::JsonCursor;

// Only the five registers, "pc" and "ram" are accepted; any other key fails the parse and names
// the key.
void readState(JsonCursor& in, CpuVectorState& state) {
  using Byte = qelp::test::StateField<CpuVectorState, u8>;
  using Word = qelp::test::StateField<CpuVectorState, u16>;
  static constexpr Byte bytes[] = {{"s", &CpuVectorState::s},
                                   {"a", &CpuVectorState::a},
                                   {"x", &CpuVectorState::x},
                                   {"y", &CpuVectorState::y},
                                   {"p", &CpuVectorState::p}};
  static constexpr Word words[] = {{"pc", &CpuVectorState::pc}};
  in.object([&](const std::string& key) {
    if (key == "ram")
      qelp::test::readRam(in, state.ram);
    else if (!qelp::test::readStateField(in, key, state, bytes) &&
             !qelp::test::readStateField(in, key, state, words))
      in.fail("unknown state key " + key);
  });
}

// "cycles": [[addr, value, "read"|"write"], ...]
void readCycles(JsonCursor& in, std::vector<CpuVectorAccess>& cycles) {
  // Each element is a three-item array in fixed order (address, value, kind), and a kind other
  // than "read" or "write" stops the parse.
  in.array([&] {
    CpuVectorAccess access;
    in.expect('[');
    access.addr = in.word();
    in.expect(',');
    access.value = in.byte();
    in.expect(',');
    const std::string kind = in.string();
    if (kind != "read" && kind != "write") in.fail("unknown access kind " + kind);
    access.write = kind == "write";
    in.expect(']');
    cycles.push_back(access);
  });
}

}  // namespace

bool parseCpuVectorCase(const std::string& line, CpuVectorCase& out, std::string& error) {
  return qelp::test::parseStepCase(line, out, error, readState,
                                   [&out](JsonCursor& in, const std::string& key) {
                                     // Only "cycles" is taken here; any other top-level key the
                                     // shared reader passes on fails the line.
                                     if (key == "cycles")
                                       readCycles(in, out.cycles);
                                     else
                                       in.fail("unknown key " + key);
                                   });
}

bool readCpuVectorFile(const std::filesystem::path& path, std::vector<CpuVectorCase>& out,
                       std::string& error) {
  return qelp::test::readStepCases(path, out, error, parseCpuVectorCase);
}

std::string relativePath(const CpuVectorFile& file) {
  char relative[48];
  // Any set other than the NMOS one maps to the 65c02 directory, so both 65C02 sets read the same
  // files; the opcode is two lowercase hex digits.
  std::snprintf(relative, sizeof relative, "cpu/singlestep/%s/%02x.json",
                file.set == OpcodeSet::nmos6502 ? "6502" : "65c02", file.opcode);
  return relative;
}

std::vector<CpuVectorFile> cpuVectorFiles(OpcodeSet set) {
  std::vector<CpuVectorFile> files;
  for (int opcode = 0; opcode < 256; ++opcode) files.push_back({set, opcode});
  return files;
}

std::string cpuVectorFileName(const CpuVectorFile& file) {
  char name[8];
  // Uppercase hex, unlike the path: opcode 0xA9 gives "opA9", five bytes with the terminator.
  std::snprintf(name, sizeof name, "op%02X", file.opcode);
  return name;
}

void PrintTo(const CpuVectorFile& file, std::ostream* os) {
  *os << relativePath(file)
      << (file.set == OpcodeSet::plain65C02 ? " (65C02 without the bit instructions)" : "");
}
