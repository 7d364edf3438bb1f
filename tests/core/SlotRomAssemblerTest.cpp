/*
 * Tests an assembler that lays 6502 bytes into one 256-byte slot ROM page. It works with named
 * regions whose spans exclude the end, labels, relative branches and absolute references resolved
 * at link, and a text listing. The first error is kept and makes link fail, and each test checks
 * the bytes through a page buffer with a sentinel after it. The last test runs this executable
 * again to check that an environment switch makes each link print its listing to standard error.
 */
#include "core/SlotRomAssembler.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "support/RunProgram.h"

namespace {

// 6502 opcodes: BNE is a two-byte relative branch, and JMP absolute takes three bytes.
constexpr u8 bne = 0xD0;
constexpr u8 jmp = 0x4C;

// A page with one sentinel byte behind it, so a write past $FF shows.
struct Page {
  std::array<u8, 257> bytes{};
  Page() { bytes[256] = 0xA5; }
  u8* data() { return bytes.data(); }
  u8 operator[](size_t i) const { return bytes[i]; }
};

// Emits count copies of byte, the NOP 0xEA by default, to move the position on.
void fill(SlotRomAssembler& a, int count, u8 byte = 0xEA) {
  for (int i = 0; i < count; ++i) a.emit(byte);
}

struct ErrorCase {
  const char* what;
  std::function<void(SlotRomAssembler&)> build;
  std::string error;
};

// Each case drives the assembler into one error; link must fail, and the kept text must match
// exactly.
TEST(SlotRomAssembler, RecordsTheFirstErrorWithItsText) {
  const ErrorCase cases[] = {
      {"empty span", [](auto& a) { a.beginRegion("r", 5, 5); },
       "region 'r' has an impossible span $005..$005"},
      {"end past the page", [](auto& a) { a.beginRegion("r", 0xF0, 0x101); },
       "region 'r' has an impossible span $0F0..$101"},
      {"overlap names the first region hit",
       [](auto& a) {
         // Span $008..$018 of c overlaps both a and b; only a, the first region hit, is named.
         a.beginRegion("a", 0x00, 0x10).beginRegion("b", 0x10, 0x20).beginRegion("c", 0x08, 0x18);
       },
       "region 'c' ($008..$018) overlaps 'a' ($000..$010)"},
      {"overlap by one byte",
       [](auto& a) { a.beginRegion("init", 0x00, 0x5D).beginRegion("read", 0x5C, 0x83); },
       "region 'read' ($05C..$083) overlaps 'init' ($000..$05D)"},
      {"label twice", [](auto& a) { a.beginRegion("r", 0, 4).label("x", 1).label("x", 2); },
       "label 'x' defined twice"},
      {"region named like a label", [](auto& a) { a.label("code", 0x40).beginRegion("code", 0x10, 0x20); },
       "label 'code' defined twice"},
      {"emit with no region", [](auto& a) { a.emit(0xEA); }, "emitted a byte with no region open"},
      {"region full",
       [](auto& a) {
         // Region $010..$012 holds two bytes because the end is excluded, so the third emit
         // overflows.
         a.beginRegion("r", 0x10, 0x12);
         fill(a, 3);
       },
       "region 'r' ($010..$012) ran out of room"},
      {"poke past the region", [](auto& a) { a.beginRegion("r", 0x10, 0x13).poke(0x13, 1); },
       "poke $013 is outside the open region 'r'"},
      {"poke with no region", [](auto& a) { a.poke(0x05, 1); },
       "poke $005 is outside the open region '<none>'"},
      {"undefined label", [](auto& a) { a.beginRegion("r", 0, 8).branch(bne, "nowhere"); },
       "region 'r' references undefined label 'nowhere'"},
      {"branch one byte too far forward",
       [](auto& a) {
         // Target $082 minus the next instruction at $002 is 128, one past the largest forward
         // offset, 127.
         a.beginRegion("r", 0, 0x100).branch(bne, "far");
         fill(a, 0x80);
         a.label("far", a.position());  // opcode at $000, target $082
       },
       "branch in region 'r' at $000 cannot reach 'far' ($082): 128 bytes away"},
      {"branch one byte too far back",
       [](auto& a) {
         // From the next instruction at $081 back to $000 is -129, one past the smallest offset,
         // -128.
         a.beginRegion("r", 0, 0x100).label("back", 0);
         fill(a, 0x7F);
         a.branch(bne, "back");  // opcode at $07F
       },
       "branch in region 'r' at $07F cannot reach 'back' ($000): -129 bytes away"},
      {"257th byte: room runs out before the reference leaves the page",
       [](auto& a) {
         // The emit fills the one-byte region at $0FF, so the branch fails for lack of room before
         // its operand could pass $0FF.
         a.beginRegion("id", 0xFF, 0x100).label("t", 0xFF);
         a.emit(0x00);
         a.branch(bne, "t");
       },
       "region 'id' ($0FF..$100) ran out of room"},
      {"a later error does not replace the first",
       [](auto& a) { a.beginRegion("r", 0, 8).label("x", 1).label("x", 5).branch(bne, "missing"); },
       "label 'x' defined twice"},
  };
  // Each case gets a fresh page and assembler, so no error carries over into the next case.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    Page page;
    SlotRomAssembler a(page.data(), 0xC6, "test");
    c.build(a);
    EXPECT_FALSE(a.link());
    EXPECT_TRUE(a.hasError());
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(page[256], 0xA5) << "wrote past the page";
  }
}

