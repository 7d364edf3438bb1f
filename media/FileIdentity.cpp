#include "media/FileIdentity.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/FileIdentity.h"

namespace {

constexpr size_t hashReadBytes = 65536;

u64 fnv1a64Step(u64 hash, const u8* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= fnv1a64Prime;
  }
  return hash;
}

}  // namespace

u64 fnv1a64(const u8* data, size_t length) { return fnv1a64Step(fnv1a64OffsetBasis, data, length); }

u64 fnv1a64NonZero(const u8* data, size_t length, u64 basis) {
  const u64 hash = fnv1a64Step(basis, data, length);
  return hash == 0 ? 1 : hash;
}

FileIdentity readFileIdentity(const std::string& path, bool withHash) {
  std::error_code ec;
  // A folder, a device or a link that leads nowhere has no identity here.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return {};
  const auto stat = qelp::platform::fileIdentity(path, ec);
  if (!stat) return {};

  FileIdentity identity;
  identity.exists = true;
  identity.size = static_cast<i64>(stat->size);
  identity.lastWriteTime = stat->modifiedNanos;
  if (!withHash) return identity;

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    identity.exists = false;
    return identity;
  }
  std::vector<char> buffer(hashReadBytes);
  u64 hash = fnv1a64OffsetBasis;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    hash = fnv1a64Step(hash, reinterpret_cast<const u8*>(buffer.data()), static_cast<size_t>(got));
  }
  identity.contentHash = hash == 0 ? 1 : hash;
  return identity;
}
