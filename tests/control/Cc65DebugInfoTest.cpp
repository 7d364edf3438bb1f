/*
 * Tests how cc65 debug-info text is read and turned into symbol-file text. Cc65DebugInfo::parse
 * requires a version record with major=2 before any other record. It splits each record into a
 * type and key=value fields and keeps the file, segment, span, line, scope and symbol tables.
 * cc65LabelsToSymbolText builds on that parse: it writes one "name = $XXXX" line per usable label,
 * with names qualified by scope. Most tests then feed that text back through
 * SymbolTable::parseSymbolFile to prove that every written line survives as a name.
 */
#include "control/Cc65DebugInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/SymbolTable.h"
#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace {

// The smallest header parse accepts. Most inputs start with it so that their own records are the
// ones being checked.
const std::string versionLine = "version\tmajor=2,minor=0\n";

// A hand-written debug file with the shapes ca65 produces: an unnamed
// outermost scope, a named scope inside it, a label with a cheap local, a
// constant, and labels that cannot become symbol-file lines.
const std::string scopedFile =
    versionLine +
    "info\tcsym=0,file=1,lib=0,line=1,mod=1,scope=2,seg=1,span=1,sym=9,type=0\n"
    "file\tid=0,name=\"main.s\",size=100,mtime=0x5ED2ADF3,mod=0\n"
    "seg\tid=0,name=\"CODE\",start=0x000800,size=0x0020,addrsize=absolute,type=ro\n"
    "span\tid=0,seg=0,start=0,size=3\n"
    "line\tid=0,file=0,line=4,span=0\n"
    "scope\tid=0,name=\"\",mod=0,size=32\n"
    "scope\tid=1,name=\"main\",mod=0,type=scope,parent=0\n"
    "sym\tid=0,name=\"start\",addrsize=absolute,scope=1,val=0x800,seg=0,type=lab\n"
    "sym\tid=1,name=\"@loop\",addrsize=absolute,parent=0,val=0x803,seg=0,type=lab\n"
    "sym\tid=2,name=\"COUNT\",addrsize=zeropage,scope=0,val=0x10,type=equ\n"
    "sym\tid=3,name=\"start\",scope=1,val=0x800,type=lab\n"   // same name, same value
    "sym\tid=4,name=\"start\",scope=1,val=0x900,type=lab\n"   // same name, other value
    "sym\tid=5,name=\"high\",scope=0,val=0x10000,type=lab\n"  // beyond 16 bits
    "sym\tid=6,name=\"a-b\",scope=0,val=0x0300,type=lab\n"    // not a symbol name
    "sym\tid=7,name=\"KEYIN\",scope=0,val=64795,type=lab\n"
    "sym\tid=8,name=\"imported\",scope=0,type=imp\n";

}  // namespace

