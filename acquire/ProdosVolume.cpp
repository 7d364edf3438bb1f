// Formatting, opening, names, paths, lookups and the undo record of the
// ProDOS volume editor. The changes are in ProdosVolumeChanges.cpp, the
// consistency check and the block walks in ProdosVolumeCheck.cpp.

#include "acquire/ProdosVolume.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/ByteStream.h"
#include "core/HexText.h"
#include "services/CountText.h"

using namespace prodos;

namespace {

bool isUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
// Letters here are upper case only, because checkName upper-cases a name before testing it.
bool isNameCharacter(char c) { return isUpperLetter(c) || (c >= '0' && c <= '9') || c == '.'; }

// A path component that is no valid name but may still be the name of an
// existing entry written by other software.
bool isUnusualExistingName(const std::string& name) {
  // Accepts printable ASCII without space, 1 to maxNameLength characters long. parsePath keeps
  // such a component as typed, for example "A-B" or "1ST", so that findEntry can still match it
  // ignoring case.
  if (name.empty() || name.size() > maxNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 33 && byte <= 126;
  });
}

}  // namespace

// The image starts zeroed, and only blocks after the bit map are set free. Blocks 0 through the
// end of the bit map therefore stay marked used. The count must leave room for the bit map plus
// six more blocks and be at least 7.
std::vector<u8> ProdosVolume::format(u32 blockCount, const std::string& name, std::string& error, u16 date,
                                     u16 time) {
  std::string volumeName;
  std::string nameError;
  if (!checkName(name, volumeName, nameError)) {
    error = "bad volume name: " + nameError;
    return {};
  }
  const u64 bitMapBlocks = (u64{blockCount} + blocksPerBitMapBlock - 1) / blocksPerBitMapBlock;
  if (blockCount > maxBlocks || blockCount < bitMapBlocks + 6 || blockCount < 7) {
    error = "a volume holds 7 to 65,535 blocks, not " + groupedDigits(blockCount);
    return {};
  }

  std::vector<u8> bytes(size_t{blockCount} * blockSize, 0);
  const u32 lastDirectoryBlock = volumeDirectoryKeyBlock + volumeDirectoryBlocks - 1;
  // Links the volume directory blocks into a chain. The key block's previous link and the last
  // block's next link are both 0.
  for (u32 block = volumeDirectoryKeyBlock; block <= lastDirectoryBlock; ++block) {
    u8* at = bytes.data() + blockOffset(block);
    writeU16LE(at + chainPreviousOffset, static_cast<u16>(block == volumeDirectoryKeyBlock ? 0 : block - 1));
    writeU16LE(at + chainNextOffset, static_cast<u16>(block == lastDirectoryBlock ? 0 : block + 1));
  }

  // Slot 0 of the key block holds the volume directory header. Its first byte packs the storage
  // type in the high nibble and the name length in the low one.
  u8* headerBytes = bytes.data() + slotOffset(volumeDirectoryKeyBlock, 0);
  headerBytes[header::storageAndNameLength] =
      static_cast<u8>(storageVolumeDirectoryHeader << 4 | volumeName.size());
  std::memcpy(headerBytes + header::name, volumeName.data(), volumeName.size());
  writeU16LE(headerBytes + header::creation, date);
  writeU16LE(headerBytes + header::creation + 2, time);
  headerBytes[header::access] = headerAccess;
  headerBytes[header::entryLength] = entryLength;
  headerBytes[header::entriesPerBlock] = entriesPerBlock;
  writeU16LE(headerBytes + header::bitMapPointer, formattedBitMapPointer);
  writeU16LE(headerBytes + header::totalBlocks, static_cast<u16>(blockCount));

  u8* bitMap = bytes.data() + blockOffset(formattedBitMapPointer);
  for (u32 block = formattedBitMapPointer + static_cast<u32>(bitMapBlocks); block < blockCount; ++block) {
    setBitMapFree(bitMap, block, true);
  }
  return bytes;
}

