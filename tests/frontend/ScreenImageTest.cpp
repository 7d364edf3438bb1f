/*
 * Tests two screen-image helpers against known buffers of 32-bit pixels. colourStats counts the
 * distinct colours and the pixels that differ from the top-left one; writePpm writes a binary PPM
 * file and reports any failure as a std::errc code. Each PPM test writes into its own scratch
 * folder and then checks the file's bytes, its size or the folder's contents.
 */
#include "frontend/ScreenImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/FileContents.h"
#include "support/TempDir.h"

namespace {

using qelp::colourStats;
using qelp::writePpm;

TEST(ColourStats, CountsAgainstTheTopLeftPixel) {
  std::vector<u32> flat(280 * 192, 0xFF000000u);
  EXPECT_EQ(colourStats(280, 192, flat.data()).distinctColours, 1u);
  EXPECT_EQ(colourStats(280, 192, flat.data()).differingPixels, 0u);

  std::vector<u32> picture = flat;
  picture[0] = 0xFFFFFFFFu;    // the background is whatever the first pixel is
  // Pixels are compared as whole 32-bit values, so alpha alone makes a new colour: white, black,
  // transparent black and blue give 4 distinct colours. Every pixel but the white first one counts
  // as differing.
  picture[500] = 0x00000000u;  // differs from black only in the alpha bits
  picture[501] = 0xFF0000FFu;
  const auto stats = colourStats(280, 192, picture.data());
  EXPECT_EQ(stats.distinctColours, 4u);
  EXPECT_EQ(stats.differingPixels, picture.size() - 1);

  // A zero width, or a negative height on the next line, gives empty stats rather than reading the
  // buffer.
  EXPECT_EQ(colourStats(0, 192, flat.data()).distinctColours, 0u);
  EXPECT_EQ(colourStats(280, -1, flat.data()).differingPixels, 0u);
}

TEST(WritePpm, HeaderThenRgbBytesRowByRow) {
  qelp::test::TempDir dir;
  const std::vector<u32> pixels = {0xFF332211u, 0x80665544u, 0xFF998877u,
                                   0xFFCCBBAAu, 0xFF000000u, 0xFFFFFFFFu};
  const auto path = dir / "shot.ppm";
  ASSERT_TRUE(writePpm(path.string(), 3, 2, pixels.data()).written());
  const std::string bytes = qelp::test::readFileText(path);
  // Each pixel gives its three low bytes, lowest first, and alpha is dropped: 0xFF332211 becomes
  // 11 22 33, and 0x80665544 still gives 44 55 66.
  const std::string expected = std::string("P6\n3 2\n255\n") +
                               "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC" + std::string(3, '\0') +
                               "\xFF\xFF\xFF";
  EXPECT_EQ(bytes, expected);

  // A full screen: 15-byte header plus three bytes a pixel, replacing the old file.
  const std::vector<u32> screen(280 * 192, 0xFF000000u);
  ASSERT_TRUE(writePpm(path.string(), 280, 192, screen.data()).written());
  // The header "P6\n280 192\n255\n" is 3 + 8 + 4 = 15 bytes, and 280 × 192 × 3 = 161280 bytes of
  // pixels.
  EXPECT_EQ(std::filesystem::file_size(path), 15u + 161280u);
}

TEST(WritePpm, FailuresGiveTheSystemsReason) {
  qelp::test::TempDir dir;
  const std::vector<u32> screen(280 * 192, 0xFF000000u);
  const std::string folder = dir.path().string();
  const std::pair<std::string, std::errc> cases[] = {
      {(dir / "no-such-folder" / "shot.ppm").string(), std::errc::no_such_file_or_directory},
      {folder, std::errc::is_a_directory},
      {"/dev/full", std::errc::no_space_on_device},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    // Hosts without /dev/full skip the disk-full case.
    if (path == "/dev/full" && !std::filesystem::exists(path)) continue;
    EXPECT_EQ(writePpm(path, 2, 1, screen.data()).error.code, reason);
  }
  // A negative width is refused with invalid_argument before any file is opened.
  EXPECT_EQ(writePpm((dir / "shot.ppm").string(), -1, 1, screen.data()).error.code,
            std::errc::invalid_argument);
  // The empty folder shows that no failed write, including the refused size, left a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
