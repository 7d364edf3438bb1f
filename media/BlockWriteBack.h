#pragma once
// Background write-back of 512-byte block images.
//
// A block backing (a hard-disk volume image held in memory as 512-byte
// blocks) does not own a thread: each write-back of its changed blocks is
// packed as a CommitRequest and handed to the process-wide executor, which
// runs it as an asynchronous task on a thread of its own and returns an
// operation handle the backing polls later.
//
// Tasks may run side by side, but one backing's write-backs must reach the
// file in the order they were taken. Each request therefore carries a
// barrier chained after the previous request's: its run first waits until
// every earlier barrier of the chain has been released, and a barrier is
// released when its write-back ends, or when its request is destroyed
// unrun (through the ticket), so a lost request never blocks later ones.
//
//   backing:  ticket = {executor.makeBarrier(lastBarrier)}; lastBarrier = its barrier
//             op = executor.submit(std::move(request), op in flight)
//   task:     request.run(message)  ->  wait for predecessors, write, release
//
// The backing keeps its blocks in memory with one dirty bit and one stamp
// per block. Once a step (commit, under the machine mutex) finds it dirty
// it waits a second, then snapshots the dirty blocks into a request; the
// bits stay set until the write-back is known to have succeeded, and only
// the blocks not rewritten meanwhile (same stamp) are cleared then. Failures
// back off 5, 10, 20, 40, then 80 s. An image another program changed is
// never written: the next step diverts every later write-back to a new
// "<stem>.guest-<seconds>-<tag><ext>" copy beside it, holding the whole
// volume. A volume served from a host folder goes back into that folder
// through the ProDOS folder pass (media/ProdosFolderDecoder.h) instead.

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/FileIdentity.h"
#include "services/Types.h"

namespace qelp {

struct CommitRequest;
// The folder write-back's inputs (media/HostFileStore.h and
// media/ProdosFolderDecoder.h): the fingerprint registry (a mutex followed
// by the registry) and the listings of a served folder.
struct FolderFingerprintRegistry;
struct FolderMountListings;

class Block512Backing {
 public:
  // The outcome of one write-back.
  struct WriteBackResult {
    bool ok = false;
    std::string message;  // why it failed; empty on success
  };

  // The handle of one submitted write-back.
  class WriteBackOperation {
   public:
    virtual ~WriteBackOperation() = default;
    // The write-back has finished; never waits.
    virtual bool isReady() const = 0;
    // A copy of the outcome, waiting for the write-back when it has not
    // finished; may be called any number of times.
    virtual WriteBackResult result() const = 0;
  };

  // One link of a backing's chain of write-backs.
  class CommitBarrier {
   public:
    virtual ~CommitBarrier() = default;
    // Returns once every earlier barrier of the chain has been released.
    virtual void waitForPredecessors() = 0;
    // Opens this barrier; only the first call has an effect.
    virtual void release() = 0;
  };

  // Holds a request's barrier and releases it when destroyed, so that a
  // request that never runs still lets the later ones through.
  struct CommitTicket {
    std::shared_ptr<CommitBarrier> barrier;

    CommitTicket() = default;
    explicit CommitTicket(std::shared_ptr<CommitBarrier> barrier) : barrier(std::move(barrier)) {}
    ~CommitTicket() {
      if (barrier) barrier->release();
    }
    CommitTicket(const CommitTicket&) = delete;
    CommitTicket& operator=(const CommitTicket&) = delete;
  };

  class WriteBackExecutor {
   public:
    virtual ~WriteBackExecutor() = default;
    // A new barrier chained after `previous`, or unchained when `previous`
    // is empty or already complete.
    virtual std::shared_ptr<CommitBarrier> makeBarrier(std::shared_ptr<CommitBarrier> previous) = 0;
    // Starts the write-back as a task of its own and returns its handle; the
    // task keeps `previous` (the operation in flight before) referenced.
    // Throws std::system_error when no task can be started.
    virtual std::shared_ptr<WriteBackOperation> submit(CommitRequest request,
                                                       std::shared_ptr<WriteBackOperation> previous) = 0;
  };

  // One bit per block, kept in 64-bit words, so that finding the set bits
  // of a large volume costs one test per 64 blocks.
  class BlockBits {
   public:
    void assign(size_t count, bool value) {
      bitCount = count;
      words.assign((count + 63) / 64, value ? ~u64{0} : 0);
      if (value && count % 64 != 0) words.back() = (u64{1} << (count % 64)) - 1;
    }
    size_t size() const { return bitCount; }
    bool operator[](size_t i) const { return (words[i / 64] >> (i % 64) & 1) != 0; }
    void set(size_t i) { words[i / 64] |= u64{1} << (i % 64); }
    void reset(size_t i) { words[i / 64] &= ~(u64{1} << (i % 64)); }
    void resetAll() { std::fill(words.begin(), words.end(), 0); }
    bool any() const {
      return std::any_of(words.begin(), words.end(), [](u64 word) { return word != 0; });
    }
    // Calls `visit(i)` for every set bit, ascending.
    template <typename Visit>
    void forEachSet(Visit&& visit) const {
      for (size_t w = 0; w < words.size(); ++w) {
        for (u64 word = words[w]; word != 0; word &= word - 1) visit(w * 64 + std::countr_zero(word));
      }
    }

