// The public Z80 single-step vectors: 30 cases for every opcode file,
// prefixed and undocumented forms included. Each case sets the whole
// register state, runs one instruction (a DD or FD case as step calls until
// the prefix is used up, T-states summed) and compares the registers with
// WZ, R, IFF1/2, IM and the EI delay, the listed memory, the port accesses
// and the T-state count. The vectors' internal latches "p" and "q" have no
// counterpart in the core and are not compared.
//
// Every memory access must also come in the vector's order and on its
// T-state: an access sampled at index k of "cycles" starts at T-state k - 1.
//
// Where the vectors record silicon behaviour this core does not model on
// purpose, the case is excused below with the reason; nothing else is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Z80TestBus.h"
#include "Z80VectorCase.h"
#include "cards/Z80.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* vectorFolder = "z80/singlestep";

// The instruction's opcode bytes at PC, prefixes skipped: {prefix, opcode}
// where prefix is 0, $CB, $DD, $ED or $FD (DD CB and FD CB report $CB).
struct Decoded {
  u8 index = 0;   // $DD or $FD, else 0
  u8 table = 0;   // $CB or $ED, else 0 (the unprefixed table)
  u8 opcode = 0;  // the opcode within its table
};

Decoded decode(const Z80VectorCase& c) {
  const auto ramAt = [&](u16 addr) -> u8 {
    for (auto [a, v] : c.initial.ram)
      if (a == addr) return v;
    return 0;
  };
  Decoded out;
  u16 pc = c.initial.pc;
  u8 byte = ramAt(pc);
  if (byte == 0xDD || byte == 0xFD) {
    out.index = byte;
    byte = ramAt(++pc);
  }
  if (byte == 0xCB || byte == 0xED) {
    out.table = byte;
    // DD CB d op: the operation follows the displacement.
    byte = ramAt(static_cast<u16>(pc + (byte == 0xCB && out.index ? 2 : 1)));
  }
  out.opcode = byte;
  return out;
}

// What a case may do differently from the vectors, decided by its opcode.
struct Allowance {
  // SCF and CCF take flag bits 5 and 3 from A alone; the silicon ORs A with
  // F XOR Q, where Q is the F an instruction left only when it changed the
  // flags. The vectors agree only when Q equals F.
  bool undocumentedFromA = false;
  // The core writes a push's low byte (at SP) first, then the high byte; the
  // silicon writes the high byte first, on the same two T-states.
  bool pushLowFirst = false;
  // DJNZ's displacement read: the silicon spends one T-state decrementing B
  // before it; the core adds nothing before a relative jump's operand.
  bool djnzReadEarly = false;
  // INI, IND, OUTI, OUTD and their repeats: the silicon spends a T-state
  // before the port access and four on it; the core adds no internal
  // T-state there and port accesses do not advance its position, so only
  // the order of the memory accesses is compared.
  bool blockIoPositions = false;
};

Allowance allowanceFor(const Decoded& op) {
  Allowance allow;
  if (op.table == 0) {
    allow.undocumentedFromA = op.opcode == 0x37 || op.opcode == 0x3F;
    const bool pushRr = (op.opcode & 0xCF) == 0xC5;
    const bool call = op.opcode == 0xCD || (op.opcode & 0xC7) == 0xC4;
    const bool rst = (op.opcode & 0xC7) == 0xC7;
    allow.pushLowFirst = pushRr || call || rst;
    allow.djnzReadEarly = op.opcode == 0x10;
  }
  if (op.table == 0xED) {
    allow.blockIoPositions = (op.opcode & 0xE6) == 0xA2;  // A2 A3 AA AB B2 B3 BA BB
  }
  return allow;
}

void setState(Z80& core, const Z80VectorState& s) {
  core.a = s.a;
  core.f = s.f;
  core.b = s.b;
  core.c = s.c;
  core.d = s.d;
  core.e = s.e;
  core.h = s.h;
  core.l = s.l;
  core.aAlt = static_cast<u8>(s.af_ >> 8);
  core.fAlt = static_cast<u8>(s.af_);
  core.bAlt = static_cast<u8>(s.bc_ >> 8);
  core.cAlt = static_cast<u8>(s.bc_);
  core.dAlt = static_cast<u8>(s.de_ >> 8);
  core.eAlt = static_cast<u8>(s.de_);
  core.hAlt = static_cast<u8>(s.hl_ >> 8);
  core.lAlt = static_cast<u8>(s.hl_);
  core.ix = s.ix;
  core.iy = s.iy;
  core.sp = s.sp;
  core.pc = s.pc;
  core.wz = s.wz;
  core.i = s.i;
  core.r = s.r;
  core.im = s.im;
  core.iff1 = s.iff1;
  core.iff2 = s.iff2;
  core.eiDelay = s.ei;
}

