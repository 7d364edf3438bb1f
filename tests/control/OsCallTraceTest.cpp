// The OS-call tracer's rules, driven instruction by instruction: the
// controller's CPU and memory are set up by hand and each instruction is
// announced as the debugger announces it. Pairing of calls with returns,
// the 16-call limit, interrupts, repeats, the history, kinds switched off,
// and the text routines' edge cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "cards/Z80FlatBus.h"
#include "control/OsCallTrace.h"

namespace qelp::test {
namespace {

constexpr u16 mliEntry = 0xBF00;
constexpr u8 carrySet = 0x25;
constexpr u8 carryClear = 0x24;

OsCallTraceFlags onlyMli() {
  OsCallTraceFlags flags;
  flags.mli = 1;
  return flags;
}

class OsCallTraceTest : public ::testing::Test {
 protected:
  std::unique_ptr<EmulationController> machine = makeController();
  M6502& cpu = machine->cpu;
  Memory& memory = machine->memory;
  OsCallTrace& tracer = machine->debugger->osCallTrace;
  std::vector<std::string> lines;

  void SetUp() override {
    tracer.lineSink = [this](const std::string& line) { lines.push_back(line); };
    std::fill_n(memory.mainRam.begin() + 0x0300, 0x100, u8{0});  // the parameter blocks
  }

  void enable(const OsCallTraceFlags& flags) { tracer.applyFlags(&cpu, &memory, flags); }

  void poke(u16 address, std::initializer_list<u8> bytes) {
    for (u8 byte : bytes) memory.mainRam[address++] = byte;
  }
  void pokeWord(u16 address, u16 value) {
    poke(address, {static_cast<u8>(value), static_cast<u8>(value >> 8)});
  }
  void pokeText(u16 address, const std::string& text) {
    for (char c : text) memory.mainRam[address++] = static_cast<u8>(c);
  }