// Blank lines, CRLF ones included, may come before the version record. Any other record before it
// gives the "first" error. A missing major, another major, or a second version record with another
// major is rejected as unsupported.
TEST(Cc65DebugInfo, ChecksTheVersionRecord) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"\n\n" + versionLine, ""},
      {"", "Not a cc65 debug file (no version record)."},
      {"\n\r\n", "Not a cc65 debug file (no version record)."},
      {"sym\tid=1,name=\"x\"\n" + versionLine, "Not a cc65 debug file (no version record first)."},
      {"version\tmajor=3,minor=0\n", "Unsupported cc65 debug-info version (QELP reads major=2)."},
      {"version\tminor=0\n", "Unsupported cc65 debug-info version (QELP reads major=2)."},
      {versionLine + "version\tmajor=1\n", "Unsupported cc65 debug-info version (QELP reads major=2)."},
  };
  for (const Case& c : cases) {
    Cc65DebugInfo info;
    // Preset so the check proves parse overwrites the message, leaving it empty on success.
    std::string error = "stale";
    EXPECT_EQ(Cc65DebugInfo::parse(c.text, info, error), c.error.empty()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// The rejected shapes are an unterminated quote, a field without '=', an empty key, text after a
// closing quote, and a trailing comma.
TEST(Cc65DebugInfo, MalformedRecordsFailWithTheirLineNumber) {
  const std::vector<std::string> badRecords = {
      "sym\tid=1,name=\"unterminated", "sym\tid=1,noequals", "sym\t=1", "sym\tid=1,=2",
      "sym\tname=\"x\"y,id=1",         "sym\tid=1,",
  };
  for (const std::string& bad : badRecords) {
    const std::string text = versionLine + "\n" + bad + "\nfile\tid=0\n";
    Cc65DebugInfo info;
    std::string error;
    EXPECT_FALSE(Cc65DebugInfo::parse(text, info, error)) << bad;
    EXPECT_EQ(error, "Malformed cc65 debug record at line 3.") << bad;
  }
}

TEST(Cc65DebugInfo, SplitsRecordsIntoFields) {
  std::string type;
  std::map<std::string, std::string> fields;
  // A repeated key keeps its last value (id=4). A comma inside quotes stays in the value. Both a
  // quoted empty value and a bare one give "".
  ASSERT_TRUE(splitCc65Record("file\tid=3,name=\"a, b c.s\",empty=\"\",bare=,id=4", type, fields));
  EXPECT_EQ(type, "file");
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
                        {"id", "4"}, {"name", "a, b c.s"}, {"empty", ""}, {"bare", ""}}));

  ASSERT_TRUE(splitCc65Record("info", type, fields));
  EXPECT_EQ(type, "info");
  EXPECT_TRUE(fields.empty());
  // Spaces and tabs after a type with no fields are accepted; only an empty line fails.
  ASSERT_TRUE(splitCc65Record("info \t ", type, fields));
  EXPECT_EQ(type, "info");
  EXPECT_FALSE(splitCc65Record("", type, fields));
}

// Numbers are unsigned 32-bit, in decimal or with a 0x/0X hex prefix. A sign, whitespace, an empty
// digit part or a trailing letter makes them fail. Leading zeros stay decimal, so "007" is 7.
TEST(Cc65DebugInfo, ReadsNumbers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", true},          {"4294967295", true},   {"4294967296", false},
      {"0xFFFFFFFF", true}, {"0x100000000", false}, {"0X1f", true},
      {"0x", false},        {"0X", false},          {"", false},
      {"12a", false},       {"-1", false},          {"+1", false},
      {"0xg", false},       {" 1", false},          {"007", true},
  };
  for (const auto& [text, ok] : cases) {
    // Preset so a failing parse can be shown to leave the output untouched.
    u32 value = 12345;
    EXPECT_EQ(parseCc65Number(text, value), ok) << text;
    if (!ok) {
      EXPECT_EQ(value, 12345u) << text;
    }
  }
  u32 value = 0;
  ASSERT_TRUE(parseCc65Number("0X1f", value));
  EXPECT_EQ(value, 0x1Fu);
  ASSERT_TRUE(parseCc65Number("007", value));
  EXPECT_EQ(value, 7u);
}

TEST(Cc65DebugInfo, KeepsTheRecordsThatLocateCode) {
  Cc65DebugInfo info;
  std::string error;
  // Of the three line records only two are kept: the one whose span holds no number is dropped. In
  // "0+x+7" the non-numeric part is skipped, leaving spans {0, 7}.
  ASSERT_TRUE(Cc65DebugInfo::parse(scopedFile + "line\tid=1,file=0,line=9,type=1,span=0+x+7\n"
                                                "line\tid=2,file=0,line=9,span=bad\n",
                                   info, error))
      << error;
  EXPECT_EQ(info.files.at(0), "main.s");
  EXPECT_EQ(info.segs.at(0), 0x800u);
  EXPECT_EQ(info.spans.at(0).size, 3u);
  ASSERT_EQ(info.lines.size(), 2u);
  EXPECT_EQ(info.lines[1].type, 1u);
  EXPECT_EQ(info.lines[1].spans, (std::vector<u32>{0, 7}));
  EXPECT_EQ(info.scopes.at(1).parent, 0);
  // A scope without a parent field gets -1, as does a cheap local's scope, since it has a parent
  // symbol instead.
  EXPECT_EQ(info.scopes.at(0).parent, -1);
  EXPECT_EQ(info.syms.at(1).parent, 0);
  EXPECT_EQ(info.syms.at(1).scope, -1);
  EXPECT_TRUE(info.syms.at(0).isLabel);
  EXPECT_FALSE(info.syms.at(2).isLabel);  // a constant
  EXPECT_FALSE(info.syms.at(8).isLabel);  // an import has no value
  // A cheap local's path is its parent symbol's scope path, then the parent's name, then '@' and
  // its own name. The unnamed outer scope adds nothing to the path.
  EXPECT_EQ(info.symbolPath(info.syms.at(1), 0), "main::start@loop");
  EXPECT_EQ(info.scopePath(1), "main::");
  EXPECT_EQ(info.scopePath(-1), "");
}

