#pragma once
// One 3.5-inch disk as the Sony drives see it: a block image of 512-byte
// blocks (800 for a single-sided GCR disk, 1,600 double-sided, 2,880 for a
// 1.44 MB MFM disk), optionally backed by a captured bitstream that holds
// the flux of each track side. Captured tracks are decoded into the blocks
// lazily, when one of their blocks is read; guest writes arrive as whole
// blocks or as flux; the medium saves itself in the background.
//
// Geometry. A track slot is cylinder x 2 + side (80 cylinders, 160 slots).
// GCR disks have zoned tracks: cylinders 0-15 hold 12 sectors, 16-31 11,
// 32-47 10, 48-63 9 and 64-79 8. Blocks run cylinder by cylinder, side 0
// before side 1, sectors in order. MFM disks have 18 sectors on every track
// side, slot s holding blocks 18s to 18s + 17.
//
// Time. Flux times and revolution lengths are in ticks of 125 ns (8 MHz),
// the capture formats' unit; a bit cell is ticksPerCell ticks long.
//
// Threads. Everything but PendingWriteBack::commit runs on the CPU thread
// under the machine mutex. A save works from a PendingWriteBack: a copy of
// the file bytes, or a shared reference to the bitstream, which is never
// changed in place (writeFluxTrack copies a shared one first).
//
// Nothing reads image files here. A loader reads the file and hands what it
// found to mount().

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "media/AutosaveTracker.h"
#include "media/AutosavedMedium.h"
#include "media/FileIdentity.h"
#include "media/MediaCommitExecutor.h"
#include "media/SaveTicket.h"
#include "services/Types.h"
#include "storage35/Disk35Bitstream.h"

namespace qelp {

// Sectors per track side of a zoned GCR cylinder: 12 for 0-15 down to 8 for
// 64-79; 0 above 79.
int zoneSectorsPerTrack(unsigned cylinder);

class Disk35Image final : public AutosavedMedium {
 public:
  static constexpr int cylinderCount = 80;
  static constexpr int slotCount = Disk35Bitstream::slotCount;  // cylinder x 2 + side
  static constexpr size_t blockBytes = 512;
  static constexpr int mfmSectorsPerTrack = 18;
  static constexpr unsigned singleSidedBlocks = 800;
  static constexpr unsigned doubleSidedBlocks = 1600;
  static constexpr unsigned mfmBlocks = 2880;
  static constexpr size_t wrapExtensionCells = 40'000;  // the track's start seen again past its end
  static constexpr int largestFluxWrite = 1'048'576;    // transitions in one writeFluxTrack
  static constexpr u32 largestRevolutionCells = 1u << 20;

  // What backs the blocks (formatCode).
  static constexpr u32 formatPlainBlocks = 0;  // a block image
  static constexpr u32 formatGcrWoz = 3;       // a captured GCR bitstream (3, 4 or 5)
  static constexpr u32 formatGcrMoof = 4;
  static constexpr u32 formatGcrOther = 5;
  static constexpr u32 formatMfm = 8;  // a captured MFM bitstream, always 2,880 blocks
  static bool isGcrCapture(u32 code) { return code >= formatGcrWoz && code <= formatGcrOther; }

  template <typename T>
  using PerSlot = std::array<T, slotCount>;
  // Per slot, one byte per bit cell: 1 where a flux transition falls in the cell.
  using TrackCells = PerSlot<std::vector<u8>>;

  // What a loader found in an image file; mount() takes it over.
  struct LoadedDisk {
    std::string path;        // the image file, UTF-8
    std::vector<u8> blocks;  // n x 512 bytes (zeros where a capture's tracks will decode)
    u32 formatCode = formatPlainBlocks;
    std::vector<u8> headerBytes;   // the file's bytes before the blocks (a container's header)
    std::vector<u8> trailerBytes;  // and after them
    FileIdentity mountIdentity;    // the file when it was read, with its content hash
    // A capture only:
    std::shared_ptr<Disk35Bitstream> bitstream;  // the capture bytes and flux per slot
    std::shared_ptr<TrackCells> trackCells;      // the bit cells of every slot with data
    u8 ticksPerCell = 0;                         // the capture's bit time, 125 ns ticks
    PerSlot<bool> needsDecode{};                 // slots whose blocks come from their cells
  };

  // The snapshot a save works from (see Disk35ImageSave.cpp). It touches
  // nothing of the medium, so it may be committed on any thread.
  struct PendingWriteBack : SaveTicket {
    std::vector<u8> data;                        // header + blocks + trailer; for a capture, filled by commit
    std::string refusal;                         // when not empty, commit fails with it
    std::shared_ptr<Disk35Bitstream> bitstream;  // the medium's capture, shared, not copied

    // Writes the snapshot through the guarded commit (a file changed by
    // another program diverts it to a guest copy). For a capture the file is
    // rewritten from the bitstream first. True when written, skipped as an
    // older snapshot, or not valid; else false with the reason in `error`.
    [[nodiscard]] bool commit(std::string& error, std::string* divertedPath);
  };