  // One instruction at pc with that SP: announced, then completed.
  void step(u16 pc, u8 sp) {
    cpu.SP = sp;
    tracer.onPc(pc);
    tracer.instructionCompleted();
  }
  // The first instruction of a subroutine reached by a JSR at jsrAt, made
  // with SP = sp.
  void enter(u16 target, u16 jsrAt, u8 sp) {
    const u16 pushed = static_cast<u16>(jsrAt + 2);
    memory.mainRam[0x0100 + sp] = static_cast<u8>(pushed >> 8);
    memory.mainRam[0x0100 + static_cast<u8>(sp - 1)] = static_cast<u8>(pushed);
    step(target, static_cast<u8>(sp - 2));
  }
  // JSR $BF00 at jsrAt followed by the call number and the parameter pointer.
  void mliCall(u16 jsrAt, u8 sp, u8 number, u16 params = 0x0300) {
    poke(jsrAt, {0x20, 0x00, 0xBF, number, static_cast<u8>(params), static_cast<u8>(params >> 8)});
    enter(mliEntry, jsrAt, sp);
  }
  // The caller of an MLI call resumes after the call's six bytes.
  void mliReturn(u16 jsrAt, u8 sp, u8 a = 0, u8 p = carryClear) {
    cpu.A = a;
    cpu.P = p;
    step(static_cast<u16>(jsrAt + 6), sp);
  }
};

TEST_F(OsCallTraceTest, TextRoutines) {
  enable({});
  struct CaretCase {
    u8 byte;
    const char* text;
  };
  for (const CaretCase& c : {CaretCase{0x01, "^A"},
                             {0x1B, "^["},
                             {0x00, "^@"},
                             {0x7F, "^?"},
                             {0xFF, "^?"},
                             {0xC1, "A"},
                             {0x20, " "},
                             {0xE1, "a"},
                             {0x8D, "^M"}}) {
    EXPECT_EQ(caretChar(c.byte), c.text) << int(c.byte);
  }

  // A piece is cut at 255 characters; guest text is never a format.
  EXPECT_EQ(OsCallTrace::formatText("%s!", std::string(300, 'x').c_str()), std::string(255, 'x'));
  pokeText(0x0400, "\x05%n%s!");
  EXPECT_EQ(tracer.prodosPathText(0x0400), "\"%n%s!\"");

  // ProDOS names: at most 64 characters; bit 7 of the length and of each
  // character ignored; control characters shown as '?'.
  memory.mainRam[0x0500] = 80;
  for (int i = 1; i <= 80; ++i) memory.mainRam[0x0500 + i] = static_cast<u8>('A' + i % 26);
  const std::string long_name = tracer.prodosPathText(0x0500);
  EXPECT_EQ(long_name.size(), 64u + 2);
  EXPECT_EQ(long_name.substr(0, 4), "\"BCD");
  poke(0x0600, {0x85, 'a', 0xC2, 0x01, 0x7F, '.'});
  EXPECT_EQ(tracer.prodosPathText(0x0600), "\"aB??.\"");
  poke(0x0610, {0x00});
  EXPECT_EQ(tracer.prodosPathText(0x0610), "\"\"");

  // readText stops at the whole terminator byte, or at a zero.
  poke(0x0700, {'C', 'A', 'T', 0x0D, 'X', 0x00});
  EXPECT_EQ(tracer.readText(0x0700, 0x8D, 64), "CAT^MX");
  EXPECT_EQ(tracer.readText(0x0700, 0x0D, 64), "CAT");
  EXPECT_EQ(tracer.readText(0x0700, 0x0D, 2), "CA");

  // File control blocks: drive letter, dot before the extension, blanks
  // skipped, attribute bits cleared, no dot for an empty extension.
  struct FcbCase {
    u8 drive;
    const char* name;  // 11 bytes
    const char* text;
  };
  for (const FcbCase& c : {FcbCase{0, "README  TXT", "README.TXT"},
                           {2, "README  TXT", "B:README.TXT"},
                           {17, "A       \xC3OM", "A:A.COM"},
                           {3, "NOEXT      ", "C:NOEXT"},
                           {0, "BAD\x01    ~\x7F ", "BAD?.~?"}}) {
    memory.mainRam[0x0800] = c.drive;
    pokeText(0x0801, c.name);
    EXPECT_EQ(tracer.fcbNameText(0x0800), c.text) << c.text;
  }
}

TEST_F(OsCallTraceTest, MliCallAndResultTexts) {
  enable(onlyMli());
  struct Case {
    u8 number;
    std::vector<u8> params;  // at $0300
    u8 a;
    u8 p;
    std::string expected;
  };
  // A name holding printf conversions, for GET_FILE_INFO.
  pokeText(0x0400, "\x04%n%s");
  // ON_LINE's buffer at $0500: slot 6 drive 2, "VOL".
  poke(0x0500, {0xE3, 'V', 'O', 'L'});
  poke(0x0510, {0x00});
  const std::vector<Case> cases = {
      {0x99, {}, 0, carryClear, "$99 params=$0300 -> ok"},
      {0xCA, {4, 2, 0x00, 0x20, 0x00, 0x02}, 0x99, carrySet, "READ ref=2 buf=$2000 req=512 -> ERR $99"},
      {0xCA,
       {4, 2, 0x00, 0x20, 0x00, 0x02},
       0x4C,
       carrySet,
       "READ ref=2 buf=$2000 req=512 -> ERR $4C end of file"},
      {0xCA,
       {4, 2, 0x00, 0x20, 0x00, 0x02, 0x10, 0x00},
       0,
       carryClear,
       "READ ref=2 buf=$2000 req=512 -> ok, 16 bytes"},
      {0xCB,
       {4, 2, 0x00, 0x20, 0x01, 0x00, 0x01, 0x00},
       0,
       carryClear,
       "WRITE ref=2 buf=$2000 req=1 -> ok, 1 byte"},
      {0xC5, {2, 0x00, 0x10, 0x05}, 0, carryClear, "ON_LINE all buf=$0510 -> ok"},
      {0xC5, {2, 0xE0, 0x00, 0x05}, 0, carryClear, "ON_LINE S6,D2 buf=$0500 -> S6,D2 /VOL"},
      {0xC4,
       {10, 0x00, 0x04, 0xC3, 0x04, 0x00, 0x20, 0x00, 0x03, 0x00},
       0,
       carryClear,
       "GET_FILE_INFO \"%n%s\" -> type=$04 aux=$2000 blocks=3"},
      {0x80, {3, 0x50, 0x00, 0x20, 0x18, 0x01}, 0, carryClear, "READ_BLOCK S5,D1 block=280 buf=$2000 -> ok"},
      {0xCE, {2, 1, 0x56, 0x34, 0x12}, 0, carryClear, "SET_MARK ref=1 pos=1193046 -> ok"},
      {0xD1, {2, 1, 0x56, 0x34, 0x12}, 0, carryClear, "GET_EOF ref=1 -> 1193046"},
      {0xC2, {2, 0x10, 0x05, 0x00, 0x04}, 0, carryClear, "RENAME \"\" \"%n%s\" -> ok"},
      {0xC7, {1, 0x00, 0x04}, 0, carryClear, "GET_PREFIX params=$0300 -> \"%n%s\""},
  };
  for (const Case& c : cases) {
    lines.clear();
    for (size_t i = 0; i < c.params.size(); ++i) memory.mainRam[0x0300 + i] = c.params[i];
    mliCall(0x2000, 0xF0, c.number);
    mliReturn(0x2000, 0xF0, c.a, c.p);
    EXPECT_EQ(lines, std::vector<std::string>{"MLI  $2000 " + c.expected});
  }
}

TEST_F(OsCallTraceTest, CallsThatCanNoLongerReturnAreClosed) {
  enable(onlyMli());
  mliCall(0x2000, 0xF0, 0xCC);  // pending at level $F0
  mliCall(0x2100, 0xE0, 0xCD);  // deeper: the first stays pending
  EXPECT_TRUE(lines.empty());
  mliCall(0x2200, 0xE0, 0xCF);  // same level: closes the second
  mliCall(0x2300, 0xF8, 0x65);  // QUIT from above both closes them and prints at once
  mliCall(0x2400, 0xF0, 0xD3);
  mliReturn(0x2400, 0xF8);  // back at its return address but shallower: gone
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "MLI  $2100 FLUSH ref=0 -> (no return)",
                       "MLI  $2200 GET_MARK ref=0 -> (no return)",
                       "MLI  $2000 CLOSE ref=0 -> (no return)",
                       "MLI  $2300 QUIT params=$0300",
                       "MLI  $2400 GET_BUF ref=0 -> (no return)",
                   }));
}

