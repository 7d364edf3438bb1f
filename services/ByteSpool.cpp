/*
 * Implements the spool. append's fast path copies into the block; appendSpilling allocates the
 * block on first use and calls spill whenever it is full, which opens the unnamed file on demand
 * and writes the whole block with one fwrite. fail records the first failure and frees the block,
 * after which only the appended count grows. A Reader rewinds the file, serves fileBytes from it
 * in chunks of at most blockBytes through its own buffer, then hands out the spool's in-memory
 * block once as the tail.
 */
#include "services/ByteSpool.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/FileHandle.h"
#include "platform/HostFolders.h"
#include "services/TextEscape.h"

namespace {

// The reason errno gives, or "I/O error" when the call left none.
std::error_code lastErrorOr(int savedErrno) {
  // A failed call that left errno at 0 still gets a nonzero code, so failed() turns true.
  if (savedErrno != 0) return {savedErrno, std::system_category()};
  return std::make_error_code(std::errc::io_error);
}

}  // namespace

ByteSpool::ByteSpool() : ByteSpool(qelp::platform::tempFolder()) {}

ByteSpool::ByteSpool(std::filesystem::path folder) : folderPath(std::move(folder)) {}

ByteSpool::~ByteSpool() = default;

// The members take their defaults first, then move assignment takes over the other spool's state.
ByteSpool::ByteSpool(ByteSpool&& other) noexcept { *this = std::move(other); }

ByteSpool& ByteSpool::operator=(ByteSpool&& other) noexcept {
  if (this == &other) return *this;
  folderPath = std::move(other.folderPath);
  block = std::move(other.block);
  // The other spool is left with no block, no counts and no failure.
  capacity = std::exchange(other.capacity, 0);
  held = std::exchange(other.held, 0);
  appended = std::exchange(other.appended, 0);
  fileBytes = std::exchange(other.fileBytes, 0);
  file = std::move(other.file);
  failedStep = std::exchange(other.failedStep, FailedStep::none);
  failure = std::exchange(other.failure, {});
  return *this;
}

bool ByteSpool::open() {
  // True when the file already exists; false once failed, without trying again.
  if (file || failed()) return !failed();
  std::error_code ec;
  qelp::platform::FileHandle unnamed = qelp::platform::FileHandle::createUnnamed(folderPath, ec);
  // The descriptor passes to the FILE stream, which the closer in `file` later closes with fclose.
  std::FILE* stream = unnamed.isOpen() ? unnamed.releaseToStream("w+b", ec) : nullptr;
  if (!stream) {
    // A null stream with no error code still records a failure, as an I/O error.
    fail(FailedStep::create, ec ? ec : std::make_error_code(std::errc::io_error));
    return false;
  }
  file.reset(stream);
  // The block is the only buffer: each spill is one write, each refill one read.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return true;
}

std::string ByteSpool::error() const {
  // No folder: the system named none that exists.
  const std::string where =
      folderPath.empty() ? "the system's temporary folder (TMPDIR)" : escapeOutsideText(folderPath.string());
  switch (failedStep) {
    case FailedStep::none:
      return {};
    case FailedStep::create:
      return "cannot create a temporary file in " + where + ": " + failure.message();
    case FailedStep::write:
      return "cannot write the temporary file in " + where + ": " + failure.message();
  }
  return {};
}

void ByteSpool::appendSpilling(const u8* data, size_t size) {
  // Counted before the failure check, so bytes dropped after a failure still show in size().
  appended += size;
  if (size == 0 || failed()) return;
  if (!block) {
    // Allocated on the first append rather than in the constructor, so an unused spool holds no
    // memory; the bytes are written before they are read, so no zeroing is needed.
    block = std::make_unique_for_overwrite<u8[]>(blockBytes);
    capacity = blockBytes;
  }
  while (size > 0) {
    // A full block is spilled only when more bytes wait. Example: 100000 bytes into an empty spool
    // fill 65536, spill them on the next pass, and leave 34464 held.
    if (held == capacity && !spill()) return;
    const size_t taken = std::min(size, capacity - held);
    std::memcpy(block.get() + held, data, taken);
    held += taken;
    data += taken;
    size -= taken;
  }
}

bool ByteSpool::spill() {
  if (!open()) return false;
  errno = 0;
  if (std::fwrite(block.get(), 1, held, file.get()) != held) {
    fail(FailedStep::write, lastErrorOr(errno));
    return false;
  }
  // fileBytes tells a reader how much to take from the file before the tail block.
  fileBytes += held;
  held = 0;
  return true;
}

void ByteSpool::fail(FailedStep step, std::error_code why) {
  failedStep = step;
  failure = why;
  // Nothing more is kept: the memory goes, and later bytes are only counted.
  block.reset();
  // A capacity of 0 sends every later append to the slow path, whose failed() check drops the
  // bytes.
  capacity = 0;
  held = 0;
}

ByteSpool::Reader ByteSpool::read() const { return Reader(*this); }

ByteSpool::Reader::Reader(const ByteSpool& owner) : spool(&owner), fileLeft(owner.fileBytes) {
  // A reader of a failed spool takes its failure, so it refuses from the first call.
  if (owner.failed()) {
    failure = owner.failure;
    return;
  }
  if (owner.file && fileLeft > 0) {
    errno = 0;
    // After writing, the stream sits at its end, so the reader rewinds it; an empty file needs no
    // seek.
    if (fseeko(owner.file.get(), 0, SEEK_SET) != 0) failure = lastErrorOr(errno);
  }
}

std::string ByteSpool::Reader::error() const {
  if (!failure) return {};
  // When the spool itself failed, its own message explains the reader's refusal.
  if (spool->failed()) return spool->error();
  return "cannot read the temporary file in " + escapeOutsideText(spool->folderPath.string()) +
         " back: " + failure.message();
}

bool ByteSpool::Reader::refill() {
  if (failure) return false;
  if (fileLeft > 0) {
    if (!buffer) buffer = std::make_unique_for_overwrite<u8[]>(blockBytes);
    // At most one block per read; the last chunk may be shorter. Example: fileBytes 100000 gives
    // reads of 65536 and 34464.
    const size_t wanted = static_cast<size_t>(std::min<u64>(blockBytes, fileLeft));
    errno = 0;
    const size_t got = std::fread(buffer.get(), 1, wanted, spool->file.get());
    if (got != wanted) {
      // A file cut short under us reads as an I/O error.
      failure = lastErrorOr(errno);
      return false;
    }
    fileLeft -= got;
    at = buffer.get();
    end = at + got;
    return true;
  }
  // After the file, the in-memory block is served once; tailServed keeps it from being served
  // again.
  if (tailServed) return false;
  tailServed = true;
  at = spool->block.get();
  // A spool that never allocated a block has a null pointer here, so at equals end and reading
  // ends.
  end = at ? at + spool->held : at;
  return at != end;
}

size_t ByteSpool::Reader::read(u8* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // Stops short only when refill has nothing more, at the end or after a failed read.
    if (at == end && !refill()) break;
    const size_t taken = std::min(size - done, static_cast<size_t>(end - at));
    std::memcpy(out + done, at, taken);
    at += taken;
    done += taken;
  }
  return done;
}
