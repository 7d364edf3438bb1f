#pragma once
// One mounted 5.25-inch medium as the Disk II card sees it.
//
// Whatever the file format, the medium lives as 35 tracks of 6,656 nibbles,
// the bytes the controller's data register shows. Sector images are
// GCR-encoded into those tracks when they load and nibble images are copied
// in as they are. Beside the tracks the object keeps 160 quarter-track slots
// of bit cells and flux-transition times for the card's logic state
// sequencer, and what writing the file back needs: its format flags, the
// wrapper bytes around the payload and the file's identity at mount.
//
// A load never replaces the medium in place: the new file goes into a fresh
// object that is moved in only when it loaded, so a bad file leaves the
// mounted disk as it was.

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "core/Crc32.h"
#include "media/AutosaveTracker.h"
#include "media/AutosavedMedium.h"
#include "media/FileIdentity.h"
#include "media/MediaCommitExecutor.h"
#include "media/SaveTicket.h"
#include "services/Types.h"

class DataFile;

class DiskImage final : public qelp::AutosavedMedium {
 public:
  static constexpr int trackCount = 35;
  static constexpr int nibblesPerTrack = 6656;
  static constexpr int quarterTrackCount = 160;   // quarter-track q lies on track q / 4
  static constexpr i32 defaultClockHz = 1022727;  // CPU clock the flux timing is scaled to
  static constexpr u8 defaultBitTiming = 32;      // bit-cell length in 125 ns units (4 us)
  static constexpr u64 maxFileBytes = 16777216;   // largest image file read

  // Per-track state of the path that assembles written flux into nibbles;
  // the defaults are its reset values.
  struct NibbleWriteState {
    i64 lastEndTick = INT64_MIN;    // end of the last write window merged into the track
    i32 nibblePosition = -1;        // nibble receiving the next assembled byte; -1 = none yet
    u8 shiftRegister = 0;           // bits of the nibble being assembled
    i32 bitCount = 0;               // bits in shiftRegister; 0 = waiting for a 1 bit
    i64 windowStartTick = 0;        // tick of cell 0 of the current run of cells
    i32 lastCell = -1;              // cells of the run below this index are done
    bool pendingCell = false;       // the previous window's last cell was cut and held back
    bool pendingCellValue = false;  // that cell held a transition
    i32 pendingCellIndex = -1;      // that cell's index in the run
  };

  using TrackNibbles = std::array<u8, nibblesPerTrack>;

  // What a save writes, in the file's own format.
  enum class WriteBackKind : i32 {
    WholeFile = 0,  // WOZ or nibble image: `data` is the complete payload
    Sector16 = 1,   // 16-sector image, rebuilt from nibble tracks at commit
    Sector13 = 2,   // 13-sector image, likewise
  };

  // The self-contained save record: copies only, so the job that writes it,
  // on another thread, needs nothing of the image.
  struct PendingWriteBack : SaveTicket {
    WriteBackKind kind = WriteBackKind::WholeFile;
    std::vector<u8> wrapperHeader;                   // wrapper bytes before the payload; empty without one
    std::vector<u8> wrapperTrailer;                  // wrapper bytes after it
    std::vector<u8> data;                            // WholeFile: the payload
    bool isWoz = false;                              // WholeFile WOZ: the CRC-32 is filled in at commit
    i32 sectorOrder = 0;                             // sector kinds: 0 DOS 3.3, 1 ProDOS
    std::vector<i32> modifiedTracks;                 // sector kinds: the marked tracks, ascending
    std::vector<TrackNibbles> modifiedTrackNibbles;  // their nibbles, same order
    std::vector<TrackNibbles> allTrackNibbles;       // sector kinds: all 35 tracks
    std::string summary;                             // logged after a successful save
    std::string savedNote;                           // follows every line a save logs (savedLineNote)

    // Writes the record through the guarded commit (another program's
    // changes divert it to a guest copy). True also for an invalid record.
    bool commit(std::string& error, std::string* divertedPath);
  };

  template <typename T>
  using PerQuarterTrack = std::array<T, quarterTrackCount>;
  template <typename T>
  using PerTrack = std::array<T, trackCount>;

