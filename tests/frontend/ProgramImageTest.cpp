/*
 * Tests reading `--load` program images. readProgramImage fills an image's address and bytes
 * either from an AppleSingle file, whose ProDOS aux type gives the address unless one is passed,
 * or from a raw binary, which must be given one. Each failure prints a single message to the
 * stream and returns false. readProgramImages reads a list in order, stops at the first bad image,
 * and fills an unset run address of -1 from the first image. placeProgramImages writes the bytes
 * through a caller's store function, and later images overwrite earlier ones.
 */
#include "frontend/ProgramImage.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "AppleSingleBuilder.h"
#include "CapturedStream.h"
#include "support/TempDir.h"

namespace qelp {
namespace {

using test::AppleSingleBuilder;

class ProgramImageTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::vector<u8>& bytes) {
    const auto path = (dir_ / name).string();
    // The file is written in binary mode so the test bytes reach the disk unchanged. The path is
    // returned as a string, ready to go into a ProgramImage.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Reads one image; returns the message printed (empty on success).
  std::string read(ProgramImage& image) {
    test::CapturedStream err;
    const bool ok = readProgramImage(image, err.get());
    // Success and silence must go together: a true result with a message, or false with none,
    // fails the test.
    EXPECT_EQ(ok, err.text().empty());
    return err.text();
  }

  // This builds an AppleSingle with a ProDOS file info entry (id 11) whose aux type carries
  // `auxType`, a three-byte data fork (id 1), and a two-byte resource fork (id 2). The resource
  // fork must never reach the loaded bytes.
  std::vector<u8> cc65Program(u32 auxType) const {
    return AppleSingleBuilder()
        .add(11, AppleSingleBuilder::prodosInfo(0xC3, 0x06, auxType))
        .add(1, {0xA9, 0x41, 0x60})
        .add(2, {0xEE, 0xEE})
        .build();
  }

