// Golden runs of the command line: every option error, --version and the
// usage text, checked byte for byte on both streams and the exit code.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/FailureExcerpt.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using qelp::test::headlessBinary;
using qelp::test::runProgram;

// The usage text as printed, with the program's name as the binary was started.
std::string expectedUsage() {
  // Binary mode keeps the golden file's bytes as stored, so the stderr comparison below stays byte
  // for byte, line endings included.
  std::ifstream file(std::string(QELP_E2E_GOLDEN_DIR) + "/usage.txt", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::string usage = text.str();
  const std::string placeholder = "qelp_headless";
  // Only the first occurrence of the placeholder is replaced, and a file without it is returned
  // unchanged. For example, "usage: qelp_headless [options]" becomes "usage: " followed by the
  // binary's full path and " [options]".
  const size_t at = usage.find(placeholder);
  if (at != std::string::npos) usage.replace(at, placeholder.size(), headlessBinary().string());
  return usage;
}

// After a mistake: what was wrong, then the way to the usage text, not the text itself.
std::string pointerToHelp() {
  // Refusals end with this line instead of the full usage text, and it names the binary by the
  // same path the run was started with.
  return "try '" + headlessBinary().string() + " --help' for the list of options\n";
}

// One expected run: its arguments, the exact stdout and stderr, and its exit code. When
// errEndsWithUsage is set, stderr must be err followed by the whole usage text.
struct Golden {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  bool errEndsWithUsage;
  int exitCode;
};

// EXPECT rather than ASSERT, so a case that is wrong on several counts reports its exit code and
// both streams at once, and the remaining cases still run.
void expectGolden(const Golden& g, const qelp::test::RunOptions& options = {}) {
  const auto result = runProgram(headlessBinary(), g.args, options);
  std::string what;
  // Builds the failure label from the arguments, each followed by a space; {"--speed", "5"} gives
  // "--speed 5 ".
  for (const auto& arg : g.args) what += arg + " ";
  EXPECT_EQ(result.exitCode, g.exitCode) << what;
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, result.out, g.out) << what;
  // For "-h", err is empty, so stderr must equal the usage text exactly, with nothing before it.
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, result.err,
                      g.errEndsWithUsage ? g.err + expectedUsage() : g.err)
      << what;
}

// Order matters: "--version" before an unknown option prints the version and exits 0, while the
// unknown option placed first is refused with exit 1. Help goes to stderr with exit 0, even when a
// bad option follows.
TEST(CommandLineGolden, VersionHelpAndUnknownArguments) {
  const std::string version = "QELP headless: v1.2.7\n";
  const Golden cases[] = {
      {{"--version"}, version, "", false, 0},
      {{"--version", "--no-such-option"}, version, "", false, 0},
      {{"--frames", "5", "--version", "--speed", "9"}, version, "", false, 0},
      {{"--no-such-option", "--version"}, "", "unknown arg: --no-such-option\n" + pointerToHelp(), false, 1},
      {{"-h"}, "", "", true, 0},
      {{"--help", "--no-such-option"}, "", "", true, 0},
      {{"--frames=5"}, "", "unknown arg: --frames=5\n" + pointerToHelp(), false, 1},
      {{"--iie", "--rom"}, "", "--rom requires an argument\n" + pointerToHelp(), false, 1},
      {{"--load"}, "", "--load requires an argument\n" + pointerToHelp(), false, 1},
  };
  // Each case starts the binary afresh, so no case depends on another.
  for (const Golden& g : cases) expectGolden(g);
}