// Offsets count from the byte after the two-byte branch, so -128..127 reaches from the opcode -126
// to the opcode +129.
TEST(SlotRomAssembler, BranchesReachFromMinus126ToPlus129OfTheOpcode) {
  Page page;
  SlotRomAssembler a(page.data(), 0xC6, "reach");
  a.beginRegion("r", 0, 0x100);
  a.branch(bne, "ahead");  // forward reference from the opcode at $000
  a.label("back", a.position());
  fill(a, 0x7E);
  a.branch(bne, "back");   // opcode at $080, target $002: o - 126
  a.label("ahead", 0x81);  // o + 129 from $000
  ASSERT_TRUE(a.link()) << a.error();
  // $081 - $002 = $7F forward.
  EXPECT_EQ(page[0x01], 0x7F);
  // $002 - $082 = -128, stored as $80.
  EXPECT_EQ(page[0x81], 0x80);
  EXPECT_EQ(a.error(), "");
}

TEST(SlotRomAssembler, AbsoluteAndLowByteReferencesUseThePage) {
  Page page;
  SlotRomAssembler a(page.data(), 0xC3, "refs");
  a.beginRegion("code", 0x10, 0x20);
  // JMP takes the label's low byte and then the page's high byte, $C3; labelLowByte emits only the
  // low byte, $80, at $013.
  a.absolute(jmp, "entry").labelLowByte("entry");
  // The region's name defines label entry at $080.
  a.beginRegion("entry", 0x80, 0x84);  // touching no other region
  ASSERT_TRUE(a.link()) << a.error();
  EXPECT_EQ(page[0x10], jmp);
  EXPECT_EQ(page[0x11], 0x80);
  EXPECT_EQ(page[0x12], 0xC3);
  EXPECT_EQ(page[0x13], 0x80);
}

// The eight bytes hold 0x18, the branch, the JMP, 0x00 and one fill byte; the other three fill
// bytes overflow.
TEST(SlotRomAssembler, FailedLinkLeavesOperandsAtZeroButKeepsOtherBytes) {
  Page page;
  SlotRomAssembler a(page.data(), 0xC6, "fail");
  a.beginRegion("r", 0, 8).label("top", 0);
  a.emit(0x18);
  a.branch(bne, "top");
  a.absolute(jmp, "top");
  a.emit(0x00);
  fill(a, 4);  // one byte too many
  EXPECT_FALSE(a.link());
  // Unresolved operands stay zero, but the JMP's high byte already holds the page, $C6, though
  // link failed.
  const std::array<u8, 8> expected = {0x18, bne, 0x00, jmp, 0x00, 0xC6, 0x00, 0xEA};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(page[i], expected[i]) << "offset " << i;
}

