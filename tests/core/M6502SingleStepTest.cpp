// The public per-instruction vectors: 200 cases per opcode for the NMOS 6502
// (undocumented opcodes included) and the 65C02 (against the full table with
// the bit instructions). Each case runs one instruction from a known state
// and compares registers, memory, the cycle count and the bus accesses.
//
// The vectors record one access for every cycle, including the dummy reads
// of the code stream, the stack and the zero page that this CPU does not
// make (they reach no soft switch on an Apple II). So the access check pairs
// our accesses with the vector's in order and lets a vector read go unpaired
// only when it falls on those areas. Writes must pair one for one and fall on
// the same cycle.
//
// Where this CPU differs from the vectors on purpose, the case is listed in
// knownDifferences below with the reason; nothing else is excused.

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <set>

#include "CpuTestBus.h"
#include "CpuVectorCase.h"
#include "support/TestPaths.h"

namespace {

constexpr u8 flagN = 0x80, flagZ = 0x02, flagD = 0x08;

bool pageCrossed(u16 a, u16 b) { return ((a ^ b) & 0xFF00) != 0; }

bool isBcd(u8 value) { return (value & 0x0F) <= 9 && (value >> 4) <= 9; }

// What a case is allowed to do differently, decided from its opcode and
// initial state.
struct Allowance {
  bool anyCycleCount = false;            // the cycle count may differ
  bool extraReadAt3 = false;             // we may make one read at in-flight 3 the vector lacks
  bool extraReadAfterUncarried = false;  // we may read the final address after the dummy read
  bool setBreakBits = false;             // compare P with B and bit 5 forced on
  bool skipStoreTarget = false;          // the last write and memory may differ
  bool skipDecimalResult = false;        // A, N and Z may differ
  bool rereadForWrite = false;           // our re-read may stand for the vector's write-back
};

// The known differences, each with its reason.
Allowance knownDifferences(bool cmos, const CpuVectorCase& c) {
  Allowance allow;
  const CpuVectorState& in = c.initial;
  const auto ramAt = [&](u16 addr) -> u8 {
    for (auto [a, v] : in.ram)
      if (a == addr) return v;
    return 0;
  };
  const u8 opcode = ramAt(in.pc);
  const u16 operand =
      static_cast<u16>(ramAt(static_cast<u16>(in.pc + 1)) | (ramAt(static_cast<u16>(in.pc + 2)) << 8));

  // PLP and RTI keep B and bit 5 set in P; the vectors clear B.
  if (opcode == 0x28 || opcode == 0x40) allow.setBreakBits = true;

  if (!cmos) {
    // NOP abs ($0C) is 4 cycles and reads its address; the vectors give 3
    // cycles and no read.
    if (opcode == 0x0C) {
      allow.anyCycleCount = true;
      allow.extraReadAt3 = true;
    }
    // NOP abs,X crossing a page reads the uncarried address and then the
    // final one in 5 cycles; the vectors stop after the first read (4).
    if ((opcode & 0x1F) == 0x1C && opcode != 0x9C && pageCrossed(operand, static_cast<u16>(operand + in.x))) {
      allow.anyCycleCount = true;
      allow.extraReadAfterUncarried = true;
    }
    // SHA, SHX, SHY and TAS crossing a page store at the address whose high
    // byte is the stored value (reg AND (base high + 1)); the vectors keep
    // the carried address and AND with a different byte.
    if (opcode == 0x93 || opcode == 0x9B || opcode == 0x9C || opcode == 0x9E || opcode == 0x9F) {
      u16 base = operand;
      u8 index = opcode == 0x9C ? in.x : in.y;
      if (opcode == 0x93) {
        const u8 zp = static_cast<u8>(operand);
        base = static_cast<u16>(ramAt(zp) | (ramAt(static_cast<u8>(zp + 1)) << 8));
      }
      if (pageCrossed(base, static_cast<u16>(base + index))) allow.skipStoreTarget = true;
    }
    return allow;
  }

  // 65C02 stores and INC/DEC by index read the final address before writing
  // when no page is crossed; the vectors read the last operand byte again.
  if (opcode == 0x99 || opcode == 0x9D || opcode == 0x9E || opcode == 0xDE || opcode == 0xFE) {
    const u8 index = opcode == 0x99 ? in.y : in.x;
    if (!pageCrossed(operand, static_cast<u16>(operand + index))) allow.extraReadAt3 = true;
  }
  // NOP abs ($DC, $FC) reads its address; the vectors read the last operand
  // byte again.
  if (opcode == 0xDC || opcode == 0xFC) allow.extraReadAt3 = true;
  // NOP $5C is 8 cycles on the 65C02 (the vectors' 4 is known to be wrong).
  if (opcode == 0x5C) allow.anyCycleCount = true;
  // BBR/BBS read the zero-page byte twice where the vectors write it back,
  // and take 5 cycles, 6 when taken, 7 into another page; the vectors count
  // 6 in every case.
  if ((opcode & 0x0F) == 0x0F) {
    allow.rereadForWrite = true;
    allow.anyCycleCount = true;
  }
  // Decimal SBC with a non-BCD digit follows the 65C02 as Bruce Clark's
  // decimal test checks it (and that test passes); the vectors' A differs.
  const bool sbc = (opcode & 0x1F) == 0x01 || (opcode & 0x1F) == 0x05 || (opcode & 0x1F) == 0x09 ||
                   (opcode & 0x1F) == 0x0D || (opcode & 0x1F) == 0x11 || (opcode & 0x1F) == 0x12 ||
                   (opcode & 0x1F) == 0x15 || (opcode & 0x1F) == 0x19 || (opcode & 0x1F) == 0x1D;
  if ((opcode & 0xE0) == 0xE0 && sbc && (in.p & flagD)) allow.skipDecimalResult = true;
  return allow;
}

// A vector read this CPU does not make is excused when it falls on the code
// around the instruction (its bytes, the next instruction's page, the page it
// lands on), the stack page or the zero page, or repeats the access before.
bool isExcusedDummyRead(const CpuVectorCase& c, size_t index, u16 length) {
  const CpuVectorAccess& access = c.cycles[index];
  if (access.write) return false;
  if (access.addr < 0x0200) return true;  // zero page and stack
  const u16 pc = c.initial.pc;
  const u16 next = static_cast<u16>(pc + length);
  const u16 landed = c.final.pc;
  if (static_cast<u16>(access.addr - pc) <= 3) return true;
  if (!pageCrossed(access.addr, next) || !pageCrossed(access.addr, landed)) return true;
  if (access.addr == static_cast<u16>(landed - 1)) return true;  // RTS reads its return address
  if (index > 0 && c.cycles[index - 1].addr == access.addr) return true;
  return false;
}

struct Verdict {
  bool ok = true;
  std::string why;
  void fail(const std::string& text) {
    if (ok) why = text;
    ok = false;
  }
};

std::string describe(const std::vector<CpuVectorAccess>& accesses) {
  std::string text;
  for (size_t i = 0; i < accesses.size(); ++i) {
    char item[40];
    std::snprintf(item, sizeof item, "%s%s $%04X=$%02X @%zu", i ? ", " : "", accesses[i].write ? "W" : "R",
                  accesses[i].addr, accesses[i].value, i);
    text += item;
  }
  return text;
}

Verdict runCase(OpcodeSet set, const CpuVectorCase& c) {
  const bool cmos = set != OpcodeSet::nmos6502;
  Allowance allow = knownDifferences(cmos, c);
  CpuRig rig(cmos ? cpuKind65C02 : cpuKindNmos6502);
  for (auto [addr, value] : c.initial.ram) rig.bus.ram[addr] = value;
  TestCpu& cpu = rig.cpu;
  cpu.PC = c.initial.pc;
  cpu.SP = c.initial.s;
  cpu.A = c.initial.a;
  cpu.X = c.initial.x;
  cpu.Y = c.initial.y;
  cpu.P = c.initial.p;
  const u8 opcode = rig.bus.ram[cpu.PC];
  const std::vector<BusAccess> ours = rig.step();

  // The decimal difference is only for operands with a non-BCD digit.
  if (allow.skipDecimalResult) {
    u8 operand = 0;
    for (auto [addr, value] : c.initial.ram)
      if (addr == cpu.effectiveAddress) operand = value;
    if (isBcd(c.initial.a) && isBcd(operand)) allow.skipDecimalResult = false;
  }

  Verdict verdict;
  char text[160];
  const CpuVectorState& want = c.final;
  u8 wantP = allow.setBreakBits ? static_cast<u8>(want.p | 0x30) : want.p;
  u8 gotP = cpu.P;
  u8 gotA = cpu.A, wantA = want.a;
  if (allow.skipDecimalResult) {
    gotP &= static_cast<u8>(~(flagN | flagZ));
    wantP &= static_cast<u8>(~(flagN | flagZ));
    gotA = wantA;
  }
  if (cpu.PC != want.pc || cpu.SP != want.s || gotA != wantA || cpu.X != want.x || cpu.Y != want.y ||
      gotP != wantP) {
    std::snprintf(
        text, sizeof text,
        "registers: got PC=%04X S=%02X A=%02X X=%02X Y=%02X P=%02X, want PC=%04X S=%02X A=%02X X=%02X "
        "Y=%02X P=%02X",
        cpu.PC, cpu.SP, cpu.A, cpu.X, cpu.Y, cpu.P, want.pc, want.s, want.a, want.x, want.y, want.p);
    verdict.fail(text);
  }
  if (!allow.skipStoreTarget) {
    for (auto [addr, value] : want.ram) {
      if (rig.bus.ram[addr] != value) {
        std::snprintf(text, sizeof text, "memory $%04X: got $%02X, want $%02X", addr, rig.bus.ram[addr],
                      value);
        verdict.fail(text);
      }
    }
  }
  if (!allow.anyCycleCount && cpu.cycles != static_cast<int>(c.cycles.size())) {
    verdict.fail("cycles: got " + std::to_string(cpu.cycles) + ", want " + std::to_string(c.cycles.size()));
  }

  // Pair the accesses in order.
  const u16 length = opcodeRow(set, opcode).length();
  size_t v = 0, o = 0;
  bool extraAt3Used = false;
  std::string accessError;
  while (accessError.empty() && (v < c.cycles.size() || o < ours.size())) {
    // Our reads the vectors lack, where allowed.
    if (o < ours.size() && !ours[o].write) {
      if (allow.extraReadAt3 && !extraAt3Used && ours[o].inFlight == 3) {
        extraAt3Used = true;
        ++o;
        continue;
      }
      if (allow.extraReadAfterUncarried && o + 1 == ours.size() && v == c.cycles.size()) {
        ++o;
        continue;
      }
    }
    if (v < c.cycles.size() && o < ours.size()) {
      const CpuVectorAccess& theirs = c.cycles[v];
      const BusAccess& mine = ours[o];
      const bool sameAccess = mine.addr == theirs.addr && mine.value == theirs.value;
      const bool storeTarget = allow.skipStoreTarget && o + 1 == ours.size() && mine.write && theirs.write;
      if ((sameAccess && mine.write == theirs.write) || storeTarget ||
          (allow.rereadForWrite && sameAccess && !mine.write && theirs.write && mine.inFlight == 3)) {
        if (mine.write && theirs.write && mine.inFlight != static_cast<int>(v)) {
          accessError = "write " + describe(mine) + " should fall on cycle " + std::to_string(v);
        }
        ++v;
        ++o;
        continue;
      }
    }
    // The vectors' dummy reads this CPU leaves out.
    if (v < c.cycles.size() && isExcusedDummyRead(c, v, length)) {
      ++v;
      continue;
    }
    accessError = "unpaired access at our #" + std::to_string(o) + ", vector cycle " + std::to_string(v);
  }
  if (!accessError.empty()) {
    verdict.fail("bus: " + accessError + "\n  ours:   " + describe(ours) +
                 "\n  vector: " + describe(c.cycles));
  }
  return verdict;
}

class SingleStepVectors : public testing::TestWithParam<CpuVectorFile> {};

TEST_P(SingleStepVectors, EveryCaseMatches) {
  const CpuVectorFile& file = GetParam();
  const std::string relative = relativePath(file);
  QELP_REQUIRE_TESTDATA(relative);

  std::vector<CpuVectorCase> cases;
  std::string error;
  ASSERT_TRUE(readCpuVectorFile(qelp::test::testdataDir() / relative, cases, error)) << error;
  // The 65C02 files for WAI and STP hold no cases; every other file does.
  if (cases.empty()) GTEST_SKIP() << relative << " holds no cases";

  int failures = 0;
  for (const CpuVectorCase& c : cases) {
    const Verdict verdict = runCase(file.set, c);
    if (!verdict.ok && ++failures <= 3) ADD_FAILURE() << "case \"" << c.name << "\": " << verdict.why;
  }
  EXPECT_EQ(failures, 0) << "of " << cases.size() << " cases";
}

std::string fileName(const testing::TestParamInfo<CpuVectorFile>& info) {
  return cpuVectorFileName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Nmos6502, SingleStepVectors, testing::ValuesIn(cpuVectorFiles(OpcodeSet::nmos6502)),
                         fileName);
INSTANTIATE_TEST_SUITE_P(Full65C02, SingleStepVectors,
                         testing::ValuesIn(cpuVectorFiles(OpcodeSet::full65C02)), fileName);

}  // namespace
