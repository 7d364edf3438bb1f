#include "control/InstructionTrace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/M6502.h"
#include "core/Memory.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace {

// Passes the CPU's hook calls on to a trace sink, with the bank of each
// instruction, as the debugger does while a trace runs.
class TraceForwarder final : public M6502DebugHook {
 public:
  TraceForwarder(Memory& memory, qelp::InstructionTraceSink& sink) : memory(memory), sink(sink) {}
  bool beforeInstruction(u16 pc) override {
    sink.beforeInstruction(pc, memory.describeAddress(pc, false));
    return false;
  }
  void afterInstruction(M6502& cpu, u16, int cycles) override { sink.afterInstruction(cpu, cycles); }
  void onInterrupt(M6502& cpu, u16, int cycles) override { sink.onInterrupt(cpu, cycles); }

 private:
  Memory& memory;
  qelp::InstructionTraceSink& sink;
};

// A II+ with a program in RAM and the trace wired to its CPU.
struct TracedMachine {
  std::unique_ptr<Memory> memory = std::make_unique<Memory>();
  std::unique_ptr<M6502> cpu;
  qelp::InstructionTrace trace;
  TraceForwarder forwarder{*memory, trace};

  explicit TracedMachine(CpuKind kind = cpuKindNmos6502, bool plain65C02 = false) {
    cpu = std::make_unique<M6502>(memory.get());
    memory->attachCpu(cpu.get());
    cpu->plain65C02 = plain65C02;
    cpu->setKind(kind);
    cpu->A = cpu->X = cpu->Y = 0;
    cpu->P = 0x24;
    cpu->SP = 0xFF;
    cpu->debugHook = &forwarder;
  }
  ~TracedMachine() { memory->attachCpu(nullptr); }

  void load(u16 address, const std::vector<u8>& bytes) {
    for (u8 byte : bytes) memory->mainRam[address++] = byte;
  }
  void startTrace(const std::filesystem::path& path, const std::string& format) {
    qelp::OutputError error;
    ASSERT_TRUE(trace.start(path, format, cpu.get(), memory.get(), error)) << error.code.message();
  }
  // Runs `count` steps (instructions or interrupt entries) from pc.
  void steps(int count) {
    for (int i = 0; i < count; ++i) cpu->run(1);
  }
};

std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A loop: LDA #$80 / STA $1234 / JMP $0300.
const std::vector<u8> loopProgram = {0xA9, 0x80, 0x8D, 0x34, 0x12, 0x4C, 0x00, 0x03};

TraceRecord sampleRecord() {
  TraceRecord r;
  r.pc = 0x1234;
  r.bank = BankId{BankId::auxLc, 0, 2};
  r.bytes = {0xA9, 0x12, 0x99};
  r.length = 2;
  r.disassembly = "LDA #$12";
  r.label = "loop";
  r.A = 0x0A;
  r.X = 0xFF;
  r.Y = 0x00;
  r.P = 0xB1;
  r.SP = 0xF0;
  r.cycles = 3;
  r.startCycle = 123456789012ull;
  return r;
}

}  // namespace

TEST(TraceLineFormat, ExpandsTokens) {
  struct Case {
    std::string format;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"%PC %SP %A %X %Y %P", "1234 F0 0A FF 00 B1"},
      {"%TOTAL/%CYC", "123456789012/3"},
      {"%BANK %LABEL", "aux0lc2 loop"},
      {"[%BYTES]", "[A9 12   ]"},
      {"[%DIS]", "[LDA #$12        ]"},
      {"%FLAGS", "Nv-BdizC"},
      // Longest names first: %PC before %P, and only whole names are tokens.
      {"%PCX", "1234X"},
      {"%P", "B1"},
      {"%PSP", "B1SP"},
      {"%BYTESX %BANKS %TOTALS", "A9 12   X aux0lc2S 123456789012S"},
      // "%" without a token is plain text, as is what follows it.
      {"%%", "%"},
      {"%%PC", "%PC"},
      {"100%", "100%"},
      {"%Q%pc", "%Q%pc"},
      {"%%%PC%", "%1234%"},
      {"", ""},
  };
  const TraceRecord record = sampleRecord();
  for (const Case& c : cases) EXPECT_EQ(formatTraceLine(c.format, record), c.line) << c.format;
}

