// The WOZ writer's pieces: the recovery copy built from nibble tracks (it must
// mount with our own loader and read back the same sectors), the self-sync
// map it uses, and FLUX tracks re-encoded at save time, growing into new
// blocks when they no longer fit.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "GcrTestDecoder.h"
#include "MediaTestFiles.h"
#include "WozTestFiles.h"
#include "media/DiskImage.h"
#include "media/ImageProbe.h"
#include "media/SectorDecoding.h"
#include "media/WozRecovery.h"

using mediatest::Bytes;

namespace {

// The bytes before the first track block (block 3): header, INFO, TMAP, the TRKS header and its
// 160 entries.
constexpr size_t recoveryHeaderBytes = 1536;

u32 u32At(const Bytes& b, size_t at) {
  // The top byte is widened to u32 before the shift so it cannot reach the sign bit of an int.
  return static_cast<u32>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24);
}
u16 u16At(const Bytes& b, size_t at) { return static_cast<u16>(b[at] | b[at + 1] << 8); }

// 35 identical whole tracks, each filled with `value`.
std::vector<NibbleTrack> filledTracks(u8 value) {
  NibbleTrack track;
  track.fill(value);
  return std::vector<NibbleTrack>(35, track);
}

}  // namespace

TEST(RecoveryWoz, SyncOnlyTracksFillSeventeenBlocksEach) {
  const Bytes woz = buildRecoveryWoz(filledTracks(0xFF), false);
  // 8704 = 17 × 512. A sync-only track is 6656 nibbles of 10 cells each, which is 66560 cells or
  // 8320 bytes, rounded up to 17 blocks.
  ASSERT_EQ(woz.size(), recoveryHeaderBytes + 35u * 8704u);
  EXPECT_EQ(std::string(woz.begin(), woz.begin() + 4), "WOZ2");
  EXPECT_EQ(u32At(woz, 8), crc32(woz.data() + 12, woz.size() - 12));
  // INFO data starts at 20, so the creator field is at 25, the boot sector format at 58 and the
  // largest track at 64.
  EXPECT_EQ(std::string(woz.begin() + 25, woz.begin() + 57), "QELP" + std::string(28, ' '));
  EXPECT_EQ(woz[58], 0) << "boot sector format";
  EXPECT_EQ(u16At(woz, 64), 17) << "largest track";
  // TMAP data spans 88..248, so the TRKS size field is at 252 and its data starts at 256.
  EXPECT_EQ(u32At(woz, 252), woz.size() - 256) << "TRKS size";
  for (size_t k = 0; k < 35; ++k) {
    // Track k starts at block 3 + 17k, and its bit count is 6656 × 10.
    EXPECT_EQ(u16At(woz, 256 + 8 * k), 3 + 17 * k);
    EXPECT_EQ(u16At(woz, 258 + 8 * k), 17);
    EXPECT_EQ(u32At(woz, 260 + 8 * k), 66560u);
  }
  // Whole track t fills quarter tracks 4t-1..4t+1 (those ≥ 0), so quarter tracks 2, 6 and 138 stay
  // empty, and 137 = 4·34+1 is the last one mapped.
  const u8* tmap = woz.data() + 88;
  EXPECT_EQ(tmap[0], 0);
  EXPECT_EQ(tmap[1], 0);
  EXPECT_EQ(tmap[2], 0xFF);
  EXPECT_EQ(tmap[3], 1);
  EXPECT_EQ(tmap[5], 1);
  EXPECT_EQ(tmap[6], 0xFF);
  EXPECT_EQ(tmap[137], 34);
  EXPECT_EQ(tmap[138], 0xFF);

  // The second argument set to true gives boot sector format 2.
  EXPECT_EQ(buildRecoveryWoz(filledTracks(0xFF), true)[58], 2) << "a 13-sector disk says so";
}

