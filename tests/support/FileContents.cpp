/*
 * Reads whole files into memory and writes them out again, always in binary mode so bytes pass
 * through without newline translation.
 */
#include "support/FileContents.h"

#include <fstream>
#include <iterator>

namespace qelp::test {

std::vector<u8> readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Copies every byte up to end of file; a stream that failed to open yields none, so the result
  // is empty.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFileBytes(const std::filesystem::path& path, const std::vector<u8>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFileText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace qelp::test
