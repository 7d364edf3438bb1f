// Foreign images given to --disk: ShrinkIt archives, DiskCopy 4.2 images and
// A2R flux captures converted into the media cache and mounted, alone or
// inside a zip. Disks the Disk II cannot hold (800K, 400K) convert and are
// then refused by the drive.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "acquire/HelperProcess.h"
#include "support/A2rFiles.h"
#include "support/FailureExcerpt.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using namespace qelp::test;

// The tail of the description for archives of loose files, which convert to a data volume. Both
// cases of ShrinkItFilesBootToTheNoStartupMessage append it.
const std::string dataVolume =
    " on a ProDOS data volume (no boot code, and only one disk can be mounted here, so these files cannot be "
    "run here as they are)";

class ForeignImageTest : public HeadlessRunFixture {
 protected:
  // Conversions land under the run's data home. ShrinkItDisks checks a resolved path's folder
  // against this, and DiskCopyImages scans it for the zip's second disk.
  fs::path cache() const { return dir / "appdata" / "QELP" / "media_cache"; }

  // The copy's permissions are set to exactly owner read and write, whatever the source's were.
  // Only the bare name is returned, and it is what the tests pass to --disk and to resolvedLine.
  std::string copySample(const std::string& folder, const std::string& name) {
    fs::copy_file(testdataDir() / "archives" / folder / name, dir / name);
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
    return name;
  }

  // The run ends with the Disk II refusing the converted image.
  static void expectRefusedByTheDrive(const ProgramResult& result, const std::string& path) {
    // Exit code 1, plus a refusal that names the converted file in the cache rather than the
    // archive given to --disk.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("the Disk II cannot mount the disk: Refused " + path + ": "), std::string::npos)
        << result.err;
  }

  // An independent reference for a conversion: nulib2 runs in the run folder, so the bare archive
  // name resolves, and the record's bytes are taken from its standard output.
  std::vector<u8> nulib2Extract(const std::string& archive, const std::string& record) {
    RunOptions run;
    run.workDir = dir.path();
    const ProgramResult result = runProgram(findExecutable("nulib2"), {"-p", archive, record}, run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return {result.out.begin(), result.out.end()};
  }
};

TEST_F(ForeignImageTest, ShrinkItDisks) {
  QELP_REQUIRE_TESTDATA("archives/nufx/SIMPLE.DOS.SDK");
  // Without nulib2 there is nothing to compare the converted disk with, so the test is skipped
  // rather than failed.
  if (findExecutable("nulib2").empty()) GTEST_SKIP() << "nulib2 is not installed";
  const std::string dos = copySample("nufx", "SIMPLE.DOS.SDK");
  const ProgramResult boot = headless({"--rom", fixtureRom, "--disk", dos, "--until", "$801"});
  EXPECT_EQ(boot.exitCode, 0) << boot.err;
  const auto [description, path] = resolvedLine(boot, dos);
  EXPECT_EQ(description, "ShrinkIt archive: 1 disk");
  EXPECT_EQ(fs::path(path).parent_path(), cache());
  EXPECT_TRUE(path.ends_with("-NEW.po")) << path;
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileBytes(path), nulib2Extract(dos, "NEW.DISK"));
  // Reaching $0801 shows that the converted 5.25-inch disk's boot code was loaded and entered.
  EXPECT_NE(boot.err.find("[QELP headless] reached $0801 after "), std::string::npos) << boot.err;

  // An 800K disk converts, and the Disk II takes only 5.25-inch sizes.
  const std::string large = copySample("nufx", "test-files.sdk");
  const ProgramResult refused = headless({"--rom", fixtureRom, "--disk", large, "--until", "$801"});
  const auto [largeDescription, largePath] = resolvedLine(refused, large);
  EXPECT_EQ(largeDescription, "ShrinkIt archive: 1 disk");
  // 819,200 bytes is an 800K disk. It converts correctly, so the refusal below comes from the
  // drive, not from the conversion.
  EXPECT_EQ(readFileBytes(largePath).size(), 819'200u);
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileBytes(largePath), nulib2Extract(large, "NEW.DISK"));
  expectRefusedByTheDrive(refused, largePath);
}

