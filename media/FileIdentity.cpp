#include "media/FileIdentity.h"

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

u64 fnv1a64Step(u64 hash, const u8* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= fnv1a64Prime;
  }
  return hash;
}

}  // namespace

u64 fnv1a64NonZero(const u8* data, size_t length, u64 basis) {
  const u64 hash = fnv1a64Step(basis, data, length);
  return hash == 0 ? 1 : hash;
}

FileIdentity readFileIdentity(const std::string& path, bool withHash) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return {};
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  const auto time = fs::last_write_time(path, ec);
  if (ec) return {};

  FileIdentity identity;
  identity.exists = true;
  identity.size = static_cast<i64>(size);
  identity.lastWriteTime = static_cast<i64>(time.time_since_epoch().count());
  if (!withHash) return identity;

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    identity.exists = false;
    return identity;
  }
  std::vector<char> buffer(65536);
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