  // --- The medium and its file ---
  bool mounted = false;             // a medium is loaded
  i32 sectorOrder = 0;              // 16-sector sector image: 0 DOS 3.3 order, 1 ProDOS order
  i32 sectorsPerTrack = 16;         // 16, or 13 for a 13-sector medium
  bool isNib = false;               // came from a nibble image
  bool isCNib2 = false;             // that nibble image has 6,384-nibble tracks
  bool wrapped = false;             // the payload sat inside a 2IMG and/or MacBinary wrapper
  std::vector<u8> wrapperHeader;    // the file's bytes before the payload
  std::vector<u8> wrapperTrailer;   // the file's bytes after the payload
  bool isWoz = false;               // came from a WOZ image; the quarter-track slots are its data
  bool writeProtected = false;      // the image forbids writing (locked 2IMG, WOZ flag, damaged WOZ)
  bool fileReadOnly = false;        // the file could not be opened for writing at mount
  std::string damageNote;           // why a damaged image was mounted write-protected
  u64 wozWriteProtectAt = 0;        // offset in the WOZ data of its INFO write-protect byte when set, else 0
  bool wozCrcChecked = false;       // the WOZ header carries a CRC-32 (not 0), checked at load
  u16 wozCompatibleHardware = 0;    // WOZ INFO compatible-hardware word
  u16 wozRequiredRam = 0;           // WOZ INFO required-RAM word
  FileIdentity mountIdentity;       // the file's identity when it was loaded
  u8 bitTiming = defaultBitTiming;  // bit-cell length, 125 ns units; below 4 counts as 32
  std::string path;                 // the mounted file
  std::string lastError;            // text of the last load or save failure

  // --- Saving ---
  bool writeBackEnabled;     // changes may be saved (the process-wide default)
  bool dirty = false;        // some track changed since load or the last save
  bool sessionOnly = false;  // lives for this run only and is never saved
  // Follows the line each save logs: what becomes of the file saved into
  // when that is not what the line alone would suggest (a copy in a folder
  // removed when the run ends). Empty for none.
  std::string savedLineNote;
  AutosaveTracker tracker;  // background-save state
  u64 mediumId = 0;         // save identity, drawn on the first save of a mount

  // --- Nibble tracks ---
  std::vector<u8> nibbleTracks;                 // 35 x 6,656 nibbles, one block; empty only after a move
  PerTrack<bool> trackModified{};               // the track changed since the last save
  PerTrack<NibbleWriteState> nibbleWriteState;  // write-flux assembly per track

  // --- Quarter-track slots ---
  PerQuarterTrack<std::vector<u8>> quarterTrackBits;        // bit cells, one byte (0/1) per cell
  PerQuarterTrack<bool> quarterTrackBitsValid{};            // the slot's cells are current
  std::vector<u8> wozFile;                                  // WOZ data as loaded (payload of any wrapper)
  PerQuarterTrack<u64> trksByteOffset{};                    // where the slot's data lies in wozFile
  PerQuarterTrack<u64> trksSlotBytes{};                     // bytes the file reserves for it; 0 = no slot
  PerQuarterTrack<u64> trksBitCount{};                      // the slot's bit count in the file
  PerQuarterTrack<bool> quarterTrackModified{};             // the slot's cells changed since the last save
  i32 clockHz = defaultClockHz;                             // CPU clock the flux timing is scaled to
  bool fluxJitter = true;                                   // WOZ media get read-timing jitter
  PerQuarterTrack<std::vector<u32>> fluxTrackTimes;         // WOZ FLUX transition times, 125 ns units
  PerQuarterTrack<u32> fluxTrackLength{};                   // FLUX revolution, 125 ns units; 0 = not FLUX
  PerQuarterTrack<u64> wozFluxEntryOffset{};                // file offset of a FLUX slot's TRKS entry
  PerQuarterTrack<bool> wozAddRefused{};                    // refusal to add this slot already reported
  PerQuarterTrack<std::vector<i32>> quarterTrackFluxTimes;  // derived transitions, sequencer ticks
  PerQuarterTrack<bool> quarterTrackFluxValid{};            // the derived times are current
  PerQuarterTrack<i32> fluxTrackTicks{};                    // FLUX revolution in ticks at clockHz
  i32 fluxSearchQuarterTrack = -1;                          // quarter-track of the last transition search
  u64 fluxSearchIndex = 0;                                  // index that search found
  i64 fluxSearchBase = 0;                                   // start of the revolution that search was in
  i64 fluxSearchLength = 0;                                 // its length in ticks; 0 = none remembered
  i64 fluxSearchOrigin = -1;                                // the rotation origin it was measured from
  u64 fluxRevision = 0;                                     // raised whenever a slot's tick list is rebuilt
  // The last transition the jittered read handed out (bit-cell slots only):
  // the next read at or after it starts its search there.
  i32 jitterMemoQuarterTrack = -1;
  i64 jitterMemoOrigin = 0;
  u64 jitterMemoRevision = 0;
  i64 jitterMemoTransition = 0;  // its tick before jitter
  i64 jitterMemoTick = 0;        // where the head met it

