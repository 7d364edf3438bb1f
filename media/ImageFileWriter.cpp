#include "media/ImageFileWriter.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/FileHandle.h"
#include "services/AtomicFileWriter.h"
#include "services/Logger.h"

namespace {

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

bool writeFileAtomically(const std::string& target, std::string& error,
                         std::initializer_list<std::span<const u8>> parts) {
  removeStaleTempFiles(target);
  std::error_code ec;
  TempSibling created = createTempSibling(target, ec);
  const std::filesystem::path& temp = created.path;
  const std::string tempText = temp.string();
  if (created.pathUnusable) {
    error = "Temp path unusable " + tempText + ": " + ec.message();
    return false;
  }
  qelp::platform::FileHandle& file = created.file;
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

void removeStaleTempFiles(const std::string& image) {
  if (image.empty()) return;
  const std::vector<std::filesystem::path> removed = removeStaleTempSiblings(image);
  if (removed.empty()) return;
  logInfo("Media", "Removed " + std::to_string(removed.size()) + " temporary file(s) beside " + image +
                       " left by a run that ended during a save");
}
