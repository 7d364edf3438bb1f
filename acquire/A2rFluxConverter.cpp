// The A2R chunk walks and the WOZ 2 file built from the chosen captures.
//
//   0      "WOZ2" FF 0A 0D 0A, CRC-32 of everything from 12
//   12     INFO (60 bytes, version 3)      80  TMAP (160 × FF: no bit tracks)
//   248    TRKS: 160 entries of start block, block count, flux byte count
//   1536   the tracks, each from a block boundary, zero-filled to its end
//   last   FLUX: 160 entry indexes (FF: none), at the block INFO names

#include <algorithm>
#include <cstring>
#include <memory>

#include "acquire/A2rFluxConverter.h"
#include "core/ByteStream.h"
#include "core/Crc32.h"
#include "media/WozFormat.h"

namespace {

// The chunks of an A2R start right after its 8-byte signature.
constexpr size_t signatureBytes = 8;
constexpr u64 a2r2TickPs = 125'000;
// Marks a quarter-track with no entry, both in TMAP and in the FLUX map.
constexpr u8 noEntry = 0xFF;

// INFO chunk data, both versions.
constexpr size_t infoDriveTypeAt = 33;
constexpr size_t infoWriteProtectedAt = 34;
constexpr size_t infoHardSectorsAt = 36;
constexpr u64 a2r2InfoMinimum = 36;
// A2R 3 needs one more byte, because its hard sector count sits at 36.
constexpr u64 a2r3InfoMinimum = 37;
constexpr u8 driveType525 = 1;

// A2R 3 capture chunks.
constexpr u64 captureChunkMinimum = 16;
// The resolution is read as a 32-bit value at byte 1 of the chunk data. The callers pass only
// chunks of at least 16 bytes, so the read stays inside the data.
constexpr size_t resolutionAt = 1;
constexpr size_t firstCaptureAt = 16;
// A capture list ends at an 'X' byte or at the end of the chunk data.
constexpr u8 listEnd = 'X';

// The WOZ 2 file written.
constexpr u64 headBytes = 1536;  // header, INFO, TMAP, TRKS header and entries
constexpr size_t infoAt = 12;
constexpr size_t infoDataAt = 20;
constexpr size_t tmapAt = 80;
constexpr size_t trksAt = 248;
constexpr size_t entriesAt = 256;
constexpr u32 infoSize = 60;
constexpr u32 fluxMapSize = 160;
constexpr const char* creator = "QELP (from an Applesauce A2R)";
constexpr u8 optimalBitTiming = 32;  // 4 µs cells, in 125 ns units

bool hasSignature(std::span<const u8> bytes) {
  static constexpr u8 tail[4] = {0xFF, 0x0A, 0x0D, 0x0A};
  // A file under 16 bytes is refused even when its first 8 bytes match.
  return bytes.size() >= 16 && std::memcmp(bytes.data(), "A2R", 3) == 0 &&
         (bytes[3] == '2' || bytes[3] == '3') && std::memcmp(bytes.data() + 4, tail, 4) == 0;
}

// Calls handle(id, data) for each chunk; false with the message when one runs
// past the end or `handle` fails.
template <class Handle>
bool walkChunks(std::span<const u8> a2r, std::string& error, Handle&& handle) {
  u64 at = signatureBytes;
  // Every step checks a chunk against what is left before advancing, so `at` never passes the end.
  // Bytes after the last chunk that are too few for a header are ignored.
  while (a2r.size() - at >= woz::chunkHeaderBytes) {
    const u8* header = a2r.data() + at;
    const u64 size = readU32LE(header + 4);
    // Written as a subtraction, so a size near 2^32 cannot overflow the sum.
    if (size > a2r.size() - at - woz::chunkHeaderBytes) {
      error = "A2R chunk runs past the end of the file";
      return false;
    }
    // A handler that returns false stops the walk and has already set `error`.
    if (!handle(header, std::span<const u8>(header + woz::chunkHeaderBytes, size))) return false;
    at += woz::chunkHeaderBytes + size;
  }
  return true;
}

bool chunkIs(const u8* header, const char* id) { return std::memcmp(header, id, 4) == 0; }

// The A2R 3 captures of one RWCP or SLVD chunk.
bool readCaptureList(std::span<const u8> data, bool solvedList, u8 hardSectors, A2rCaptureChoice& captures,
                     std::string& error) {
  const u64 resolution = readU32LE(data.data() + resolutionAt);
  if (resolution == 0) {
    error = "A2R capture resolution is zero";
    return false;
  }
  const u64 size = data.size();
  const u8 mark = solvedList ? 'T' : 'C';
  // An RWCP capture has its mark, type, location (16 bits at 2) and index count at 4. An SLVD
  // capture has its mark, location at 1 and index count at 11.
  const u64 fixedBytes = solvedList ? 12 : 5;  // up to the index signals
  u64 at = firstCaptureAt;
  while (at < size && data[at] != listEnd) {
    const u8* capture = data.data() + at;
    if (size - at < fixedBytes || capture[0] != mark) {
      error = solvedList ? "A2R SLVD track damaged" : "A2R RWCP capture damaged";
      return false;
    }
    const u8 captureType = solvedList ? 1 : capture[1];
    const i32 location = readU16LE(capture + (solvedList ? 1 : 2));
    const u64 indexCount = capture[fixedBytes - 1];
    // Each index signal takes 4 bytes. For an RWCP capture with 2 signals, the length is at 13 and
    // the data at 17.
    const u64 lengthAt = fixedBytes + 4 * indexCount;
    // `at` is below `size` here, so `size - at` cannot wrap.
    if (lengthAt + 4 > size - at) {
      error = "A2R capture truncated";
      return false;
    }
    const u64 length = readU32LE(capture + lengthAt);
    const u64 dataAt = lengthAt + 4;
    if (length > size - at - dataAt) {
      error = "A2R capture truncated";
      return false;
    }
    // The nominal turn is the index signal numbered `hardSectors`, counted from 0, in resolution
    // units. With `hardSectors` 0 and a first signal at 1,600,000 ticks of 125,000 ps, it is
    // 200,000,000,000 ps. Without that signal it is 0, and `findLoop` then uses its default.
    const u64 nominal = indexCount > hardSectors
                            ? u64{readU32LE(capture + fixedBytes + 4 * u64{hardSectors})} * resolution
                            : 0;
    // Raw captures of other types are skipped, and solved ones are always offered as type 1.
    if (solvedList || captureType == 1 || captureType == 3)
      captures.offer(location, captureType, solvedList, std::span<const u8>(capture + dataAt, length),
                     resolution, nominal);
    at += dataAt + length;
  }
  return true;
}

// One location's revolution, worked out before anything is written.
struct TrackPlan {
  size_t first = 0;  // transitions [first, end) measured from base
  size_t end = 0;
  u64 base = 0;
  // `toWoz` fills this in after the revolution is chosen and uses 0 to mean no track.
  u64 bytes = 0;  // flux bytes; 0: no track
};

}  // namespace