  // A slot whose transitions all sit in the middle of standard 4 us cells
  // (tick 8i + 4 for cell i), packed for reading a cell at a time. Built for
  // one slot at a time, at the fluxRevision it was taken from.
  struct ReadCells {
    int slot = -1;
    u64 revision = 0;
    bool built = false;
    bool usable = false;     // the slot has that form
    bool jittered = false;   // its reads take the WOZ read-timing jitter
    i64 cellCount = 0;       // the revolution is 8 x cellCount ticks
    std::vector<u64> ones;   // bit i: cell i holds a transition (a zero word beyond the end)
    std::vector<u64> quiet;  // bit i: the transition in cell i is followed by a gap where weak
                             // bits may show up, or is the revolution's last
  };
  ReadCells readCellCache;

  // --- Construction ---
  DiskImage();
  ~DiskImage() = default;
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // --- Loading ---
  // Loads a file of any supported format in place of the current medium,
  // which is saved first. False leaves the current medium mounted.
  [[nodiscard]] bool load(const std::string& path);
  // The same for an image file already open (a data file the search
  // judged): its bytes and identity come from the open file, its name is
  // where saves go.
  [[nodiscard]] bool load(DataFile& file);
  // The same for a plain 143,360-byte sector image in a caller-chosen order
  // (0 DOS 3.3, 1 ProDOS); no wrapper is recognised.
  [[nodiscard]] bool loadWithOrder(const std::string& path, int order);
  // Reads, probes and loads one file into this (fresh) object.
  [[nodiscard]] bool loadFile(const std::string& path);
  [[nodiscard]] bool loadFile(DataFile& file);
  // loadFile's end: the whole file read, with its identity at the read.
  [[nodiscard]] bool loadFileBytes(const std::string& filePath, const FileIdentity& identity,
                                   const std::vector<u8>& file);
  [[nodiscard]] bool loadSectorImageWithOrder(const std::string& path, int order);
  // GCR-encodes one 13-sector track (3,328 bytes) into nibble track `track`.
  void nibblizeTrack13(int track, const u8* trackData, u8 volume);

  // The common end of a successful sector or nibble load: the medium at
  // `filePath` is mounted, unwrapped, writable and unchanged.
  void markLoaded(const std::string& filePath);

  // Back to the empty, unmounted state.
  void clear();
  // Takes over another object's whole state; `other` is left without storage.
  void moveFrom(DiskImage& other);

  // --- Nibble access ---
  u8* trackNibbles(int track) { return nibbleTracks.data() + static_cast<size_t>(track) * nibblesPerTrack; }
  const u8* trackNibbles(int track) const {
    return nibbleTracks.data() + static_cast<size_t>(track) * nibblesPerTrack;
  }
  // The nibble at `position` of `track` (positions wrap around the track,
  // negative ones from the end); $FF when unmounted or off the 35 tracks.
  u8 nibbleAt(int track, int position) const;
  // One nibble stored by the legacy nibble gate; ignored for an empty,
  // write-protected, read-only-file or WOZ medium and off the 35 tracks.
  void pokeNibble(int track, int position, u8 value);

  // --- Derived quarter-track data ---
  // Rescales FLUX slots to a CPU clock of `hz` (511,363 to 2,045,454 Hz).
  void setClockRate(double hz);
  // Forgets every slot's derived bit cells and flux times.
  void resetTrackCaches();
  // Forgets the derived data of the slot that holds `track`.
  void invalidateTrack(int track);