// Every check runs on the incoming bytes before any member changes, so a failure leaves the open
// volume as it was. At least 3 blocks are needed because the header sits in block 2.
bool ProdosVolume::open(std::vector<u8> bytes, std::string& error) {
  if (bytes.size() % blockSize != 0) {
    error = "image size is not a multiple of 512 bytes";
    return false;
  }
  const u64 imageBlocks = bytes.size() / blockSize;
  if (imageBlocks < 3 || imageBlocks > maxBlocks) {
    error = "image is " + counted(imageBlocks, "block") + "; a ProDOS volume needs 3 to 65,535";
    return false;
  }
  const u8* headerBytes = bytes.data() + slotOffset(volumeDirectoryKeyBlock, 0);
  const u8 first = headerBytes[header::storageAndNameLength];
  if (storageTypeOf(first) != storageVolumeDirectoryHeader || nameLengthOf(first) == 0) {
    error = "no ProDOS volume directory header at block 2";
    return false;
  }
  if (headerBytes[header::entryLength] != entryLength ||
      headerBytes[header::entriesPerBlock] != entriesPerBlock) {
    error = "volume directory has entry_length " + dollarHex(headerBytes[header::entryLength]) +
            " / entries_per_block " + dollarHex(headerBytes[header::entriesPerBlock]) +
            " (ProDOS uses $27 / $0D)";
    return false;
  }
  const u32 claimedBlocks = readU16LE(headerBytes + header::totalBlocks);
  // An image larger than the claimed volume is accepted; only a claim past the image's end fails.
  if (claimedBlocks > imageBlocks) {
    error = "volume claims " + counted(claimedBlocks, "block") + " but the image holds " +
            groupedDigits(imageBlocks);
    return false;
  }
  const u32 bitMapBlocks = bitMapBlockCount(claimedBlocks);
  const u32 bitMapStart = readU16LE(headerBytes + header::bitMapPointer);
  // The bit map must start after block 2 and end inside the volume. With a one-block map at block
  // 6, claimedBlocks must be at least 7.
  if (!(claimedBlocks > 2 && bitMapStart > 2 && claimedBlocks >= bitMapStart + bitMapBlocks)) {
    error = "volume bit map (block " + std::to_string(bitMapStart) + ", " + counted(bitMapBlocks, "block") +
            ") does not fit in " + counted(claimedBlocks, "block");
    return false;
  }

  image = std::move(bytes);
  totalBlocks = claimedBlocks;
  bitMapPointer = bitMapStart;
  allocationHint = 0;
  dropProof();  // the new bytes have not been checked
  usedBelow = 0;
  // All marks are zeroed with changeNumber 0. beginUndo raises the number before a change, so no
  // block counts as already saved. chainVisit starts the same way, against walk number 0.
  savedInChange.assign(imageBlocks, 0);
  changeNumber = 0;
  undoBlocks.clear();
  undoBytes.clear();
  chainVisit.assign(totalBlocks, 0);
  chainWalkNumber = 0;
  return true;
}

std::vector<u8> ProdosVolume::takeImage() {
  std::vector<u8> taken = std::move(image);
  // A moved-from vector is not promised empty, so clear() makes isOpen() false for certain.
  image.clear();
  totalBlocks = 0;
  bitMapPointer = 0;
  allocationHint = 0;
  dropProof();
  usedBelow = 0;
  return taken;
}

std::string ProdosVolume::volumeName() const {
  if (image.empty()) return {};
  return slotName(slotAt({volumeDirectoryKeyBlock, 0}));
}

// Only ASCII a-z are upper-cased. Errors quote the name as given, and `normalised` is written only
// on success. Example: "games.1" gives "GAMES.1", while "1st" fails on its first character.
bool ProdosVolume::checkName(const std::string& name, std::string& normalised, std::string& error) {
  if (name.empty()) {
    error = "a name cannot be empty";
    return false;
  }
  if (name.size() > maxNameLength) {
    error = "'" + name + "' is longer than 15 characters";
    return false;
  }
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!isUpperLetter(upper[0])) {
    error = "'" + name + "' does not begin with a letter";
    return false;
  }
  if (!std::all_of(upper.begin(), upper.end(), isNameCharacter)) {
    error = "'" + name + "' may hold only letters, digits and '.'";
    return false;
  }
  normalised = std::move(upper);
  return true;
}

bool ProdosVolume::checkLeafName(const std::string& name, std::string& normalised, std::string& error) {
  std::string nameError;
  if (!checkName(name, normalised, nameError)) {
    error = "bad name: " + nameError;
    return false;
  }
  return true;
}

// Splits on '/' and drops empty pieces, so "A//B/" gives A and B. The loop runs until start passes
// size(), so the last piece is taken. With a leading '/', the first piece must name this volume,
// ignoring case, and is removed: "/work/games" on volume WORK gives GAMES.
bool ProdosVolume::parsePath(const std::string& path, std::vector<std::string>& components,
                             std::string& error) const {
  components.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }

  if (!path.empty() && path[0] == '/' && !components.empty()) {
    const std::string stored = volumeName();
    if (!equalsIgnoringAsciiCase(components.front(), stored)) {
      error = "path names volume /" + components.front() + " but this volume is /" + stored;
      return false;
    }
    components.erase(components.begin());
  }

  for (std::string& component : components) {
    std::string normalised;
    std::string nameError;
    if (checkName(component, normalised, nameError)) {
      component = std::move(normalised);
    } else if (!isUnusualExistingName(component)) {
      error = "bad name: " + nameError;
      return false;
    }
  }

  // Reached by "/", an empty path, or a path naming only the volume.
  if (components.empty()) {
    error = "no file name in '" + path + "'";
    return false;
  }
  return true;
}

