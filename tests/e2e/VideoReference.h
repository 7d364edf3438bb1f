#pragma once
// The pictures that the video pattern program (fixtures/video/patterns.c)
// should give, worked out here from the machine's own rules: the screen
// address layout, the character cells of the built-in font, the lo-res
// colour nibbles and hi-res artefact colour through colour pattern table A.
// Nothing here calls the renderer, so a capture compared with these
// pictures checks it from the outside.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qelp::test::video {

// The program's modes, as the byte it reads at $0300.
enum class GuestMode : std::uint8_t {
  text40 = 0,
  text80 = 1,
  loRes = 2,
  hiRes = 3,
  doubleHiRes = 4,
  doubleLoRes = 5,
  mixedLoResText40 = 6,
  mixedHiResText80 = 7,
  loResDoubleHiResOn = 8,  // //e: DHIRES on, 80COL off
  hiResDoubleHiResOn = 9,  // //e: DHIRES on, 80COL off
};

// The 16 colours of lo-res, double lo-res, double hi-res and hi-res,
// 0xAABBGGRR.
extern const std::uint32_t colours[16];

// Main and auxiliary RAM as the program leaves them (64 KiB each; only the
// screen pages are filled).
struct GuestMemory {
  std::vector<std::uint8_t> main = std::vector<std::uint8_t>(0x10000, 0);
  std::vector<std::uint8_t> aux = std::vector<std::uint8_t>(0x10000, 0);
};
GuestMemory guestMemory(GuestMode mode);

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // row-major, 0xAABBGGRR

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The picture of `mode` over `memory`; flashing characters show inverse in
// flash phase 0 and normal in phase 1.
Picture expectedPicture(GuestMode mode, const GuestMemory& memory, int flashPhase);

// A binary PPM as writePpm writes it: "P6\n<w> <h>\n255\n" and RGB bytes.
// On failure `error` says what is wrong and the picture is empty.
Picture readPpm(const std::filesystem::path& path, std::string& error);

// The capture statistics line qelp_headless prints for a picture: distinct
// colours, and pixels that differ from the top-left one.
std::string statisticsLine(const Picture& picture);

// How many pixels differ between two pictures of one size, and where and
// how the first one does (empty when none does).
struct PictureDifference {
  std::size_t count = 0;
  std::string first;
};
PictureDifference compare(const Picture& captured, const Picture& expected);

std::string hex(std::uint32_t value);

}  // namespace qelp::test::video
