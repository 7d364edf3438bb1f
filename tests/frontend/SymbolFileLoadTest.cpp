#include "frontend/SymbolFileLoad.h"

#include <gtest/gtest.h>

#include <fstream>

#include "CapturedStream.h"
#include "support/TempDir.h"

namespace {

struct Case {
  std::string name;     // file name in the scratch folder; "" for the folder itself
  std::string content;  // written unless the name is "absent.sym" or ""
  bool ok;
  std::string message;  // with PATH standing for the path given
  size_t symbols;
};

TEST(LoadSymbolsOption, SymbolFilesAndCc65DebugFilesByName) {
  qelp::test::TempDir dir;
  const std::string hostile =
      "a\x1B[2J\r\n\x7F\xC2\x9B"
      "b";
  const std::string hostileShown = "a\\x1B[2J\\r\\n\\x7F\\xC2\\x9Bb";
  const std::string version = "version\tmajor=2,minor=0\n";
  const std::string debugLabels = version + "sym\tid=0,name=\"start\",val=0x803,type=lab\n" +
                                  "sym\tid=1,name=\"loop\",val=0x810,type=lab\n";
  const Case cases[] = {
      {"labels.sym", "start = $0803\nloop = $0810\n", true, "[QELP headless] 2 symbols from PATH\n", 2},
      {"labels.DBG", debugLabels, true, "[QELP headless] 2 symbols from PATH\n", 2},
      // The name decides: a symbol file called .dbg is read as a debug file.
      {"wrong.Dbg", "start = $0803\n", false, "--symbols PATH: Malformed cc65 debug record at line 1.\n", 0},
      {"bad.sym", "start = $0803\nstart = $0900\n", false,
       "--symbols PATH: Invalid or conflicting symbol at line 2\n", 0},
      {"absent.sym", "", false, "--symbols PATH: cannot read the file: No such file or directory\n", 0},
      {"", "", false, "--symbols PATH: cannot read the file: Is a directory\n", 0},
      // The name is shown escaped: ESC, CR, LF, DEL and a C1 control never reach the terminal.
      {hostile, "start = $0803\n", true, "[QELP headless] 1 symbol from DIR/" + hostileShown + "\n", 1},
      {hostile + ".dbg", "start = $0803\n", false,
       "--symbols DIR/" + hostileShown + ".dbg: Malformed cc65 debug record at line 1.\n", 0},
  };
  for (const Case& c : cases) {
    const std::string path = c.name.empty() ? dir.path().string() : (dir / c.name).string();
    if (!c.name.empty() && c.name != "absent.sym") std::ofstream(path, std::ios::binary) << c.content;
    qelp::test::CapturedStream err;
    SymbolTable table;
    EXPECT_EQ(qelp::loadSymbolsOption(path, table, err.get()), c.ok) << c.name;
    std::string expected = c.message;
    if (const size_t at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path);
    if (const size_t at = expected.find("DIR"); at != std::string::npos)
      expected.replace(at, 3, dir.path().string());
    EXPECT_EQ(err.text(), expected);
    EXPECT_EQ(table.byName.size(), c.symbols) << c.name;
  }
}

}  // namespace
