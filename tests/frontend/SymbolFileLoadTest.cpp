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
      {"absent.sym", "", false, "--symbols PATH: cannot read the file\n", 0},
      {"", "", false, "--symbols PATH: cannot read the file\n", 0},
  };
  for (const Case& c : cases) {
    const std::string path = c.name.empty() ? dir.path().string() : (dir / c.name).string();
    if (!c.name.empty() && c.name != "absent.sym") std::ofstream(path, std::ios::binary) << c.content;
    qelp::test::CapturedStream err;
    SymbolTable table;
    EXPECT_EQ(qelp::loadSymbolsOption(path, table, err.get()), c.ok) << c.name;
    std::string expected = c.message;
    expected.replace(expected.find("PATH"), 4, path);
    EXPECT_EQ(err.text(), expected);
    EXPECT_EQ(table.byName.size(), c.symbols) << c.name;
  }
}

}  // namespace
