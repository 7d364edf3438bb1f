// The changes of the ProDOS volume editor: creating subdirectories, writing
// files, allocating blocks and growing directories, each inside a
// transaction that the undo record can take back.

#include <algorithm>
#include <cstring>

#include "acquire/ProdosVolume.h"
#include "core/ByteStream.h"
#include "core/HexText.h"
#include "services/CountText.h"

using namespace prodos;

// Runs one change as a transaction: with no image open it fails at once, otherwise it opens the
// undo record, snapshots usedBelow, clears the pending index update and resets the allocation hint
// to 0 so the first allocation starts at usedBelow. On success undoBlocks and undoBytes are
// emptied, which also lets indexOf serve cached indexes again, and only then is the pending index
// update applied; on failure the index is left as it was.
template <typename Change>
bool ProdosVolume::runChange(std::string& error, Change&& change) {
  if (image.empty()) {
    error = "no volume open";
    return false;
  }
  beginUndo();
  usedBelowBefore = usedBelow;
  pendingIndexUpdate.reset();
  allocationHint = 0;
  if (change()) {
    undoBlocks.clear();
    undoBytes.clear();
    applyIndexUpdate();
    return true;
  }
  rollBack();  // every partial step goes: allocated blocks, grown chains, counts, freed blocks
  // usedBelow is restored on its own because allocateBlock and setBlockFree moved it during the
  // failed change, and a value left above blocks the rollback frees would make allocateBlock skip
  // them.
  usedBelow = usedBelowBefore;
  pendingIndexUpdate.reset();
  return false;
}

bool ProdosVolume::makeDirectory(const std::string& path, std::string& error) {
  return runChange(error, [&] { return makeDirectoryUnchecked(path, error); });
}

bool ProdosVolume::writeFile(const std::string& path, u8 fileType, u16 auxType, std::span<const u8> data,
                             std::string& error) {
  return runChange(error, [&] { return writeFileUnchecked(path, fileType, auxType, data, error); });
}

// The full check runs only while the volume is not proven; a passing checkConsistency sets proven,
// so later changes skip it until dropProof clears it.
bool ProdosVolume::requireConsistent(std::string& error) {
  if (proven) return true;
  std::string problem;
  if (!checkConsistency(problem)) {
    error = "volume is inconsistent, not writing: " + problem;
    return false;
  }
  return true;
}

// Any step may fail and return false, leaving runChange to roll back what earlier steps wrote. The
// check comes before lookUpEntry because only a proven volume gets indexed lookups. The slot is
// found, possibly growing the parent by a block, before the count is raised and the key block is
// allocated.
bool ProdosVolume::makeDirectoryUnchecked(const std::string& path, std::string& error) {
  DirectoryRef parent;
  std::string leaf;
  if (!resolveParent(path, parent, leaf, error)) return false;
  if (!requireConsistent(error)) return false;
  std::optional<EntryLocation> existing;
  if (!lookUpEntry(parent, leaf, existing, error)) return false;
  if (existing) {
    error = leaf + " already exists";
    return false;
  }
  std::string name;
  if (!checkLeafName(leaf, name, error)) return false;
  EntryLocation slot;
  if (!extendDirectory(parent, slot, error)) return false;
  if (!addToFileCount(parent.keyBlock, error)) return false;
  u32 keyBlock = 0;
  if (!allocateBlock(keyBlock, error)) return false;

  const auto nameLength = static_cast<u8>(name.size());
  // allocateBlock zeroed the key block, so its previous and next chain words stay 0 and the new
  // directory is a one-block chain with every slot empty.
  u8* headerBytes = writableBlock(keyBlock) + firstSlotOffset;  // chain words stay 0
  headerBytes[header::storageAndNameLength] = static_cast<u8>(storageSubdirectoryHeader << 4 | nameLength);
  std::memcpy(headerBytes + header::name, name.data(), nameLength);
  headerBytes[header::reserved] = subdirectoryHeaderMarker;
  writeU16LE(headerBytes + header::creation, stampDate);
  writeU16LE(headerBytes + header::creation + 2, stampTime);
  headerBytes[header::version] = 0;
  headerBytes[header::minVersion] = 0;
  headerBytes[header::access] = headerAccess;
  headerBytes[header::entryLength] = entryLength;
  headerBytes[header::entriesPerBlock] = entriesPerBlock;
  writeU16LE(headerBytes + header::fileCount, 0);
  writeU16LE(headerBytes + header::parentPointer, static_cast<u16>(slot.block));
  // Entry numbers count from 1: slot 0 of a block gives 1 and slot 3 gives 4. extendDirectory
  // requires exactly slot + 1 here before it will grow this directory.
  headerBytes[header::parentEntryNumber] = static_cast<u8>(slot.slot + 1);
  headerBytes[header::parentEntryLength] = entryLength;

  u8* entryBytes = writableSlot(slot);
  std::memset(entryBytes + 1, 0, entryLength - 1);
  entryBytes[entry::storageAndNameLength] = static_cast<u8>(storageSubdirectory << 4 | nameLength);
  std::memcpy(entryBytes + entry::name, name.data(), nameLength);
  entryBytes[entry::fileType] = subdirectoryFileType;
  writeU16LE(entryBytes + entry::keyPointer, static_cast<u16>(keyBlock));
  // One block used and an EOF of one block; extendDirectory raises both, so a two-block chain
  // growing to three writes blocksUsed 3 and EOF 3 * blockSize.
  writeU16LE(entryBytes + entry::blocksUsed, 1);
  writeU24LE(entryBytes + entry::eof, blockSize);
  writeU16LE(entryBytes + entry::creation, stampDate);
  writeU16LE(entryBytes + entry::creation + 2, stampTime);
  entryBytes[entry::access] = newEntryAccess;
  writeU16LE(entryBytes + entry::lastMod, stampDate);
  writeU16LE(entryBytes + entry::lastMod + 2, stampTime);
  writeU16LE(entryBytes + entry::headerPointer, static_cast<u16>(parent.keyBlock));
  return true;
}

