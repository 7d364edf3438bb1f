#include "media/ImageFileWriter.h"

#include <filesystem>
#include <system_error>

#include "platform/FileHandle.h"
#include "services/AtomicFileWriter.h"

namespace {

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

bool writeFileAtomically(const std::string& target, std::string& error,
                         std::initializer_list<std::span<const u8>> parts) {
  const std::filesystem::path temp = makeTempSiblingPath(target);
  const std::string tempText = temp.string();
  std::error_code ec;
  if (!prepareTempPath(temp, ec)) {
    error = "Temp path unusable " + tempText + ": " + ec.message();
    return false;
  }
  qelp::platform::FileHandle file = qelp::platform::FileHandle::createTruncated(temp, ec);
  if (!file.isOpen()) {
    error = "Cannot open " + tempText + " for write";
    return false;
  }
  bool written = true;
  for (const std::span<const u8> part : parts) {
    if (!part.empty() && !file.writeAll(part.data(), part.size(), ec)) {
      written = false;
      break;
    }
  }
  if (!file.close(ec)) written = false;
  if (!written) {
    error = "Short write on " + tempText;
    removeQuietly(temp);
    return false;
  }
  if (!replaceFile(temp, target, ec)) {
    error = "Cannot replace " + target + ": " + ec.message();
    removeQuietly(temp);
    return false;
  }
  return true;
}