TEST_F(OsCallTraceTest, SeventeenthNestedCallIsNeitherRecordedNorPrinted) {
  enable(onlyMli());
  const auto jsrAt = [](int i) { return static_cast<u16>(0x2000 + 0x10 * i); };
  const auto level = [](int i) { return static_cast<u8>(0xF0 - 4 * i); };
  for (int i = 0; i < 17; ++i) mliCall(jsrAt(i), level(i), 0xCC);
  std::vector<std::string> expected;
  for (int i = 16; i >= 0; --i) {
    mliReturn(jsrAt(i), level(i));
    if (i < 16) {
      char text[40];
      std::snprintf(text, sizeof text, "MLI  $%04X CLOSE ref=0 -> ok", jsrAt(i));
      expected.push_back(text);
    }
  }
  EXPECT_EQ(lines, expected);
}

TEST_F(OsCallTraceTest, AnnouncementsSeenTwiceDispatchOnce) {
  enable(onlyMli());
  poke(0x2000, {0x20, 0x00, 0xBF, 0x65, 0x00, 0x03});
  pokeWord(0x01F0 - 1, 0x2002);
  cpu.SP = 0xEE;
  tracer.onPc(mliEntry);  // QUIT prints as soon as it is seen...
  tracer.onPc(mliEntry);  // ...and the run loop stopping in front of it does not repeat it
  ASSERT_EQ(lines.size(), 1u);

  // An interrupt replaces the instruction; the handler runs; the instruction
  // is announced again after the RTI, and still not dispatched twice.
  tracer.noteInterrupted();
  step(0xFA40, 0xEB);
  step(0xFA41, 0xEB);
  cpu.SP = 0xEE;
  tracer.onPc(mliEntry);
  tracer.instructionCompleted();
  EXPECT_EQ(lines.size(), 1u);

  // A genuine second call from the same place counts.
  mliCall(0x2000, 0xF0, 0x65);
  EXPECT_EQ(lines, (std::vector<std::string>(2, "MLI  $2000 QUIT params=$0300")));
}