// Scopes 1 and 2 name each other as parent, and so do the two symbols, so any walk up the parents
// would never end without a limit.
TEST(Cc65DebugInfo, ScopeWalksStopOnCycles) {
  Cc65DebugInfo info;
  std::string error;
  ASSERT_TRUE(Cc65DebugInfo::parse(versionLine + "scope\tid=1,name=\"a\",parent=2\n"
                                                 "scope\tid=2,name=\"b\",parent=1\n"
                                                 "sym\tid=1,name=\"x\",parent=2,val=1,type=lab\n"
                                                 "sym\tid=2,name=\"y\",parent=1,val=2,type=lab\n",
                                   info, error));
  // The walk stops after 64 levels. Each level adds "a::" or "b::", 3 characters, so the result is
  // 64 × 3 = 192 characters.
  EXPECT_EQ(info.scopePath(1).size(), 64u * 3u);  // "a::b::..." for 64 levels
  EXPECT_FALSE(info.symbolPath(info.syms.at(1), 0).empty());
}

// Of the nine symbols, three are written: start, @loop and KEYIN (64795 = $FD1B). The second start
// with the same value is not written twice, and the constant and the import are not labels. The
// clashing start, the 17-bit value and the name "a-b" count as skipped.
TEST(Cc65DebugInfo, TurnsLabelsIntoSymbolLines) {
  Cc65LabelText out;
  std::string error;
  ASSERT_TRUE(cc65LabelsToSymbolText(scopedFile, out, error, "")) << error;
  EXPECT_EQ(out.text,
            "main::start = $0800\n"
            "main::start@loop = $0803\n"
            "KEYIN = $FD1B\n");
  EXPECT_EQ(out.written, 3u);
  EXPECT_EQ(out.skipped, 3u);  // the clashing start, the 17-bit value, the bad name

  SymbolTable table;
  ASSERT_TRUE(SymbolTable::parseSymbolFile(table, out.text, error)) << error;
  // Without a qualifier the value carries the default BankId.
  EXPECT_EQ(table.byName.at("main::start@loop"), (SymbolAddress{0x0803, BankId{}}));

  std::string crlf;
  // Rewrites every '\n' as "\r\n"; CRLF input must convert to the same text.
  for (char c : scopedFile) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Cc65LabelText fromCrlf;
  ASSERT_TRUE(cc65LabelsToSymbolText(crlf, fromCrlf, error, "")) << error;
  EXPECT_EQ(fromCrlf.text, out.text);
}

TEST(Cc65DebugInfo, QualifierGoesBeforeEachValue) {
  Cc65LabelText out;
  std::string error;
  // The qualifier goes before the '$' of each value, and the symbol-file parser reads "aux1:" back
  // as auxiliary bank 1.
  ASSERT_TRUE(cc65LabelsToSymbolText(scopedFile, out, error, "aux1")) << error;
  EXPECT_EQ(out.text.substr(0, out.text.find('\n')), "main::start = aux1:$0800");
  SymbolTable table;
  ASSERT_TRUE(SymbolTable::parseSymbolFile(table, out.text, error)) << error;
  EXPECT_EQ(table.byName.at("KEYIN"), (SymbolAddress{0xFD1B, BankId{BankId::aux, 1, 0}}));
}