TEST(RecoveryWoz, AllZeroTracksAreLeftOut) {
  auto tracks = filledTracks(0xFF);
  tracks[5].fill(0);
  // Track 5 is all zeros, so only 34 records are written.
  const Bytes woz = buildRecoveryWoz(tracks, false);
  EXPECT_EQ(woz.size(), recoveryHeaderBytes + 34u * 8704u);
  const u8* tmap = woz.data() + 88;
  // Quarter tracks 19..21 are track 5's (4·5±1), now unmapped.
  EXPECT_EQ(tmap[19], 0xFF);
  EXPECT_EQ(tmap[20], 0xFF);
  EXPECT_EQ(tmap[21], 0xFF);
  EXPECT_EQ(tmap[24], 5) << "track 6 is the sixth record";
}

// The recovery copy of a real disk mounts with our loader and every track
// reads back every sector.
TEST(RecoveryWoz, MountsAndReadsBackTheDisk) {
  // A fixed seed makes the random sector image the same on every run.
  std::mt19937 random(11);
  Bytes image(sectorImage16Bytes);
  for (u8& b : image) b = static_cast<u8>(random());
  DiskImage source;
  ASSERT_TRUE(loadSectorImageFromBuffer(source, image.data(), image.size(), 0, 254, "disk.dsk"));
  std::vector<NibbleTrack> tracks(35);
  for (int t = 0; t < 35; ++t)
    std::copy_n(source.trackNibbles(t), 6656, tracks[static_cast<size_t>(t)].begin());

  auto recovered = std::make_unique<DiskImage>();
  ASSERT_TRUE(recovered->loadWoz(buildRecoveryWoz(tracks, false), "disk.dsk.recovered.woz"))
      << recovered->lastError;
  EXPECT_TRUE(recovered->damageNote.empty()) << recovered->damageNote;
  EXPECT_FALSE(recovered->writeProtected);
  SectorImageRebuild rebuild(false, 0);
  for (int t = 0; t < 35; ++t) {
    // Whole track t is read at quarter track 4t. Its cells are turned back into nibbles, then
    // padded with 0xFF or cut to 6656 bytes before the sectors are decoded.
    const Bytes nibbles = gcrtest::nibblesOfCells(recovered->quarterTrackBits[static_cast<size_t>(4 * t)]);
    Bytes track(6656, 0xFF);
    std::copy_n(nibbles.begin(), std::min<size_t>(nibbles.size(), 6656), track.begin());
    rebuild.decodeTrackIntoImage(t, track.data());
  }
  EXPECT_TRUE(rebuild.failedTracks.empty());
  // The decoded sectors must equal the random image byte for byte.
  EXPECT_EQ(rebuild.imageBuffer, image);
}

TEST(NibbleSyncMap, RunsOfFiveOrMoreSyncBytesAreTenBitsWide) {
  // 0x96 fills everything else, so only the placed 0xFF runs can be sync.
  Bytes track(6656, 0x96);
  std::fill(track.begin() + 100, track.begin() + 104, 0xFF);  // four: data, not sync
  std::fill(track.begin() + 200, track.begin() + 205, 0xFF);  // five
  std::fill(track.begin(), track.begin() + 3, 0xFF);          // three at the start ...
  std::fill(track.end() - 3, track.end(), 0xFF);              // ... and three at the end: one run
  Bytes widths(6656);
  nibbleSyncMap(track.data(), widths.data());
  auto widthAt = [&](size_t i) { return static_cast<int>(widths[i]); };
  EXPECT_EQ(widthAt(101), 8);
  EXPECT_EQ(widthAt(200), 10);
  EXPECT_EQ(widthAt(204), 10);
  EXPECT_EQ(widthAt(205), 8);
  EXPECT_EQ(widthAt(0), 10);
  EXPECT_EQ(widthAt(6655), 10);
  // 11 = the run of five at 200 plus the run of six that wraps from the end of the track to its
  // start.
  EXPECT_EQ(std::count(widths.begin(), widths.end(), 10), 11);
}

TEST(FormatTrackList, CommaSeparated) {
  EXPECT_EQ(formatTrackList({3, 17, 34}), "3, 17, 34");
  EXPECT_EQ(formatTrackList({}), "");
  EXPECT_EQ(formatTrackList({-1}), "-1");
}

