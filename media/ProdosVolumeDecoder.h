#pragma once
// The state of one pass of decodeVolumeToFolder (media/ProdosFolderDecoder.h):
// the walk over the volume's directories (ProdosFolderDecoder.cpp) and the
// step that brings one extracted file into its host folder
// (ProdosFolderEntry.cpp). Used by those two files only.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "media/HostNames.h"
#include "media/ProdosFolderDecoder.h"
#include "platform/FolderHandle.h"

namespace qelp {

class ProDOSVolumeDecoder final {
 public:
  static constexpr u64 maxDepth = 16;                    // deeper directories are not written
  static constexpr u64 minDirectoryBudget = 2048;        // subdirectories a pass may enter, at least
  static constexpr u64 writeBudgetBytes = 536'870'912;   // 512 MiB written to the host per pass
  static constexpr u64 readBudgetBytes = 1'073'741'824;  // 1 GiB of file data extracted per pass
  static constexpr u32 maxChainBlocks = 65535;           // blocks walked in one directory chain
  static constexpr size_t maxNamesKept = 4;              // names listed in the summary

  // A host folder the pass writes into.
  struct Folder {
    std::filesystem::path path;         // as the pass names it (the served folder / host names)
    platform::FolderHandle handle;      // the folder itself, reached without following links
    std::vector<std::string> relative;  // its host names from the served folder down
  };

  // What one directory's pass keeps while it runs.
  struct DirectoryState {
    const Folder* folder = nullptr;
    CaseMap caseMap;                 // lower-cased -> actual names now in the folder
    std::vector<HostEntry> listing;  // the folder as it was served
    NameSet claimedNames;            // host names taken in this folder in this pass
    NameSet claimedLowerNames;       // the same, lower-cased
    NameSet skippedLowerNames;       // lower-cased names of listing entries not served
    std::unordered_map<std::string, const HostEntry*> filesByName;  // served files by ProDOS name
    std::unordered_map<std::string, const HostEntry*> dirsByName;   // served folders by ProDOS name
  };

  ProDOSVolumeDecoder(const std::vector<u8>& volume, FolderDecodeResult& result,
                      std::optional<i64> lastSyncTime, FingerprintRegistry* fingerprints, bool convertText,
                      const MountListings* mountListings);

  // Writes the directory whose chain starts at `keyBlock` into `folder`;
  // depth 0 is the volume directory.
  void decodeDirectory(u32 keyBlock, const Folder& folder, u64 depth);

  // Brings one extracted file into the directory's host folder.
  void writeFileEntry(const u8* entry, const std::string& name, const std::string& workName,
                      std::vector<u8>& data, u64 fingerprint, DirectoryState& directory);

  // Appends the data blocks one index block lists, at most `remaining`
  // bytes; false when a pointer lies past the image.
  bool readIndexBlockData(u32 indexBlock, u64& remaining, std::vector<u8>& out) const;

  // --- inputs ---
  const std::vector<u8>& volume;             // the image (not owned)
  const u64 totalBlocks;                     // image length / 512
  FolderDecodeResult& result;                // being filled (not owned)
  const std::optional<i64> lastSyncTime;     // previous pass's sync time
  FingerprintRegistry* const fingerprints;   // may be null
  const bool convertText;                    // text files get host line ends
  const MountListings* const mountListings;  // may be null
  HostLockBits* lockBits = nullptr;          // the served folder's unlock bits; may be null
  // --- pass state ---
  std::unordered_set<u16> visitedBlocks;  // directory blocks walked (cycles, cross-links)
  u64 directoryBudget;                    // subdirectories that may still be entered
  u64 writeBudget = writeBudgetBytes;     // bytes that may still be written
  u64 readBudget = readBudgetBytes;       // file bytes that may still be extracted
  bool aborted = false;                   // a fatal error stopped the pass
  i64 newestWriteTime = 0;                // latest last-write time read back from a written file
  i64 passStartTime = 0;                  // file time when the pass began
  std::filesystem::path servedRoot;       // weakly canonical served folder