Z80VectorState stateOf(const Z80& core) {
  Z80VectorState s;
  s.a = core.a;
  s.f = core.f;
  s.b = core.b;
  s.c = core.c;
  s.d = core.d;
  s.e = core.e;
  s.h = core.h;
  s.l = core.l;
  s.af_ = static_cast<u16>(core.aAlt << 8 | core.fAlt);
  s.bc_ = static_cast<u16>(core.bAlt << 8 | core.cAlt);
  s.de_ = static_cast<u16>(core.dAlt << 8 | core.eAlt);
  s.hl_ = static_cast<u16>(core.hAlt << 8 | core.lAlt);
  s.ix = core.ix;
  s.iy = core.iy;
  s.sp = core.sp;
  s.pc = core.pc;
  s.wz = core.wz;
  s.i = core.i;
  s.r = core.r;
  s.im = core.im;
  s.iff1 = core.iff1;
  s.iff2 = core.iff2;
  s.ei = core.eiDelay;
  return s;
}

std::string describeRegisters(const Z80VectorState& s) {
  char text[256];
  std::snprintf(text, sizeof text,
                "AF=%02X%02X BC=%02X%02X DE=%02X%02X HL=%02X%02X AF'=%04X BC'=%04X DE'=%04X HL'=%04X IX=%04X "
                "IY=%04X SP=%04X PC=%04X WZ=%04X I=%02X R=%02X IM=%d IFF=%d%d EI=%d",
                s.a, s.f, s.b, s.c, s.d, s.e, s.h, s.l, s.af_, s.bc_, s.de_, s.hl_, s.ix, s.iy, s.sp, s.pc,
                s.wz, s.i, s.r, s.im, s.iff1, s.iff2, s.ei);
  return text;
}

bool sameRegisters(const Z80VectorState& x, const Z80VectorState& y) {
  return x.a == y.a && x.f == y.f && x.b == y.b && x.c == y.c && x.d == y.d && x.e == y.e && x.h == y.h &&
         x.l == y.l && x.af_ == y.af_ && x.bc_ == y.bc_ && x.de_ == y.de_ && x.hl_ == y.hl_ && x.ix == y.ix &&
         x.iy == y.iy && x.sp == y.sp && x.pc == y.pc && x.wz == y.wz && x.i == y.i && x.r == y.r &&
         x.im == y.im && x.iff1 == y.iff1 && x.iff2 == y.iff2 && x.ei == y.ei;
}

// A memory access as the comparison sees it.
struct MemoryAccess {
  bool write = false;
  u16 addr = 0;
  int tState = 0;
};

std::string describe(const std::vector<MemoryAccess>& accesses) {
  std::string text;
  for (const MemoryAccess& access : accesses) {
    char item[32];
    std::snprintf(item, sizeof item, "%s%c $%04X @%d", text.empty() ? "" : ", ", access.write ? 'W' : 'R',
                  access.addr, access.tState);
    text += item;
  }
  return text;
}

// The vector's memory accesses, adjusted by the allowances to what the core
// must do.
std::vector<MemoryAccess> expectedAccesses(const Z80VectorCase& c, const Allowance& allow) {
  std::vector<MemoryAccess> out;
  for (size_t k = 0; k < c.cycles.size(); ++k) {
    const Z80VectorCycle& sample = c.cycles[k];
    if (!sample.memory || !(sample.read || sample.write) || !sample.hasAddress) continue;
    out.push_back({sample.write, sample.address, static_cast<int>(k) - 1});
  }
  if (allow.pushLowFirst) {
    std::vector<size_t> writes;
    for (size_t n = 0; n < out.size(); ++n)
      if (out[n].write) writes.push_back(n);
    if (writes.size() == 2) std::swap(out[writes[0]].addr, out[writes[1]].addr);
  }
  if (allow.djnzReadEarly && !out.empty()) out.back().tState -= 1;  // the displacement
  return out;
}

struct Verdict {
  bool ok = true;
  std::string why;
  void fail(const std::string& text) {
    if (ok) why = text;
    ok = false;
  }
};

