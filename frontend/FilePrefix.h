#pragma once
// The start of a file the user named, read into memory.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qelp {

// Reads at most `limit` bytes into `out` (a byte vector or a string); false
// with the system's reason in `ec` when the path is a folder or the file
// cannot be opened or read. Memory grows with what the file holds, not with
// the limit: a large limit (the 64 MiB of a cc65 debug file) costs nothing
// for a small file, and a file whose size is not known up front (a pipe) is
// read in pieces.
template <class Buffer>
bool readFilePrefix(const std::string& path, size_t limit, Buffer& out, std::error_code& ec) {
  ec.clear();
  if (std::filesystem::is_directory(path, ec)) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return false;
  }
  errno = 0;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    // The stream's open() leaves the system's errno.
    ec = std::error_code(errno != 0 ? errno : ENOENT, std::generic_category());
    return false;
  }
  constexpr size_t pieceBytes = 64 * 1024;
  std::error_code sizeError;
  const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
  out.clear();
  // One byte past the size, so reaching the end needs no second piece.
  size_t chunk = sizeError ? pieceBytes : static_cast<size_t>(std::min<std::uintmax_t>(size + 1, limit));
  while (out.size() < limit && stream) {
    const size_t start = out.size();
    chunk = std::min(std::max<size_t>(chunk, 1), limit - start);
    out.resize(start + chunk);
    errno = 0;
    stream.read(reinterpret_cast<char*>(out.data() + start), static_cast<std::streamsize>(chunk));
    out.resize(start + static_cast<size_t>(stream.gcount()));
    chunk = pieceBytes;
  }
  if (stream.bad()) {
    ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    return false;
  }
  ec.clear();
  return true;
}

}  // namespace qelp