  // --- Bit cells and flux (sequencer ticks: two per CPU cycle) ---
  static constexpr i64 noTransition = INT64_MAX;  // "none" from the transition queries
  // The slot that serves quarter track q: q itself on a WOZ medium; on any
  // other the nearest whole track's slot 4t (everything from 155 up reads 156).
  int nearestTrackSlot(int quarterTrack) const {
    if (isWoz) return quarterTrack;
    return std::min((quarterTrack + 1) & ~3, 156);
  }
  // Each nibble's width in bit cells, 8 or 10 (a self-sync nibble); `widths`
  // holds nibblesPerTrack bytes.
  void syncMap(int track, u8* widths) const;
  void buildQuarterTrackBits(int quarterTrack);
  // Derives a FLUX slot's revolution in ticks, its cells and its tick list.
  void rebuildFluxTrack(int quarterTrack);
  // The transition ticks of the slot serving q, ascending within one revolution.
  const std::vector<i32>& quarterTrackFlux(int quarterTrack);
  // The tick list of the slot serving q is current (it changes only through a rebuild).
  bool fluxTimesCurrent(int quarterTrack) const {
    return quarterTrack >= 0 && quarterTrack < quarterTrackCount &&
           quarterTrackFluxValid[nearestTrackSlot(quarterTrack)];
  }
  // Revolution length in ticks; 0 off the 160 slots or for a slot without cells.
  i32 trackLengthTicks(int quarterTrack);
  // The first transition at or after `tick` for a track whose revolutions
  // start at `origin` (negative counts as 0), with weak-bit noise in long
  // gaps; `index` receives the transition's list index, or -1 for noise.
  i64 findFluxTransition(int quarterTrack, i64 tick, i64 origin, i64& index);
  // The same as the read head sees it: WOZ media add a smooth read-timing jitter.
  i64 nextFluxTransition(int quarterTrack, i64 tick, i64 origin);
  // The read head's run through the transitions: out[0] is
  // nextFluxTransition(quarterTrack, tick, origin) and each next entry what
  // nextFluxTransition gives from one tick after the one before, for as long
  // as that tick is at most `until` (and noTransition ends it), at most
  // `room` entries. Returns how many it wrote, at least 1. The same answers
  // and the same search state as those calls one by one; the common case
  // (the next transition in the revolution after a gap too short for weak
  // bits) takes a few steps instead of a whole call.
  int nextFluxTransitions(int quarterTrack, i64 tick, i64 origin, i64 until, i64* out, int room);
  // The cells of the slot serving q when its transitions are exactly its
  // 4 us cells' (a bit-cell slot of the standard timing, list current);
  // null otherwise.
  const ReadCells* readCells(int quarterTrack);

  // --- WOZ ---
  // Loads WOZ 1 or WOZ 2 bytes (taken over on success as wozFile); `filePath`
  // serves the messages. False leaves lastError and an unmounted image.
  [[nodiscard]] bool loadWoz(std::vector<u8> bytes, const std::string& filePath);
  // The bounds of the file being loaded and the running allocation budget.
  struct WozLoadContext {
    const u8* file = nullptr;
    u64 fileSize = 0;
    u64 trksDataOffset = 0;
    u64 trksSize = 0;
    u64 budget = 0;  // cells and flux allowances so far
  };
  // Reads quarter track q from FLUX map entry `entry`; false leaves the slot as it was.
  bool loadWozFluxTrack(WozLoadContext& context, int quarterTrack, u8 entry);

  // --- Guest writes ---
  // Merges one batch of write-signal changes (absolute ticks) over the window
  // [start, end) into quarter track q.
  void mergeWriteFlux(int quarterTrack, i64 start, i64 end, int count, const i64* times, i64 origin);
  // The FLUX-track case of the merge: the transitions inside the window are replaced.
  void writeFluxRange(int quarterTrack, i64 start, i64 end, int count, const i64* times, i64 origin);
  // Gives a WOZ quarter track without data its own track record, warning
  // once per quarter track when the file cannot take one.
  bool addWozQuarterTrack(int quarterTrack);
  bool allocateWozTrack(int quarterTrack);

  // --- Track-state records and nibble snapshots (the Disk II card's state record) ---
  static constexpr size_t trackStateEntryBytes = 32;
  static constexpr size_t trackStateBytes = trackCount * trackStateEntryBytes;  // 1,120
  static constexpr size_t nibbleSnapshotBytes =
      static_cast<size_t>(trackCount) * nibblesPerTrack + trackCount;  // 232,995
  // Appends nibbleWriteState: 35 entries of 32 bytes, track 0 first.
  void saveTrackState(std::vector<u8>& out) const;
  // Replaces nibbleWriteState with a record of exactly trackStateBytes whose
  // every field is in range; false (nothing changed) otherwise.
  [[nodiscard]] bool loadTrackState(const u8* bytes, size_t length);
  // Appends the 35 nibble tracks and their modification marks (0 or 1).
  void saveNibbleSnapshot(std::vector<u8>& out) const;
  // Puts a snapshot's tracks back and marks every track that differs or was
  // marked in it, so the next save writes the rewound disk. A length below
  // nibbleSnapshotBytes is ignored.
  void restoreNibbleSnapshot(const u8* bytes, size_t length);