namespace {

// A WOZ 2 image whose quarter track 0 is a FLUX track of `fluxBytes`, with
// whole tracks of bits elsewhere, mounted writable.
std::unique_ptr<DiskImage> fluxDisk(const Bytes& fluxBytes) {
  woztest::WozLayout layout;
  // Quarter track 0 is mapped through fluxMap to record 0, the flux track. Quarter track 4 is
  // mapped through tmap to record 1, 6656 sync nibbles of 10 cells each.
  layout.infoVersion = 3;
  woztest::Track bits;
  bits.cells = woztest::cellsOfNibbles(Bytes(6656, 0xFF), std::vector<int>(6656, 10));
  woztest::Track flux;
  flux.flux.assign(fluxBytes.begin(), fluxBytes.end());
  layout.tracks = {flux, bits};
  layout.fluxMap[0] = 0;
  layout.tmap[4] = 1;
  auto disk = std::make_unique<DiskImage>();
  // EXPECT rather than ASSERT, since the helper returns a value.
  EXPECT_TRUE(disk->loadWoz(woztest::buildWoz(layout), "flux.woz")) << disk->lastError;
  return disk;
}

}  // namespace

TEST(WozFluxWriteBack, TransitionsBecomeDeltasFromTheFirstOne) {
  auto disk = fluxDisk(Bytes(400, 100));
  ASSERT_NE(disk->fluxTrackLength[0], 0u);
  // Transitions 100 apart with one gap of 255, in a revolution of 40,000.
  std::vector<u32> times;
  // 200 times from 50 to 19950, then 20205: 201 in all, so there are 199 deltas of 100.
  for (u32 t = 50; t < 20000; t += 100) times.push_back(t);
  times.push_back(times.back() + 255);
  disk->fluxTrackTimes[0] = times;
  disk->fluxTrackLength[0] = 40000;
  disk->quarterTrackModified[0] = true;
  ASSERT_TRUE(disk->rewriteWozFluxTracks()) << disk->lastError;

  Bytes expected(times.size() - 2, 100);
  // A delta of 255 is followed by a 0 byte, since 255 alone carries on into the next byte.
  expected.insert(expected.end(), {255, 0});
  // 40000 + 50 − 20205 = 19845, the gap from the last transition round to the first. That is 77
  // bytes of 255 (19635) followed by 210.
  const u64 closing = 40000 + times.front() - times.back();
  expected.insert(expected.end(), closing / 255, 255);
  expected.push_back(static_cast<u8>(closing % 255));
  const u8* region = disk->wozFile.data() + disk->trksByteOffset[0];
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), region));
  // The entry's count field gives the number of flux bytes.
  EXPECT_EQ(u32At(disk->wozFile, disk->wozFluxEntryOffset[0] + 4), expected.size());
}

TEST(WozFluxWriteBack, AnEmptyTrackGrowsIntoNewBlocksAndReloads) {
  auto disk = fluxDisk(Bytes(400, 100));
  const size_t trks = woztest::chunkData(disk->wozFile, "TRKS");
  const u32 trksSize = u32At(disk->wozFile, trks - 4);
  // The byte just past the TRKS data, where the grown track must land.
  const u64 oldEnd = trks + trksSize;
  const u16 fluxBlock = u16At(disk->wozFile, woztest::chunkData(disk->wozFile, "INFO") + 46);
  const u64 bitsOffset = disk->trksByteOffset[4];
  // The FLUX chunk lies after the TRKS data, so it has to move when the data grows.
  ASSERT_GE(fluxBlock * 512u, oldEnd) << "the FLUX chunk follows the track data";

  disk->fluxTrackTimes[0].clear();
  disk->fluxTrackLength[0] = 1600000;
  disk->quarterTrackModified[0] = true;
  ASSERT_TRUE(disk->rewriteWozFluxTracks()) << disk->lastError;

  // 1,600,000 = 6,274 x 255 + 130: 6,275 bytes in 13 new blocks at the old end.
  const size_t info = woztest::chunkData(disk->wozFile, "INFO");
  EXPECT_EQ(u32At(disk->wozFile, trks - 4), trksSize + 13 * 512);
  EXPECT_EQ(disk->trksByteOffset[0], oldEnd);
  EXPECT_EQ(disk->trksSlotBytes[0], 13u * 512u);
  // The new start block is the old end over 512, and that end is on a block boundary.
  EXPECT_EQ(u16At(disk->wozFile, disk->wozFluxEntryOffset[0]), oldEnd / 512);
  EXPECT_EQ(u16At(disk->wozFile, disk->wozFluxEntryOffset[0] + 2), 13);
  EXPECT_EQ(u32At(disk->wozFile, disk->wozFluxEntryOffset[0] + 4), 6275u);
  EXPECT_EQ(u16At(disk->wozFile, info + 46), fluxBlock + 13) << "the FLUX chunk moved with the data";
  EXPECT_EQ(u16At(disk->wozFile, info + 48), 13);
  EXPECT_EQ(disk->trksByteOffset[4], bitsOffset) << "data before the insertion stays";
  // Bytes 0..6273 are 255 and the last one is 130.
  EXPECT_EQ(disk->wozFile[oldEnd + 6273], 255);
  EXPECT_EQ(disk->wozFile[oldEnd + 6274], 130);

  Bytes file = disk->wozFile;
  // The copy gets a CRC computed from its current bytes before it is reloaded.
  woztest::fixCrc(file);
  DiskImage reloaded;
  ASSERT_TRUE(reloaded.loadWoz(file, "flux.woz")) << reloaded.lastError;
  EXPECT_TRUE(reloaded.damageNote.empty()) << reloaded.damageNote;
  EXPECT_EQ(reloaded.fluxTrackLength[0], 1600000u);
  // The bit track's bit count survives the move.
  EXPECT_EQ(reloaded.trksBitCount[4], disk->trksBitCount[4]);
}

