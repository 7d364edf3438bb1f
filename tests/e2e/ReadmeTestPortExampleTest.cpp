// The README's test-port example as a reader follows it: its C program
// compiled with the cl65 command it shows, run as it shows on the fixture
// ROM of `make demo`, gives the lines and the exit line it quotes, whose
// cycle counts hang on how the program was compiled.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "support/FileContents.h"

namespace {

namespace fs = std::filesystem;
using qelp::test::ProgramResult;

// The README's lines from the first that starts with `first` up to the
// blank line after it, each without its four spaces of indent.
std::string indentedBlock(const std::vector<std::string>& lines, const std::string& first) {
  std::string block;
  bool inside = false;
  for (const std::string& line : lines) {
    inside = inside || line.starts_with("    " + first);
    if (!inside) continue;
    if (line.empty()) break;
    block += line.substr(std::min<size_t>(4, line.size())) + "\n";
  }
  return block;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> split;
  for (std::string word; in >> word;) split.push_back(word);
  return split;
}

class ReadmeTestPortExampleTest : public qelp::test::HeadlessRunFixture {};

TEST_F(ReadmeTestPortExampleTest, TheExampleBuiltAsShownGivesTheLinesShown) {
  const std::vector<std::string> readme =
      qelp::test::splitLines(qelp::test::readFileText(fs::path(QELP_E2E_SOURCE_DIR) / "README.md"));
  const std::string program = indentedBlock(readme, "#include \"qelp_testport.h\"");
  const std::string session = indentedBlock(readme, "$ cl65 ");
  const std::string exitLine = indentedBlock(readme, "[QELP headless] test port: exit ");
  ASSERT_FALSE(program.empty() || session.empty() || exitLine.empty()) << "the example is not in the README";
  const std::vector<std::string> shell = qelp::test::splitLines(session);
  ASSERT_GE(shell.size(), 3u) << session;

  // The command's words as given, in a folder that holds test.c and, as the
  // checkout does, tools/testport.
  writeFile("test.c", program);
  fs::create_directory_symlink(fs::path(QELP_E2E_SOURCE_DIR) / "tools", dir / "tools");
  std::vector<std::string> compile = words(shell[0].substr(2));
  ASSERT_EQ(compile.front(), "cl65") << shell[0];
  compile.erase(compile.begin());
  const ProgramResult built = qelp::test::runProgram(QELP_E2E_CL65, compile, options);
  ASSERT_EQ(built.exitCode, 0) << built.err;

  // The run as shown, with the fixture ROM for the reader's own.
  std::vector<std::string> run = words(shell[1].substr(2));
  ASSERT_EQ(run.front(), "qelp_headless") << shell[1];
  run.erase(run.begin());
  for (std::string& word : run)
    if (word == "apple2plus.rom") word = qelp::test::fixtureRom;
  const ProgramResult result = headless(run);
  EXPECT_EQ(result.out, shell[2] + "\n");
  EXPECT_EQ("$ echo $?\n" + std::to_string(result.exitCode) + "\n",
            session.substr(session.find("$ echo $?")));
  EXPECT_NE(result.err.find(exitLine), std::string::npos) << "the README says\n"
                                                          << exitLine << "the run said\n"
                                                          << result.err;
}

}  // namespace