// Inputs the fuzz target once failed on: every label the conversion writes
// comes back as a name when the symbol-file parser reads the text, with or
// without a bank qualifier.
TEST(Cc65DebugInfo, FuzzFindingsKeepEveryConvertedLabel) {
  // Each file in this folder is converted twice, once without and once with a qualifier.
  const auto folder = qelp::test::sourceDir() / "tests/control/fixtures/fuzz-cc65-dbg";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string text = qelp::test::readFileText(entry.path());
    for (const std::string_view qualifier : {"", "aux1"}) {
      Cc65LabelText labels;
      std::string error;
      ASSERT_TRUE(cc65LabelsToSymbolText(text, labels, error, qualifier)) << entry.path() << ": " << error;
      SymbolTable table;
      ASSERT_TRUE(SymbolTable::parseSymbolFile(table, labels.text, error)) << entry.path() << ": " << error;
      // Equal counts mean no two written lines merged into one name and no written line failed to
      // parse.
      EXPECT_EQ(table.byName.size(), labels.written) << entry.path() << "\n" << labels.text;
    }
  }
}

TEST(Cc65DebugInfo, ConversionErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {versionLine + "sym\tid=0,name=\"COUNT\",val=0x10,type=equ\n", "The cc65 debug file has no labels."},
      {versionLine + "sym\tid=0,name=\"big\",val=0x10000,type=lab\n", "The cc65 debug file has no labels."},
      {versionLine, "The cc65 debug file has no labels."},
      {"", "Not a cc65 debug file (no version record)."},
      {versionLine + "sym id", "Malformed cc65 debug record at line 2."},
  };
  for (const Case& c : cases) {
    Cc65LabelText out;
    // Preset so the test proves a failing conversion empties the text.
    out.text = "stale";
    std::string error;
    EXPECT_FALSE(cc65LabelsToSymbolText(c.text, out, error, "")) << c.text;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out.text, "");
  }
}

// The linker's own label file (ld65 -Ln) lists the same addresses under
// ".name" without scopes; every function of the fixture must agree.
TEST(Cc65DebugInfo, RealDebugFileMatchesTheLinkersLabels) {
  // Both fixtures share one base path: the debug file and the linker's label file of the same
  // program.
  const std::string debugText = qelp::test::readFileText(QELP_CC65_LABELS_FIXTURE ".dbg");
  const std::string labelText = qelp::test::readFileText(QELP_CC65_LABELS_FIXTURE ".lbl");
  ASSERT_FALSE(debugText.empty());
  ASSERT_FALSE(labelText.empty());

  Cc65LabelText converted;
  std::string error;
  ASSERT_TRUE(cc65LabelsToSymbolText(debugText, converted, error, "")) << error;
  SymbolTable fromDebug;
  ASSERT_TRUE(SymbolTable::parseSymbolFile(fromDebug, converted.text, error)) << error;
  SymbolTable fromLinker;
  ASSERT_TRUE(SymbolTable::parseSymbolFile(fromLinker, labelText, error)) << error;

  // Each pair maps a debug-file name, which carries a scope path ("_blink::helper") or an '@'
  // local ("_blink@again"), to the linker's "."-prefixed bare name.
  const std::vector<std::pair<std::string, std::string>> sameLabel = {
      {"_main", "._main"},         {"_tick", "._tick"},       {"_twice", "._twice"},
      {"_blink", "._blink"},       {"_counter", "._counter"}, {"_blink::helper", ".helper"},
      {"_blink@again", ".@again"},
  };
  for (const auto& [debugName, linkerName] : sameLabel) {
    ASSERT_EQ(fromDebug.byName.count(debugName), 1u) << debugName << " in\n" << converted.text;
    ASSERT_EQ(fromLinker.byName.count(linkerName), 1u) << linkerName;
    // The whole SymbolAddress must match, address and bank.
    EXPECT_EQ(fromDebug.byName.at(debugName), fromLinker.byName.at(linkerName)) << debugName;
  }
  // The program is loaded at $0803 on the apple2 target: its code lies above that.
  EXPECT_GT(fromDebug.byName.at("_main").address, 0x0803);
}