// Creates a file, or replaces one while keeping its slot, creation stamp and access with the
// backup bit added. Oversized data and the subdirectory file type are refused before any lookup.
bool ProdosVolume::writeFileUnchecked(const std::string& path, u8 fileType, u16 auxType,
                                      std::span<const u8> data, std::string& error) {
  // The EOF field is three bytes, written with writeU24LE below, so larger data cannot be
  // recorded.
  if (data.size() > maxFileBytes) {
    error = "a ProDOS file holds at most 16,777,215 bytes";
    return false;
  }
  if (fileType == subdirectoryFileType) {
    error = "file type $0F is a directory; use makeDirectory";
    return false;
  }
  DirectoryRef parent;
  std::string leaf;
  if (!resolveParent(path, parent, leaf, error)) return false;
  if (!requireConsistent(error)) return false;
  std::optional<EntryLocation> existing;
  if (!lookUpEntry(parent, leaf, existing, error)) return false;

  EntryLocation slot;
  u8 creation[4] = {static_cast<u8>(stampDate), static_cast<u8>(stampDate >> 8), static_cast<u8>(stampTime),
                    static_cast<u8>(stampTime >> 8)};
  u8 access = newEntryAccess;
  if (existing) {
    const u8* old = slotAt(*existing);
    const u8 storage = storageTypeOf(old[entry::storageAndNameLength]);
    if (storage == storageSubdirectory) {
      error = leaf + " is a directory";
      return false;
    }
    // Only seedling, sapling and tree files are replaced; any other storage type is refused.
    if (storage < storageSeedling || storage > storageTree) {
      error = leaf + ": storage type " + dollarHex(storage) + " cannot be replaced";
      return false;
    }
    if ((old[entry::access] & accessWrite) == 0) {
      error = leaf + " is locked";
      return false;
    }
    std::memcpy(creation, old + entry::creation, sizeof creation);
    access = static_cast<u8>(old[entry::access] | accessBackup);
    std::vector<u32> oldBlocks;
    if (!walkFileBlocks(*existing, oldBlocks, error)) return false;
    // The old blocks are freed before the new data is written, and setBlockFree lowers usedBelow
    // to each of them, so with the hint still 0 allocateBlock can reuse them. If a later step
    // fails, runChange's rollback marks them used again.
    for (u32 block : oldBlocks) setBlockFree(block, true);
    // The replaced entry keeps its slot, so the parent's file count and chain stay as they were.
    slot = *existing;
  } else {
    std::string name;
    if (!checkLeafName(leaf, name, error)) return false;
    if (!extendDirectory(parent, slot, error)) return false;
    if (!addToFileCount(parent.keyBlock, error)) return false;
  }

  FileBlocks file;
  if (!writeDataBlocks(data, file, error)) return false;

  const auto nameLength = static_cast<u8>(leaf.size());
  u8* entryBytes = writableSlot(slot);
  std::memset(entryBytes + 1, 0, entryLength - 1);
  entryBytes[entry::storageAndNameLength] = static_cast<u8>(file.storageType << 4 | nameLength);
  std::memcpy(entryBytes + entry::name, leaf.data(), nameLength);
  entryBytes[entry::fileType] = fileType;
  writeU16LE(entryBytes + entry::keyPointer, static_cast<u16>(file.keyPointer));
  writeU16LE(entryBytes + entry::blocksUsed, static_cast<u16>(file.blocksUsed));
  writeU24LE(entryBytes + entry::eof, static_cast<u32>(data.size()));
  std::memcpy(entryBytes + entry::creation, creation, sizeof creation);
  entryBytes[entry::access] = access;
  writeU16LE(entryBytes + entry::auxType, auxType);
  writeU16LE(entryBytes + entry::lastMod, stampDate);
  writeU16LE(entryBytes + entry::lastMod + 2, stampTime);
  writeU16LE(entryBytes + entry::headerPointer, static_cast<u16>(parent.keyBlock));
  return true;
}