// Growing the track moves a reference far past the track data (an entry no
// quarter track uses, at block 65,530) past block 65,535: refused.
TEST(WozFluxWriteBack, GrowthThatWouldPushABlockNumberPast65535IsRefused) {
  auto disk = fluxDisk(Bytes(400, 100));
  // Entry 100 is at TRKS data + 800. Starting at block 65530 with one block, it would shift to
  // 65543 when 13 blocks are inserted.
  u8* entry = disk->wozFile.data() + woztest::chunkData(disk->wozFile, "TRKS") + 8 * 100;
  entry[0] = 0xFA;  // starting block 65,530
  entry[1] = 0xFF;
  entry[2] = 1;
  const Bytes before = disk->wozFile;
  disk->fluxTrackTimes[0].clear();
  disk->fluxTrackLength[0] = 1600000;  // 13 blocks of flux bytes
  disk->quarterTrackModified[0] = true;
  EXPECT_FALSE(disk->rewriteWozFluxTracks());
  // Quarter track 0 is named as 0.000000, in whole-track units.
  EXPECT_EQ(disk->lastError, "WOZ FLUX track 0.000000 cannot grow its TRKS allocation; nothing was saved");
  // A refused save leaves the file byte for byte as before.
  EXPECT_EQ(disk->wozFile, before);
}

TEST(WozFluxWriteBack, TrackDataOffTheBlockGridCannotGrow) {
  auto disk = fluxDisk(Bytes(400, 100));
  // One stray byte at the end of the TRKS data.
  const size_t trks = woztest::chunkData(disk->wozFile, "TRKS");
  const u32 trksSize = u32At(disk->wozFile, trks - 4);
  // An extra byte after the TRKS data, with the size field raised to match, leaves the chunk end
  // off a 512-byte boundary, so new blocks cannot be placed there.
  disk->wozFile.insert(disk->wozFile.begin() + static_cast<std::ptrdiff_t>(trks + trksSize), u8{0});
  const u32 grown = trksSize + 1;
  // Rewrites the TRKS size as little-endian.
  for (int i = 0; i < 4; ++i)
    disk->wozFile[trks - 4 + static_cast<size_t>(i)] = static_cast<u8>(grown >> (8 * i));
  const Bytes before = disk->wozFile;

  disk->fluxTrackTimes[0].clear();
  disk->fluxTrackLength[0] = 1600000;
  disk->quarterTrackModified[0] = true;
  EXPECT_FALSE(disk->rewriteWozFluxTracks());
  EXPECT_EQ(disk->lastError, "WOZ FLUX track 0.000000 cannot grow its TRKS allocation; nothing was saved");
  EXPECT_EQ(disk->wozFile, before);
}
