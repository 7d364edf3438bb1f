#pragma once
// What a mounted image file looked like: which file it was (its identity,
// so a name that comes to name another file is told apart however alike the
// two are) and enough of its state to tell later whether another program
// changed it.

#include <filesystem>
#include <string>

#include "platform/FileIdentity.h"
#include "services/Types.h"

struct FileIdentity {
  bool exists = false;    // a regular file whose size and time could be read
  i64 size = 0;           // bytes
  i64 lastWriteTime = 0;  // file-system modification time, full resolution; compared for equality only
  u64 contentHash = 0;    // FNV-1a 64 of the contents (0 replaced by 1); 0 = not computed
  qelp::platform::FileIdentity file;  // which file it is
  // Its permission bits: those a copy that stands for it takes.
  std::filesystem::perms permissions = std::filesystem::perms::unknown;

  bool operator==(const FileIdentity&) const = default;
  // Both describe one existing file, whatever its state.
  bool sameFileAs(const FileIdentity& other) const {
    return exists && other.exists && file.sameFileAs(other.file);
  }
};

inline constexpr u64 fnv1a64OffsetBasis = 0xcbf29ce484222325ull;
inline constexpr u64 fnv1a64Prime = 0x100000001b3ull;

// FNV-1a 64 over `length` bytes.
u64 fnv1a64(const u8* data, size_t length);

// FNV-1a 64 carried on over `length` more bytes from the running `hash`.
u64 fnv1a64From(u64 hash, const u8* data, size_t length);

// FNV-1a 64 over `length` bytes starting from `basis`; a result of 0 becomes 1
// so that 0 can mean "not computed".
u64 fnv1a64NonZero(const u8* data, size_t length, u64 basis = fnv1a64OffsetBasis);

// The identity of `path` (symbolic links followed). A missing path, or one
// that is not a regular file, gives the absent identity; asking never opens
// what the name names. With `withHash` the contents are hashed too, read
// only from that very file (a FIFO or device put at the name meanwhile is
// never opened); a file that cannot be opened then reports exists = false
// with its size, time, device and inode.
FileIdentity readFileIdentity(const std::string& path, bool withHash);