   private:
    std::vector<u64> words;  // bit i in word i / 64, at i % 64
    size_t bitCount = 0;
  };

  // A block as a write-back took it.
  struct StampedBlock {
    u32 block = 0;  // block number
    u64 stamp = 0;  // its blockStamps entry when the snapshot was taken
  };

  static constexpr u64 bytesPerBlock = 512;
  static constexpr i64 commitDelayNanos = 1'000'000'000;   // after the first dirty step, and after a success
  static constexpr i64 submitRetryNanos = 5'000'000'000;   // after a write-back could not be started
  static constexpr i64 firstBackOffNanos = 5'000'000'000;  // after one failure; doubles per failure
  static constexpr u32 maxFailureCount = 5;                // back-off stops doubling at 80 s

  // --- write-back state (on the CPU thread, under the machine mutex) ---
  std::shared_ptr<void> keepAlive;               // each request holds a copy for its lifetime
  std::shared_ptr<WriteBackExecutor> executor;   // set by the controller before each commit
  std::shared_ptr<CommitBarrier> lastBarrier;    // the barrier of the newest request
  std::shared_ptr<WriteBackOperation> inFlight;  // the submitted write-back, or null
  std::vector<StampedBlock> inFlightBlocks;      // its blocks with their stamps when taken
  std::vector<u64> blockStamps;                  // per block; changed by every rewrite of the block
  u64 epoch = 0;                                 // results are applied only while equal to
  u64 submittedEpoch = 0;                        //   the epoch when their request was taken
  u64 tag = 0;                                   // goes into guest-copy names
  i64 nextCommitTime = 0;                        // steady-clock ns; 0 = not set
  std::string lastError;                         // the last failure, empty after a success
  std::vector<u8> data;                          // the volume, 512 bytes per block
  u64 dataOffset = 0;                            // file offset of block 0 (the container header's size)
  u64 dataLength = 0;                            // bytes of block data in the file
  BlockBits dirtyBits;                           // one per block
  bool anyDirty = false;                         // some bit is set
  bool mounted = false;                          // a write-back needs mounted and persistent
  bool writeProtected = false;                   //   set and writeProtected clear
  bool persistent = false;
  bool folderBacked = false;  // the volume is served from a host folder
  // The folder pass's inputs, passed to it unchanged.
  bool convertText = false;      // text files get host line ends
  bool hasLastSyncTime = false;  // lastSyncTime is set
  i64 lastSyncTime = 0;          // file time (100 ns since 1601) of the last pass
  std::shared_ptr<FolderFingerprintRegistry> fingerprints;
  std::shared_ptr<FolderMountListings> mountListings;
  std::string folderPath;         // the host folder of a folder-backed volume
  std::string imagePath;          // where write-backs go (the guest copy once diverted)
  FileIdentity mountIdentity;     // the image at mount; cleared by a diversion
  bool wholeCopyPending = false;  // the next write-back creates the guest copy
  u32 failureCount = 0;           // 0..5
  bool diverted = false;          // imagePath names the guest copy
  std::string mountedPath;        // the image path before the diversion
  std::shared_ptr<std::atomic<int>> changedElsewhere = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> copyWritten = std::make_shared<std::atomic<bool>>(false);
  // The name the guest copy took, written before copyWritten is set (the
  // planned name may have been taken by a file of someone else).
  std::shared_ptr<std::string> guestCopyPath = std::make_shared<std::string>();
  bool enabled = false;  // background write-back wanted
  bool closed = false;   // being shut down

  // --- the block store ---
  // Takes the volume (whole blocks) with every block clean.
  void setVolume(std::vector<u8> volume);
  u32 blockCount() const { return static_cast<u32>(data.size() / bytesPerBlock); }
  // Copies block `block` out; false when there is no such block.
  bool readBlock(u32 block, u8* out) const;
  // Stores block `block`, marks it dirty and gives it a new stamp; false
  // when there is no such block or the volume is not writable.
  bool writeBlock(u32 block, const u8* bytes);

