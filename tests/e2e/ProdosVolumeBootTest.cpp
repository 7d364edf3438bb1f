// ProDOS volumes built or changed by the volume editor, booted through
// qelp_headless on the fixture ROM: a data volume with the no-startup boot
// code prints its message, and the ProDOS boot disk with a rewritten file
// still loads its system.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeadlessRunFixture.h"
#include "acquire/ProdosVolume.h"
#include "support/TestPaths.h"

namespace {

using qelp::test::fixtureRom;
using qelp::test::ProgramResult;

class ProdosVolumeBootTest : public qelp::test::HeadlessRunFixture {
 protected:
  // Writes the image into the fixture's scratch folder and returns its full path, ready to pass to
  // --disk.
  std::string saveImage(const std::string& name, const std::vector<u8>& image) {
    const std::string path = (dir / name).string();
    qelp::test::writeFileBytes(path, image);
    return path;
  }
};

TEST_F(ProdosVolumeBootTest, BootCodeIsWhatCa65MakesOfItsInstructions) {
  const std::vector<u8> assembled = qelp::test::readFileBytes(QELP_E2E_NO_STARTUP_BOOT);
  ASSERT_EQ(assembled.size(), 38u);
  const std::vector<u8> code = noStartupBootCode();
  // Only the first 38 bytes are compared, so the built-in code may run longer than the assembled
  // file.
  EXPECT_EQ(std::vector<u8>(code.begin(), code.begin() + 38), assembled);
}

TEST_F(ProdosVolumeBootTest, DataVolumeSaysItIsNoStartupDisk) {
  std::string error;
  std::vector<u8> image = ProdosVolume::format(280, "DATA", error, 0, 0);
  ASSERT_FALSE(image.empty()) << error;
  const std::vector<u8> boot = noStartupBootCode();
  // The boot code overwrites the start of the freshly formatted image, so it has to be in place
  // before open parses the volume.
  std::copy(boot.begin(), boot.end(), image.begin());
  ProdosVolume volume;
  ASSERT_TRUE(volume.open(std::move(image), error)) << error;
  // 600 bytes is more than one 512-byte block, so the file needs more than a single data block.
  ASSERT_TRUE(volume.writeFile("/DATA/HELLO", 4, 0, std::vector<u8>(600, 0xC1), error)) << error;
  const std::string disk = saveImage("vol.po", volume.takeImage());

  const ProgramResult result =
      headless({"--rom", fixtureRom, "--disk", disk, "--until", "$FF69", "--screen-text"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("[QELP headless] reached $FF69 after "), std::string::npos) << result.err;
  // 19 characters is the 18-letter message plus its newline, so trailing screen text is ignored.
  EXPECT_EQ(result.out.substr(0, 19), "NOT A STARTUP DISK\n") << result.out;
}

TEST_F(ProdosVolumeBootTest, BootDiskWithRewrittenFileStillLoadsItsSystem) {
  const std::string prodosName = "disks/525/ProDOS_2_4_2.po";
  QELP_REQUIRE_TESTDATA(prodosName);
  ProdosVolume volume;
  std::string error;
  ASSERT_TRUE(volume.open(qelp::test::readFileBytes(qelp::test::testdataDir() / prodosName), error)) << error;
  const std::string text = "REWRITTEN BY THE VOLUME EDITOR\r";
  // ProDOS text lines end in a carriage return, so the text ends with \r rather than \n.
  ASSERT_TRUE(volume.writeFile("README", 4, 0, std::vector<u8>(text.begin(), text.end()), error)) << error;
  const std::string disk = saveImage("copy.po", volume.takeImage());

  // ProDOS loads a system file at $2000, so reaching it shows that the rewritten volume still
  // boots.
  const ProgramResult result = headless({"--rom", fixtureRom, "--disk", disk, "--until", "$2000"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("[QELP headless] reached $2000 after "), std::string::npos) << result.err;
}

}  // namespace