bool isA2r(std::span<const u8> bytes) { return hasSignature(bytes); }

bool A2rFluxConverter::readStreams(std::span<const u8> a2r, A2rCaptureChoice& captures, u8& driveType,
                                   bool& writeProtected, std::string& error) {
  driveType = 0;
  writeProtected = false;
  return walkChunks(a2r, error, [&](const u8* header, std::span<const u8> data) {
    if (chunkIs(header, "INFO") && data.size() >= a2r2InfoMinimum) {
      driveType = data[infoDriveTypeAt];
      // Any value other than 1 reads as not write-protected.
      writeProtected = data[infoWriteProtectedAt] == 1;
    } else if (chunkIs(header, "STRM")) {
      const u64 size = data.size();
      // Each STRM capture has a 10-byte header: location, type, data length (32 bits at 2) and
      // loop point (32 bits at 6). A 0xFF where a capture would start ends the list.
      for (u64 at = 0; at < size && data[at] != 0xFF;) {
        const u8* capture = data.data() + at;
        if (size - at < 10 || readU32LE(capture + 2) > size - at - 10) {
          error = "A2R STRM capture truncated";
          return false;
        }
        const u64 length = readU32LE(capture + 2);
        const u8 captureType = capture[1];
        if (captureType == 1 || captureType == 3)
          captures.offer(capture[0], captureType, false, std::span<const u8>(capture + 10, length),
                         a2r2TickPs, u64{readU32LE(capture + 6)} * a2r2TickPs);
        at += 10 + length;
      }
    }
    return true;
  });
}

bool A2rFluxConverter::readCaptures(std::span<const u8> a2r, A2rCaptureChoice& captures, u8& driveType,
                                    bool& writeProtected, u8& hardSectors, std::string& error) {
  driveType = 0;
  writeProtected = false;
  return walkChunks(a2r, error, [&](const u8* header, std::span<const u8> data) {
    if (chunkIs(header, "INFO") && data.size() >= a2r3InfoMinimum) {
      driveType = data[infoDriveTypeAt];
      writeProtected = data[infoWriteProtectedAt] == 1;
      // Overwrites the caller's value, so captures in later RWCP or SLVD chunks use it.
      hardSectors = data[infoHardSectorsAt];
    } else if ((chunkIs(header, "RWCP") || chunkIs(header, "SLVD")) && data.size() >= captureChunkMinimum) {
      return readCaptureList(data, chunkIs(header, "SLVD"), hardSectors, captures, error);
    }
    return true;
  });
}

