/*
 * Builds a FileIdentity from a file's status and can also hash its contents with FNV-1a 64.
 * fnv1a64From carries a running hash from one chunk to the next, which lets readFileIdentity hash
 * a file in 64 KiB pieces.
 */
#include "media/FileIdentity.h"

#include <vector>

#include "platform/FileIdentity.h"
#include "platform/IdentifiedFile.h"

namespace {

constexpr size_t hashReadBytes = 65536;

}  // namespace

u64 fnv1a64From(u64 hash, const u8* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= fnv1a64Prime;
  }
  return hash;
}

u64 fnv1a64(const u8* data, size_t length) { return fnv1a64From(fnv1a64OffsetBasis, data, length); }

u64 fnv1a64NonZero(const u8* data, size_t length, u64 basis) {
  const u64 hash = fnv1a64From(basis, data, length);
  return hash == 0 ? 1 : hash;
}

FileIdentity readFileIdentity(const std::string& path, bool withHash) {
  std::error_code ec;
  // A folder, a FIFO, a device or a link that leads nowhere has no identity here.
  const auto stat = qelp::platform::fileStatus(path, ec);
  if (!stat || stat->kind != qelp::platform::FileKind::regular) return {};

  FileIdentity identity;
  identity.exists = true;
  identity.size = static_cast<i64>(stat->size);
  identity.lastWriteTime = stat->modifiedNanos;
  identity.file = stat->identity;
  identity.permissions = stat->permissions;
  if (!withHash) return identity;

  // The identity taken from the status is passed to the open, so the bytes hashed come from the
  // file whose size and time were just recorded.
  qelp::platform::IdentifiedFile file = qelp::platform::IdentifiedFile::open(path, &stat->identity, ec);
  if (!file.isOpen()) {
    identity.exists = false;
    return identity;
  }
  std::vector<u8> buffer(hashReadBytes);
  u64 hash = fnv1a64OffsetBasis;
  for (;;) {
    const size_t got = file.readUpTo(buffer.data(), buffer.size(), ec);
    hash = fnv1a64From(hash, buffer.data(), got);
    // A short read ends the loop, and so does an error. Example: 100,000 bytes are read as 65,536
    // and then 34,464.
    if (got < buffer.size() || ec) break;
  }
  identity.contentHash = hash == 0 ? 1 : hash;
  return identity;
}
