// The rewrite of a changed capture file: flux tracks in place or appended,
// the chunks after TRKS kept, a new FLUX chunk on a block boundary, INFO and
// the CRC-32 updated, and every layout it refuses with its message.

#include <gtest/gtest.h>

#include <cstring>

#include "CaptureTestFiles.h"
#include "PythonCheck.h"
#include "storage35/Disk35Bitstream.h"

namespace qelp::test {
namespace {

// Marks an unused map entry, the value CapturePlan::emptyMap fills with.
constexpr u8 noTrack = 0xFF;

// A capture with `tracks` short bit tracks, slot k on entry k.
CapturePlan smallCapture(size_t tracks = 4) {
  CapturePlan plan;
  for (size_t k = 0; k < tracks; ++k) {
    plan.tmap[k] = static_cast<u8>(k);
    // Bit track k holds 100 cells, all 0 for even k and all 1 for odd, so each packs into 13 bytes
    // on one block.
    plan.tracks.push_back({Bytes(100, static_cast<u8>(k % 2)), {}});
  }
  return plan;
}

// Only captureBytes and the layout flag are set here; each test marks the slots it wants rewritten
// through change.
Disk35Bitstream bitstreamOf(const Bytes& file, bool moof = false) {
  Disk35Bitstream b;
  b.captureBytes = file;
  b.moofLayout = moof;
  return b;
}

// Changes slot `slot` to the given flux.
void change(Disk35Bitstream& b, size_t slot, std::vector<u32> flux, u32 revolution) {
  b.flux[slot] = std::move(flux);
  b.revolutionTicks[slot] = revolution;
  // The changed flag picks the slots a rewrite stores as flux; the tests check that other slots
  // keep their entries.
  b.changed[slot] = true;
}

struct Entry {
  u32 start, blocks, bits;
};
Entry entryOf(const Bytes& file, u8 track) {
  // Entry k lies 8k bytes into the TRKS data, as buildCapture writes it.
  const u64 at = findChunk(file, "TRKS") + track * 8ull;
  return {getU16(file, at), getU16(file, at + 2), getU32(file, at + 4)};
}
// The flux bytes stored for a slot, through the new FLUX chunk.
Bytes fluxBytesOf(const Bytes& file, size_t slot) {
  // Reads the slot's entry through the FLUX map, where the bits field counts bytes because the
  // entry is a flux track.
  const u8 track = file[findChunk(file, "FLUX") + slot];
  const Entry e = entryOf(file, track);
  return Bytes(file.begin() + e.start * 512ll, file.begin() + e.start * 512ll + e.bits);
}

Bytes rewrite(const Disk35Bitstream& b) {
  Bytes out;
  std::string error;
  // A refusal fails the test but still returns out, so the caller's checks run on whatever came
  // back.
  EXPECT_TRUE(b.rewriteCapture(out, error)) << error;
  return out;
}

TEST(CaptureRewrite, FluxIsStoredAsIntervalsThatWrapRoundToTheFirstTransition) {
  struct Case {
    const char* name;
    std::vector<u32> flux;
    u32 revolution;
    Bytes expected;
  };
  // Intervals run from each transition to the next, and the last wraps to the first: 100 to 300 is
  // 200, 300 to 800 is 500 = 255 + 245, and 800 round to 100 is 300 = 255 + 45. An interval of
  // exactly 255 needs a 0 after it, since a 255 alone carries no transition.
  const Case cases[] = {
      {"100, 300 and 800 in 1000", {100, 300, 800}, 1000, {200, 255, 245, 255, 45}},
      {"an interval of 255", {0}, 255, {255, 0}},
      {"an interval of 254", {0}, 254, {254}},
      {"no transitions", {}, 600, {255, 255, 90}},
  };
  for (const Case& c : cases) {
    Disk35Bitstream b = bitstreamOf(buildCapture(smallCapture()));
    change(b, 1, c.flux, c.revolution);
    const Bytes out = rewrite(b);
    EXPECT_EQ(fluxBytesOf(out, 1), c.expected) << c.name;
  }
}

TEST(CaptureRewrite, AWoz2CaptureBecomesVersion3WithANewFluxChunkAndAValidCrc) {
  CapturePlan plan = smallCapture();
  // Slot 3 names entry 3 in the FLUX map, and entry 3 holds the flux bytes 50, 60.
  plan.fluxMap[3] = 3;  // an old FLUX chunk, which goes
  plan.tracks[3].fluxBytes = {50, 60};
  const Bytes meta = {'t', 'i', 't', 'l', 'e', '\t', 'x', '\n'};
  plan.chunksAfterTrks = {{"WRIT", Bytes(20, 7)}, {"META", meta}};
  const Bytes file = buildCapture(plan);
  Disk35Bitstream b = bitstreamOf(file);
  change(b, 0, {10, 2000}, 4000);  // 16 flux bytes: fits its own entry
  const Bytes out = rewrite(b);

  const u64 info = findChunk(out, "INFO");
  EXPECT_EQ(out[info], 3);
  u64 fluxSize = 0;
  const u64 flux = findChunk(out, "FLUX", &fluxSize);
  // The FLUX data is 504 bytes, so its 8-byte header plus data fill exactly one 512-byte block
  // starting on a boundary.
  EXPECT_EQ((flux - 8) % 512, 0u);
  EXPECT_EQ(fluxSize, 504u);
  EXPECT_EQ(flux + fluxSize, out.size()) << "the FLUX chunk comes last";
  // INFO byte 46 holds the FLUX chunk's block, and bytes 44 and 48 below hold the largest track
  // and the largest flux track in blocks.
  EXPECT_EQ(getU16(out, info + 46), (flux - 8) / 512);
  EXPECT_EQ(out[flux + 0], 0) << "slot 0 keeps its own entry";
  EXPECT_EQ(out[flux + 3], 3) << "the old flux map is carried over";
  // Slot 0 moved from TMAP to FLUX, so its TMAP entry is cleared.
  EXPECT_EQ(out[findChunk(out, "TMAP")], noTrack);
  u64 metaSize = 0;
  const u64 metaAt = findChunk(out, "META", &metaSize);
  ASSERT_NE(metaAt, 0u);
  EXPECT_EQ(Bytes(out.begin() + static_cast<ptrdiff_t>(metaAt),
                  out.begin() + static_cast<ptrdiff_t>(metaAt + metaSize)),
            meta);
  EXPECT_NE(findChunk(out, "WRIT"), 0u);
  int fluxChunks = 0;
  // Counts FLUX headers with the same chunk walk findChunk uses, since findChunk alone would
  // report only the last one.
  for (u64 at = 12; at + 8 <= out.size(); at += 8 + getU32(out, at + 4))
    fluxChunks += std::memcmp(&out[at], "FLUX", 4) == 0;
  EXPECT_EQ(fluxChunks, 1);
  EXPECT_EQ(getU16(out, info + 44), 1u) << "largest track";
  EXPECT_EQ(getU16(out, info + 48), 1u) << "largest flux track";

  if (havePython()) {
    // Recomputes the CRC-32 of bytes 12 onward with Python's zlib, fed as hex on stdin, and
    // compares it with the stored value.
    const std::string stored = std::to_string(getU32(out, 8));
    const std::string hex = [&] {
      std::string h;
      static const char* digits = "0123456789abcdef";
      for (size_t i = 12; i < out.size(); ++i) h += {digits[out[i] >> 4], digits[out[i] & 15]};
      return h;
    }();
    EXPECT_EQ(runPython("import sys,zlib\nprint(zlib.crc32(bytes.fromhex(sys.stdin.read())))", hex),
              stored + "\n");
  }
}

TEST(CaptureRewrite, AMoofCaptureKeepsItsVersionAndItsOwnInfoFields) {
  CapturePlan plan = smallCapture();
  plan.moof = true;
  plan.infoVersion = 1;
  plan.diskType = 2;
  Disk35Bitstream b = bitstreamOf(buildCapture(plan), true);
  change(b, 2, {}, 255 * 700);  // 701 bytes: two blocks, appended
  const Bytes out = rewrite(b);
  const u64 info = findChunk(out, "INFO");
  const u64 flux = findChunk(out, "FLUX");
  EXPECT_EQ(out[info], 1);
  // MOOF keeps these fields lower in INFO: the FLUX block at 40, the largest track at 38 and the
  // largest flux track at 42.
  EXPECT_EQ(getU16(out, info + 40), (flux - 8) / 512);
  EXPECT_EQ(getU16(out, info + 42), 2u) << "largest flux track";
  EXPECT_EQ(getU16(out, info + 38), 2u) << "largest track";
  // 700 bytes of 255 plus a closing 0, as in the single 255 interval case, make 701 bytes, which
  // take two blocks and no longer fit the one-block entry.
  EXPECT_EQ(fluxBytesOf(out, 2).size(), 701u);
}

TEST(CaptureRewrite, ATrackThatFitsStaysInPlaceAndOneThatDoesNotIsAppendedAgainEachTime) {
  const Bytes file = buildCapture(smallCapture());
  const Entry before = entryOf(file, 1);
  Disk35Bitstream b = bitstreamOf(file);
  // Transitions at 5 and 10 in 100 give intervals of 5 and 95: two bytes that fit the entry's one
  // block.
  change(b, 1, {5, 10}, 100);
  Bytes out = rewrite(b);
  const Entry inPlace = entryOf(out, 1);
  EXPECT_EQ(inPlace.start, before.start);
  EXPECT_EQ(inPlace.blocks, before.blocks);
  EXPECT_EQ(inPlace.bits, 2u);
  EXPECT_EQ(out[inPlace.start * 512 + 2], 0) << "the rest of the block is cleared";
  // The end of TRKS, its data offset plus the length stored just before it, stays the same after
  // an in-place write.
  EXPECT_EQ(getU32(out, findChunk(out, "TRKS") - 4) + findChunk(out, "TRKS"),
            getU32(file, findChunk(file, "TRKS") - 4) + findChunk(file, "TRKS"));

  change(b, 1, {}, 255 * 600);  // 601 bytes, two blocks
  out = rewrite(b);
  const Entry appended = entryOf(out, 1);
  EXPECT_EQ(appended.blocks, 2u);
  EXPECT_GT(appended.start, before.start);
  const u64 trks = findChunk(out, "TRKS");
  // TRKS now ends where the appended track's two blocks end.
  EXPECT_EQ(getU32(out, trks - 4), (appended.start + 2) * 512 - trks) << "TRKS covers the appended track";
  EXPECT_EQ(rewrite(b), out) << "each save starts again from the capture as read";
}

TEST(CaptureRewrite, ASlotSharingItsEntryGetsAFreeOne) {
  CapturePlan plan = smallCapture();
  plan.tmap[1] = 0;  // slots 0 and 1 on entry 0
  Disk35Bitstream b = bitstreamOf(buildCapture(plan));
  // Slot 0 still reads entry 0, so slot 1 cannot overwrite it and is given another entry.
  change(b, 1, {5}, 100);
  const Bytes out = rewrite(b);
  EXPECT_EQ(out[findChunk(out, "FLUX") + 1], 1) << "the lowest entry no other slot names";
  EXPECT_EQ(out[findChunk(out, "TMAP") + 1], noTrack);
  EXPECT_EQ(out[findChunk(out, "TMAP") + 0], 0);
  EXPECT_EQ(entryOf(out, 0).bits, 100u) << "slot 0's track is untouched";
}

TEST(CaptureRewrite, RefusedLayoutsGiveTheirMessages) {
  struct Case {
    const char* name;
    Bytes file;
    bool moof;
    const char* message;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, Bytes file, const char* message, bool moof = false) {
    cases.push_back({name, std::move(file), moof, message});
  };
  const Bytes good = buildCapture(smallCapture());
  {
    Bytes f = good;
    f.resize(f.size() - 10);
    add("a chunk cut short", f, "Truncated bitstream chunk.");
    f = good;
    f.insert(f.end(), 5, 0);
    // Five trailing bytes are fewer than a chunk header's eight.
    add("a part chunk header at the end", f, "Truncated bitstream chunk.");
  }
  {
    Bytes f = good;
    const u64 trks = findChunk(f, "TRKS");
    putU32(f, trks - 4, getU32(f, trks - 4) + 4);
    // TRKS is lengthened by 4 and 4 zero bytes go in at its old end, so the chunk walk still lines
    // up but TRKS ends 4 bytes past a block boundary.
    f.insert(f.begin() + static_cast<ptrdiff_t>(trks + getU32(f, trks - 4) - 4), 4, 0);
    add("a TRKS end off the block grid", f, "Capture layout cannot be rewritten safely.");
  }
  {
    CapturePlan s = smallCapture();
    // The tests read the largest flux track as a u16 at INFO byte 48 for WOZ 2 and at byte 42 for
    // MOOF; INFO sizes of 49 and 43 stop one byte short of those fields.
    s.infoSize = 49;
    add("a WOZ 2 INFO of 49 bytes", buildCapture(s), "Capture layout cannot be rewritten safely.");
    s.moof = true;
    s.infoSize = 43;
    add("a MOOF INFO of 43 bytes", buildCapture(s), "Capture layout cannot be rewritten safely.", true);
    s.infoSize = 44;
    add("a MOOF INFO of 44 bytes is enough", buildCapture(s), "", true);
  }
  {
    Bytes f = good;
    // Renaming a chunk's ID hides it from findChunk while the chunk walk stays intact.
    std::memcpy(&f[findChunk(f, "TMAP") - 8], "XMAP", 4);
    refreshCrc(f);
    add("no TMAP", f, "Capture layout cannot be rewritten safely.");
    f = good;
    std::memcpy(&f[findChunk(f, "TRKS") - 8], "XRKS", 4);
    add("no TRKS", f, "Capture layout cannot be rewritten safely.");
    f = good;
    std::memcpy(&f[findChunk(f, "INFO") - 8], "XNFO", 4);
    add("no INFO", f, "Capture layout cannot be rewritten safely.");
  }
  {
    CapturePlan s = smallCapture();
    s.chunksAfterTrks = {{"INFO", Bytes(60, 2)}};
    add("INFO after TRKS", buildCapture(s), "Capture layout cannot be rewritten safely.");
    s = smallCapture();
    s.chunksBeforeTrks = {{"FLUX", Bytes(160, noTrack)}};
    add("FLUX before the end of TRKS", buildCapture(s), "Capture layout cannot be rewritten safely.");
  }
  {
    CapturePlan s = smallCapture();
    // Entry 200 lies beyond the 160-entry table.
    s.tmap[7] = 200;
    add("a map entry beyond the table", buildCapture(s), "Invalid capture track map.");
    s = smallCapture();
    s.tmap[7] = 9;  // an entry never filled: block 0
    add("an entry before the track data", buildCapture(s), "Track data lies outside its TRKS chunk.");
    Bytes f = buildCapture(smallCapture());
    // Entry 2's block count becomes 40, which runs past the end of TRKS.
    putU16(f, findChunk(f, "TRKS") + 2 * 8 + 2, 40);
    add("an entry past the end of TRKS", f, "Track data lies outside its TRKS chunk.");
  }
  {
    // Slots 1-80 name every entry between their two maps.
    CapturePlan s;
    for (size_t k = 0; k < 160; ++k) s.tracks.push_back({Bytes(8, 1), {}});
    for (size_t slot = 1; slot <= 80; ++slot) {
      s.tmap[slot] = static_cast<u8>(slot - 1);
      // TMAP names entries 0-79 and FLUX names 80-159, so slot 0, which has no entry and is the
      // one changed, finds none free.
      s.fluxMap[slot] = static_cast<u8>(slot + 79);
    }
    add("every entry named by another slot", buildCapture(s), "No free capture track descriptor.");
  }
  for (const Case& c : cases) {
    Disk35Bitstream b = bitstreamOf(c.file, c.moof);
    // Each layout is tried with the same change to slot 0: one transition in 100 ticks, which is
    // one flux byte of 100.
    change(b, 0, {5}, 100);
    const Bytes before = b.captureBytes;
    // out starts non-empty, so a refusal can be seen to clear it.
    Bytes out = {1, 2, 3};
    std::string error;
    const bool ok = b.rewriteCapture(out, error);
    EXPECT_EQ(ok, std::string(c.message).empty()) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
    if (!ok) {
      EXPECT_TRUE(out.empty()) << c.name;
    }
    // The capture as read must stay unaltered whether the rewrite succeeds or is refused.
    EXPECT_EQ(b.captureBytes, before) << c.name;
  }
}

TEST(CaptureRewrite, ARewriteOverSixteenMebibytesIsRefused) {
  Disk35Bitstream tooLong = bitstreamOf(buildCapture(smallCapture()));
  change(tooLong, 0, {}, 300'000'000);  // 1,176,471 flux bytes for one track
  Bytes out;
  std::string error;
  EXPECT_FALSE(tooLong.rewriteCapture(out, error));
  EXPECT_EQ(error, "Capture rewrite exceeds the 16 MiB limit.");

  CapturePlan big = smallCapture();
  // 16,776,000 bytes of flux leave only 1,216 bytes below 16 MiB (16,777,216) before the rest of
  // the file is counted.
  big.tracks[0].fluxBytes.assign(16'776'000, 1);
  big.fluxMap[0] = 0;
  Disk35Bitstream full = bitstreamOf(buildCapture(big));
  change(full, 5, {}, 255 * 1000);  // two blocks more, appended
  EXPECT_FALSE(full.rewriteCapture(out, error));
  EXPECT_EQ(error, "Capture rewrite exceeds the 16 MiB limit.");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qelp::test