bool A2rFluxConverter::toWoz(std::span<const u8> a2r, std::vector<u8>& woz, std::string& description,
                             std::string& error) {
  if (!hasSignature(a2r)) {
    error = "not an A2R 2 or A2R 3 flux capture";
    return false;
  }
  // '2' or '3', as `hasSignature` has checked.
  const char version = static_cast<char>(a2r[3]);
  // Large (a capture per location); kept off the stack.
  auto captures = std::make_unique<A2rCaptureChoice>();
  u8 driveType = 0;
  bool writeProtected = false;
  u8 hardSectors = 0;
  const bool read = version == '2'
                        ? readStreams(a2r, *captures, driveType, writeProtected, error)
                        : readCaptures(a2r, *captures, driveType, writeProtected, hardSectors, error);
  if (!read) return false;
  // A file without a large enough INFO chunk leaves `driveType` at 0 and is refused here.
  if (driveType != driveType525) {
    error = version == '2'
                ? "this A2R is a 3.5-inch capture; QELP converts 5.25-inch ones"
                : "this A2R is not an Apple 5.25-inch capture (drive type " + std::to_string(driveType) + ")";
    return false;
  }

  // Each location's revolution.
  std::array<TrackPlan, A2rCaptureChoice::locations> plans{};
  int solved = 0;
  int bySimilarity = 0;
  int atNominalTurn = 0;
  for (int location = 0; location < A2rCaptureChoice::locations; ++location) {
    const std::optional<A2rCapture>& capture = captures->at(location);
    // A missing or overflowing capture leaves the plan empty, so its location gets no track.
    if (!capture || capture->timesOverflow) continue;
    TrackPlan& plan = plans[static_cast<size_t>(location)];
    if (capture->solved) {
      // A solved track is written whole, measured from time 0.
      plan = {0, capture->transitions.size(), 0, 0};
      ++solved;
    } else {
      size_t start = 0;
      size_t end = 0;
      bool similar = false;
      if (!A2rCapture::findLoop(*capture, start, end, similar)) continue;
      // The written range is the transitions after `start` up to and including `end`, measured
      // from `t[start]`. With start 100 and end 5000 it is [101, 5001), and its last time is
      // `t[5000] - t[100]`, one revolution.
      plan = {start + 1, end + 1, capture->transitions[start], 0};
      ++(similar ? bySimilarity : atNominalTurn);
    }
    // Can come out 0 when every time rounds to tick 0, and the location is then treated as having
    // no track.
    plan.bytes = fluxTickBytes(capture->transitions, plan.first, plan.end, plan.base);
  }

  // The quarter-track map: a location without a track borrows the whole
  // track one quarter-track away; half-tracks stay empty.
  const auto hasTrack = [&](int location) {
    return location >= 0 && location < A2rCaptureChoice::locations &&
           plans[static_cast<size_t>(location)].bytes > 0;
  };
  std::array<int, A2rCaptureChoice::locations> source;
  source.fill(-1);
  for (int location = 0; location < A2rCaptureChoice::locations; ++location) {
    // A location's own track comes first. Otherwise it borrows a whole track (a multiple of 4)
    // next to it: 3 and 5 borrow 4, while 2, between 1 and 3, stays empty.
    if (hasTrack(location))
      source[static_cast<size_t>(location)] = location;
    else if (hasTrack(location - 1) && (location - 1) % 4 == 0)
      source[static_cast<size_t>(location)] = location - 1;
    else if (hasTrack(location + 1) && (location + 1) % 4 == 0)
      source[static_cast<size_t>(location)] = location + 1;
  }
  std::vector<int> entries;  // the location of each track entry, in entry order
  std::array<u8, A2rCaptureChoice::locations> fluxMap;
  fluxMap.fill(noEntry);
  for (int location = 0; location < A2rCaptureChoice::locations; ++location) {
    const int from = source[static_cast<size_t>(location)];
    if (from < 0) continue;
    // Tracks are numbered in order of first use, so a borrowed track shares its entry. At most 160
    // entries fit a `u8` index.
    auto known = std::find(entries.begin(), entries.end(), from);
    if (known == entries.end()) known = entries.insert(entries.end(), from);
    fluxMap[static_cast<size_t>(location)] = static_cast<u8>(known - entries.begin());
  }
  if (entries.empty()) {
    error = "the A2R holds no timing capture QELP can loop";
    return false;
  }

  // Block fields are 16 bits wide: the FLUX chunk's block must be one.
  u64 blocks = headBytes / woz::blockBytes;
  for (const int location : entries)
    blocks += (plans[static_cast<size_t>(location)].bytes + woz::blockBytes - 1) / woz::blockBytes;
  if (blocks > woz::maxBlocks) {
    error = "the A2R's tracks do not fit in a WOZ 2 file";
    return false;
  }

  // Zero-filled, so every INFO and TRKS field not written below stays 0, including the entries of
  // unused tracks.
  woz.assign(headBytes, 0);
  std::memcpy(woz.data(), "WOZ2\xFF\x0A\x0D\x0A", 8);
  std::memcpy(woz.data() + infoAt, "INFO", 4);
  writeU32LE(woz.data() + infoAt + 4, infoSize);
  u8* info = woz.data() + infoDataAt;
  info[0] = 3;  // INFO version
  info[1] = 1;  // 5.25-inch
  info[2] = writeProtected ? 1 : 0;
  // The creator is padded with spaces to 32 bytes and must not be longer.
  std::memset(info + 5, ' ', 32);
  std::memcpy(info + 5, creator, std::strlen(creator));
  info[37] = 1;  // one side
  info[39] = optimalBitTiming;
  std::memcpy(woz.data() + tmapAt, "TMAP", 4);
  writeU32LE(woz.data() + tmapAt + 4, woz::quarterTracks);
  std::memset(woz.data() + tmapAt + 8, noEntry, woz::quarterTracks);
  std::memcpy(woz.data() + trksAt, "TRKS", 4);

  u64 largestTrack = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const TrackPlan& plan = plans[static_cast<size_t>(entries[k])];
    // The flux is built again here. Its size matches `plan.bytes`, so the block check above holds
    // for what is written.
    const std::vector<u8> flux =
        fluxToTicks(captures->at(entries[k])->transitions, plan.first, plan.end, plan.base);
    const u64 trackBlocks = (flux.size() + woz::blockBytes - 1) / woz::blockBytes;
    u8* entry = woz.data() + entriesAt + k * woz::woz2EntryBytes;
    // The file is always a whole number of blocks at this point, so the current size in blocks is
    // the track's start block.
    writeU16LE(entry, static_cast<u16>(woz.size() / woz::blockBytes));
    writeU16LE(entry + 2, static_cast<u16>(trackBlocks));
    writeU32LE(entry + 4, static_cast<u32>(flux.size()));
    woz.insert(woz.end(), flux.begin(), flux.end());
    // Pads the track with zeros to its block boundary.
    woz.resize(woz.size() + (trackBlocks * woz::blockBytes - flux.size()), 0);
    largestTrack = std::max(largestTrack, trackBlocks);
  }
  // The TRKS chunk size counts from its entries to the end of the last track.
  writeU32LE(woz.data() + trksAt + 4, static_cast<u32>(woz.size() - entriesAt));
  const u64 fluxBlock = woz.size() / woz::blockBytes;
  const u8 fluxHeader[8] = {'F', 'L', 'U', 'X', static_cast<u8>(fluxMapSize), 0, 0, 0};
  woz.insert(woz.end(), fluxHeader, fluxHeader + 8);
  woz.insert(woz.end(), fluxMap.begin(), fluxMap.end());
  // The inserts above may have moved the buffer, so the old pointer would dangle.
  info = woz.data() + infoDataAt;  // the file has grown since
  writeU16LE(info + woz::infoLargestTrackAt, static_cast<u16>(largestTrack));
  writeU16LE(info + woz::infoFluxBlockAt, static_cast<u16>(fluxBlock));
  writeU16LE(info + woz::infoLargestFluxTrackAt, static_cast<u16>(largestTrack));
  // Written last, once every other byte is final: the CRC covers everything after the 12-byte
  // header.
  writeU32LE(woz.data() + woz::crcAt, crc32(woz.data() + woz::headerBytes, woz.size() - woz::headerBytes));

  description = std::string("A2R ") + version + " flux capture: " + std::to_string(entries.size()) +
                " track" + (entries.size() == 1 ? "" : "s") + " as one-revolution WOZ flux";
  if (solved > 0) description += ", " + std::to_string(solved) + " solved by Applesauce";
  if (bySimilarity > 0) description += ", " + std::to_string(bySimilarity) + " looped where the flux repeats";
  if (atNominalTurn > 0) description += ", " + std::to_string(atNominalTurn) + " looped at the nominal turn";
  if (writeProtected) description += "; write-protected, as the original disk";
  return true;
}