TEST(SlotRomAssembler, FailedRegionKeepsThePreviousOneOpen) {
  Page page;
  SlotRomAssembler a(page.data(), 0xC6, "keep");
  // b overlaps a, so b is refused and a stays open.
  a.beginRegion("a", 0x20, 0x30).beginRegion("b", 0x28, 0x40);
  a.emit(0x42);
  EXPECT_EQ(page[0x20], 0x42);
  EXPECT_EQ(a.error(), "region 'b' ($028..$040) overlaps 'a' ($020..$030)");
}

TEST(SlotRomAssembler, ListingShowsRegionsLabelsBytesAndTheError) {
  Page page;
  SlotRomAssembler a(page.data(), 0xC6, "Probe ROM");
  // The label at $002 is listed before the region's bytes, which print eight per row.
  a.beginRegion("main", 0x00, 0x10).label("loop", 0x02);
  fill(a, 9, 0x11);
  // Poked bytes count as used, and the unpoked $041 lists as 00.
  a.beginRegion("pad", 0x40, 0x43).poke(0x40, 0xAA).poke(0x42, 0xBB);  // 3 of 3 used, nothing emitted
  a.beginRegion("tail", 0xFE, 0x100);
  // The undefined label leaves the branch operand at 00 in the listing.
  a.branch(bne, "missing");
  EXPECT_FALSE(a.link());
  EXPECT_EQ(a.listing(),
            "; Probe ROM \u2014 page $C600\n"
            "\n"
            "main  $000..$010  9 of 16 bytes\n"
            "    $002  loop:\n"
            "    $000  11 11 11 11 11 11 11 11\n"
            "    $008  11\n"
            "\n"
            "pad  $040..$043  3 of 3 bytes\n"
            "    $040  AA 00 BB\n"
            "\n"
            "tail  $0FE..$100  2 of 2 bytes\n"
            "    $0FE  D0 00\n"
            "\n"
            "ERROR: region 'tail' references undefined label 'missing'\n");
}

TEST(SlotRomAssembler, ListingOfAnUnnamedEmptyAssembler) {
  Page page;
  SlotRomAssembler a(page.data(), 0xC1, "");
  // An empty name falls back to "slot ROM", and with no regions only the header is printed.
  EXPECT_EQ(a.listing(), "; slot ROM \u2014 page $C100\n");
}

// A small page with a region, a label and a backward branch; returns its
// listing after linking it.
std::string linkProbePage(u8 pageHigh, const char* name) {
  Page page;
  SlotRomAssembler a(page.data(), pageHigh, name);
  a.beginRegion("loop", 0x10, 0x20);
  fill(a, 2);
  // The region's name is a label at its start, $010, so the branch jumps back there.
  a.branch(bne, "loop");
  EXPECT_TRUE(a.link());
  return a.listing();
}

// Two pages link once each. Disabled in an ordinary run: the dump test below
// runs it in a child process with and without QELP_DUMP_SLOT_ROM.
TEST(SlotRomAssemblerDumpProbe, DISABLED_LinksTwoPages) {
  linkProbePage(0xC6, "first");
  linkProbePage(0xC2, "second");
}

TEST(SlotRomAssembler, DumpSwitchPrintsOneListingPerLink) {
  // On Linux /proc/self/exe is this test binary. The child runs only the probe, which ordinary
  // runs skip.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::vector<std::string> args = {"--gtest_filter=SlotRomAssemblerDumpProbe.*",
                                         "--gtest_also_run_disabled_tests"};
  // Built in this process: the two listings in link order.
  const std::string expected = linkProbePage(0xC6, "first") + linkProbePage(0xC2, "second");

  qelp::test::RunOptions on;
  on.setEnv["QELP_DUMP_SLOT_ROM"] = "";  // present, even empty, is enough
  const auto dumped = qelp::test::runProgram(self, args, on);
  EXPECT_EQ(dumped.exitCode, 0) << dumped.out;
  // With the switch set, each link writes its listing to standard error.
  EXPECT_EQ(dumped.err, expected);

  qelp::test::RunOptions off;
  off.unsetEnv.push_back("QELP_DUMP_SLOT_ROM");
  const auto quiet = qelp::test::runProgram(self, args, off);
  EXPECT_EQ(quiet.exitCode, 0) << quiet.out;
  // With it unset, nothing goes to standard error.
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