// Reads file_count from the header in slot 0 of the directory's key block; at 0xFFFF one more
// would wrap to 0, so the change is refused.
bool ProdosVolume::addToFileCount(u32 directoryKeyBlock, std::string& error) {
  const u16 count = readU16LE(slotAt({directoryKeyBlock, 0}) + header::fileCount);
  if (count == 0xFFFF) {
    error = "directory file_count would overflow";
    return false;
  }
  writeU16LE(writableBlock(directoryKeyBlock) + firstSlotOffset + header::fileCount,
             static_cast<u16>(count + 1));
  return true;
}

// Freeing lowers usedBelow to the freed block, so every block below usedBelow stays in use. The
// bit is in bit map block block / blocksPerBitMapBlock at position block % blocksPerBitMapBlock,
// so block blocksPerBitMapBlock + 3 is bit 3 of the second bit map block.
void ProdosVolume::setBlockFree(u32 block, bool free) {
  if (free) usedBelow = std::min(usedBelow, block);
  u8* bitMapBlock = writableBlock(bitMapPointer + block / blocksPerBitMapBlock);
  prodos::setBitMapFree(bitMapBlock, block % blocksPerBitMapBlock, free);
}

bool ProdosVolume::allocateBlock(u32& block, std::string& error) {
  // First free bit from the hint: the blocks below usedBelow are known to be
  // used, and whole bytes of used blocks are skipped.
  const u8* bitMap = blockAt(bitMapPointer);
  // usedBelow may move only when the scan starts at it, since only then are all skipped blocks
  // known to be used. With usedBelow 40 and hint 0 the scan starts at 40, finds 52 free and leaves
  // usedBelow at 53. With hint 60 it starts at 60 and usedBelow stays 40, as blocks 40 to 59 were
  // not examined.
  const bool fromLowestFree = allocationHint <= usedBelow;
  u32 candidate = std::max(allocationHint, usedBelow);
  while (candidate < totalBlocks) {
    // A zero byte at a multiple of 8 marks eight used blocks and is skipped whole; elsewhere
    // blocks are tested one at a time.
    if (candidate % 8 == 0 && bitMap[candidate / 8] == 0) {
      candidate += 8;
      continue;
    }
    if (prodos::bitMapMarksFree(bitMap, candidate)) break;
    ++candidate;
  }
  if (fromLowestFree) usedBelow = candidate;
  if (candidate >= totalBlocks) {
    error = "disk full";
    return false;
  }
  // Blocks below the end of the bit map are never handed out, even when the bit map marks them
  // free.
  if (candidate < bitMapPointer + bitMapBlockCount(totalBlocks)) {
    error = "the volume bit map marks block " + std::to_string(candidate) +
            " free, but it belongs to the volume's own structure";
    return false;
  }
  setBlockFree(candidate, false);
  // Callers rely on the zeroing: new index blocks start as all holes, and new directory blocks
  // have null chain words and empty slots.
  std::memset(writableBlock(candidate), 0, blockSize);
  if (fromLowestFree) usedBelow = candidate + 1;
  allocationHint = candidate + 1;
  block = candidate;
  return true;
}

