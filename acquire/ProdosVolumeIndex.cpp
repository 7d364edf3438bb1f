// What the ProDOS volume editor keeps while a volume is proven consistent:
// an index of each directory it looked in, so that finding a name and the
// first free slot no longer walk the whole directory at every change.
//
// Only the editor changes a proven volume, and it never hands out a block of
// a directory reached from the volume directory (the check proved them all
// marked used), so an index goes stale only through the entry a change adds,
// which is applied when the change succeeds; a failed change leaves the
// index as it was, like the image.

#include <cassert>

#include "acquire/ProdosVolume.h"

using namespace prodos;

namespace {

std::string asciiUpper(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

void ProdosVolume::dropProof() {
  proven = false;
  indexes.clear();
}

const ProdosVolume::DirectoryIndex* ProdosVolume::indexOf(u32 keyBlock, bool isVolumeDirectory) const {
  if (!proven || !undoBlocks.empty()) return nullptr;
  if (const auto it = indexes.find(keyBlock); it != indexes.end()) {
    return it->second.isVolumeDirectory == isVolumeDirectory ? &it->second : nullptr;
  }
  DirectoryIndex index;
  index.isVolumeDirectory = isVolumeDirectory;
  std::string error;
  if (!walkDirectory(keyBlock, isVolumeDirectory, index.chain, error)) return nullptr;
  index.freeChainIndex = index.chain.size();
  for (size_t i = 0; i < index.chain.size(); ++i) {
    for (u32 slot = i == 0 ? 1 : 0; slot < entriesPerBlock; ++slot) {
      const EntryLocation at{index.chain[i], slot};
      const u8* entryBytes = slotAt(at);
      if (entryBytes[entry::storageAndNameLength] != 0) {
        index.names.emplace(asciiUpper(slotName(entryBytes)), at);  // the first of a name wins
      } else if (index.freeChainIndex == index.chain.size()) {
        index.freeChainIndex = i;
        index.freeSlot = slot;
      }
    }
  }
  return &indexes.emplace(keyBlock, std::move(index)).first->second;
}

bool ProdosVolume::lookUpEntry(const DirectoryRef& directory, std::string_view name,
                               std::optional<EntryLocation>& found, std::string& error) const {
  const DirectoryIndex* index = indexOf(directory.keyBlock, directory.isVolumeDirectory);
  if (index == nullptr) return findEntry(directory, name, found, error);
  const auto it = index->names.find(asciiUpper(name));
  found.reset();
  if (it != index->names.end()) found = it->second;
  return true;
}

void ProdosVolume::applyIndexUpdate() {
  if (!pendingIndexUpdate) return;
  const IndexUpdate update = *pendingIndexUpdate;
  pendingIndexUpdate.reset();
  const auto it = indexes.find(update.keyBlock);
  if (it == indexes.end()) return;  // built from the image when next needed
  DirectoryIndex& index = it->second;
  if (update.grownBlock != 0) {
    index.chain.push_back(update.grownBlock);
    index.freeChainIndex = index.chain.size() - 1;
    index.freeSlot = 0;
  }
  assert(index.freeChainIndex < index.chain.size() &&
         index.chain[index.freeChainIndex] == update.added.block && index.freeSlot == update.added.slot);
  index.names.emplace(asciiUpper(slotName(slotAt(update.added))), update.added);

  // The next free slot lies after the one just taken; slots only fill up.
  size_t position = index.freeChainIndex;
  for (u32 slot = update.added.slot + 1; position < index.chain.size(); ++position, slot = 0) {
    for (; slot < entriesPerBlock; ++slot) {
      if (slotAt({index.chain[position], slot})[entry::storageAndNameLength] == 0) {
        index.freeChainIndex = position;
        index.freeSlot = slot;
        return;
      }
    }
  }
  index.freeChainIndex = index.chain.size();
}