  // --- Saving ---
  // Saves pending changes synchronously; true when there was nothing to save.
  [[nodiscard]] bool flush();
  // The image's name still names the file that was mounted (or the file
  // this program last saved there).
  bool nameHoldsMountedFile() const;
  // Takes the save record of the current changes. False: the save is refused
  // and lastError says why; true with out.valid false: nothing to save.
  [[nodiscard]] bool prepareWriteBack(PendingWriteBack& out);
  // Builds and logs the refusal for modified WOZ quarter tracks without a
  // writable TRKS slot; always false.
  static bool reportMissingTrksSlot(const std::vector<int>& quarterTracks, std::string& error);
  // Re-encodes modified FLUX tracks into wozFile; false refuses the save.
  bool rewriteWozFluxTracks();
  // Moves a FLUX track's data to `need` bytes of new blocks at the end of the TRKS data.
  bool growFluxTrackAllocation(int quarterTrack, u64 need);
  // The writer of a record: the file at `target`, or a guest copy of it,
  // replacing only the file `target.replaces` names there.
  static bool commitPreservingTracks(PendingWriteBack& record, SaveTarget& target, std::string& error);
  // The refusal of a sector-image save whose modified tracks no longer
  // decode, with the fate of the recovery copy; logged, always false.
  static bool refuseUndecodableTrack(const std::vector<i32>& failedTracks, const std::string& recoveryPath,
                                     const std::string& recoveryError, std::string& error);

  // --- qelp::AutosavedMedium ---
  std::shared_ptr<qelp::MediaCommitOperation> pollAutosave(qelp::MediaCommitExecutor& executor,
                                                           bool force) override;
  MediaStatus status() const override;

 private:
  // Eligible for a save: mounted, dirty, write-back on, not protected, not session-only.
  bool saveEligible() const;
  // Shared tail of the two loading entry points: save the current medium,
  // run `loader` on a fresh object and move it in on success.
  template <typename Loader>
  bool loadFresh(Loader loader);
  void resetNibbleWriteStates();
  void fillTracksWithSync();
  // Bit timing in 125 ns units as cells and ticks are converted: below 4 counts as 32.
  int effectiveBitTiming() const { return bitTiming < 4 ? defaultBitTiming : bitTiming; }
  void mergeWozBits(int quarterTrack, i64 start, i64 end, int count, const i64* times, i64 origin);
  void mergeNibbles(int quarterTrack, i64 start, i64 end, int count, const i64* times, i64 origin);
  // findFluxTransition's common case, from the last search's slot and
  // revolution, for a transition after a gap too short for weak bits (and
  // not across the revolution's end). False, with nothing changed, when the
  // case does not hold.
  bool findFluxTransitionNearLast(int quarterTrack, i64 tick, i64 start, i64& transition, i64& index);
  // nextFluxTransition beyond its common case. Out of line, so that the
  // common case saves no registers.
  [[gnu::noinline]] i64 searchFluxTransition(int quarterTrack, i64 tick, i64 origin);
  // Member-wise move behind moveFrom.
  DiskImage& operator=(DiskImage&&) = default;
};

// GCR-encodes a 143,360-byte (16-sector, in `order`) or 116,480-byte
// (13-sector) image into the tracks of `image` and marks it mounted.
[[nodiscard]] bool loadSectorImageFromBuffer(DiskImage& image, const u8* data, u64 length, int order,
                                             u8 volume, const std::string& path);

// Copies 35 tracks of `nibblesPerTrack` nibbles (6,656, or 6,384 padded with
// $FF) into the tracks of `image` and marks it mounted.
[[nodiscard]] bool loadNibFromBuffer(DiskImage& image, const u8* data, u64 length, int nibblesPerTrack,
                                     const std::string& path);

// The usable length of a WOZ track region at `offset` with room for
// `capacity` bytes, of which `needed` must exist: bounded by the end of the
// TRKS chunk's data when it starts inside them, else by the end of the file.
u64 clipTrackRegion(u64 trksDataOffset, u64 trksSize, u64 fileSize, u64 offset, u64 capacity, u64 needed);

// True when this process may not write the existing file (asked of the
// file system; nothing is opened).
bool isFileReadOnly(const std::string& path);

// "Cannot open <path>: <why>" after an image file failed to open, the reason
// asked of the system ("No such file or directory", "Permission denied",
// or, for anything but a regular file, notAnImageFileText).
std::string cannotOpenText(const std::string& path);

// Why a save could not replace the image file at `path`, as the line logged
// when it mounts write-protected: the file does not open for reading and
// writing, its folder does not take the temporary file a save writes
// first, the folder is sticky and the image is neither this user's nor
// the folder owner's, or the path leads through a link that a save does not
// follow (another user's in a sticky folder). Empty when a save could
// replace it.
std::string hostWriteRefusal(const std::string& path);