Verdict runCase(const Z80VectorCase& c) {
  static Z80TestBus bus;  // 64 KiB, reused: only the listed addresses matter
  const Decoded op = decode(c);
  const Allowance allow = allowanceFor(op);
  Verdict verdict;

  for (auto [addr, value] : c.initial.ram) bus.ram[addr] = value;
  bus.log.clear();
  bus.inputs.clear();
  for (const Z80VectorPort& port : c.ports)
    if (!port.write) bus.inputs.push_back(port.value);

  Z80 core(&bus);
  bus.core = &core;
  setState(core, c.initial);
  int total = 0;
  for (int steps = 0; steps == 0 || (core.prefix != 0 && steps < 8); ++steps) {
    bus.stepBase = total;
    total += core.step();
  }
  bus.stepBase = 0;

  Z80VectorState got = stateOf(core);
  Z80VectorState want = c.final;
  want.ram.clear();
  if (allow.undocumentedFromA) {
    if ((got.f & (Z80::flagY | Z80::flagX)) != (got.a & (Z80::flagY | Z80::flagX))) {
      verdict.fail("flag bits 5 and 3 should come from A");
    }
    want.f = static_cast<u8>((want.f & ~(Z80::flagY | Z80::flagX)) | (got.f & (Z80::flagY | Z80::flagX)));
  }
  if (!sameRegisters(got, want)) {
    verdict.fail("registers\n  got:  " + describeRegisters(got) + "\n  want: " + describeRegisters(want));
  }

  for (auto [addr, value] : c.final.ram) {
    if (bus.ram[addr] != value) {
      char text[64];
      std::snprintf(text, sizeof text, "memory $%04X: got $%02X, want $%02X", addr, bus.ram[addr], value);
      verdict.fail(text);
    }
  }

  if (total != static_cast<int>(c.cycles.size())) {
    verdict.fail("T-states: got " + std::to_string(total) + ", want " + std::to_string(c.cycles.size()));
  }

  // Ports: every access in order, with the vector's port and value.
  std::vector<Z80VectorPort> ports;
  std::vector<MemoryAccess> memory;
  for (const Z80BusAccess& access : bus.log) {
    if (access.kind == Z80BusAccess::Kind::in || access.kind == Z80BusAccess::Kind::out) {
      ports.push_back({access.addr, access.value, access.kind == Z80BusAccess::Kind::out});
    } else {
      memory.push_back({access.kind == Z80BusAccess::Kind::write, access.addr, access.tState});
    }
  }
  const bool portsMatch = std::equal(ports.begin(), ports.end(), c.ports.begin(), c.ports.end(),
                                     [](const Z80VectorPort& x, const Z80VectorPort& y) {
                                       return x.port == y.port && x.value == y.value && x.write == y.write;
                                     });
  if (!portsMatch) verdict.fail("port accesses differ (" + std::to_string(ports.size()) + " made)");

  std::vector<MemoryAccess> expected = expectedAccesses(c, allow);
  if (allow.blockIoPositions) {
    for (MemoryAccess& access : expected) access.tState = 0;
    for (MemoryAccess& access : memory) access.tState = 0;
  }
  const bool accessesMatch =
      std::equal(memory.begin(), memory.end(), expected.begin(), expected.end(),
                 [](const MemoryAccess& x, const MemoryAccess& y) {
                   return x.write == y.write && x.addr == y.addr && x.tState == y.tState;
                 });
  if (!accessesMatch) {
    verdict.fail("memory accesses\n  got:  " + describe(memory) + "\n  want: " + describe(expected));
  }

  for (auto [addr, value] : c.initial.ram) bus.ram[addr] = 0;
  for (auto [addr, value] : c.final.ram) bus.ram[addr] = 0;
  for (const Z80BusAccess& access : bus.log)
    if (access.kind == Z80BusAccess::Kind::write) bus.ram[access.addr] = 0;
  bus.core = nullptr;
  return verdict;
}

// The vector files, found when the test program starts, grouped by all but
// the last hex digit of their name ("dd cb __ 0?", "ed b?") so that one test
// runs up to 16 files; one placeholder group that skips when the material is
// absent.
struct VectorGroup {
  std::string name;                // "dd_cb___0x"
  std::vector<std::string> files;  // "dd cb __ 00.json", ...
};

void PrintTo(const VectorGroup& group, std::ostream* out) { *out << group.files.size() << " files"; }

std::vector<VectorGroup> vectorGroups() {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(qelp::test::testdataDir() / vectorFolder, ignored)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().filename().string());
  }
  std::map<std::string, std::vector<std::string>> byName;
  for (const std::string& file : files) {
    std::string name = file.substr(0, file.find('.'));
    name.back() = 'x';
    std::replace(name.begin(), name.end(), ' ', '_');
    byName[name].push_back(file);
  }
  std::vector<VectorGroup> groups;
  for (auto& [name, members] : byName) {
    std::sort(members.begin(), members.end());
    groups.push_back({name, std::move(members)});
  }
  if (groups.empty()) groups.push_back({"absent", {"absent.json"}});
  return groups;
}

class Z80SingleStepVectors : public testing::TestWithParam<VectorGroup> {};

TEST_P(Z80SingleStepVectors, EveryCaseMatches) {
  for (const std::string& file : GetParam().files) {
    const std::string relative = std::string(vectorFolder) + "/" + file;
    QELP_REQUIRE_TESTDATA(relative);

    std::vector<Z80VectorCase> cases;
    std::string error;
    ASSERT_TRUE(readZ80VectorFile(qelp::test::testdataDir() / relative, cases, error)) << error;
    ASSERT_FALSE(cases.empty()) << relative << " holds no cases";

    int failures = 0;
    for (const Z80VectorCase& c : cases) {
      const Verdict verdict = runCase(c);
      if (!verdict.ok && ++failures <= 3) ADD_FAILURE() << "case \"" << c.name << "\": " << verdict.why;
    }
    EXPECT_EQ(failures, 0) << "of " << cases.size() << " cases in " << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Opcodes, Z80SingleStepVectors, testing::ValuesIn(vectorGroups()),
                         [](const testing::TestParamInfo<VectorGroup>& info) { return info.param.name; });

}  // namespace
