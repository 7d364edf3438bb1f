#pragma once
// The Z80 single-step vectors in ../shared/testdata/z80/singlestep: per file
// a JSON array with one case per line, {"name", "initial", "final",
// "cycles", optional "ports"}. A state holds the registers (the alternate
// pairs as af_, bc_, de_, hl_), WZ, R, I, IM, the EI delay ("ei"), IFF1/2,
// the internal latches "p" and "q", and "ram": [[addr, value], ...].
// "cycles" holds one pin sample per T-state, [addr|null, data|null, "rwmi"];
// "ports" the port accesses, [port, value, "r"|"w"].

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "services/Types.h"

struct Z80VectorState {
  u8 a = 0, f = 0, b = 0, c = 0, d = 0, e = 0, h = 0, l = 0;
  u16 af_ = 0, bc_ = 0, de_ = 0, hl_ = 0;
  u16 ix = 0, iy = 0, sp = 0, pc = 0, wz = 0;
  u8 i = 0, r = 0, im = 0;
  bool ei = false, iff1 = false, iff2 = false;
  u8 p = 0, q = 0;
  std::vector<std::pair<u16, u8>> ram;  // address, value
};

// One T-state's pin sample.
struct Z80VectorCycle {
  bool hasAddress = false;
  u16 address = 0;
  bool hasData = false;
  u8 data = 0;
  bool read = false, write = false, memory = false, io = false;  // the r, w, m and i pins
};

struct Z80VectorPort {
  u16 port = 0;
  u8 value = 0;
  bool write = false;
};

struct Z80VectorCase {
  std::string name;
  Z80VectorState initial;
  Z80VectorState final;
  std::vector<Z80VectorCycle> cycles;
  std::vector<Z80VectorPort> ports;
};

// Parses one line; false with a reason in error when it is not a case.
bool parseZ80VectorCase(const std::string& line, Z80VectorCase& out, std::string& error);

// Reads every case of a file; false with a reason when the file cannot be
// read or a line does not parse.
bool readZ80VectorFile(const std::filesystem::path& path, std::vector<Z80VectorCase>& out,
                       std::string& error);
