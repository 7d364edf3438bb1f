#pragma once
// What a mounted image file looked like: enough to tell later whether another
// program changed it.

#include <string>

#include "services/Types.h"

struct FileIdentity {
  bool exists = false;    // a regular file whose size and time could be read
  i64 size = 0;           // bytes
  i64 lastWriteTime = 0;  // file-system modification time, full resolution; compared for equality only
  u64 contentHash = 0;    // FNV-1a 64 of the contents (0 replaced by 1); 0 = not computed

  bool operator==(const FileIdentity&) const = default;
};

inline constexpr u64 fnv1a64OffsetBasis = 0xcbf29ce484222325ull;
inline constexpr u64 fnv1a64Prime = 0x100000001b3ull;

// FNV-1a 64 over `length` bytes.
u64 fnv1a64(const u8* data, size_t length);

// FNV-1a 64 over `length` bytes starting from `basis`; a result of 0 becomes 1
// so that 0 can mean "not computed".
u64 fnv1a64NonZero(const u8* data, size_t length, u64 basis = fnv1a64OffsetBasis);

// The identity of `path` (symbolic links followed). A missing path, or one
// that is not a regular file, gives the absent identity. With `withHash` the
// contents are hashed too; a file that cannot be opened then reports
// exists = false with its size and time.
FileIdentity readFileIdentity(const std::string& path, bool withHash);