  // --- The medium ---
  bool mounted = false;         // a disk is present
  bool dirty = false;           // changes that no finished save has covered yet
  bool sessionOnly = false;     // changes live until the process ends and are never saved
  AutosaveTracker tracker;      // background-save state; its dirty generation counts changes
  FileIdentity mountIdentity;   // the image file when it was mounted
  u64 mediumId = 0;             // drawn by the first save of a mount; 0 before
  bool autosaveEnabled;         // saving allowed (QELP_MEDIA_WRITE_DEFAULT); ejects keep it
  bool writeProtected = false;  // three write locks, cleared by eject
  bool readOnlyFile = false;
  bool writeBlocked = false;
  u32 formatCode = formatPlainBlocks;      // what backs the blocks
  std::string path;                        // the image file, UTF-8
  std::vector<u8> blocks;                  // the block image, n x 512 bytes
  PerSlot<bool> needsDecode{};             // the slot's blocks must be decoded from its cells before a read
  std::shared_ptr<TrackCells> trackCells;  // copied before a change when shared
  std::shared_ptr<Disk35Bitstream> bitstream;  // copied before a change when shared
  u8 ticksPerCell = 0;                         // one bit cell, 125 ns ticks
  std::vector<u8> headerBytes;                 // file bytes before the blocks, written back unchanged
  std::vector<u8> trailerBytes;                // file bytes after them

  // --- Construction and mounting ---
  Disk35Image();
  ~Disk35Image() = default;
  Disk35Image(const Disk35Image&) = delete;
  Disk35Image& operator=(const Disk35Image&) = delete;

  // Makes `disk` the mounted medium, in place of any disk (which is forgotten
  // unsaved: the drive saves before it ejects). Refused, with the medium
  // unchanged, when the pieces do not fit together: no blocks or a size
  // that is not whole blocks; an unknown format code; an MFM capture that
  // is not 2,880 blocks; a capture without its bitstream, cells or bit time,
  // or a block image with them.
  [[nodiscard]] bool mount(LoadedDisk disk);

  // Forgets the disk: empty and unmounted, the save state fresh. Saving
  // stays switched as it was. Nothing is saved here.
  void eject();

  // --- Blocks ---
  unsigned blockCount() const { return static_cast<unsigned>(blocks.size() / blockBytes); }
  int sides() const { return blockCount() == singleSidedBlocks ? 1 : 2; }
  // The logical block of a sector, or -1 outside the geometry. Not tested
  // against the block count: callers compare.
  int blockIndex(unsigned cylinder, int side, int sector) const;
  // Copies block `block` into the 512 bytes at `out`, decoding its captured
  // track first when that changed.
  [[nodiscard]] bool readBlock(unsigned block, u8* out);
  // Stores 512 bytes. Refused when locked, when saving is off, and on a GCR
  // capture (which takes writes only as flux); an MFM capture re-encodes
  // the sector into its track.
  [[nodiscard]] bool writeBlock(unsigned block, const u8* data);
  // What the drive reports to the guest: locked, or saving switched off.
  bool isWriteProtected() const;

  // --- Tracks ---
  // The bit cells of a slot of a capture; null when there are none.
  const std::vector<u8>* trackBits(unsigned cylinder, unsigned side) const;
  // The flux of a slot, ascending ticks from the revolution's start; null
  // when there is none. Answers without a disk mounted.
  const std::vector<u32>* fluxTrack(unsigned cylinder, int side) const;
  // One revolution of a slot in ticks; 0 when the slot has no flux.
  u32 revolutionTicks(unsigned cylinder, int side) const;
  // Replaces the transitions of the window [windowStart, windowEnd) (ticks
  // on a running clock; only the last revolution of a longer window counts)
  // by `transitions` that fall inside it. `revolutionHint` is the length of
  // a slot that has no flux yet. False, with nothing changed, when refused.
  [[nodiscard]] bool writeFluxTrack(unsigned cylinder, int side, i64 windowStart, i64 windowEnd,
                                    const u64* transitions, int count, u32 revolutionHint);
  // Decodes the bit cells of a marked slot into its blocks; sectors not
  // found read as zeros.
  void decodeTrack(int slot);
  // The GCR cells of a track side built from the blocks (empty for a side
  // the disk does not have), as the drive shows a block image.
  void encodeTrack(unsigned track, unsigned side, std::vector<u8>& cells);
  // Stores one block of an MFM capture into every good copy of its sector on
  // the track, as new flux. False when the sector has no good copy.
  [[nodiscard]] bool writeMfmBlock(unsigned block, const u8* data);

  // --- Saving ---
  // Takes the snapshot of a save; not valid when there is nothing to save.
  // Clears `dirty` when it is valid.
  void prepareWriteBack(PendingWriteBack& out);
  // Writes a snapshot's bytes to `target` through a temporary sibling that
  // replaces it in one step, and only the file `target.replaces` names
  // there; the errors are the image writer's (media/ImageFileWriter.h).
  [[nodiscard]] static bool writeFile(PendingWriteBack& save, SaveTarget& target, std::string& error);

  // --- AutosavedMedium overrides ---
  std::shared_ptr<MediaCommitOperation> pollAutosave(MediaCommitExecutor& executor, bool force) override;
  MediaStatus status() const override;

 private:
  // The slot of a block, or -1 (readBlock's search).
  int slotOfBlock(unsigned block) const;
  // A track's cells followed by its first wrapExtensionCells again, so that
  // a sector running across the index is seen whole.
  static std::vector<u8> withWrapExtension(const std::vector<u8>& cells);
  // A save may run: mounted, dirty, not session-only, saving on, not write-protected.
  bool saveEligible() const;
  // A change of the blocks or the flux: dirty, and counted for saves and rewinds.
  void noteChange();
};

}  // namespace qelp
