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
// The block backing's own store and commit tick come with the 3.5-inch
// storage; this file holds the write-back side that media owns.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/FileIdentity.h"
#include "services/Types.h"

namespace qelp {

struct CommitRequest;
// The folder write-back's inputs, defined with it: the fingerprint registry
// (a mutex followed by the registry) and the listings of a served folder.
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
  // into the image file through a temporary file and an atomic replace, or
  // creates the guest copy. Never writes into a file another program
  // changed since it was mounted. False with the reason in `message`; the
  // barrier is released whenever it ends. `syncTime` and `note` are optional
  // outputs of the folder pass and the guest copy.
  [[nodiscard]] bool run(std::string& message, i64* syncTime = nullptr, std::string* note = nullptr);
};

// The single executor, made on first use; each call returns a new reference.
std::shared_ptr<Block512Backing::WriteBackExecutor> writeBackExecutor();

// A task's body: `request.run`, with any exception turned into a failed result.
Block512Backing::WriteBackResult writeBackJob(CommitRequest& request);

namespace detail {
// writeBackJob's exception handling around any body: a standard exception
// gives {false, its text}, any other {false, "unexpected write-back failure"}.
Block512Backing::WriteBackResult guardedWriteBack(const std::function<bool(std::string&)>& body);
}  // namespace detail

}  // namespace qelp