 private:
  // Entry kinds of one directory block slot.
  void decodeSubdirectory(const u8* entry, const std::string& name, DirectoryState& directory, u64 depth,
                          bool& endWalk);
  void decodeFile(const u8* entry, const std::string& name, DirectoryState& directory);
  void buildDirectoryState(DirectoryState& directory);
  // Whether the chain from `keyBlock` holds an active entry (the test for a
  // directory too deep to write); remembered per block, so that no chain is
  // walked twice in a pass.
  bool chainHasActiveEntry(u32 keyBlock);

  // One extracted file on its way into its host folder: the entry, and what
  // the steps of writeFileEntry find out about it, in their order.
  struct EntryWrite {
    const std::string& name;      // the ProDOS name
    const std::string& workName;  // the name without trailing dots, for the host and messages
    u64 fingerprint = 0;          // of the guest's bytes
    u8 fileType = 0;
    u16 auxType = 0;
    u8 access = 0;  // the ProDOS access byte
    // chooseHostName
    std::string hostCandidate{};  // the host name the entry asks for
    bool exists = false;          // a host file of that name (in any case) is there
    // readChangeAndLock
    const HostEntry* served = nullptr;  // the host file served for this entry, if any
    bool servedWithContent = false;     // ... with its fingerprint and access known
    bool unchanged = false;             // the guest's bytes are those last served or settled
    bool lockChanged = true;            // the guest's lock differs from the one last seen
    // nameServedFile
    std::string oldName{};                    // the served file's host name
    bool sameName = false;                    // the file keeps its served name
    std::optional<std::string> renameFrom{};  // the served file is renamed from this name (a new type)
    std::string unique{};                     // the host name the file gets
    std::filesystem::path target{};           // the folder's path / unique
  };

  // The steps of writeFileEntry; each but the last returns false when the
  // entry needs nothing more (settled, skipped, or the pass aborted).
  // The host name the entry asks for; false for a name unsafe on the host.
  bool chooseHostName(EntryWrite& write, DirectoryState& directory);
  // Whether the guest changed the bytes or the lock since the host file was
  // served; false when the host deleted an unchanged file.
  bool readChangeAndLock(EntryWrite& write, const DirectoryState& directory);
  // The file's host name: the served one while the type stays, else a new
  // one. An unchanged file is settled, or renamed for its new type, here.
  bool nameServedFile(EntryWrite& write, DirectoryState& directory);
  // Host line ends for a text file; refuses a target outside the served folder.
  bool prepareWrite(EntryWrite& write, std::vector<u8>& data, const DirectoryState& directory);
  // A host file changed on the host since the last pass is kept and the
  // guest's bytes go to a conflict copy; false then.
  bool keepHostChanges(EntryWrite& write, const std::vector<u8>& data, const DirectoryState& directory);
  // Renames for a new type, writes the bytes and settles the file.
  void replaceHostFile(EntryWrite& write, const std::vector<u8>& data, DirectoryState& directory);

  // The folder of copies for a conflict in `folder`, made on demand; false
  // with the pass aborted when it cannot be made.
  bool openConflictFolder(const Folder& folder, platform::FolderHandle& out);
  // Bookkeeping after a file is settled: the host lock follows the guest's,
  // and the fingerprint of what the guest now has is recorded.
  void recordWrittenFile(const DirectoryState& directory, const EntryWrite& write);
  // The folder's case map after the file was renamed from oldName to unique.
  void noteRenamed(DirectoryState& directory, const EntryWrite& write);

  void noteFailedName(const std::string& name);
  void noteFailedNameWhenValid(const std::string& name);
  void warn(const std::string& message) const;

  std::vector<i8> activeFromBlock;  // chainHasActiveEntry per block: -1 unknown, 0 no, 1 yes
};

}  // namespace qelp