// Starts at the volume directory (the default DirectoryRef) and descends one subdirectory per name
// through its key pointer. An empty list names the volume directory itself. Lookups go through
// lookUpEntry, which may answer from the kept index.
bool ProdosVolume::resolveDirectory(const std::vector<std::string>& names, DirectoryRef& directory,
                                    std::string& error) const {
  directory = DirectoryRef{};
  for (const std::string& name : names) {
    std::optional<EntryLocation> found;
    if (!lookUpEntry(directory, name, found, error)) return false;
    if (!found) {
      error = name + ": no such directory";
      return false;
    }
    const u8* entryBytes = slotAt(*found);
    if (storageTypeOf(entryBytes[entry::storageAndNameLength]) != storageSubdirectory) {
      error = name + " is not a directory";
      return false;
    }
    directory = DirectoryRef{readU16LE(entryBytes + entry::keyPointer), false, *found};
  }
  return true;
}

bool ProdosVolume::resolveParent(const std::string& path, DirectoryRef& parent, std::string& leaf,
                                 std::string& error) const {
  std::vector<std::string> components;
  if (!parsePath(path, components, error)) return false;
  // parsePath succeeds only with at least one component, so back() exists.
  leaf = std::move(components.back());
  components.pop_back();
  return resolveDirectory(components, parent, error);
}

// Scans each chain block's slots in order, skipping slot 0 of the key block (the header) and slots
// whose first byte is 0. The name length in the low nibble is checked first, so only names of
// equal length are compared. The first match in chain order wins.
bool ProdosVolume::findEntry(const DirectoryRef& directory, std::string_view name,
                             std::optional<EntryLocation>& found, std::string& error) const {
  found.reset();
  std::vector<u32> chain;
  if (!walkDirectory(directory.keyBlock, directory.isVolumeDirectory, chain, error)) return false;
  for (size_t i = 0; i < chain.size(); ++i) {
    for (u32 slot = i == 0 ? 1 : 0; slot < entriesPerBlock; ++slot) {
      const u8* entryBytes = slotAt({chain[i], slot});
      const u8 first = entryBytes[entry::storageAndNameLength];
      if (first == 0 || nameLengthOf(first) != name.size()) continue;
      const std::string_view stored(reinterpret_cast<const char*>(entryBytes + entry::name), name.size());
      if (equalsIgnoringAsciiCase(stored, name)) {
        found = EntryLocation{chain[i], slot};
        return true;
      }
    }
  }
  return true;
}

bool ProdosVolume::bitMapMarksFree(u32 block) const {
  return prodos::bitMapMarksFree(blockAt(bitMapPointer), block);
}

// A block is saved only on its first write in a change, when its mark differs from changeNumber.
// The undo record therefore holds its bytes from before the change. undoBlocks[i] pairs with the
// 512 bytes at undoBytes[i * blockSize].
u8* ProdosVolume::writableBlock(u32 block) {
  assert(block < savedInChange.size());
  if (savedInChange[block] != changeNumber) {
    savedInChange[block] = changeNumber;
    undoBlocks.push_back(block);
    const u8* before = blockAt(block);
    undoBytes.insert(undoBytes.end(), before, before + blockSize);
  }
  return image.data() + blockOffset(block);
}

void ProdosVolume::beginUndo() {
  undoBlocks.clear();
  undoBytes.clear();
  // A mark of 0 would otherwise match every block never saved. On wrap, all marks are cleared and
  // numbering restarts at 1.
  if (++changeNumber == 0) {  // wrapped: forget every old mark
    std::fill(savedInChange.begin(), savedInChange.end(), 0);
    changeNumber = 1;
  }
}

// Each block appears once, with its bytes from before the change, so the order of restoring does
// not matter.
void ProdosVolume::rollBack() {
  for (size_t i = 0; i < undoBlocks.size(); ++i) {
    std::memcpy(image.data() + blockOffset(undoBlocks[i]), undoBytes.data() + i * blockSize, blockSize);
  }
  undoBlocks.clear();
  undoBytes.clear();
}
