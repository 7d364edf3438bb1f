#pragma once
// Bytes that arrive for as long as a run lasts and are read back once it
// ends, held in bounded memory: they gather in one block of blockBytes and
// every full block goes to a temporary file with no name (gone once closed,
// whatever ends the process), created in the spool's folder when the first
// block fills or when open() asks for it earlier. A spool that never fills a
// block never touches the disk.
//
// A failure to create or write the file is remembered (the first one) and
// ends the spooling: later bytes are counted but dropped, and error() says
// what went wrong; readers then refuse to start. Nothing is logged here.
//
// Reading starts at the first byte and goes through the file, then the
// block still in memory. One reader at a time; nothing may be appended or
// moved while one reads.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "services/Types.h"

class ByteSpool final {
 public:
  static constexpr size_t blockBytes = 64 * 1024;  // held in memory; what goes to the file at a time

  // A spool in the system's temporary folder (none when the system names
  // no folder that exists).
  ByteSpool();
  // A spool whose file goes into `folder`.
  explicit ByteSpool(std::filesystem::path folder);
  ~ByteSpool();
  ByteSpool(ByteSpool&& other) noexcept;
  ByteSpool& operator=(ByteSpool&& other) noexcept;
  ByteSpool(const ByteSpool&) = delete;
  ByteSpool& operator=(const ByteSpool&) = delete;

  // Creates the file now, so that a folder that takes none is known before
  // any byte comes; false when it could not be (see error()).
  bool open();

  // Appends `size` bytes.
  void append(const u8* data, size_t size) {
    if (size <= capacity - held && capacity != 0) {
      std::memcpy(block.get() + held, data, size);
      held += size;
      appended += size;
      return;
    }
    appendSpilling(data, size);
  }

  // Bytes appended so far, those dropped after a failure included.
  u64 size() const { return appended; }
  // Memory the spool holds for its bytes: never more than blockBytes.
  size_t memoryBytes() const { return capacity; }
  bool failed() const { return static_cast<bool>(failure); }
  // Why the spool failed: "cannot create a temporary file in <folder>: <why>"
  // or "cannot write the temporary file in <folder>: <why>"; empty when it
  // has not.
  std::string error() const;
  const std::filesystem::path& folder() const { return folderPath; }

  // Reads the spool from its first byte.
  class Reader final {
   public:
    // The next byte; false at the end or when a read failed.
    bool next(u8& byte) {
      if (at == end && !refill()) return false;
      byte = *at++;
      return true;
    }
    // Up to `size` next bytes into `out`; fewer only at the end or when a read failed.
    size_t read(u8* out, size_t size);
    bool failed() const { return static_cast<bool>(failure); }
    // "cannot read the temporary file in <folder> back: <why>", or the
    // spool's own error when it had failed before; empty when nothing failed.
    std::string error() const;

   private:
    friend class ByteSpool;
    explicit Reader(const ByteSpool& spool);
    bool refill();

    const ByteSpool* spool;        // not owned
    std::unique_ptr<u8[]> buffer;  // blockBytes read from the file
    const u8* at = nullptr;        // next byte
    const u8* end = nullptr;       // past the last byte at hand
    u64 fileLeft = 0;              // bytes of the file not yet read
    bool tailServed = false;       // the block in memory has been handed out
    std::error_code failure;       // why a read failed
  };
  [[nodiscard]] Reader read() const;

 private:
  struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
  };
  using OwnedStream = std::unique_ptr<std::FILE, StreamCloser>;
  enum class FailedStep { none, create, write };

  // The slow path of append: allocates the block, spills full ones.
  void appendSpilling(const u8* data, size_t size);
  // Writes the full block to the file (creating it first); false once failed.
  bool spill();
  void fail(FailedStep step, std::error_code why);

  std::filesystem::path folderPath;  // where the file is created
  std::unique_ptr<u8[]> block;       // the bytes not yet in the file
  size_t capacity = 0;               // size of `block`: 0 until the first append
  size_t held = 0;                   // bytes in `block`
  u64 appended = 0;                  // bytes appended in all
  u64 fileBytes = 0;                 // bytes in the file
  OwnedStream file;                  // the unnamed file, null until the first spill
  FailedStep failedStep = FailedStep::none;
  std::error_code failure;  // the first failure, which ends the spooling
};
