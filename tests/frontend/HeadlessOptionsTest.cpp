/*
 * Exercises the headless front end's command line. parseCommandLine fills HeadlessOptions and
 * writes messages to two temporary streams that the parse helper reads back. derive then runs
 * deriveRunSettings, decideCaptureMode and applyCaptureFrameDefault in that order to get the
 * settings a run would use. Alongside come the smaller parsers (addresses, bounded integers,
 * backslash escapes), the whole-line consistency checks, and the usage text's layout and escaping.
 * Messages are compared in full, so any change of wording in the parser shows here.
 */
#include "frontend/HeadlessOptions.h"

#include <gtest/gtest.h>

#include <sstream>

#include "CapturedStream.h"
#include "control/InstructionTrace.h"

namespace qelp {
namespace {

// What one parse leaves: the result with proceed, exitCode and the optional voicing, the options
// as filled, and everything written to each of the two streams.
struct Parsed {
  CommandLineResult result;
  HeadlessOptions options;
  std::string out;
  std::string err;
};

// Builds argv with qelp as the program name ahead of the given arguments; the pointers borrow from
// args, which outlives the call, and both captured streams are read back before they close.
Parsed parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"qelp"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  test::CapturedStream out, err;
  Parsed parsed;
  parsed.result =
      parseCommandLine(static_cast<int>(argv.size()), argv.data(), parsed.options, out.get(), err.get());
  parsed.out = out.text();
  parsed.err = err.text();
  return parsed;
}

// Parses, then derives the run settings the way the program does.
HeadlessOptions derive(const std::vector<std::string>& args) {
  Parsed parsed = parse(args);
  // A rejected line is reported but still derived, so the calling test fails showing the parser's
  // message.
  EXPECT_TRUE(parsed.result.proceed) << parsed.err;
  HeadlessOptions& options = parsed.options;
  // For --cycles 5000 these three calls end with captureMode and budgeted set and frames at the
  // default 300.
  deriveRunSettings(options);
  decideCaptureMode(options);
  applyCaptureFrameDefault(options);
  return options;
}

// The usage text as printUsage writes it, for comparing with what -h and --help print and for
// checking its layout.
std::string usage() {
  test::CapturedStream err;
  printUsage("qelp", err.get());
  return err.text();
}

// A value holding ESC, CR, LF, DEL and the C1 control CSI, and how messages show it.
const std::string hostile =
    "a\x1B[2J\r\n\x7F\xC2\x9B"
    "b";
// Each control byte is shown as backslash-x and two upper-case hex digits, CR and LF as
// backslash-r and backslash-n, while printable bytes such as [2J pass unchanged.
const std::string hostileShown = "a\\x1B[2J\\r\\n\\x7F\\xC2\\x9Bb";

// Unknown arguments and options missing their value get the --help hint after the message; a value
// that is out of range or malformed gets its message alone. Every failure stops with exit 1 and
// writes nothing to the out stream.
TEST(HeadlessOptionsTest, EveryBadValueEndsWithItsMessageAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool withUsage;
  };
  // Values are taken whole: a trailing space, a suffix or a number too large for any integer is
  // refused rather than cut short. The --name=value form is unknown, --cycles refuses
  // 9223372036854775808 (one above the largest 64-bit integer), and --type with bad seconds prints
  // the integer message and then its own.
  const Case cases[] = {
      {{"--rom"}, "--rom requires an argument\n", true},
      {{"--frames", "10", "--ay-voicing"}, "--ay-voicing requires an argument\n", true},
      {{"--bogus"}, "unknown arg: --bogus\n", true},
      {{"--frames=10"}, "unknown arg: --frames=10\n", true},
      {{""}, "unknown arg: \n", true},
      {{"--speed", "5"}, "--speed expects an integer in 1..4, got: 5\n", false},
      {{"--speed", "0"}, "--speed expects an integer in 1..4, got: 0\n", false},
      {{"--port", "65536"}, "--port expects an integer in 1..65535, got: 65536\n", false},
      {{"--paste-after", "100001"}, "--paste-after expects an integer in 0..100000, got: 100001\n", false},
      {{"--frames", "-1"}, "--frames expects an integer in 0..100000000, got: -1\n", false},
      {{"--frames", "12x"}, "--frames expects an integer in 0..100000000, got: 12x\n", false},
      {{"--frames", "10 "}, "--frames expects an integer in 0..100000000, got: 10 \n", false},
      {{"--frames", ""}, "--frames expects an integer in 0..100000000, got: \n", false},
      {{"--frames", "99999999999999999999"},
       "--frames expects an integer in 0..100000000, got: 99999999999999999999\n",
       false},
      {{"--softcard", "8"}, "--softcard expects an integer in 1..7, got: 8\n", false},
      {{"--als", "0"}, "--als expects an integer in 1..7, got: 0\n", false},
      {{"--softcard2", "x"}, "--softcard2 expects an integer in 1..7, got: x\n", false},
      {{"--test-port", "8"}, "--test-port expects an integer in 1..7, got: 8\n", false},
      {{"--mockingboard", "0"}, "--mockingboard expects an integer in 1..7, got: 0\n", false},
      {{"--softcard", "6"}, "--softcard: slot 6 holds the Disk II\n", false},
      {{"--als", "2"}, "--als: slot 2 holds the Super Serial Card\n", false},
      {{"--softcard2", "6"}, "--softcard2: slot 6 holds the Disk II\n", false},
      {{"--cycles", "0"}, "--cycles expects a positive integer, got: 0\n", false},
      {{"--cycles", "-5"}, "--cycles expects a positive integer, got: -5\n", false},
      {{"--cycles", "12x"}, "--cycles expects a positive integer, got: 12x\n", false},
      {{"--cycles", "9223372036854775808"},
       "--cycles expects a positive integer, got: 9223372036854775808\n",
       false},
      {{"--until", "0x"}, "--until expects an address in $0000..$FFFF, got: 0x\n", false},
      {{"--until", "$"}, "--until expects an address in $0000..$FFFF, got: $\n", false},
      {{"--until", "-1"}, "--until expects an address in $0000..$FFFF, got: -1\n", false},
      {{"--until", "$10000"}, "--until expects an address in $0000..$FFFF, got: $10000\n", false},
      {{"--run", "$G"}, "--run expects an address in $0000..$FFFF, got: $G\n", false},
      {{"--type", "12"}, "--type expects <seconds>:<text>, got: 12\n", false},
      {{"--type", "x:DIR"},
       "--type expects an integer in 0..100000, got: x\n--type expects <seconds>:<text>, got: x:DIR\n",
       false},
      {{"--type", "100001:A"},
       "--type expects an integer in 0..100000, got: 100001\n--type expects <seconds>:<text>, got: "
       "100001:A\n",
       false},
      {{"--ay-voicing", "8912"}, "--ay-voicing: 8910 or 8913, not 8912\n", false},
      // A value is shown escaped: ESC, CR, LF, DEL and a C1 control never reach the terminal.
      {{hostile}, "unknown arg: " + hostileShown + "\n", true},
      {{"--frames", hostile},
       "--frames expects an integer in 0..100000000, got: " + hostileShown + "\n",
       false},
      {{"--cycles", hostile}, "--cycles expects a positive integer, got: " + hostileShown + "\n", false},
      {{"--until", hostile},
       "--until expects an address in $0000..$FFFF, got: " + hostileShown + "\n",
       false},
      {{"--type", "1" + hostile}, "--type expects <seconds>:<text>, got: 1" + hostileShown + "\n", false},
      {{"--ay-voicing", hostile}, "--ay-voicing: 8910 or 8913, not " + hostileShown + "\n", false},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse(c.args);
    EXPECT_FALSE(parsed.result.proceed) << c.message;
    EXPECT_EQ(parsed.result.exitCode, 1) << c.message;
    // A mistake that may come from not knowing the options points to --help;
    // the usage text itself would bury the line above.
    EXPECT_EQ(parsed.err,
              c.withUsage ? c.message + "try 'qelp --help' for the list of options\n" : c.message);
    EXPECT_EQ(parsed.out, "");
  }
}