// Files become a data volume that boots to the no-startup message, also
// from a .shk inside folders of a zip.
TEST_F(ForeignImageTest, ShrinkItFilesBootToTheNoStartupMessage) {
  QELP_REQUIRE_TESTDATA("archives/nufx/old-archive.shk");
  QELP_REQUIRE_TESTDATA("archives/zip-gzip/subdirs.zip");
  const std::string shk = copySample("nufx", "old-archive.shk");
  const std::string zip = copySample("zip-gzip", "subdirs.zip");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {shk, "ShrinkIt archive: 3 files" + dataVolume},
      {zip, "wrapdirhello.shk from the zip, ShrinkIt archive: 1 file" + dataVolume},
  };
  for (const auto& [disk, expected] : cases) {
    // The volume has no boot code, so the run stops at $FF69. The first line of the text screen
    // must be the no-startup message.
    const ProgramResult result =
        headless({"--rom", fixtureRom, "--disk", disk, "--until", "$FF69", "--screen-text"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto [description, path] = resolvedLine(result, disk);
    EXPECT_EQ(description, expected);
    // 143,360 bytes is 35 tracks of 16 sectors of 256 bytes, a 5.25-inch image.
    EXPECT_EQ(readFileBytes(path).size(), 143'360u);
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "NOT A STARTUP DISK") << result.out;
  }
}

TEST_F(ForeignImageTest, DiskCopyImages) {
  QELP_REQUIRE_TESTDATA("archives/diskcopy42/Lisa_Test_3-0.zip");
  const std::string lisa = copySample("diskcopy42", "Lisa_Test_3-0.zip");
  const ProgramResult fromZip = headless({"--rom", fixtureRom, "--disk", lisa, "--until", "$801"});
  const auto [description, path] = resolvedLine(fromZip, lisa);
  // The note names the cached copy of the zip's other disk, which --disk
  // takes (the mounted path is the first one's conversion).
  fs::path other;
  // If no cache entry ends with the second image's name, other stays empty, and the description
  // check below fails.
  for (const auto& entry : fs::directory_iterator(cache()))
    if (entry.path().filename().string().ends_with("-LisaTest 3.0 2.image")) other = entry.path();
  EXPECT_EQ(description, "2 disks in the zip (the other is cached as " + other.string() +
                             ": give that path to --disk to run it), LisaTest 3.0 1.image from the zip, "
                             "DiskCopy 4.2 image \"-not a Macintosh disk-\"");
  // 409,600 bytes is a 400K disk, so the drive refuses it.
  EXPECT_EQ(readFileBytes(path).size(), 409'600u);
  expectRefusedByTheDrive(fromZip, path);

  const std::string installer = copySample("diskcopy42", "Installer Disk 1.image");
  const ProgramResult alone = headless({"--rom", fixtureRom, "--disk", installer, "--until", "$801"});
  const auto [installerDescription, installerPath] = resolvedLine(alone, installer);
  EXPECT_EQ(installerDescription, "DiskCopy 4.2 image \"Installer Disk 1\"");
  const std::vector<u8> file = readFileBytes(dir / installer);
  // A DiskCopy 4.2 file carries its 819,200 data bytes after an 84-byte header. The cached
  // conversion must be exactly those bytes.
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileBytes(installerPath),
                      std::vector<u8>(file.begin() + 84, file.begin() + 84 + 819'200));
  expectRefusedByTheDrive(alone, installerPath);
}

// The DOS 3.3 master's tracks as A2R flux (2.25 jittered revolutions a
// track, or one solved revolution) boot as far as the WOZ they came from.
TEST_F(ForeignImageTest, FluxCapturesBootLikeTheirSource) {
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  const std::vector<u8> master = readFileBytes(testdataDir() / "disks/woz/dos33master_1.woz");
  const std::string untilAddress = "$1B03";  // DOS's relocator, after tracks 0-2 are read
  writeFile("master.woz", std::string(master.begin(), master.end()));
  // The WOZ itself must reach $1B03 first, so that a failure below points at the capture and not
  // at the disk.
  const ProgramResult original =
      headless({"--rom", fixtureRom, "--disk", "master.woz", "--until", untilAddress});
  ASSERT_EQ(original.exitCode, 0) << original.err;

  struct Case {
    std::string file;
    std::vector<u8> bytes;
    std::string description;
  };
  // The three captures cover an A2R 2 file and an A2R 3 file, with 64 ticks a cell, jitter 2 and a
  // resolution of 62,500, both looped where the flux repeats, and an A2R 3 file with solved
  // revolutions. Each has its own seed.
  const std::vector<Case> cases = {
      {"loop-points.a2r", a2r2File(capturesFromWoz1(master, {.seed = 3})),
       "A2R 2 flux capture: 35 tracks as one-revolution WOZ flux, 35 looped where the flux repeats"},
      {"index-signals.a2r",
       a2r3File(capturesFromWoz1(master, {.ticksPerCell = 64, .jitter = 2, .seed = 4}),
                {.resolution = 62'500}),
       "A2R 3 flux capture: 35 tracks as one-revolution WOZ flux, 35 looped where the flux repeats"},
      {"solved.a2r", a2r3File(capturesFromWoz1(master, {.solved = true, .seed = 5})),
       "A2R 3 flux capture: 35 tracks as one-revolution WOZ flux, 35 solved by Applesauce"},
  };
  for (const Case& c : cases) {
    writeFile(c.file, std::string(c.bytes.begin(), c.bytes.end()));
    const ProgramResult result = headless({"--rom", fixtureRom, "--disk", c.file, "--until", untilAddress});
    EXPECT_EQ(result.exitCode, 0) << c.file << ": " << result.err;
    const auto [description, path] = resolvedLine(result, c.file);
    EXPECT_EQ(description, c.description);
    // The converted file is a WOZ named after the capture's stem.
    EXPECT_TRUE(path.ends_with(fs::path(c.file).stem().string() + ".woz")) << path;
    EXPECT_NE(result.err.find("[QELP headless] reached " + untilAddress + " after "), std::string::npos)
        << c.file << ": " << result.err;
  }
}

}  // namespace
