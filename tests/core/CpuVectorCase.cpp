#include "CpuVectorCase.h"

#include <cstdio>

#include "support/JsonLines.h"

namespace {

using qelp::test::JsonCursor;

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
  return qelp::test::readJsonArrayLines(
      path,
      [&out](const std::string& line, std::string& why) {
        CpuVectorCase c;
        if (!parseCpuVectorCase(line, c, why)) return false;
        out.push_back(std::move(c));
        return true;
      },
      error);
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