TEST(HeadlessOptionsTest, VersionAndHelpEndTheLoopAtOnce) {
  // --version answers as soon as it is read: a --bogus after it is never looked at, while one
  // before it has already ended the parse with exit 1.
  const Parsed version = parse({"--frames", "3", "--version", "--bogus"});
  EXPECT_FALSE(version.result.proceed);
  EXPECT_EQ(version.result.exitCode, 0);
  EXPECT_EQ(version.out, "QELP headless: v1.2.7\n");
  EXPECT_EQ(version.err, "");

  const Parsed unknownFirst = parse({"--bogus", "--version"});
  EXPECT_EQ(unknownFirst.result.exitCode, 1);
  EXPECT_EQ(unknownFirst.out, "");

  // Both help spellings print the usage to the error stream and exit 0, ignoring what follows.
  for (const char* help : {"-h", "--help"}) {
    const Parsed parsed = parse({help, "--bogus"});
    EXPECT_FALSE(parsed.result.proceed);
    EXPECT_EQ(parsed.result.exitCode, 0);
    EXPECT_EQ(parsed.err, usage());
    EXPECT_EQ(parsed.out, "");
  }
}

TEST(HeadlessOptionsTest, StoresEveryOption) {
  // One line with every stored option. --no-setup after --setup keeps the text and setupGiven but
  // turns setupEnabled off, --run 768 is decimal for $0300, and the largest 64-bit integer is
  // accepted for --cycles.
  const Parsed parsed = parse({"--rom",
                               "r.rom",
                               "--iie",
                               "--pal",
                               "--speed",
                               "3",
                               "--prom",
                               "qelp",
                               "--disk",
                               "d.dsk",
                               "--port",
                               "7000",
                               "--paste-after",
                               "0",
                               "--setup",
                               "A\\rB",
                               "--no-setup",
                               "--softcard",
                               "4",
                               "--frames",
                               "100000000",
                               "--screenshot",
                               "s.ppm",
                               "--text-dump",
                               "--until",
                               "$C600",
                               "--cycles",
                               "9223372036854775807",
                               "--registers",
                               "--test-port",
                               "3",
                               "--run",
                               "768",
                               "--mockingboard",
                               "5",
                               "--vgm",
                               "v.vgm",
                               "--ym",
                               "y.ym",
                               "--wav",
                               "w.wav",
                               "--trace-file",
                               "t.txt",
                               "--trace-format",
                               "%PC",
                               "--profile",
                               "p.out",
                               "--symbols",
                               "s.dbg",
                               "--trace-mli",
                               "--trace-disk",
                               "--ay-voicing",
                               "8913"});
  ASSERT_TRUE(parsed.result.proceed) << parsed.err;
  const HeadlessOptions& o = parsed.options;
  EXPECT_EQ(o.romPath, "r.rom");
  EXPECT_TRUE(o.iieMode);
  EXPECT_TRUE(o.pal);
  EXPECT_EQ(o.speed, 3);
  EXPECT_EQ(o.promPath, "qelp");
  EXPECT_EQ(o.diskPath, "d.dsk");
  EXPECT_EQ(o.port, 7000);
  EXPECT_EQ(o.pasteAfter, 0);
  EXPECT_EQ(o.setupText, "A\rB");
  EXPECT_TRUE(o.setupGiven);
  EXPECT_FALSE(o.setupEnabled);
  EXPECT_EQ(o.softcardSlot, 4);
  EXPECT_EQ(o.frames, 100000000);
  EXPECT_EQ(o.screenshotPath, "s.ppm");
  EXPECT_TRUE(o.screenText);
  EXPECT_EQ(o.untilAddress, 0xC600);
  EXPECT_EQ(o.cycles, INT64_MAX);
  EXPECT_TRUE(o.registers);
  EXPECT_EQ(o.testPortSlot, 3);
  EXPECT_EQ(o.runAddress, 768);
  EXPECT_EQ(o.mockingboardSlot, 5);
  EXPECT_EQ(o.vgmPath, "v.vgm");
  EXPECT_EQ(o.ymPath, "y.ym");
  EXPECT_EQ(o.wavPath, "w.wav");
  EXPECT_EQ(o.traceFile, "t.txt");
  EXPECT_EQ(o.traceFormat, "%PC");
  EXPECT_EQ(o.profilePath, "p.out");
  EXPECT_EQ(o.symbolsPath, "s.dbg");
  // The two trace switches given above set the flags at indexes 0 and 5 of the eight.
  EXPECT_EQ(o.traceFlags, (std::array<bool, 8>{true, false, false, false, false, true, false, false}));
  EXPECT_EQ(parsed.result.ay8913Voicing, true);
  EXPECT_EQ(parsed.out + parsed.err, "");
}