  // --- write-back (CPU thread) ---
  // The once-per-step tick: collects a finished write-back, then starts the
  // next when the blocks are due. Returns the write-back in flight, if any.
  std::shared_ptr<WriteBackOperation> commit(bool force);
  // Collects a finished write-back without waiting for one.
  void pollCommit();
  // Snapshots the dirty blocks (or the whole volume of a folder-backed
  // backing) into a request and clears their bits; `blockBuffer` is reused
  // for the block bytes.
  CommitRequest prepareCommit(std::vector<u8> blockBuffer);
  // Sets the dirty bits of these blocks again (numbers past the volume are ignored).
  void remarkDirty(const std::vector<u32>& blocks);

 private:
  // Moves imagePath to a new guest copy's name beside the image.
  void divertToGuestCopy();
  u64 nextStamp = 0;  // last stamp handed out by writeBlock
};

// One write-back, moved from the backing into its task; movable, not copyable.
struct CommitRequest {
  std::shared_ptr<Block512Backing::CommitTicket> ticket;  // this write-back's barrier; empty without executor
  std::shared_ptr<void> keepAlive;                        // kept alive for the life of the request
  bool valid = false;                                     // carries a write-back; else run succeeds at once
  bool folderBacked = false;                              // the volume goes back into a host folder
  FileIdentity mountIdentity;                             // the image as mounted or as we last wrote it
  std::vector<u8> wholeCopy;                              // every block, when a new guest copy is due
  std::shared_ptr<std::atomic<int>> changedElsewhere;     // set when another program changed the image
  std::shared_ptr<std::atomic<bool>> copyWritten;         // set once the guest copy exists
  std::shared_ptr<std::string> guestCopyPath;             // receives the name the new copy took
  std::string imagePath;                                  // the file written (the guest copy once diverted)
  std::string folderPath;                                 // the host folder of a folder-backed volume
  u64 dataOffset = 0;                                     // file offset of block 0 (0 for a guest copy)
  u64 dataLength = 0;                                     // bytes of block data the file must hold
  std::vector<u32> dirtyBlocks;                           // blocks to write, ascending
  std::vector<u8> blockBytes;                             // their 512-byte contents, in the same order
  std::vector<u8> volumeBytes;                            // the whole volume, folder-backed only
  // The folder pass's inputs, passed through unchanged.
  bool hasLastSyncTime = false;
  i64 lastSyncTime = 0;
  bool convertText = false;
  std::shared_ptr<FolderFingerprintRegistry> fingerprints;
  std::shared_ptr<FolderMountListings> mountListings;

  CommitRequest() = default;
  ~CommitRequest() = default;
  CommitRequest(CommitRequest&&) noexcept = default;
  CommitRequest& operator=(CommitRequest&&) noexcept = default;
  CommitRequest(const CommitRequest&) = delete;
  CommitRequest& operator=(const CommitRequest&) = delete;

  // The write-back: waits for the earlier write-backs of its chain, then,
  // under the process-wide block write-back mutex, patches the dirty blocks
  // into the image file through a temporary file and an atomic replace,
  // creates the guest copy, or writes a folder-backed volume into its host
  // folder. Never writes into a file another program changed since it was
  // mounted, and never into a file this backing did not create as its guest
  // copy (the copy takes the next free name). False with the reason in
  // `message`; the barrier is released whenever it ends. `syncTime` and
  // `note` are optional outputs of the folder pass and the guest copy.
  [[nodiscard]] bool run(std::string& message, i64* syncTime = nullptr, std::string* note = nullptr);

 private:
  bool runFolderPass(std::string& message, i64* syncTime, std::string* note);
  bool createGuestCopy(std::string& message, std::string* note);
  bool patchImage(const std::string& path, std::string& message);
  // Fails the write-back of `path`, which `change` says is no longer the
  // file mounted or as it was, so that the next step diverts to a guest copy.
  bool divertLater(const std::string& path, const std::string& change, std::string& message);
};

// The single executor, made on first use; each call returns a new reference.
std::shared_ptr<Block512Backing::WriteBackExecutor> writeBackExecutor();

// A task's body: `request.run`, with any exception turned into a failed result.
Block512Backing::WriteBackResult writeBackJob(CommitRequest& request);

namespace detail {
// writeBackJob's exception handling around any body: a standard exception
// gives {false, its text}, any other {false, "unexpected write-back failure"}.
Block512Backing::WriteBackResult guardedWriteBack(const std::function<bool(std::string&)>& body);

// A finished write-back hands its block buffer back, and the next snapshot
// takes it (one buffer for the process, of at most a few MiB): the CPU
// thread then copies blocks into memory that is already mapped instead of
// paying a page fault per 4 KiB of a fresh buffer.
std::vector<u8> takeSpareBlockBuffer();
void keepSpareBlockBuffer(std::vector<u8> buffer);
}  // namespace detail

}  // namespace qelp
