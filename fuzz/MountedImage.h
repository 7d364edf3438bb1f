#pragma once
// Goes on with a freshly loaded 5.25-inch medium the way a guest and the
// autosave would: tracks read through both of the card's data paths
// (nibbles for the legacy gate, bit cells and flux transitions for the
// sequencer), a short write merged in, and the save record prepared and
// turned into file bytes in memory, as the commit would write them. Nothing
// touches the file system.
//
// Beside "no crash" it checks what the medium promises: transitions are
// ascending, inside their revolution and never before the asked tick; a save
// of a writable WOZ or nibble image loads again; a sector image whose tracks
// no longer decode yields a recovery WOZ that mounts.

#include <array>

#include "FuzzSupport.h"
#include "core/ByteStream.h"
#include "media/DiskImage.h"
#include "media/SectorDecoding.h"
#include "media/WozFormat.h"
#include "media/WozRecovery.h"

namespace fuzz {

// The quarter track an input reads and writes: any of the 160 on a WOZ
// medium, a whole track's on any other (one whose data come from track 0 to
// 34, or past them).
inline int pickQuarterTrack(const DiskImage& image, u64 choice) {
  const int q = static_cast<int>((choice >> 24) % DiskImage::quarterTrackCount);
  return image.isWoz ? q : q & ~3;
}

// Reads a medium through both data paths: every track's nibbles at a few
// places, then the sync map, the bit cells and the flux transitions of the
// one track and quarter track that `choice` picks (a track costs as much as
// the load of a sector image; all of them would make each input a hundred
// times slower). WOZ media also give every quarter track's revolution,
// which costs nothing there.
inline void readTracks(DiskImage& image, u64 choice) {
  for (int t = -1; t <= DiskImage::trackCount; ++t) {
    (void)image.nibbleAt(t, static_cast<int>(choice % 20000) - 10000);
    (void)image.nibbleAt(t, t * 997);
  }
  const int quarterTrack = pickQuarterTrack(image, choice);
  std::array<u8, DiskImage::nibblesPerTrack> widths{};
  image.syncMap(quarterTrack / 4 < DiskImage::trackCount ? quarterTrack / 4 : -1, widths.data());
  if (choice & 0x10000) image.setClockRate((choice & 0x20000) ? 2045454.4 : 511363.0);
  if (image.isWoz) {
    for (int q = 0; q < DiskImage::quarterTrackCount; ++q) {
      if (image.quarterTrackBitsValid[q] || image.fluxTrackLength[q] != 0) (void)image.trackLengthTicks(q);
    }
  }
  for (const int q : {-1, DiskImage::quarterTrackCount, quarterTrack}) {
    const i64 length = image.trackLengthTicks(q);
    const std::vector<i32>& flux = image.quarterTrackFlux(q);
    FUZZ_CHECK(length >= 0, "a revolution has no negative length");
    FUZZ_CHECK(std::is_sorted(flux.begin(), flux.end()), "transitions are ascending");
    FUZZ_CHECK(flux.empty() || (flux.front() >= 0 && flux.back() < length),
               "transitions lie inside their revolution");
    const i64 origin = static_cast<i64>(choice >> 20) % 1000 - 500;
    const i64 tick = length > 0 ? static_cast<i64>((choice >> 8) % static_cast<u64>(length)) + 3 * length : q;
    i64 index = 0;
    const i64 found = image.findFluxTransition(q, tick, origin, index);
    FUZZ_CHECK(found >= tick, "the transition search never goes back in time");
    // A stretch of reading as the sequencer does it, one transition after another.
    i64 at = tick;
    for (int step = 0; step < 64; ++step) {
      const i64 next = image.nextFluxTransition(q, at, origin);
      FUZZ_CHECK(next >= at, "the jittered read never goes back in time");
      if (next == DiskImage::noTransition) break;
      at = next + 1;
    }
  }
}

// A short write on the picked quarter track through the sequencer's merge
// and one nibble through the legacy gate.
inline void writeSomething(DiskImage& image, u64 choice) {
  const int quarterTrack = pickQuarterTrack(image, choice);
  const i64 length = std::max<i64>(image.trackLengthTicks(quarterTrack), 1);
  const i64 start = static_cast<i64>((choice >> 8) % static_cast<u64>(length)) + 2 * length;
  const i64 span = 32 + static_cast<i64>((choice >> 32) % 4000);
  std::array<i64, 6> times{};
  for (size_t i = 0; i < times.size(); ++i) {
    times[i] = start + static_cast<i64>(i + 1) * span / static_cast<i64>(times.size() + 1);
  }
  image.mergeWriteFlux(quarterTrack, start, start + span, static_cast<int>(times.size()), times.data(), 0);
  image.pokeNibble(quarterTrack / 4, static_cast<int>(choice >> 40), static_cast<u8>(choice >> 56));
}

// Turns a save record into what the commit would write and checks it: a
// WOZ loads again, undamaged (only files up to 64 KiB: a whole real disk
// takes as long as a thousand small inputs); a nibble image holds the tracks
// as they are in memory; a sector image decodes its modified tracks, and
// where one fails (almost always, after a random write), a recovery copy
// built from the failed tracks mounts, checked `withRecovery`.
inline void checkSaveRecord(DiskImage::PendingWriteBack& record, const DiskImage& image, bool withRecovery) {
  if (record.kind == DiskImage::WriteBackKind::WholeFile && record.isWoz) {
    if (record.data.size() > 65536) return;
    std::vector<u8> file = record.data;
    writeU32LE(file.data() + woz::crcAt,
               crc32(file.data() + woz::headerBytes, file.size() - woz::headerBytes));
    DiskImage reloaded;
    FUZZ_CHECK(reloaded.loadWoz(std::move(file), image.path), "a saved WOZ loads again");
    FUZZ_CHECK(reloaded.damageNote.empty(), "a saved WOZ loads undamaged");
    return;
  }
  if (record.kind == DiskImage::WriteBackKind::WholeFile) {
    const size_t perTrack = image.isCNib2 ? 6384 : DiskImage::nibblesPerTrack;
    FUZZ_CHECK(record.data.size() == perTrack * DiskImage::trackCount, "a saved nibble image has its layout");
    for (int t = 0; t < DiskImage::trackCount; ++t) {
      FUZZ_CHECK(std::equal(image.trackNibbles(t), image.trackNibbles(t) + perTrack,
                            record.data.begin() + static_cast<ptrdiff_t>(t * perTrack)),
                 "a saved nibble image holds the tracks in memory");
    }
    return;
  }
  const bool thirteen = record.kind == DiskImage::WriteBackKind::Sector13;
  SectorImageRebuild rebuild(thirteen, record.sectorOrder);
  for (size_t i = 0; i < record.modifiedTracks.size(); ++i) {
    rebuild.decodeTrackIntoImage(record.modifiedTracks[i], record.modifiedTrackNibbles[i].data());
  }
  if (rebuild.failedTracks.empty() || !withRecovery) return;
  // The commit puts all 35 tracks into the copy; all-zero ones are left out,
  // which keeps this check to the tracks that matter.
  std::vector<NibbleTrack> tracks(DiskImage::trackCount, NibbleTrack{});
  for (const i32 t : rebuild.failedTracks)
    tracks[static_cast<size_t>(t)] = record.allTrackNibbles[static_cast<size_t>(t)];
  DiskImage recovered;
  FUZZ_CHECK(recovered.loadWoz(buildRecoveryWoz(tracks, thirteen), image.path + ".recovered.woz"),
             "the recovery copy of an undecodable save mounts");
}

// `choice` picks what is read and written. Half the inputs only read, half
// also write and save (each part costs about as much as the load), and one
// failed sector save in eight gets its recovery copy checked.
inline void exerciseMountedImage(DiskImage& image, u64 choice) {
  FUZZ_CHECK(image.mounted && image.lastError.empty(), "a loaded medium is mounted without an error");
  readTracks(image, choice);
  if (choice & 0x40000) return;
  writeSomething(image, choice);
  image.writeBackEnabled = true;  // the record is built in memory, never committed
  DiskImage::PendingWriteBack record;
  if (image.prepareWriteBack(record) && record.valid) checkSaveRecord(record, image, (choice >> 61) == 0);
}

}  // namespace fuzz