TEST(HeadlessOptionsTest, ValueOptionsTakeTheNextArgumentWhateverItIs) {
  // --rom takes --iie as its path and --screenshot takes -h, so neither acts as an option; of two
  // --ay-voicing options 8910 counts, and with none the result holds no value.
  const Parsed parsed =
      parse({"--rom", "--iie", "--screenshot", "-h", "--ay-voicing", "8913", "--ay-voicing", "8910"});
  ASSERT_TRUE(parsed.result.proceed);
  EXPECT_EQ(parsed.options.romPath, "--iie");
  EXPECT_FALSE(parsed.options.iieMode);
  EXPECT_EQ(parsed.options.screenshotPath, "-h");
  EXPECT_EQ(parsed.result.ay8913Voicing, false);  // the last one counts
  EXPECT_FALSE(parse({}).result.ay8913Voicing.has_value());
}

TEST(HeadlessOptionsTest, RepeatedOptions) {
  // --setup keeps the last text, while --load and --type add one item each time; --type splits at
  // its first colon only, so 0:a:b: types a:b: and 3: types nothing.
  const Parsed parsed = parse({"--setup", "first", "--setup", "", "--load", "0x2000:a.bin", "--load",
                               "C:\\prog.bin", "--type", "12:DIR\\r", "--type", "0:a:b:", "--type", "3:"});
  ASSERT_TRUE(parsed.result.proceed);
  const HeadlessOptions& o = parsed.options;
  EXPECT_EQ(o.setupText, "");  // the second one wins, even empty
  EXPECT_TRUE(o.setupGiven);
  ASSERT_EQ(o.images.size(), 2u);
  EXPECT_EQ(o.images[0].address, 0x2000);
  EXPECT_EQ(o.images[0].path, "a.bin");
  // C is not an address form, so the whole argument is the path and the address is -1.
  EXPECT_EQ(o.images[1].address, -1);
  EXPECT_EQ(o.images[1].path, "C:\\prog.bin");
  ASSERT_EQ(o.typing.size(), 3u);
  EXPECT_EQ(o.typing[0].second, 12);
  EXPECT_EQ(o.typing[0].text, "DIR\r");
  EXPECT_FALSE(o.typing[0].typed);
  EXPECT_EQ(o.typing[1].second, 0);
  EXPECT_EQ(o.typing[1].text, "a:b:");
  EXPECT_EQ(o.typing[2].text, "");
}

