/*
 * Tests the Disk II PROM store. A fresh DiskIIProms(slot) holds the built-in boot pages for that
 * slot and an empty, unloaded LSS page. Each of the four loaders takes a 256-byte dump and
 * otherwise leaves every page and flag as a fresh object has them. LogCapture stands as the Logger
 * sink for its lifetime, so tests compare exact log lines, while the boot loader's refusal is read
 * from bootError instead. The loaders() table lets one loop put every loader through the same bad
 * sizes and missing paths.
 */
#include "disk2/DiskIIProms.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disk2/BootProm.h"
#include "disk2/BootProm13.h"
#include "services/Logger.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace {

// Defaulted equality lets whole vectors of captured lines be compared; the operator<< below lets
// gtest print them on a mismatch.
struct LogLine {
  int level;
  std::string category;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << "{" << line.level << ", " << line.category << ", " << line.message << "}";
}

// Collects every log message while alive.
class LogCapture {
 public:
  // The sink gets this object as its context, and the destructor clears it so the Logger keeps no
  // pointer to a dead capture; copying is deleted because a copy's destructor would clear the
  // original's sink.
  LogCapture() { Logger::instance().setSink(&LogCapture::receive, this); }
  ~LogCapture() { Logger::instance().setSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines;

 private:
  // Casts the context back to the capture and copies category and message into owned strings,
  // since the char pointers need not outlive the call.
  static void receive(void* context, int level, const char* category, const char* message) {
    static_cast<LogCapture*>(context)->lines.push_back({level, category, message});
  }
};

constexpr int debug = static_cast<int>(LogLevel::DEBUG);
constexpr int info = static_cast<int>(LogLevel::INFO);
constexpr int warn = static_cast<int>(LogLevel::WARN);
// The em dash that the LSS warnings put before their fallback note.
const std::string dash = "\u2014";

std::string realDump(const char* name) {
  return (qelp::test::testdataDir() / "roms" / "disk2" / name).string();
}

// Reads at most one page; bytes past the end of a shorter file stay zero from the
// value-initialised page.
DiskIIProms::Page fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  DiskIIProms::Page page{};
  in.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(page.size()));
  return page;
}

// Every byte is 0x5A, so a loader can only refuse these files for their size, never their content.
std::string writeFile(const qelp::test::TempDir& dir, const std::string& name, size_t size) {
  const std::string path = (dir / name).string();
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(0x5A));
  return path;
}

// The boot loader's last refusal: it goes to the caller, who reports it
// once, and is not logged.
std::string bootError;

// The card's view of the four loaders, for tables of cases.
struct Loader {
  const char* name;
  std::function<bool(DiskIIProms&, const std::string&)> load;
  std::string sizePrefix;  // the wrong-size message; empty: the refusal goes to bootError
  std::string sizeSuffix;
};

// Built once on first call; the boot entry routes its refusal into the global bootError rather
// than the log.
const std::vector<Loader>& loaders() {
  static const std::vector<Loader> all = {
      {"boot", [](DiskIIProms& p, const std::string& f) { return p.loadBootProm(f, bootError); }, "", ""},
      {"lss", [](DiskIIProms& p, const std::string& f) { return p.loadLssProm(f, true); },
       "P6 LSS PROM must be 256 bytes, got ", " " + dash + " using legacy 32-cycle gate"},
      {"boot13", [](DiskIIProms& p, const std::string& f) { return p.load13SectorBootProm(f); },
       "13-sector boot PROM must be 256 bytes, got ", ""},
      {"lss13", [](DiskIIProms& p, const std::string& f) { return p.load13SectorLssProm(f); },
       "13-sector LSS PROM must be 256 bytes, got ", ""},
  };
  return all;
}

