#include "CpuVectorCase.h"

#include <cstdio>

#include "support/StepVectorReader.h"

namespace {

using qelp::test::JsonCursor;

void readState(JsonCursor& in, CpuVectorState& state) {
  struct ByteField {
    const char* key;
    u8 CpuVectorState::*field;
  };
  static constexpr ByteField bytes[] = {{"s", &CpuVectorState::s},
                                        {"a", &CpuVectorState::a},
                                        {"x", &CpuVectorState::x},
                                        {"y", &CpuVectorState::y},
                                        {"p", &CpuVectorState::p}};
  in.object([&](const std::string& key) {
    if (key == "pc") {
      state.pc = in.word();
      return;
    }
    if (key == "ram") {
      qelp::test::readRam(in, state.ram);
      return;
    }
    for (const ByteField& field : bytes) {
      if (key == field.key) {
        state.*field.field = in.byte();
        return;
      }
    }
    in.fail("unknown state key " + key);
  });
}

// "cycles": [[addr, value, "read"|"write"], ...]
void readCycles(JsonCursor& in, std::vector<CpuVectorAccess>& cycles) {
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
  std::snprintf(name, sizeof name, "op%02X", file.opcode);
  return name;
}

void PrintTo(const CpuVectorFile& file, std::ostream* os) {
  *os << relativePath(file)
      << (file.set == OpcodeSet::plain65C02 ? " (65C02 without the bit instructions)" : "");
}
