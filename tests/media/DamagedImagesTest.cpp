// Damaged copies of real images: random bytes changed, fields set to extreme
// values, files cut short. Every copy must either be refused with a message
// or mount as a medium whose tracks, bit cells, flux and write-back can all
// be used without reading or writing out of bounds (the sanitizer builds
// run this too).

#include <gtest/gtest.h>

#include <random>

#include "MediaTestFiles.h"
#include "media/DiskImage.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using mediatest::Bytes;

namespace {

enum class Damage { flipBytes, flipHeader, extremeField, truncate };

Bytes damaged(const Bytes& original, Damage damage, std::mt19937& random) {
  Bytes bytes = original;
  auto pick = [&](size_t limit) { return static_cast<size_t>(random() % std::max<size_t>(limit, 1)); };
  switch (damage) {
    case Damage::flipBytes:
      for (int i = 0, n = 1 + static_cast<int>(random() % 8); i < n; ++i)
        bytes[pick(bytes.size())] ^= static_cast<u8>(1 + random() % 255);
      break;
    case Damage::flipHeader:
      // The headers, chunk lists and track maps sit in the first 1.5 KiB.
      for (int i = 0, n = 1 + static_cast<int>(random() % 4); i < n; ++i)
        bytes[pick(std::min<size_t>(bytes.size(), 1536))] ^= static_cast<u8>(1 + random() % 255);
      break;
    case Damage::extremeField: {
      static constexpr u32 values[] = {0, 1, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x10000, 0x80000000};
      const size_t at = pick(std::min<size_t>(bytes.size(), 1536) - 4) & ~size_t{1};
      const u32 value = values[random() % std::size(values)];
      for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<u8>(value >> (8 * i));
      break;
    }
    case Damage::truncate:
      bytes.resize(pick(bytes.size()));
      break;
  }
  return bytes;
}

// Uses every part of a mounted medium a drive would.
void exercise(DiskImage& image, std::mt19937& random) {
  u8 widths[DiskImage::nibblesPerTrack];
  for (int t = 0; t < DiskImage::trackCount; ++t) {
    (void)image.nibbleAt(t, static_cast<int>(random() % DiskImage::nibblesPerTrack));
    image.syncMap(t, widths);
  }
  for (int q = 0; q < DiskImage::quarterTrackCount; q += 1 + static_cast<int>(random() % 3)) {
    const i32 length = image.trackLengthTicks(q);
    (void)image.quarterTrackFlux(q);
    i64 index = 0;
    const i64 tick = length > 0 ? static_cast<i64>(random() % static_cast<u32>(length)) : 0;
    (void)image.findFluxTransition(q, tick, 0, index);
    (void)image.nextFluxTransition(q, tick + 3 * static_cast<i64>(length), 7);
  }
  // A guest write on one track, then the save record for it.
  const int q = 4 * static_cast<int>(random() % DiskImage::trackCount);
  const i64 times[] = {100, 164, 228, 292, 420};
  image.mergeWriteFlux(q, 64, 480, 5, times, 0);
  image.pokeNibble(q / 4, 17, 0xD5);
  DiskImage::PendingWriteBack record;
  (void)image.prepareWriteBack(record);
}

}  // namespace

TEST(DamagedImages, AreRefusedOrMountSafely) {
  const char* const seeds[] = {
      "disks/woz/dos33master_1.woz",   "disks/woz/dos32master_2.woz", "disks/woz/wozardry-valid1.woz",
      "disks/woz/wozardry-valid2.woz", "disks/525/dos33-disk.2mg",    "disks/525/dos32-nib-disk.2mg",
      "disks/525/dos33-master.nb2",    "disks/525/3.2.1-master.d13",
  };
  const qelp::test::TempDir scratch;
  qelp::test::LogCapture quiet;  // damaged images warn; the lines are not the point here
  std::mt19937 random(20261214);
  for (const char* seed : seeds) {
    SCOPED_TRACE(seed);
    QELP_REQUIRE_TESTDATA(seed);
    const Bytes original = mediatest::readFileBytes((qelp::test::testdataDir() / seed).string());
    const std::string extension = std::filesystem::path(seed).extension().string();
    const bool originalMounts =
        std::make_unique<DiskImage>()->load((qelp::test::testdataDir() / seed).string());
    int mounted = 0;
    for (int round = 0; round < 60; ++round) {
      const auto damage = static_cast<Damage>(round % 4);
      const std::string path = (scratch / ("damaged" + std::to_string(round) + extension)).string();
      qelp::test::writeFileBytes(path, damaged(original, damage, random));
      auto image = std::make_unique<DiskImage>();
      image->writeBackEnabled = true;  // the save record is built, never committed
      if (image->load(path)) {
        ++mounted;
        exercise(*image, random);
      } else {
        EXPECT_FALSE(image->lastError.empty()) << "round " << round;
        EXPECT_FALSE(image->mounted);
      }
    }
    if (originalMounts) {
      EXPECT_GT(mounted, 0) << "some damage (a changed data byte) still mounts";
    }
  }
}