  test::TempDir dir_;
};

TEST_F(ProgramImageTest, AppleSingleTakesItsAddressUnlessOneIsGiven) {
  // An address of -1 means none was given, so the aux type 0x0803 becomes the address.
  ProgramImage own{-1, write("hello", cc65Program(0x0803)), {}};
  EXPECT_EQ(read(own), "");
  EXPECT_EQ(own.address, 0x0803);
  EXPECT_EQ(own.bytes, (std::vector<u8>{0xA9, 0x41, 0x60}));

  // A given address takes precedence over the aux type, but the bytes are the same.
  ProgramImage moved{0x2000, own.path, {}};
  EXPECT_EQ(read(moved), "");
  EXPECT_EQ(moved.address, 0x2000);
  EXPECT_EQ(moved.bytes, (std::vector<u8>{0xA9, 0x41, 0x60}));  // still only the data fork
}

TEST_F(ProgramImageTest, RawBinaryFitsUpToBFFF) {
  // 0xC000 - 0x0800 = 47,104 bytes end exactly at $BFFF. One byte more, as in the `big` file
  // below, is refused with 47,105 in the message.
  ProgramImage exact{0x0800, write("exact", std::vector<u8>(0xC000 - 0x0800, 0x55)), {}};
  EXPECT_EQ(read(exact), "");
  EXPECT_EQ(exact.bytes.size(), 0xC000u - 0x0800u);
  // $BFFF is the last address a byte may be loaded at.
  ProgramImage oneByte{0xBFFF, write("one", {0x60}), {}};
  EXPECT_EQ(read(oneByte), "");
}

TEST_F(ProgramImageTest, RejectsWithTheLoadMessages) {
  const std::string missing = (dir_ / "missing.bin").string();
  const std::string folder = dir_.path().string();
  const std::string big = write("big", std::vector<u8>(0xC000 - 0x0800 + 1, 0));
  const std::string empty = write("empty", {});
  const std::string raw = write("raw", {1, 2, 3});
  // At 100,000 bytes this is larger than the whole address space. Reading stops at 65,537 bytes,
  // which is enough to know it cannot fit.
  const std::string huge = write("huge", std::vector<u8>(100000, 0));
  const std::string noInfo = write("noinfo", AppleSingleBuilder().add(1, {1, 2}).build());
  const std::string noData =
      write("nodata", AppleSingleBuilder().add(11, AppleSingleBuilder::prodosInfo(0, 6, 0x800)).build());
  // 0x12345 needs more than 16 bits and is reported in full, not cut down to an address.
  const std::string highAux = write("highaux", cc65Program(0x12345));
  const std::string corrupt = write("corrupt", AppleSingleBuilder().raw(1, 500, 10).build());
  // The literal is split after \x9B because otherwise the following `b` would be read as part of
  // that hex escape.
  const std::string hostileName =
      "a\x1B[2J\r\n\x7F\xC2\x9B"
      "b";
  const std::string hostileMissing = (dir_ / hostileName).string();
  const std::string hostileShown = (dir_ / "a\\x1B[2J\\r\\n\\x7F\\xC2\\x9Bb").string();
  const std::string hostileRaw = write(hostileName + ".bin", {1, 2, 3});
  const std::string hostileRawShown = hostileShown + ".bin";

  struct Case {
    int address;
    std::string path;
    std::string message;
  };
  // Cases with address -1 give no address, so any address must come from the file itself.
  const Case cases[] = {
      {0x800, missing, "--load: cannot open " + missing + ": No such file or directory\n"},
      {0x800, folder, "--load: cannot open " + folder + ": Is a directory\n"},
      // Names are shown escaped: ESC, CR, LF, DEL and a C1 control never reach the terminal.
      {0x800, hostileMissing, "--load: cannot open " + hostileShown + ": No such file or directory\n"},
      {-1, hostileRaw,
       "--load " + hostileRawShown + ": a raw binary needs an address (--load addr:" + hostileRawShown +
           ")\n"},
      {-1, raw, "--load " + raw + ": a raw binary needs an address (--load addr:" + raw + ")\n"},
      {0x0800, big, "--load " + big + ": 47,105 bytes at $0800 do not fit in $0000-$BFFF\n"},
      {0x0300, empty, "--load " + empty + ": the file is empty\n"},
      // Only 65,537 bytes are ever read.
      {0, huge, "--load " + huge + ": 65,537 bytes at $0000 do not fit in $0000-$BFFF\n"},
      {-1, noInfo,
       "--load " + noInfo +
           ": an AppleSingle with no ProDOS file info carries no address; write addr:" + noInfo + "\n"},
      {-1, noData, "--load " + noData + ": the AppleSingle's data fork is empty\n"},
      {-1, highAux, "--load " + highAux + ": 3 bytes at $12345 do not fit in $0000-$BFFF\n"},
      {-1, corrupt, "--load " + corrupt + ": entry 1 (data fork) runs past the end of the file\n"},
  };
  for (const Case& c : cases) {
    // A fresh image for each case, so each reading prints its own single message.
    ProgramImage image{c.address, c.path, {}};
    EXPECT_EQ(read(image), c.message);
  }
}

TEST_F(ProgramImageTest, RunAddressDefaultsToTheFirstImage) {
  std::vector<ProgramImage> images = {{-1, write("a", cc65Program(0x0803)), {}},
                                      {0x0300, write("b", {1}), {}}};
  test::CapturedStream err;
  int runAddress = -1;
  // The run address starts at -1, so it is taken from the first image: 0x0803, from the
  // AppleSingle aux type.
  ASSERT_TRUE(readProgramImages(images, runAddress, err.get()));
  EXPECT_EQ(runAddress, 0x0803);

  // A run address that is already set is left as it is.
  runAddress = 0x1234;
  ASSERT_TRUE(readProgramImages(images, runAddress, err.get()));
  EXPECT_EQ(runAddress, 0x1234);

  // The first bad image stops the reading with its one message.
  images.push_back({-1, write("c", {1}), {}});
  images.push_back({0x800, (dir_ / "absent").string(), {}});
  runAddress = -1;
  // images[2] is a raw binary with no address, so reading fails there and the missing file after
  // it is never opened. Earlier calls printed nothing, so the stream holds only that one message.
  EXPECT_FALSE(readProgramImages(images, runAddress, err.get()));
  EXPECT_EQ(err.text(), "--load " + images[2].path +
                            ": a raw binary needs an address (--load addr:" + images[2].path + ")\n");
}

TEST(ProgramImagePlacement, LaterImagesWinWhereTheyOverlap) {
  // The second image is given bytes directly, without reading a file. Its 9,9,9 at $0802-$0804
  // overwrites the first image's 3,4, giving 0,1,2,9,9,9,0 across $07FF-$0805.
  const std::vector<ProgramImage> images = {{0x0800, "first", {1, 2, 3, 4}}, {0x0802, "second", {9, 9, 9}}};
  std::array<u8, 0x10000> ram{};
  placeProgramImages(images, [&](u16 address, u8 value) { ram[address] = value; });
  EXPECT_EQ((std::vector<u8>(ram.begin() + 0x07FF, ram.begin() + 0x0806)),
            (std::vector<u8>{0, 1, 2, 9, 9, 9, 0}));
}

}  // namespace
}  // namespace qelp