// Pages are compared with a fresh object for the same slot, while the two load flags must stay
// false, as a fresh object has them.
void expectUnchanged(const DiskIIProms& proms, const DiskIIProms& fresh) {
  EXPECT_EQ(proms.bootProm16, fresh.bootProm16);
  EXPECT_EQ(proms.bootProm13, fresh.bootProm13);
  EXPECT_EQ(proms.lssProm, fresh.lssProm);
  EXPECT_EQ(proms.bootProm13Valid, fresh.bootProm13Valid);
  EXPECT_FALSE(proms.lssPromLoaded);
  EXPECT_FALSE(proms.sequencerRequested);
}

TEST(DiskIIProms, StartsWithTheBuiltInPagesForItsSlot) {
  LogCapture log;
  // Built-in boot images depend on the slot, so they are compared with images assembled for slot
  // 5.
  const DiskIIProms proms(5);
  EXPECT_EQ(proms.bootProm16, assembleBootProm(5).image);
  EXPECT_EQ(proms.bootProm13, assemble13SectorBootProm(5).image);
  EXPECT_TRUE(proms.bootProm13Valid);
  EXPECT_EQ(proms.lssProm, DiskIIProms::Page{});
  EXPECT_FALSE(proms.lssPromLoaded);
  EXPECT_FALSE(proms.sequencerRequested);
  EXPECT_TRUE(log.lines.empty());
}

