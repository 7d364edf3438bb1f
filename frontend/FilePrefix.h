#pragma once
// The start of a file the user named, read into memory.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qelp {

// Reads at most `limit` bytes into `out` (a byte vector or a string); false
// when the path is a folder or the file cannot be opened or read.
template <class Buffer>
bool readFilePrefix(const std::string& path, size_t limit, Buffer& out) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return false;
  out.resize(limit);
  stream.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(limit));
  if (stream.bad()) return false;
  out.resize(static_cast<size_t>(stream.gcount()));
  return true;
}

}  // namespace qelp
