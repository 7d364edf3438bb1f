#pragma once
// The per-instruction CPU vectors in ../shared/testdata/cpu/singlestep: one
// JSON object per line, {"name", "initial": {pc, s, a, x, y, p, ram: [[addr,
// value], ...]}, "final": {...}, "cycles": [[addr, value, "read"|"write"],
// ...]}, read through support/StepVectorReader.h.

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/OpcodeTable.h"
#include "services/Types.h"

struct CpuVectorState {
  u16 pc = 0;
  u8 s = 0, a = 0, x = 0, y = 0, p = 0;
  std::vector<std::pair<u16, u8>> ram;  // address, value
};

struct CpuVectorAccess {
  u16 addr = 0;
  u8 value = 0;
  bool write = false;
};

struct CpuVectorCase {
  std::string name;
  CpuVectorState initial;
  CpuVectorState final;
  std::vector<CpuVectorAccess> cycles;  // one bus access per cycle
};

// Parses one line; false with a reason in error when it is not a case.
bool parseCpuVectorCase(const std::string& line, CpuVectorCase& out, std::string& error);

// Reads every case of a file; false with a reason when the file cannot be
// read or a line does not parse.
bool readCpuVectorFile(const std::filesystem::path& path, std::vector<CpuVectorCase>& out,
                       std::string& error);

// One vector file: the cases of one opcode, for the NMOS set or (for either
// 65C02 set) the 65C02.
struct CpuVectorFile {
  OpcodeSet set;
  int opcode;
};

// The file's path under the test material, "cpu/singlestep/6502/a9.json".
std::string relativePath(const CpuVectorFile& file);
// The 256 files of a set, one per opcode.
std::vector<CpuVectorFile> cpuVectorFiles(OpcodeSet set);
// A test name for the file: "opA9".
std::string cpuVectorFileName(const CpuVectorFile& file);
// How a test prints the file: its path, and the set when it is the 65C02
// without the bit instructions.
void PrintTo(const CpuVectorFile& file, std::ostream* os);
