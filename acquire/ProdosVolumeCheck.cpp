// The consistency check of the ProDOS volume editor and the block walks it
// shares with the changes. The check only reads the image: it claims every
// block a structure uses (boot blocks, bit map, then the directories
// depth-first, each directory's files before its subdirectories) and stops
// at the first block outside the volume, claimed twice, or marked free.

#include <string>

#include "acquire/ProdosVolume.h"
#include "core/ByteStream.h"
#include "core/HexText.h"
#include "services/CountText.h"

using namespace prodos;

// The proof is rebuilt from scratch: dropProof runs first, so a failing check leaves the volume
// unproven with no indexes, and ownerMap is reset to all unowned. proven is set only after every
// directory and file has been claimed.
bool ProdosVolume::checkConsistency(std::string& error) {
  if (image.empty()) {
    error = "no volume open";
    return false;
  }
  dropProof();
  ownerMap.assign(totalBlocks, 0);

  if (!claimBlock(0, "the boot loader", error) || !claimBlock(1, "the boot loader", error)) return false;
  const u32 bitMapEnd = bitMapPointer + bitMapBlockCount(totalBlocks);
  for (u32 block = bitMapPointer; block < bitMapEnd; ++block) {
    if (!claimBlock(block, "the volume bit map", error)) return false;
  }

  struct PendingDirectory {
    u32 keyBlock;
    bool isVolumeDirectory;
    std::string path;  // "/VOLUME/A/B"
  };
  std::vector<PendingDirectory> pending;  // last in, first out
  pending.push_back({volumeDirectoryKeyBlock, true, std::string("/").append(volumeName())});
  std::vector<u32> chain;
  std::vector<u32> fileBlocks;
  while (!pending.empty()) {
    const PendingDirectory directory = std::move(pending.back());
    pending.pop_back();
    std::string walkError;
    if (!walkDirectory(directory.keyBlock, directory.isVolumeDirectory, chain, walkError)) {
      error = directory.path + ": " + walkError;
      return false;
    }
    const std::string owner = "directory " + directory.path;
    // A directory's chain is claimed before its entries are read, so a subdirectory entry that
    // points back at an ancestor fails as a block used twice when popped, instead of being walked
    // again.
    for (u32 block : chain) {
      if (!claimBlock(block, owner, error)) return false;
    }
    for (size_t i = 0; i < chain.size(); ++i) {
      for (u32 slot = i == 0 ? 1 : 0; slot < entriesPerBlock; ++slot) {
        const EntryLocation location{chain[i], slot};
        const u8* entryBytes = slotAt(location);
        const u8 first = entryBytes[entry::storageAndNameLength];
        // A zero first byte marks an empty slot.
        if (first == 0) continue;
        std::string childPath = directory.path + "/" + slotName(entryBytes);
        const u8 storage = storageTypeOf(first);
        if (storage == storageSubdirectory) {
          pending.push_back({readU16LE(entryBytes + entry::keyPointer), false, std::move(childPath)});
        } else if (storage >= storageSeedling && storage <= storageExtended) {
          if (!walkFileBlocks(location, fileBlocks, error)) return false;
          for (u32 block : fileBlocks) {
            if (!claimBlock(block, childPath, error)) return false;
          }
        } else {
          error = childPath + " has storage type " + dollarHex(storage) + ", which this tool does not follow";
          return false;
        }
      }
    }
  }
  proven = true;
  return true;
}

// Tests run in order: inside the volume (ownerMap is indexed by block), not yet owned, then marked
// used in the bit map; each failure message names the owner.
bool ProdosVolume::claimBlock(u32 block, std::string_view owner, std::string& error) {
  if (block >= totalBlocks) {
    error = std::string(owner) + " uses block " + std::to_string(block) + ", outside the volume";
    return false;
  }
  if (ownerMap[block] != 0) {
    error = "block " + std::to_string(block) + " is used twice (again by " + std::string(owner) + ")";
    return false;
  }
  ownerMap[block] = 1;
  if (bitMapMarksFree(block)) {
    error = "block " + std::to_string(block) + " is used by " + std::string(owner) +
            " but the volume bit map marks it free";
    return false;
  }
  return true;
}

// Collects a directory's chain by following next pointers from the key block until one is 0. The
// key block must be 2 or above and inside the volume, and a subdirectory may not start at the
// volume directory's key block. The header must carry the expected storage type and the entry
// length and count the editor assumes.
bool ProdosVolume::walkDirectory(u32 keyBlock, bool isVolumeDirectory, std::vector<u32>& blocks,
                                 std::string& error) const {
  blocks.clear();
  if (keyBlock <= 1 || keyBlock >= totalBlocks ||
      (!isVolumeDirectory && keyBlock == volumeDirectoryKeyBlock)) {
    error = "directory key block " + std::to_string(keyBlock) + " is outside the volume";
    return false;
  }
  const u8* headerBytes = slotAt({keyBlock, 0});
  const u8 wanted = isVolumeDirectory ? storageVolumeDirectoryHeader : storageSubdirectoryHeader;
  if (storageTypeOf(headerBytes[header::storageAndNameLength]) != wanted) {
    error = "block " + std::to_string(keyBlock) + " holds no " +
            (isVolumeDirectory ? "volume directory" : "subdirectory") + " header";
    return false;
  }
  if (headerBytes[header::entryLength] != entryLength ||
      headerBytes[header::entriesPerBlock] != entriesPerBlock) {
    error = "directory at block " + std::to_string(keyBlock) + " does not use $27-byte entries, 13 per block";
    return false;
  }

  // The loop set: a walk number per block instead of a fresh set per walk.
  if (++chainWalkNumber == 0) {
    // Once the walk number wraps to 0, marks left by old walks could match new numbers, so all
    // marks are cleared and counting restarts at 1.
    std::fill(chainVisit.begin(), chainVisit.end(), 0);
    chainWalkNumber = 1;
  }
  for (u32 block = keyBlock; block != 0; block = readU16LE(blockAt(block) + chainNextOffset)) {
    // Blocks 0 and 1 are refused here too, as checkConsistency claims them for the boot loader.
    if (block <= 1 || block >= totalBlocks) {
      error = "directory chain points at block " + std::to_string(block) + ", outside the volume";
      return false;
    }
    // A block that already carries this walk's number was reached earlier in the same chain, so
    // following it would loop.
    if (chainVisit[block] == chainWalkNumber) {
      error = "directory chain loops back to block " + std::to_string(block);
      return false;
    }
    chainVisit[block] = chainWalkNumber;
    blocks.push_back(block);
  }
  return true;
}