TEST_F(OsCallTraceTest, PendingCallsAreDroppedSilently) {
  enable(onlyMli());
  EXPECT_TRUE(machine->debugger->isActive());
  mliCall(0x2000, 0xF0, 0xCC);
  enable({});  // switched off: forgotten without a line
  EXPECT_FALSE(machine->debugger->isActive());
  enable(onlyMli());
  mliReturn(0x2000, 0xF0);

  mliCall(0x2000, 0xF0, 0xCC);
  machine->debugger->reset(false);  // a machine reset forgets it too
  mliReturn(0x2000, 0xF0);
  EXPECT_TRUE(lines.empty());

  // Watching a card's Z80 or taking its lines needs no 6502 hook.
  OsCallTraceFlags cardKinds;
  cardKinds.bdos = 1;
  cardKinds.disk = 1;
  enable(cardKinds);
  EXPECT_FALSE(machine->debugger->isActive());
}

TEST_F(OsCallTraceTest, CardLinesJoinTheHistoryInOrder) {
  enable(onlyMli());
  mliCall(0x2000, 0xF0, 0xCC);
  tracer.traceLine("DISK S6,D1 motor on, track 0");
  mliReturn(0x2000, 0xF0);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"DISK S6,D1 motor on, track 0", "MLI  $2000 CLOSE ref=0 -> ok"}));

  for (int i = 3; i <= 4100; ++i) tracer.traceLine(("line " + std::to_string(i)).c_str());
  EXPECT_EQ(tracer.lineCount(), 4100u);
  EXPECT_EQ(lines.size(), 4100u);
  ASSERT_EQ(tracer.history().size(), 4000u);
  EXPECT_EQ(tracer.history().front(), "line 101");
  EXPECT_EQ(tracer.history().back(), "line 4100");
}

TEST_F(OsCallTraceTest, SmartPortEntryMustBeTheFirmwaresOwn) {
  struct Case {
    std::array<u8, 4> id;  // bytes 1, 3, 5, 7 of the page
    u8 entryOffset;        // byte $FF
    u16 pc;                // where the JSR goes
    bool traced;
  };
  const Case cases[] = {
      {{0x20, 0x00, 0x03, 0x00}, 0x0A, 0xC50D, true},
      {{0x20, 0x00, 0x03, 0x3C}, 0x0A, 0xC50D, false},  // a Disk II boot ROM
      {{0x20, 0x00, 0x03, 0x00}, 0x0A, 0xC50A, false},  // the ProDOS entry
      // The entry lands in the next page, so no pc in this page can match,
      // even where the low byte alone would.
      {{0x20, 0x00, 0x03, 0x00}, 0xFE, 0xC501, false},
  };
  for (const Case& c : cases) {
    auto card = std::make_unique<SlotRomCard>();
    card->rom[1] = c.id[0];
    card->rom[3] = c.id[1];
    card->rom[5] = c.id[2];
    card->rom[7] = c.id[3];
    card->rom[0xFF] = c.entryOffset;
    machine->memory.slotBus.insertCard(5, std::move(card));
    OsCallTraceFlags flags;
    flags.smartPort = 1;
    enable(flags);
    lines.clear();
    poke(0x2000, {0x20, static_cast<u8>(c.pc), static_cast<u8>(c.pc >> 8), 0x03, 0x00, 0x03});
    enter(c.pc, 0x2000, 0xF0);
    cpu.A = 0;
    cpu.P = carryClear;
    step(0x2006, 0xF0);
    EXPECT_EQ(lines.size(), c.traced ? 1u : 0u) << std::hex << c.pc;
  }
}

