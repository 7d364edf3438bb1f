#pragma once
// An in-memory ProDOS volume editor (layout: media/ProdosLayout.h). It
// formats a new image, opens an image after validating its volume directory
// header, creates subdirectories and writes files; nothing is written to disk
// here, the owner takes the finished image.
//
// How the ShrinkIt conversion uses it:
//
//   std::string error;
//   std::vector<u8> bytes = ProdosVolume::format(blocks, "NAME", error, 0, 0);
//   if (blocks == 280) copy noStartupBootCode() over the start of block 0;
//   ProdosVolume volume;
//   volume.open(std::move(bytes), error);
//   volume.makeDirectory("/NAME/GAMES", error);
//   volume.writeFile("/NAME/GAMES/CHESS", 0x06, 0x2000, data, error);
//   ... on an error of exactly "disk full", retry on a larger volume ...
//   std::vector<u8> image = volume.takeImage();
//
// Every operation reports failure as false (or an empty image) with one line
// of text in `error`: fixed lower-case phrases, decimal numbers, hex values
// as "$" and upper-case digits without leading zeros.
//
// Changes are transactions. A change first needs the volume proven
// consistent (checkConsistency): every block a structure uses lies inside the
// volume, no block is used twice, and the bit map marks each one used. When
// any step fails, the image is restored byte for byte. Rather than copying
// the whole image for that, a change keeps an undo record of every block it
// is about to touch and puts those blocks back on failure; and rather than
// walking the whole volume before every change, the proof is kept from the
// first full check for as long as only this editor changes the image, since
// every change either leaves a consistent volume or none at all. `open`
// drops the proof. While the proof holds, the editor also keeps an index of
// each directory it looked in (its chain, its names, its first free slot)
// and the lowest block that may be free, so that a change costs the same in
// a directory of 60,000 entries as in one of ten. The results (images and
// messages) are those of copying and checking the whole volume before every
// change and walking each directory afresh; only the cost differs.
//
// Allocation is lowest-first: every change starts its search at block 0, so
// on a fresh volume a file's blocks follow in the order data 0, index 0,
// data 1..255, master index, index 1, data 256..511, index 2, ...
//
// One thread at a time.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/ProdosLayout.h"
#include "services/Types.h"

class ProdosVolume final {
 public:
  // An entry slot: byte block * 512 + 4 + slot * 39 of the image.
  struct EntryLocation {
    u32 block = 0;  // directory block holding the slot
    u32 slot = 0;   // 0..12
  };

  // A directory to look in or add to.
  struct DirectoryRef {
    u32 keyBlock = prodos::volumeDirectoryKeyBlock;  // first block of its chain
    bool isVolumeDirectory = true;                   // the volume directory, which never grows
    EntryLocation entry;                             // a subdirectory's own entry in its parent
  };

  // --- building and opening ---

  // A new image of `blockCount` blocks (7 to 65,535) named `name`, with the
  // volume header's creation words `date` and `time`; empty on failure. Does
  // not touch any open volume.
  [[nodiscard]] static std::vector<u8> format(u32 blockCount, const std::string& name, std::string& error,
                                              u16 date = 0, u16 time = 0);

  // Takes the image after validating its volume directory header. On failure
  // the bytes are discarded and the volume keeps what it had.
  [[nodiscard]] bool open(std::vector<u8> bytes, std::string& error);

  // --- changes (transactions) ---

  // Creates the subdirectory named by `path` ("/VOLUME/A/B", or "A/B" from
  // the volume directory).
  [[nodiscard]] bool makeDirectory(const std::string& path, std::string& error);

  // Creates the file or replaces the contents of an existing unlocked one.
  // Fails with exactly "disk full" when the volume runs out of space.
  [[nodiscard]] bool writeFile(const std::string& path, u8 fileType, u16 auxType, std::span<const u8> data,
                               std::string& error);

  // --- checks and lookups (read only) ---

  // Walks the whole volume; the first problem found is the error.
  [[nodiscard]] bool checkConsistency(std::string& error);

  // Validates a name of 1 to 15 characters, a letter then letters, digits
  // or '.'; `normalised` receives it in upper case.
  [[nodiscard]] static bool checkName(const std::string& name, std::string& normalised, std::string& error);

  // The chain of a directory, key block first.
  [[nodiscard]] bool walkDirectory(u32 keyBlock, bool isVolumeDirectory, std::vector<u32>& blocks,
                                   std::string& error) const;
  // Every block an entry of storage type 1 to 5 uses.
  [[nodiscard]] bool walkFileBlocks(EntryLocation entry, std::vector<u32>& blocks, std::string& error) const;
  // The first in-use entry of `directory` named `name` (ignoring ASCII case);
  // `found` stays empty when there is none, which is not an error.
  [[nodiscard]] bool findEntry(const DirectoryRef& directory, std::string_view name,
                               std::optional<EntryLocation>& found, std::string& error) const;

  // --- the image ---

  bool isOpen() const { return !image.empty(); }
  const std::vector<u8>& imageBytes() const { return image; }
  // Hands the image over; no volume is open afterwards.
  std::vector<u8> takeImage();
  u32 volumeTotalBlocks() const { return totalBlocks; }
  u32 volumeBitMapPointer() const { return bitMapPointer; }
  // The stored volume name, as stored.
  std::string volumeName() const;

 private:
  // The blocks a file's data went into.
  struct FileBlocks {
    u8 storageType = 0;  // seedling, sapling or tree
    u32 keyPointer = 0;  // the data block, index block or master index block
    u32 blocksUsed = 0;  // data and index blocks together
  };