// Accepts 1 through totalBlocks - 1, so a zero pointer passed here is refused.
bool ProdosVolume::checkBlockInVolume(u32 block, std::string_view kind, std::string_view name,
                                      std::string& error) const {
  if (block >= 1 && block < totalBlocks) return true;
  error =
      std::string(name) + ": " + std::string(kind) + " " + std::to_string(block) + " is outside the volume";
  return false;
}

// Adds every nonzero pointer of an index block; zero pointers are holes of a sparse file and own
// no block.
bool ProdosVolume::walkIndexBlock(u32 block, std::string_view kind, std::string_view name,
                                  std::vector<u32>& blocks, std::string& error) const {
  const u8* index = blockAt(block);
  for (u32 i = 0; i < pointersPerIndexBlock; ++i) {
    const u32 pointer = indexPointer(index, i);
    if (pointer == 0) continue;  // a hole
    if (!checkBlockInVolume(pointer, kind, name, error)) return false;
    blocks.push_back(pointer);
  }
  return true;
}

// Adds the key block first. A seedling is only that block, a sapling adds its data blocks, and a
// tree adds each index block followed by its data blocks. Any other storage type is refused, which
// also catches a bad mini entry of an extended file.
bool ProdosVolume::walkForkBlocks(u8 storageType, u32 keyBlock, std::string_view name,
                                  std::vector<u32>& blocks, std::string& error) const {
  if (!checkBlockInVolume(keyBlock, "key block", name, error)) return false;
  blocks.push_back(keyBlock);
  switch (storageType) {
    case storageSeedling:
      return true;
    case storageSapling:
      return walkIndexBlock(keyBlock, "data block", name, blocks, error);
    case storageTree: {
      const u8* master = blockAt(keyBlock);
      for (u32 i = 0; i < pointersPerIndexBlock; ++i) {
        const u32 index = indexPointer(master, i);
        if (index == 0) continue;
        if (!checkBlockInVolume(index, "index block", name, error)) return false;
        blocks.push_back(index);
        if (!walkIndexBlock(index, "data block", name, blocks, error)) return false;
      }
      return true;
    }
    default:
      error = std::string(name) + ": storage type " + dollarHex(storageType) + " is not a standard file";
      return false;
  }
}

// Lists every block an entry owns, key block included, after checking that the entry lies inside
// the volume and its key pointer is in range.
bool ProdosVolume::walkFileBlocks(EntryLocation location, std::vector<u32>& blocks,
                                  std::string& error) const {
  blocks.clear();
  if (location.block >= totalBlocks || location.slot >= entriesPerBlock) {
    error = "entry at block " + std::to_string(location.block) + ", slot " + std::to_string(location.slot) +
            " is outside the volume";
    return false;
  }
  const u8* entryBytes = slotAt(location);
  const std::string name = slotName(entryBytes);
  const u8 storage = storageTypeOf(entryBytes[entry::storageAndNameLength]);
  const u32 keyBlock = readU16LE(entryBytes + entry::keyPointer);
  if (!checkBlockInVolume(keyBlock, "key block", name, error)) return false;

  switch (storage) {
    case storageSeedling:
    case storageSapling:
    case storageTree:
      return walkForkBlocks(storage, keyBlock, name, blocks, error);
    // An extended file owns its key block, which holds two mini entries: the data fork's at offset
    // 0 and the resource fork's at resourceForkOffset. Each is walked like a plain file, and a
    // failure is tagged with its fork.
    case storageExtended: {
      blocks.push_back(keyBlock);
      const u8* extended = blockAt(keyBlock);
      for (u32 half : {0u, resourceForkOffset}) {
        const u8* mini = extended + half;
        if (!walkForkBlocks(mini[miniEntry::storageType], readU16LE(mini + miniEntry::keyBlock), name, blocks,
                            error)) {
          error += half == 0 ? " (data fork)" : " (resource fork)";
          return false;
        }
      }
      return true;
    }
    case storagePascalArea: {
      const u32 length = readU16LE(entryBytes + entry::blocksUsed);
      // A Pascal area is the blocksUsed blocks starting at the key pointer, so key 100 and length
      // 3 give blocks 100, 101 and 102; an empty area, or one running past the last block, is
      // refused.
      if (length == 0 || keyBlock + length > totalBlocks) {
        error = name + ": Pascal area of " + counted(length, "block") + " from " + std::to_string(keyBlock) +
                " is outside the volume";
        return false;
      }
      for (u32 block = keyBlock; block < keyBlock + length; ++block) blocks.push_back(block);
      return true;
    }
    default:
      error = name + ": storage type " + dollarHex(storage) + " is not a standard file";
      return false;
  }
}