// Finds a free slot from the directory's index when there is one, or else by walking the chain,
// skipping slot 0 of the key block, which holds the header. When every slot is taken, a
// subdirectory gains one linked block and slot 0 of that block becomes the slot; the volume
// directory cannot grow.
bool ProdosVolume::extendDirectory(const DirectoryRef& directory, EntryLocation& slot, std::string& error) {
  std::vector<u32> walked;
  const std::vector<u32>* chain = &walked;
  if (const DirectoryIndex* index = indexOf(directory.keyBlock, directory.isVolumeDirectory)) {
    if (index->freeChainIndex < index->chain.size()) {
      slot = EntryLocation{index->chain[index->freeChainIndex], index->freeSlot};
      pendingIndexUpdate = IndexUpdate{directory.keyBlock, slot, 0};
      return true;
    }
    chain = &index->chain;
  } else {
    if (!walkDirectory(directory.keyBlock, directory.isVolumeDirectory, walked, error)) return false;
    for (size_t i = 0; i < walked.size(); ++i) {
      for (u32 index = i == 0 ? 1 : 0; index < entriesPerBlock; ++index) {
        if (slotAt({walked[i], index})[entry::storageAndNameLength] == 0) {
          slot = EntryLocation{walked[i], index};
          pendingIndexUpdate = IndexUpdate{directory.keyBlock, slot, 0};
          return true;
        }
      }
    }
  }
  const auto chainLength = static_cast<u32>(chain->size());
  const u32 last = chain->back();
  if (directory.isVolumeDirectory) {
    // The header takes one slot, so a four-block chain of 13-entry blocks holds 51 entries.
    error = "the volume directory is full (" + std::to_string(entriesPerBlock * chainLength - 1) +
            " entries) and cannot grow";
    return false;
  }
  const u8* headerBytes = slotAt({directory.keyBlock, 0});
  // Growing rewrites blocksUsed and EOF in directory.entry, so that entry must be the one this
  // header names as its parent.
  if (readU16LE(headerBytes + header::parentPointer) != directory.entry.block ||
      headerBytes[header::parentEntryNumber] != directory.entry.slot + 1 ||
      headerBytes[header::parentEntryLength] != entryLength) {
    error = "subdirectory header at block " + std::to_string(directory.keyBlock) +
            " does not point back at its entry; not extending it";
    return false;
  }

  u32 added = 0;
  if (!allocateBlock(added, error)) return false;
  writeU16LE(writableBlock(last) + chainNextOffset, static_cast<u16>(added));
  u8* addedBytes = writableBlock(added);
  writeU16LE(addedBytes + chainPreviousOffset, static_cast<u16>(last));
  writeU16LE(addedBytes + chainNextOffset, 0);
  u8* entryBytes = writableSlot(directory.entry);
  writeU16LE(entryBytes + entry::blocksUsed, static_cast<u16>(chainLength + 1));
  writeU24LE(entryBytes + entry::eof, (chainLength + 1) * blockSize);
  slot = EntryLocation{added, 0};
  pendingIndexUpdate = IndexUpdate{directory.keyBlock, slot, added};
  return true;
}

// Writes the data into newly allocated blocks as a seedling (one block), a sapling (one index
// block) or a tree (a master block over index blocks), depending on size. It reports the storage
// type, key block and block count; empty data still takes one zeroed data block.
bool ProdosVolume::writeDataBlocks(std::span<const u8> data, FileBlocks& file, std::string& error) {
  const size_t size = data.size();
  // Rounded up: 2 * blockSize + 1 bytes take 3 data blocks, and anything up to blockSize, 0
  // included, takes 1.
  const u32 dataBlocks = size <= blockSize ? 1 : static_cast<u32>((size + blockSize - 1) / blockSize);
  auto fillDataBlock = [&](u32 index, u32& block) {
    if (!allocateBlock(block, error)) return false;
    const size_t from = size_t{index} * blockSize;
    // This is skipped only for empty data; past the data, the last block stays zero from
    // allocateBlock.
    if (from < size)
      std::memcpy(writableBlock(block), data.data() + from, std::min<size_t>(blockSize, size - from));
    return true;
  };

  u32 firstData = 0;
  if (!fillDataBlock(0, firstData)) return false;
  if (size <= blockSize) {
    file = FileBlocks{storageSeedling, firstData, 1};
    return true;
  }

  u32 firstIndex = 0;
  if (!allocateBlock(firstIndex, error)) return false;
  setIndexPointer(writableBlock(firstIndex), 0, firstData);
  for (u32 i = 1; i < std::min<u32>(dataBlocks, pointersPerIndexBlock); ++i) {
    u32 block = 0;
    if (!fillDataBlock(i, block)) return false;
    setIndexPointer(writableBlock(firstIndex), i, block);
  }
  if (size <= saplingMaxBytes) {
    file = FileBlocks{storageSapling, firstIndex, dataBlocks + 1};
    return true;
  }

  u32 master = 0;
  if (!allocateBlock(master, error)) return false;
  setIndexPointer(writableBlock(master), 0, firstIndex);
  u32 indexBlocks = 1;
  u32 currentIndex = firstIndex;
  // Data block i goes into slot i % pointersPerIndexBlock of index block i /
  // pointersPerIndexBlock. At each multiple a new index block is allocated and recorded in the
  // master, so i = pointersPerIndexBlock starts the second index block at its slot 0.
  for (u32 i = pointersPerIndexBlock; i < dataBlocks; ++i) {
    if (i % pointersPerIndexBlock == 0) {
      if (!allocateBlock(currentIndex, error)) return false;
      setIndexPointer(writableBlock(master), i / pointersPerIndexBlock, currentIndex);
      ++indexBlocks;
    }
    u32 block = 0;
    if (!fillDataBlock(i, block)) return false;
    setIndexPointer(writableBlock(currentIndex), i % pointersPerIndexBlock, block);
  }
  file = FileBlocks{storageTree, master, dataBlocks + indexBlocks + 1};
  return true;
}