TEST(DiskIIProms, LoadsTheRealDumps) {
  QELP_REQUIRE_TESTDATA("roms/disk2/341-0027_P5_boot_16sector.bin");
  const std::string boot = realDump("341-0027_P5_boot_16sector.bin");
  const std::string lss = realDump("341-0028_P6_sequencer_16sector.bin");
  const std::string boot13 = realDump("341-0009_P5_boot_13sector.bin");
  const std::string lss13 = realDump("341-0010_P6_sequencer_13sector.bin");

  DiskIIProms proms(6);
  // The capture starts after construction so only the four load messages are collected.
  LogCapture log;
  std::string error;
  EXPECT_TRUE(proms.loadBootProm(boot, error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(proms.loadLssProm(lss, true));
  EXPECT_TRUE(proms.load13SectorBootProm(boot13));
  EXPECT_TRUE(proms.load13SectorLssProm(lss13));

  EXPECT_EQ(proms.bootProm16, fileBytes(boot));
  EXPECT_EQ(proms.lssProm, fileBytes(lss));
  EXPECT_EQ(proms.bootProm13, fileBytes(boot13));
  EXPECT_TRUE(proms.bootProm13Valid);
  EXPECT_TRUE(proms.lssPromLoaded);
  EXPECT_TRUE(proms.sequencerRequested);
  const std::vector<LogLine> expected = {
      {debug, "Disk II", "Boot PROM loaded: " + boot},
      {debug, "Disk II", "P6 LSS PROM loaded: " + lss},
      {debug, "Disk II", "13-sector boot PROM loaded: " + boot13},
      {debug, "Disk II", "13-sector LSS PROM loaded: " + lss13},
  };
  EXPECT_EQ(log.lines, expected);
}

TEST(DiskIIProms, SequencerTableWithoutTheSequencerRequestIsSilent) {
  QELP_REQUIRE_TESTDATA("roms/disk2/341-0028_P6_sequencer_16sector.bin");
  const std::string lss = realDump("341-0028_P6_sequencer_16sector.bin");
  DiskIIProms proms(6);
  LogCapture log;
  // With false as the second argument the table is loaded and marked loaded, but
  // sequencerRequested stays false and nothing is logged.
  EXPECT_TRUE(proms.loadLssProm(lss, false));
  EXPECT_EQ(proms.lssProm, fileBytes(lss));
  EXPECT_TRUE(proms.lssPromLoaded);
  EXPECT_FALSE(proms.sequencerRequested);
  EXPECT_TRUE(log.lines.empty());
}

TEST(DiskIIProms, RefusesWrongSizesAndKeepsThePages) {
  qelp::test::TempDir dir;
  // Sizes as the messages write them.
  const std::map<size_t, std::string> shown = {{0, "0"}, {255, "255"}, {257, "257"}, {2048, "2,048"}};
  // Sizes on both sides of 256, plus 2048, whose message uses a thousands separator ("2,048").
  for (size_t size : {0u, 255u, 257u, 2048u}) {
    const std::string path = writeFile(dir, "prom" + std::to_string(size) + ".rom", size);
    for (const Loader& loader : loaders()) {
      SCOPED_TRACE(std::string(loader.name) + " " + std::to_string(size));
      DiskIIProms proms(6);
      const DiskIIProms fresh(6);
      LogCapture log;
      EXPECT_FALSE(loader.load(proms, path));
      expectUnchanged(proms, fresh);
      // An empty prefix marks the boot loader: it logs nothing and its whole refusal is in
      // bootError.
      if (loader.sizePrefix.empty()) {
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(bootError, "it has " + shown.at(size) + " bytes, not 256");
        continue;
      }
      const std::vector<LogLine> expected = {
          {warn, "Disk II", loader.sizePrefix + shown.at(size) + loader.sizeSuffix}};
      EXPECT_EQ(log.lines, expected);
    }
  }
}

TEST(DiskIIProms, MissingFiles) {
  qelp::test::TempDir dir;
  const std::string missing = (dir / "nothing.rom").string();
  const std::string folder = dir.path().string();
  // Only the LSS loader logs a missing file, at info level; the path and, for it, the legacy-gate
  // note are appended below.
  const std::vector<std::vector<LogLine>> expected = {
      {},
      {{info, "Disk II", "P6 LSS PROM not found at "}},
      {},
      {},
  };
  // A path to an existing directory is refused like a missing file; the boot loader says "it is a
  // folder" instead of the open error.
  for (const std::string& path : {missing, folder}) {
    for (size_t i = 0; i < loaders().size(); ++i) {
      const Loader& loader = loaders()[i];
      SCOPED_TRACE(std::string(loader.name) + " " + path);
      DiskIIProms proms(6);
      const DiskIIProms fresh(6);
      LogCapture log;
      EXPECT_FALSE(loader.load(proms, path));
      expectUnchanged(proms, fresh);
      std::vector<LogLine> lines = expected[i];
      if (!lines.empty()) lines[0].message += path;
      if (i == 1) lines[0].message += " " + dash + " using legacy 32-cycle gate";
      EXPECT_EQ(log.lines, lines);
      if (i == 0) {
        EXPECT_EQ(bootError,
                  path == missing ? "cannot open it: No such file or directory" : "it is a folder");
      }
    }
  }
}

// A stream whose end says 256 bytes but whose data stops after 100, like a
// file cut short while it is read.
class TruncatedBuffer : public std::stringbuf {
 public:
  TruncatedBuffer() : std::stringbuf(std::string(100, '\x77')) {}

 protected:
  // After a seek to the end, positions are reported as if the stream were 256 bytes long, until a
  // seek back to the beginning. So the size check sees 256 while only 100 bytes can be read.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (dir == std::ios_base::end) atClaimedEnd = true;
    if (dir == std::ios_base::beg) atClaimedEnd = false;
    if (atClaimedEnd) return pos_type(256 + off);
    return std::stringbuf::seekoff(off, dir, which);
  }

 private:
  bool atClaimedEnd = false;
};

TEST(DiskIIProms, ShortReadLeavesThePageWhole) {
  TruncatedBuffer buffer;
  std::istream in(&buffer);
  DiskIIProms::Page page;
  page.fill(0x11);
  // The result reports the claimed size with ShortRead status, and the page keeps its 0x11 fill,
  // so a cut-short read changes no byte.
  const DiskIIProms::ReadResult result = readPromPage(in, page);
  EXPECT_EQ(result.status, DiskIIProms::ReadStatus::ShortRead);
  EXPECT_EQ(result.size, 256u);
  EXPECT_EQ(page, [] {
    DiskIIProms::Page p;
    p.fill(0x11);
    return p;
  }());
}

}  // namespace