  // --- paths ---
  [[nodiscard]] static bool checkLeafName(const std::string& name, std::string& normalised,
                                          std::string& error);
  [[nodiscard]] bool parsePath(const std::string& path, std::vector<std::string>& components,
                               std::string& error) const;
  [[nodiscard]] bool resolveDirectory(const std::vector<std::string>& names, DirectoryRef& directory,
                                      std::string& error) const;
  [[nodiscard]] bool resolveParent(const std::string& path, DirectoryRef& parent, std::string& leaf,
                                   std::string& error) const;

  // --- changes ---
  template <typename Change>
  [[nodiscard]] bool runChange(std::string& error, Change&& change);
  [[nodiscard]] bool makeDirectoryUnchecked(const std::string& path, std::string& error);
  [[nodiscard]] bool writeFileUnchecked(const std::string& path, u8 fileType, u16 auxType,
                                        std::span<const u8> data, std::string& error);
  [[nodiscard]] bool requireConsistent(std::string& error);
  [[nodiscard]] bool allocateBlock(u32& block, std::string& error);
  [[nodiscard]] bool extendDirectory(const DirectoryRef& directory, EntryLocation& slot, std::string& error);
  [[nodiscard]] bool writeDataBlocks(std::span<const u8> data, FileBlocks& file, std::string& error);
  [[nodiscard]] bool addToFileCount(u32 directoryKeyBlock, std::string& error);
  void setBlockFree(u32 block, bool free);

  // --- what is kept while the volume is proven ---
  // A directory as the last walk found it.
  struct DirectoryIndex {
    bool isVolumeDirectory = false;                        // walked as the volume directory
    std::vector<u32> chain;                                // chain blocks, key block first
    std::unordered_map<std::string, EntryLocation> names;  // upper-cased name -> its first in-use slot
    size_t freeChainIndex = 0;  // chain position of the first free slot; chain.size(): none
    u32 freeSlot = 0;           // that slot
  };
  // The entry a change adds, applied to the index when the change succeeds.
  struct IndexUpdate {
    u32 keyBlock = 0;     // directory gaining the entry
    EntryLocation added;  // the slot it takes: the directory's first free one
    u32 grownBlock = 0;   // block appended to the chain for it, 0 when none
  };
  // The directory's index, built on first use; nullptr while the volume is
  // not proven, once a change has modified the image, or when the walk
  // fails (the caller then walks and reports as usual).
  const DirectoryIndex* indexOf(u32 keyBlock, bool isVolumeDirectory) const;
  // findEntry, answered from the kept index when there is one. Only for
  // directories reached from the volume directory, whose blocks the editor
  // never hands out while the proof holds.
  [[nodiscard]] bool lookUpEntry(const DirectoryRef& directory, std::string_view name,
                                 std::optional<EntryLocation>& found, std::string& error) const;
  void applyIndexUpdate();
  void dropProof();

  // --- the undo record ---
  // A block about to change, saved first; all writes to the image go here.
  u8* writableBlock(u32 block);
  u8* writableSlot(EntryLocation at) { return writableBlock(at.block) + slotByteInBlock(at.slot); }
  void beginUndo();
  void rollBack();

  // --- the check ---
  [[nodiscard]] bool claimBlock(u32 block, std::string_view owner, std::string& error);
  [[nodiscard]] bool checkBlockInVolume(u32 block, std::string_view kind, std::string_view name,
                                        std::string& error) const;
  [[nodiscard]] bool walkForkBlocks(u8 storageType, u32 keyBlock, std::string_view name,
                                    std::vector<u32>& blocks, std::string& error) const;
  [[nodiscard]] bool walkIndexBlock(u32 block, std::string_view kind, std::string_view name,
                                    std::vector<u32>& blocks, std::string& error) const;

  // --- reading ---
  const u8* blockAt(u32 block) const { return image.data() + prodos::blockOffset(block); }
  const u8* slotAt(EntryLocation at) const { return image.data() + prodos::slotOffset(at.block, at.slot); }
  static constexpr size_t slotByteInBlock(u32 slot) {
    return prodos::firstSlotOffset + size_t{slot} * prodos::entryLength;
  }
  bool bitMapMarksFree(u32 block) const;

  std::vector<u8> image;   // the whole volume; empty when none is open
  u32 totalBlocks = 0;     // total_blocks of the open volume
  u32 bitMapPointer = 0;   // bit_map_pointer of the open volume
  u32 allocationHint = 0;  // where the next allocation search starts; 0 at every change
  u16 stampDate = 0;       // ProDOS date word for what the editor creates (always 0 here)
  u16 stampTime = 0;       // ProDOS time word, likewise
  bool proven = false;     // the volume passed the check and only this editor changed it since
  u32 usedBelow = 0;       // every block below it is marked used in the bit map
  mutable std::unordered_map<u32, DirectoryIndex> indexes;  // by key block, while proven
  std::optional<IndexUpdate> pendingIndexUpdate;            // of the running change

  // Undo record of the running change.
  std::vector<u32> savedInChange;  // per image block: the change number whose undo holds it
  u32 changeNumber = 0;            // of the running (or last) change
  std::vector<u32> undoBlocks;     // blocks saved by the running change, in order
  std::vector<u8> undoBytes;       // their bytes before the change, 512 per block
  u32 usedBelowBefore = 0;         // usedBelow when the change began

  // Scratch of the walks, sized by totalBlocks.
  std::vector<u8> ownerMap;             // 1 once a structure claimed the block
  mutable std::vector<u32> chainVisit;  // per block: the walk that visited it
  mutable u32 chainWalkNumber = 0;      // of the running (or last) directory walk
};