TEST_F(OsCallTraceTest, MonitorLineInputEndings) {
  // A Monitor whose COUT goes through its hook and whose GETLN loads the prompt.
  std::vector<u8> rom = testRom();
  rom[0xFDED - 0xD000] = 0x6C;
  rom[0xFD6A - 0xD000] = 0xA5;
  rom[0xFD6B - 0xD000] = 0x33;
  ASSERT_EQ(memory.installRom({"monitor.rom", rom}, false), 1);
  OsCallTraceFlags flags;
  flags.monitor = 1;
  enable(flags);
  const auto cout = [this](const std::string& text) {
    for (char c : text) {
      cpu.A = static_cast<u8>(c | 0x80);
      step(0xFDED, 0xE0);
    }
  };
  memory.mainRam[0x33] = ']' | 0x80;

  // The line is taken by the disk system: X = 0 on return, the echo shown.
  enter(0xFD6A, 0x2000, 0xF0);
  cout("]CAT\r");
  cpu.X = 0;
  step(0x2003, 0xF0);

  // Abandoned: the stack unwinds above the caller with the call open.
  cout("NAME?");
  enter(0xFD6F, 0x2100, 0xF0);
  cout("A\bB");
  step(0x0800, 0xFF);

  // NXTCHAR, with the line in the buffer at $0200.
  enter(0xFD75, 0x2200, 0xF0);
  poke(0x0200, {'O' | 0x80, 'K' | 0x80, 0x8D});
  cpu.X = 2;
  step(0x2203, 0xF0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "MON  $2000 GETLN ']' -> \"\" (DOS took \"CAT\")",
                       "MON  $2100 GETLN \"NAME?\" -> \"B\" (not returned)",
                       "MON  $2200 NXTCHAR -> \"OK\"",
                   }));

  // A Monitor without that line input: output is still traced, input not.
  rom[0xFD6A - 0xD000] = 0xEA;
  ASSERT_EQ(memory.installRom({"monitor.rom", rom}, false), 1);
  lines.clear();
  enter(0xFD6A, 0x2000, 0xF0);
  cout("HI\r");
  cpu.X = 2;
  step(0x2003, 0xF0);
  EXPECT_EQ(lines, (std::vector<std::string>{"MON  \"HI\""}));
}

TEST_F(OsCallTraceTest, PascalTableMustLookLikeOne) {
  OsCallTraceFlags flags;
  flags.pascal = 1;
  enable(flags);
  struct Case {
    u16 base;
    u8 op;        // of every entry
    u8 secondOp;  // of entry 1
    bool traced;
  };
  const Case cases[] = {
      {0x1000, 0x4C, 0x4C, true},   // JMP table
      {0x1000, 0x20, 0x20, true},   // JSR table
      {0x1000, 0x4C, 0x20, false},  // mixed
      {0x01F0, 0x4C, 0x4C, false},  // pointer below $0200
  };
  for (const Case& c : cases) {
    lines.clear();
    for (int i = 0; i < 21; ++i) poke(static_cast<u16>(c.base + 3 * i), {c.op, 0x00, 0x11});
    memory.mainRam[c.base + 3] = c.secondOp;
    pokeWord(0x00EC, c.base);
    cpu.A = 2;
    enter(static_cast<u16>(c.base + 21), 0x2000, 0xF0);  // DINIT
    enter(static_cast<u16>(c.base + 22), 0x2000, 0xF0);  // inside an entry: never
    EXPECT_EQ(lines,
              c.traced ? std::vector<std::string>{"PASC $2000 DINIT drive=2"} : std::vector<std::string>{})
        << std::hex << c.base << " " << int(c.secondOp);
  }
}

TEST(OsCallTraceBdosTextTest, NamesAndArguments) {
  Z80FlatBus bus;
  struct Case {
    u8 function;
    u16 de;
    const char* text;
  };
  const Case cases[] = {
      {6, 0x00FF, "C_RAWIO in"},
      {6, 0x00FE, "C_RAWIO status"},
      {6, 0x0041, "C_RAWIO $41"},
      {14, 0x0012, "DRV_SET C:"},
      {26, 0x0080, "F_DMAOFF $0080"},
      {32, 0x00FF, "F_USERNUM get"},
      {32, 0x0003, "F_USERNUM 3"},
      {10, 0x0200, "C_READSTR DE=$0200"},
      {12, 0x0000, "S_BDOSVER"},
      {50, 0x0300, "S_BIOS DE=$0300"},
      {60, 0x0400, "P_RSX DE=$0400"},
      {98, 0x0001, "F_CLEANUP DE=$0001"},
      {112, 0x0002, "L_WRITEBLK DE=$0002"},
      {113, 0x0003, "#113 DE=$0003"},
  };
  for (const Case& c : cases) EXPECT_EQ(OsCallTrace::bdosCallText(bus, c.function, c.de), c.text);
}

}  // namespace
}  // namespace qelp::test
