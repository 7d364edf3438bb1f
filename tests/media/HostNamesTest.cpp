// Names between ProDOS entries and host files, the names taken in a folder,
// path keys and containment, and the order and names of a folder scan.

#include "media/HostNames.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace qelp;

namespace {

// A ProDOS name here is 1 to 15 letters, digits and dots, ".X" included. A safe host name also
// avoids a leading dot and the reserved device names CON, NUL, AUX, COM1-9 and LPT1-9, with or
// without an extension, while COM0, CONSOLE and LPT10 pass.
TEST(HostNames, ProdosAndSafeHostNames) {
  struct Case {
    const char* name;
    bool prodos;
    bool safe;
  };
  const Case cases[] = {
      {"a.b", true, true},      {"1ABC", true, true},  {"", false, false},
      {".", false, false},      {"..", false, false},  {"ABCDEFGHIJKLMNOP", false, false},
      {"A B", false, false},    {"A/B", false, false}, {"CON", true, false},
      {"con.txt", true, false}, {"COM1", true, false}, {"lpt9.x", true, false},
      {".X", true, false},      {"COM0", true, true},  {"CONSOLE", true, true},
      {"LPT10", true, true},    {"AUX.", true, false}, {"NUL", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isProdosName(c.name), c.prodos) << c.name;
    EXPECT_EQ(isSafeHostName(c.name), c.safe) << c.name;
  }
  // A leading dot is written as %2e on the host; a name without one needs no escape.
  EXPECT_EQ(escapeDotName(".PROFILE"), "%2ePROFILE");
  EXPECT_EQ(escapeDotName("PROFILE"), std::nullopt);
  // Stripping accepts %2E in either case and refuses an escape with nothing after it.
  std::string escaped = "%2EPROFILE";
  EXPECT_TRUE(stripDotEscape(escaped));
  EXPECT_EQ(escaped, "PROFILE");
  std::string bare = "%2e";
  EXPECT_FALSE(stripDotEscape(bare));
}

TEST(HostNames, HostNameOfAnEntry) {
  struct Case {
    const char* name;
    u8 fileType;
    u16 auxType;
    const char* host;
  };
  // In these cases a pair with a short extension gets it: text with aux 0 gets .txt, 0xFC with
  // 0x0801 gets .bas, and 0xFF gets .sys. Any other pair, or a name whose own ending would be read
  // back as a type, gets # and six hex digits, so HELLO with 0x04/0x2000 becomes HELLO#042000.
  // Type 0x00 or 0x06 with aux 0 adds nothing.
  const Case cases[] = {
      {"HELLO", 0x04, 0x0000, "HELLO.txt"},          {"HELLO", 0x04, 0x2000, "HELLO#042000"},
      {"STARTUP", 0xFC, 0x0801, "STARTUP.bas"},      {"NOTES.TXT", 0x04, 0x0000, "NOTES.TXT#040000"},
      {"DATA.DAT", 0x06, 0x0000, "DATA.DAT"},        {"PRODOS", 0xFF, 0x0000, "PRODOS.sys"},
      {"GAME", 0xF1, 0x0000, "GAME#F10000"},         {"PROG", 0xFC, 0x0801, "PROG.bas"},
      {"PROG", 0xFC, 0x0800, "PROG#FC0800"},         {"RAW", 0x00, 0x0000, "RAW"},
      {"RAW", 0x00, 0x0001, "RAW#000001"},           {"DOT.", 0x00, 0x0000, "DOT."},
      {"GAME.DSK", 0x06, 0x0000, "GAME.DSK#060000"}, {"MY.INT.X", 0xFA, 0x0000, "MY.INT.X#FA0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(hostNameForEntry(c.name, c.fileType, c.auxType), c.host) << c.name;
}

TEST(HostNames, ProdosNameOfAHostEntry) {
  struct Case {
    const char* host;
    bool strip;
    bool hadDotEscape;
    const char* prodos;
  };
  // With strip set the host extension is dropped. Spaces, underscores and each non-ASCII byte
  // become dots, a name not starting with a letter gets a leading A, and the result is upper case
  // and cut to 15 characters. Reserved device names get an X, folders in the path are dropped, and
  // hadDotEscape puts back the leading dot.
  const Case cases[] = {
      {"my file.txt", true, false, "MY.FILE"},
      {"9lives", true, false, "A9LIVES"},
      {"\xC3\xBC"
       "ber.bin",
       true, false, "A..BER"},
      {"a_very_long_host_name.txt", true, false, "A.VERY.LONG.HOS"},
      {"notes.txt", false, false, "NOTES.TXT"},
      {"CON.TXT", false, false, "CONX.TXT"},
      {"lpt1", true, false, "LPT1X"},
      {"PROFILE", false, true, ".PROFILE"},
      {"sub/dir/x.bas", true, false, "X"},
      {".txt", true, false, "A.TXT"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prodosNameForHost(c.host, c.strip, c.hadDotEscape), c.prodos) << c.host;
}

TEST(HostNames, UniqueNames) {
  NameSet used{"README", "README.1"};
  // README and README.1 are taken, so the counter moves on to .2; a name equal to the third
  // argument is returned even though it is taken.
  EXPECT_EQ(uniqueProdosName("README", used, ""), "README.2");
  EXPECT_EQ(uniqueProdosName("README", used, "README.TXT"), "README.TXT");
  used.insert("LONGNAME.ABCDEF");
  // The base is shortened so that it fits 15 characters with .1 added: 13 plus 2.
  EXPECT_EQ(uniqueProdosName("LONGNAME.ABCDEF", used, ""), "LONGNAME.ABCD.1");

  NameSet claimed, claimedLower;
  // Each returned name is claimed. Case is ignored in comparisons unless the last argument is
  // true, so A.TXT clashes with a.txt only when it is false; the second A.TXT with true skips the
  // claimed A.TXT and A.TXT.1.
  EXPECT_EQ(uniqueHostName("a.txt", claimed, claimedLower, false), "a.txt");
  EXPECT_EQ(uniqueHostName("A.TXT", claimed, claimedLower, false), "A.TXT.1");
  EXPECT_EQ(uniqueHostName("A.TXT", claimed, claimedLower, true), "A.TXT");
  EXPECT_EQ(uniqueHostName("A.TXT", claimed, claimedLower, true), "A.TXT.2") << "A.TXT.1 is taken";
}

TEST(HostNames, ParsesTypeSuffixes) {
  struct Case {
    const char* name;
    bool found;
    const char* rest;
    u8 fileType;
    u16 auxType;
  };
  // A suffix is # followed by exactly six hex digits in either case at the very end; it is removed
  // and parsed, and any other shape leaves the name and the outputs as they were.
  const Case cases[] = {
      {"BASIC.SYSTEM#FF2000", true, "BASIC.SYSTEM", 0xFF, 0x2000},
      {"x#fc0801", true, "x", 0xFC, 0x0801},
      {"#060000", true, "", 0x06, 0x0000},
      {"A#06000", false, "A#06000", 0, 0},
      {"A#06000G", false, "A#06000G", 0, 0},
      {"A#060000.txt", false, "A#060000.txt", 0, 0},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    u8 fileType = 0;
    u16 auxType = 0;
    EXPECT_EQ(parseTypeSuffix(name, fileType, auxType), c.found) << c.name;
    EXPECT_EQ(name, c.rest) << c.name;
    EXPECT_EQ(fileType, c.fileType) << c.name;
    EXPECT_EQ(auxType, c.auxType) << c.name;
  }
}

TEST(HostNames, PathKeysAndContainment) {
  // Backslashes become slashes, trailing separators go and . and .. are resolved, while the root
  // stays /.
  EXPECT_EQ(hostPathKey("C:\\Games\\Sub\\"), "C:/Games/Sub");
  EXPECT_EQ(hostPathKey("/"), "/");
  EXPECT_EQ(hostPathKey("/srv/a/./b/../c/"), "/srv/a/c");
  EXPECT_TRUE(isWithinRoot("/srv/root", "/srv/root/a/b"));
  EXPECT_TRUE(isWithinRoot("/srv/root/", "/srv/root"));
  // Containment compares whole components, so rootkit is not inside root, and the root counts as
  // inside itself.
  EXPECT_FALSE(isWithinRoot("/srv/root", "/srv/rootkit/a"));
  EXPECT_FALSE(isWithinRoot("/srv/root", "/srv"));

  qelp::test::TempDir dir;
  const fs::path root = fs::weakly_canonical(dir / "served");
  fs::create_directories(root / "sub");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "away");
  fs::create_directory_symlink(root / "sub", root / "inner");
  EXPECT_TRUE(isInsideServedFolder(root / "sub" / "new.txt", root));
  // Missing components are allowed, and links on the way are resolved, so one that leads out fails
  // and one that stays inside passes; a link as the final name is refused.
  EXPECT_TRUE(isInsideServedFolder(root / "missing" / "deeper", root));
  EXPECT_FALSE(isInsideServedFolder(root / ".." / "outside" / "x", root));
  EXPECT_FALSE(isInsideServedFolder(root / "away" / "x", root)) << "through a link out of the folder";
  EXPECT_FALSE(isInsideServedFolder(root / "inner", root)) << "a link itself";
  EXPECT_TRUE(isInsideServedFolder(root / "inner" / "x", root)) << "through a link that stays inside";
}

TEST(HostNames, ScanListsAFolderAsItIsServed) {
  qelp::test::TempDir dir;
  const fs::path root = fs::weakly_canonical(dir.path());
  const auto put = [&](const std::string& name, size_t bytes) {
    qelp::test::writeFileBytes(root / name, std::vector<u8>(bytes, 'x'));
  };
  // A dot-named host file is left out of the scan.
  put(".hidden", 1);
  put("b.txt", 1);
  put("A.TXT", 1);
  fs::create_directory(root / "sub");
  fs::create_directory(root / "Sub2");
  fs::create_directory(root / "%2eCONFIG");
  put("NOTES.TXT#040000", 3);
  put("%2ePROFILE#060000", 2);
  put("game.dsk", 4);
  put("huge", 1);
  // 16'777'216 bytes is one over the limit, so the file is listed with a skip reason and no ProDOS
  // name; 16'777'215 bytes fits.
  fs::resize_file(root / "huge", 16'777'216);
  put("justfits", 1);
  fs::resize_file(root / "justfits", 16'777'215);
  fs::create_symlink(root / "b.txt", root / "link.bin");
  fs::create_directory_symlink(root / "sub", root / "linkdir");
  // A link to a file outside the folder and a link to a folder are both skipped and counted, while
  // a link to a file inside is served as that file.
  fs::create_symlink("/etc/hostname", root / "escape");
  qelp::test::LogCapture log;

  u64 symlinkSkips = 0;
  const std::vector<HostEntry> entries = scanHostFolder(root, root, symlinkSkips);
  struct Expected {
    const char* host;
    const char* prodos;
    u8 fileType;
    u16 auxType;
    const char* skip;
  };
  // Entries come sorted by host name byte by byte, so % and capitals come before lower case. .txt
  // gives type 0x04 and drops the extension, .dsk and .bin give 0x06, and folders and other names
  // give 0x00.
  const Expected expected[] = {
      {"%2eCONFIG", ".CONFIG", 0x00, 0, nullptr}, {"%2ePROFILE#060000", ".PROFILE", 0x06, 0, nullptr},
      {"A.TXT", "A", 0x04, 0, nullptr},           {"NOTES.TXT#040000", "NOTES.TXT", 0x04, 0, nullptr},
      {"Sub2", "SUB2", 0x00, 0, nullptr},         {"b.txt", "B", 0x04, 0, nullptr},
      {"game.dsk", "GAME", 0x06, 0, nullptr},     {"huge", "", 0x00, 0, "oversized file (>16 MiB - 1)"},
      {"justfits", "JUSTFITS", 0x00, 0, nullptr}, {"link.bin", "LINK", 0x06, 0, nullptr},
      {"sub", "SUB", 0x00, 0, nullptr},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(entries[i].hostPath, root / e.host) << i;
    EXPECT_EQ(entries[i].prodosName, e.prodos) << e.host;
    EXPECT_EQ(entries[i].fileType, e.fileType) << e.host;
    EXPECT_EQ(entries[i].auxType, e.auxType) << e.host;
    EXPECT_STREQ(entries[i].skipReason ? entries[i].skipReason : "", e.skip ? e.skip : "") << e.host;
    EXPECT_FALSE(entries[i].contentKnown);
    // Every scanned entry starts with no content known and with access 0xE3, the value the store
    // treats as unlocked.
    EXPECT_EQ(entries[i].access, 0xE3);
  }
  EXPECT_EQ(symlinkSkips, 2u);
  EXPECT_TRUE(log.has("WARN ProDOSVol: skipping symlink out of the served folder: escape"));
  EXPECT_TRUE(log.has("WARN ProDOSVol: skipping symlinked folder (not served): linkdir"));
}

}  // namespace