// A value outside its range, or not a plain integer ("1e3", "x", or the empty string), is refused
// with its range stated. Slot clashes name the card that already holds the slot.
TEST(CommandLineGolden, OptionValueErrors) {
  const Golden cases[] = {
      {{"--speed", "5"}, "", "--speed expects an integer in 1..4, got: 5\n", false, 1},
      {{"--port", "0"}, "", "--port expects an integer in 1..65535, got: 0\n", false, 1},
      {{"--paste-after", "-1"}, "", "--paste-after expects an integer in 0..100000, got: -1\n", false, 1},
      {{"--frames", "1e3"}, "", "--frames expects an integer in 0..100000000, got: 1e3\n", false, 1},
      {{"--softcard", "9"}, "", "--softcard expects an integer in 1..7, got: 9\n", false, 1},
      {{"--als", "x"}, "", "--als expects an integer in 1..7, got: x\n", false, 1},
      {{"--softcard2", "0"}, "", "--softcard2 expects an integer in 1..7, got: 0\n", false, 1},
      {{"--test-port", "8"}, "", "--test-port expects an integer in 1..7, got: 8\n", false, 1},
      {{"--mockingboard", ""}, "", "--mockingboard expects an integer in 1..7, got: \n", false, 1},
      {{"--frames", "10", "--softcard", "6"}, "", "--softcard: slot 6 holds the Disk II\n", false, 1},
      {{"--als", "2"}, "", "--als: slot 2 holds the Super Serial Card\n", false, 1},
      {{"--softcard2", "6"}, "", "--softcard2: slot 6 holds the Disk II\n", false, 1},
      // An interactive run always has both cards; nothing is built or listens before the refusal.
      {{"--mockingboard", "2"}, "", "--mockingboard: slot 2 holds the Super Serial Card\n", false, 1},
      {{"--mockingboard", "6"}, "", "--mockingboard: slot 6 holds the Disk II\n", false, 1},
      {{"--cycles", "0"}, "", "--cycles expects a positive integer, got: 0\n", false, 1},
      {{"--cycles", "99999999999999999999"},
       "",
       "--cycles expects a positive integer, got: 99999999999999999999\n",
       false,
       1},
      {{"--until", "$10000"}, "", "--until expects an address in $0000..$FFFF, got: $10000\n", false, 1},
      {{"--run", "0x"}, "", "--run expects an address in $0000..$FFFF, got: 0x\n", false, 1},
      {{"--type", "12"}, "", "--type expects <seconds>:<text>, got: 12\n", false, 1},
      {{"--type", "x:DIR"},
       "",
       "--type expects an integer in 0..100000, got: x\n--type expects <seconds>:<text>, got: x:DIR\n",
       false,
       1},
      {{"--ay-voicing", "8914"}, "", "--ay-voicing: 8910 or 8913, not 8914\n", false, 1},
  };
  for (const Golden& g : cases) expectGolden(g);
}

TEST(CommandLineGolden, WholeCommandLineAndLoadErrors) {
  qelp::test::TempDir dir;
  // Three bytes, so loading at $BFFE needs $BFFE, $BFFF and $C000, one byte past $BFFF, which is
  // the refusal the case below expects.
  std::ofstream(dir / "raw.bin", std::ios::binary).write("\xA9\x00\x60", 3);
  // Flushing a fresh stream leaves a file of zero bytes, which --load reports as empty.
  std::ofstream(dir / "empty.bin", std::ios::binary).flush();
  qelp::test::RunOptions inDir;
  // Runs start in the temporary directory, so relative names such as raw.bin and absent.bin
  // resolve there.
  inDir.workDir = dir.path();

  const Golden cases[] = {
      {{"--softcard", "4", "--als", "7"},
       "",
       "--softcard, --als and --softcard2: one Z80 card at a time\n",
       false,
       1},
      {{"--vgm", "out.vgm"}, "", "--vgm / --ym record a Mockingboard: add --mockingboard <slot>\n", false, 1},
      {{"--ym", "out.ym", "--frames", "5"},
       "",
       "--vgm / --ym record a Mockingboard: add --mockingboard <slot>\n",
       false,
       1},
      {{"--load", "absent.bin"}, "", "--load: cannot open absent.bin: No such file or directory\n", false, 1},
      {{"--load", "raw.bin"},
       "",
       "--load raw.bin: a raw binary needs an address (--load addr:raw.bin)\n",
       false,
       1},
      {{"--load", "$BFFE:raw.bin"},
       "",
       "--load raw.bin: 3 bytes at $BFFE do not fit in $0000-$BFFF\n",
       false,
       1},
      {{"--load", "0x300:empty.bin"}, "", "--load empty.bin: the file is empty\n", false, 1},
      // Images are read in command-line order; the first bad one is reported.
      {{"--load", "0x300:raw.bin", "--load", "empty.bin", "--load", "absent.bin"},
       "",
       "--load empty.bin: the file is empty\n",
       false,
       1},
  };
  // The same working directory serves every case; the last case checks that the first bad image in
  // command-line order is the one reported.
  for (const Golden& g : cases) expectGolden(g, inDir);
}

}  // namespace