TEST(HeadlessOptionsTest, LoadAddressPrefixOnlyWhenItParses) {
  struct Case {
    const char* arg;
    int address;
    const char* path;
  };
  // The text before the first colon becomes the address only if parseAddress accepts it;
  // otherwise, as with an empty prefix or the out-of-range $10000, the whole argument is the path
  // and the address stays -1.
  const Case cases[] = {
      {"$0803:prog", 0x0803, "prog"}, {"2048:prog", 2048, "prog"},
      {"0x2000:a:b", 0x2000, "a:b"},  {"C:\\prog.bin", -1, "C:\\prog.bin"},
      {":prog", -1, ":prog"},         {"$10000:prog", -1, "$10000:prog"},
      {"prog.bin", -1, "prog.bin"},   {"0:", 0, ""},
  };
  for (const Case& c : cases) {
    const Parsed parsed = parse({"--load", c.arg});
    ASSERT_EQ(parsed.options.images.size(), 1u);
    EXPECT_EQ(parsed.options.images[0].address, c.address) << c.arg;
    EXPECT_EQ(parsed.options.images[0].path, c.path) << c.arg;
  }
}

TEST(HeadlessOptionsTest, ParseAddressForms) {
  struct Case {
    const char* text;
    int value;  // -1: rejected
  };
  // Hex needs a $ or 0x/0X prefix and bare digits are decimal, so C600 alone fails; anything past
  // $FFFF (65535) is refused, as are a trailing space, a sign or a stray letter.
  const Case cases[] = {
      {"$C600", 0xC600},
      {"0xC600", 0xC600},
      {"0Xc600", 0xC600},
      {"50688", 0xC600},
      {"$ffff", 0xFFFF},
      {"0", 0},
      {"$0", 0},
      {"65535", 0xFFFF},
      {"0x", -1},
      {"$", -1},
      {"", -1},
      {"-1", -1},
      {"$-1", -1},
      {"$10000", -1},
      {"65536", -1},
      {"C600", -1},
      {"$C600 ", -1},
      {"0x10g", -1},
      {"99999999999999999999", -1},
  };
  for (const Case& c : cases) {
    int value = -1;
    const bool ok = parseAddress(c.text, value);
    EXPECT_EQ(ok, c.value >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(HeadlessOptionsTest, ParseIntOptionAcceptsSpaceAndSignBeforeTheNumber) {
  test::CapturedStream err;
  int value = 0;
  // Leading space and a plus sign are accepted here, unlike the trailing space that the --frames
  // case above refuses.
  EXPECT_TRUE(parseIntOption("--x", " +7", 0, 9, value, err.get()));
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(parseIntOption("--x", "-3", -5, 5, value, err.get()));
  EXPECT_EQ(value, -3);
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(parseIntOption("--x", "-", -5, 5, value, err.get()));
  EXPECT_EQ(value, -3);  // untouched on failure
  EXPECT_EQ(err.text(), "--x expects an integer in -5..5, got: -\n");
}

TEST(HeadlessOptionsTest, UnescapeText) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Backslash followed by r, n or t, and a doubled backslash, are decoded; an unknown pair such as
  // backslash-x, and a backslash at the very end, are kept as written.
  const Case cases[] = {
      {"PR#2\\rIN#2\\r", "PR#2\rIN#2\r"},
      {"a\\nb\\tc", "a\nb\tc"},
      {"\\\\n", "\\n"},
      {"\\x", "\\x"},
      {"end\\", "end\\"},
      {"\\\\\\r", "\\\r"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unescapeText(c.in), c.out) << c.in;
}

TEST(HeadlessOptionsTest, ModeAndFrameDefaults) {
  struct Case {
    std::vector<std::string> args;
    bool capture;
    int frames;
    bool budgeted;
  };
  // A run captures when frames is above zero or an output is asked for. A capture without a frame
  // count gets 300 frames, or 3600 when --test-port, --until, --run or --load make it budgeted;
  // --cycles is budgeted yet keeps 300, and an explicit --frames wins.
  const Case cases[] = {
      {{}, false, 0, false},
      {{"--frames", "0"}, false, 0, false},
      {{"--frames", "0", "--screenshot", "s.ppm"}, true, 300, false},
      {{"--screenshot", ""}, false, 0, false},  // an empty path is no screenshot
      {{"--frames", "7"}, true, 7, false},
      {{"--screen-text"}, true, 300, false},
      {{"--registers"}, true, 300, false},
      {{"--wav", "w.wav"}, true, 300, false},
      {{"--profile", "p.out"}, true, 300, false},
      {{"--trace-format", "%PC"}, false, 0, false},
      {{"--test-port", "3"}, true, 3600, true},
      {{"--until", "$C600"}, true, 3600, true},
      {{"--run", "$0300"}, true, 3600, true},
      {{"--load", "0x800:a"}, true, 3600, true},
      {{"--cycles", "5000"}, true, 300, true},
      {{"--until", "$FD1B", "--frames", "9"}, true, 9, true},
  };
  for (const Case& c : cases) {
    const HeadlessOptions o = derive(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.captureMode, c.capture) << what;
    EXPECT_EQ(o.frames, c.frames) << what;
    EXPECT_EQ(o.budgeted, c.budgeted) << what;
  }

  // With no options the interactive defaults appear: port 6502, paste after 6, and the setup paste
  // on.
  const HeadlessOptions interactive = derive({});
  EXPECT_EQ(interactive.port, 6502);
  EXPECT_EQ(interactive.pasteAfter, 6);
  EXPECT_TRUE(interactive.setupPaste);
}

TEST(HeadlessOptionsTest, Z80CardSlotAndSetupPaste) {
  struct Case {
    std::vector<std::string> args;
    int z80Slot;
    bool setupPaste;
  };
  // Any of the three Z80 options sets z80Slot. The setup paste is on by default, a Z80 card turns
  // it off unless --setup is given, and --no-setup turns it off in every case shown.
  const Case cases[] = {
      {{"--setup", "X"}, 0, true},
      {{"--no-setup"}, 0, false},
      {{"--setup", "X", "--no-setup"}, 0, false},
      {{"--softcard", "4"}, 4, false},
      {{"--als", "7", "--setup", "X"}, 7, true},
      {{"--softcard2", "5", "--setup", "X", "--no-setup"}, 5, false},
  };
  for (const Case& c : cases) {
    const HeadlessOptions o = derive(c.args);
    EXPECT_EQ(o.z80Slot, c.z80Slot) << c.args[0];
    EXPECT_EQ(o.setupPaste, c.setupPaste) << c.args[0];
  }
}

TEST(HeadlessOptionsTest, WholeCommandLineChecks) {
  test::CapturedStream err;
  EXPECT_TRUE(checkOneZ80Card(parse({"--als", "4"}).options, err.get()));
  EXPECT_FALSE(checkOneZ80Card(parse({"--softcard", "4", "--softcard2", "5"}).options, err.get()));
  EXPECT_TRUE(
      checkRecordingsHaveMockingboard(parse({"--vgm", "v", "--mockingboard", "4"}).options, err.get()));
  // An empty --vgm path records nothing, so no Mockingboard is needed.
  EXPECT_TRUE(checkRecordingsHaveMockingboard(parse({"--vgm", ""}).options, err.get()));
  EXPECT_FALSE(checkRecordingsHaveMockingboard(parse({"--ym", "y"}).options, err.get()));
  // The serial card and the Disk II are built in every interactive run, and
  // in a capture run the assembly speaks for the slots its cards took.
  EXPECT_FALSE(checkMockingboardSlot(derive({"--mockingboard", "2"}), err.get()));
  EXPECT_FALSE(checkMockingboardSlot(derive({"--mockingboard", "6", "--port", "7000"}), err.get()));
  EXPECT_TRUE(checkMockingboardSlot(derive({"--mockingboard", "4"}), err.get()));
  // With --frames or --screen-text the run is a capture, so slots 2 and 6 are free for the
  // Mockingboard.
  EXPECT_TRUE(checkMockingboardSlot(derive({"--mockingboard", "2", "--frames", "5"}), err.get()));
  EXPECT_TRUE(checkMockingboardSlot(derive({"--mockingboard", "6", "--screen-text"}), err.get()));
  // Each of the four failing checks writes one line to the shared stream, in call order; the
  // passing ones write nothing.
  EXPECT_EQ(err.text(),
            "--softcard, --als and --softcard2: one Z80 card at a time\n"
            "--vgm / --ym record a Mockingboard: add --mockingboard <slot>\n"
            "--mockingboard: slot 2 holds the Super Serial Card\n"
            "--mockingboard: slot 6 holds the Disk II\n");
}

TEST(HeadlessOptionsTest, UsageLinesPutTheirHelpInColumn25) {
  const std::string text = usage();
  ASSERT_TRUE(text.starts_with("Usage: qelp [options]\n"));
  ASSERT_TRUE(text.ends_with("unless --port gives another).\n"));
  size_t start = 0;
  // The usage ends in a newline, so find always meets one and the last line leaves start at the
  // text's size.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Option lines start with two spaces and a dash, continuation lines with 24 spaces; both need
    // a space at index 23 and text at index 24, the 25th column.
    const bool optionLine = line.starts_with("  -");
    const bool continuation = line.starts_with(std::string(24, ' '));
    if (!optionLine && !continuation) continue;
    ASSERT_GT(line.size(), 24u) << line;
    EXPECT_EQ(line[23], ' ') << line;
    EXPECT_NE(line[24], ' ') << line;
  }
}

TEST(HeadlessOptionsTest, UsageNamesTheProgramEscaped) {
  test::CapturedStream err;
  // The program name from argv[0] is escaped in the usage line just as option values are.
  printUsage(hostile.c_str(), err.get());
  EXPECT_TRUE(err.text().starts_with("Usage: " + hostileShown + " [options]\n")) << err.text();
}

// The help lists the trace's fields from the trace's own table: every word it
// lists is a field the line format takes whole, and the warning about a word
// that is no field lists the same.
TEST(HeadlessOptionsTest, TheHelpListsTheFieldsTheTraceTakes) {
  const std::string text = usage();
  // Only the words starting with % between these two markers count as listed fields; the rest is
  // prose.
  const size_t from = text.find("stands for its value:\n");
  const size_t to = text.find("Other text is copied", from);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::istringstream words(text.substr(from, to - from));
  std::string word;
  std::vector<std::string> listed;
  while (words >> word) {
    if (word.starts_with("%")) listed.push_back(word);
  }
  ASSERT_GE(listed.size(), 13u) << text;
  TraceRecord record;
  // A record with pc and label set gives the fields something to print, so each field, %% aside,
  // must come out changed from its bare <field> form.
  record.pc = 0x1234;
  record.label = "loop";
  std::string joined;
  for (const std::string& field : listed) {
    EXPECT_TRUE(unknownTraceFields(field).empty()) << field;
    if (field != "%%") {
      EXPECT_NE(formatTraceLine("<" + field + ">", record), "<" + field + ">") << field;
    }
    joined += (joined.empty() ? "" : " ") + field;
  }
  // The listed fields must match traceFieldList exactly, in the same order and separated by single
  // spaces.
  EXPECT_EQ(joined, traceFieldList());
}

}  // namespace
}  // namespace qelp