// A "%" word that looks like a field but is none is named (for a warning),
// once, in format order; other "%" text is not.
TEST(TraceLineFormat, NamesTheWordsThatAreNoFields) {
  struct Case {
    std::string format;
    std::vector<std::string> unknown;
  };
  const std::vector<Case> cases = {
      {"%PC %FOO", {"%FOO"}},
      {"%Q%pc %FOO_2x %Q", {"%Q", "%pc", "%FOO_2x"}},
      {"%PCX %BYTESX 100% %% %5 %", {}},
      {defaultTraceFormat.data(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unknownTraceFields(c.format), c.unknown) << c.format;
}

TEST(TraceLineFormat, FieldWidthsAtTheirLimits) {
  TraceRecord r = sampleRecord();
  struct Case {
    int length;
    std::string bytes;
  };
  for (const Case& c : {Case{1, "A9      "}, Case{2, "A9 12   "}, Case{3, "A9 12 99"}}) {
    r.length = c.length;
    EXPECT_EQ(formatTraceLine("%BYTES", r), c.bytes);
  }
  r.disassembly = "A text longer than sixteen";
  EXPECT_EQ(formatTraceLine("%DIS|", r), "A text longer than sixteen|");
  r.P = 0x00;
  EXPECT_EQ(formatTraceLine("%FLAGS", r), "nv-bdizc");
  r.P = 0xDF;  // every bit but 5, which is never shown
  EXPECT_EQ(formatTraceLine("%FLAGS", r), "NV-BDIZC");
  r.cycles = -2;
  r.startCycle = ~0ull;
  EXPECT_EQ(formatTraceLine("%CYC %TOTAL", r), "-2 18446744073709551615");
}

TEST(InstructionTrace, DefaultFormatTracesARunningProgram) {
  qelp::test::TempDir dir;
  TracedMachine machine;
  machine.load(0x0300, loopProgram);
  machine.cpu->PC = 0x0300;
  machine.startTrace(dir / "trace.txt", "");
  EXPECT_EQ(machine.trace.format(), defaultTraceFormat);
  machine.steps(3);
  EXPECT_TRUE(machine.trace.close().written());

  EXPECT_EQ(readLines(dir / "trace.txt"),
            (std::vector<std::string>{
                "0300 main  A9 80     LDA #$80          A=00 X=00 Y=00 P=24 SP=FF  nv-bdIzc  2",
                "0302 main  8D 34 12  STA $1234         A=80 X=00 Y=00 P=A4 SP=FF  Nv-bdIzc  4",
                "0305 main  4C 00 03  JMP $0300         A=80 X=00 Y=00 P=A4 SP=FF  Nv-bdIzc  3",
            }));
  EXPECT_EQ(machine.trace.linesWritten(), 3u);
  EXPECT_EQ(machine.trace.stopReason(), "");
}

TEST(InstructionTrace, LabelsComeFromTheSymbolsOfTheInstructionsBank) {
  qelp::test::TempDir dir;
  TracedMachine machine;
  std::string error;
  ASSERT_TRUE(SymbolTable::parseSymbolFile(machine.trace.symbols,
                                           "start = $0300\nmain:0302 store\naux0:0305 elsewhere\n", error))
      << error;
  machine.load(0x0300, loopProgram);
  machine.cpu->PC = 0x0300;
  const u64 startCycle = machine.memory->cycleCount();
  machine.startTrace(dir / "trace.txt", "%TOTAL %LABEL|%PC");
  machine.steps(4);
  EXPECT_TRUE(machine.trace.close().written());

  auto at = [&](u64 offset) { return std::to_string(startCycle + offset); };
  EXPECT_EQ(readLines(dir / "trace.txt"), (std::vector<std::string>{
                                              at(0) + " start|0300",
                                              at(2) + " store|0302",
                                              at(6) + " |0305",
                                              at(9) + " start|0300",
                                          }));
}

// An interrupt taken where an instruction was about to run writes its own
// line instead; the instruction is traced when it runs after the handler.
TEST(InstructionTrace, InterruptEntryReplacesTheInterruptedInstruction) {
  qelp::test::TempDir dir;
  TracedMachine machine;
  machine.load(0x0300, {0xEA, 0xEA, 0xEA});  // NOP NOP NOP
  machine.load(0x0400, {0x40});              // RTI
  machine.memory->mainRam[0xFFFA] = 0x00;    // NMI vector -> $0400
  machine.memory->mainRam[0xFFFB] = 0x04;
  machine.cpu->PC = 0x0300;
  machine.startTrace(dir / "trace.txt", "%PC %DIS|");
  machine.steps(1);
  machine.cpu->triggerNmi();
  machine.steps(3);
  EXPECT_TRUE(machine.trace.close().written());

  EXPECT_EQ(readLines(dir / "trace.txt"), (std::vector<std::string>{
                                              "0300 NOP             |",
                                              "---- interrupt -> $0400 (7 cycles)",
                                              "0400 RTI             |",
                                              "0301 NOP             |",
                                          }));
  EXPECT_EQ(machine.trace.linesWritten(), 4u);
}

// A halted CPU idles through every later step, which the debugger still
// reports at the halting instruction: that instruction has one line, and the
// trace goes on only when something runs again (an interrupt ending a WAI).
TEST(InstructionTrace, AHaltedCpuIsTracedOnce) {
  struct Case {
    const char* name;
    CpuKind kind;
    u8 halt;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> haltLines = {"0300 NOP 2", "0301 halt 3"};
  const std::vector<Case> cases = {
      {"jam", cpuKindNmos6502, 0x02, haltLines},
      {"STP", cpuKind65C02, 0xDB, haltLines},
      {"WAI",
       cpuKind65C02,
       0xCB,
       {"0300 NOP 2", "0301 halt 3", "---- interrupt -> $0400 (7 cycles)", "0400 RTI 6", "0302 NOP 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qelp::test::TempDir dir;
    TracedMachine machine(c.kind);
    machine.load(0x0300, {0xEA, c.halt, 0xEA});
    machine.load(0x0400, {0x40});            // RTI
    machine.memory->mainRam[0xFFFA] = 0x00;  // NMI vector -> $0400
    machine.memory->mainRam[0xFFFB] = 0x04;
    machine.cpu->PC = 0x0300;
    machine.startTrace(dir / "trace.txt", "%PC %DIS %CYC");
    machine.steps(50);
    machine.cpu->triggerNmi();  // ends a WAI only
    machine.steps(3);
    EXPECT_TRUE(machine.trace.close().written());
    std::vector<std::string> lines = readLines(dir / "trace.txt");
    // The halting instruction's disassembly differs by CPU.
    if (lines.size() >= 2 && lines[1].starts_with("0301 "))
      lines[1] = "0301 halt " + lines[1].substr(lines[1].rfind(' ') + 1);
    for (std::string& line : lines) line = std::regex_replace(line, std::regex(" +"), " ");
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(InstructionTrace, DisassemblesForTheCpusInstructionSet) {
  struct Case {
    CpuKind kind;
    bool plain65C02;
    std::string line;
  };
  const std::vector<Case> cases = {
      {cpuKindNmos6502, false, "??? $12         |07 12   "},
      {cpuKind65C02, true, "NOP             |07      "},
      {cpuKind65C02, false, "RMB0 $12        |07 12   "},
  };
  for (const Case& c : cases) {
    qelp::test::TempDir dir;
    TracedMachine machine(c.kind, c.plain65C02);
    machine.load(0x0300, {0x07, 0x12, 0x34});
    machine.startTrace(dir / "trace.txt", "%DIS|%BYTES");
    machine.trace.beforeInstruction(0x0300, BankId{BankId::main, 0, 0});
    machine.trace.afterInstruction(*machine.cpu, 5);
    EXPECT_TRUE(machine.trace.close().written());
    EXPECT_EQ(readLines(dir / "trace.txt"), std::vector<std::string>{c.line}) << c.line;
  }
}

TEST(InstructionTrace, LineCapStopsTheTrace) {
  struct Case {
    u64 lineCap;
    int steps;
    u64 lines;
    std::string stopReason;
  };
  const std::vector<Case> cases = {
      {0, 500, 500, ""},
      {3, 10, 3, "it reached its line cap"},
      {10, 10, 10, "it reached its line cap"},
      {11, 10, 10, ""},
  };
  for (const Case& c : cases) {
    qelp::test::TempDir dir;
    TracedMachine machine;
    machine.load(0x0300, loopProgram);
    machine.cpu->PC = 0x0300;
    machine.trace.lineCap = c.lineCap;
    machine.startTrace(dir / "trace.txt", "%PC");
    machine.steps(c.steps);
    EXPECT_EQ(machine.trace.linesWritten(), c.lines) << c.lineCap;
    EXPECT_EQ(machine.trace.stopReason(), c.stopReason) << c.lineCap;
    EXPECT_TRUE(machine.trace.close().written()) << "a capped trace is complete up to its cap";
    EXPECT_EQ(readLines(dir / "trace.txt").size(), c.lines) << c.lineCap;
  }
}

TEST(InstructionTrace, ReopeningStartsAFreshFile) {
  qelp::test::TempDir dir;
  TracedMachine machine;
  machine.load(0x0300, loopProgram);
  machine.cpu->PC = 0x0300;
  machine.trace.lineCap = 2;
  machine.startTrace(dir / "first.txt", "%PC");
  machine.steps(5);
  ASSERT_TRUE(machine.trace.isStopped());

  machine.startTrace(dir / "second.txt", "%PC");
  EXPECT_FALSE(machine.trace.isStopped());
  EXPECT_EQ(machine.trace.linesWritten(), 0u);
  machine.steps(1);
  EXPECT_TRUE(machine.trace.close().written());
  EXPECT_EQ(readLines(dir / "first.txt").size(), 2u);
  EXPECT_EQ(readLines(dir / "second.txt").size(), 1u);
}

// The trace is a new file under its name from its start, so that it grows
// there as the run goes; a file found at the name, even one sharing its
// data with another name, is replaced, never written into.
TEST(InstructionTrace, TheFileIsANewOneUnderItsNameFromTheStart) {
  qelp::test::TempDir dir;
  qelp::test::writeFileText(dir / "victim", "precious");
  ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "trace.txt").c_str()), 0);
  TracedMachine machine;
  machine.load(0x0300, loopProgram);
  machine.cpu->PC = 0x0300;
  machine.startTrace(dir / "trace.txt", "%PC");
  EXPECT_EQ(std::filesystem::file_size(dir / "trace.txt"), 0u);
  EXPECT_FALSE(std::filesystem::equivalent(dir / "trace.txt", dir / "victim"));
  machine.steps(3);
  EXPECT_TRUE(machine.trace.close().written());
  EXPECT_EQ(readLines(dir / "trace.txt"), (std::vector<std::string>{"0300", "0302", "0305"}));
  EXPECT_EQ(qelp::test::readFileText(dir / "victim"), "precious");
}

TEST(InstructionTrace, FileThatCannotBeCreated) {
  qelp::test::TempDir dir;
  TracedMachine machine;
  const std::filesystem::path path = dir / "no such folder" / "trace.txt";
  qelp::OutputError error;
  EXPECT_FALSE(machine.trace.start(path, "", machine.cpu.get(), machine.memory.get(), error));
  EXPECT_EQ(error.code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(machine.trace.isOpen());
  machine.cpu->PC = 0x0300;
  machine.steps(2);  // fed while closed: nothing happens
  EXPECT_EQ(machine.trace.linesWritten(), 0u);
}

// /dev/full accepts the open and fails every write that reaches it: a short
// trace fails when its buffer is flushed at the close, a long one as soon as
// the 1 MiB buffer fills, and then nothing more is traced.
TEST(InstructionTrace, WriteFailuresAreReported) {
  const std::filesystem::path full = "/dev/full";
  if (!std::filesystem::exists(full)) GTEST_SKIP() << "no /dev/full";
  TracedMachine machine;
  machine.load(0x0300, loopProgram);
  machine.cpu->PC = 0x0300;

  machine.startTrace(full, "");
  machine.steps(20);
  EXPECT_FALSE(machine.trace.isStopped());
  EXPECT_FALSE(machine.trace.close().written());
  EXPECT_EQ(machine.trace.stopReason(), "the file could not be written: No space left on device");

  machine.startTrace(full, "");
  EXPECT_EQ(machine.trace.stopReason(), "");
  const int steps = 40'000;  // about 3 MiB of lines
  machine.steps(steps);
  EXPECT_TRUE(machine.trace.isStopped());
  EXPECT_LT(machine.trace.linesWritten(), static_cast<u64>(steps));
  EXPECT_EQ(machine.trace.stopReason(), "the file could not be written: No space left on device");
  EXPECT_FALSE(machine.trace.close().written());
}

// Lines are gathered in a 1 MiB buffer: a trace several buffers long keeps
// every line whole and in order, and so does a line longer than a buffer.
TEST(InstructionTrace, LinesSurviveBufferBoundaries) {
  qelp::test::TempDir dir;
  TracedMachine machine;
  machine.load(0x0300, loopProgram);
  machine.cpu->PC = 0x0300;
  machine.startTrace(dir / "long.txt", "");
  const int steps = 30'000;  // about 2.5 MiB
  machine.steps(steps);
  EXPECT_TRUE(machine.trace.close().written());
  const std::vector<std::string> lines = readLines(dir / "long.txt");
  ASSERT_EQ(lines.size(), static_cast<size_t>(steps));
  const std::string pcs[] = {"0300 main  A9 80", "0302 main  8D 34 12", "0305 main  4C 00 03"};
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].starts_with(pcs[i % 3])) << "line " << i << ": " << lines[i];
    ASSERT_TRUE(lines[i].ends_with("  2") || lines[i].ends_with("  3") || lines[i].ends_with("  4"))
        << lines[i];
  }

  const std::string huge(1'500'000, 'x');
  machine.startTrace(dir / "huge.txt", huge + "%PC");
  machine.steps(2);
  EXPECT_TRUE(machine.trace.close().written());
  const std::vector<std::string> hugeLines = readLines(dir / "huge.txt");
  ASSERT_EQ(hugeLines.size(), 2u);
  EXPECT_EQ(hugeLines[0], huge + "0300");
  EXPECT_EQ(hugeLines[1], huge + "0302");
}
