#include "platform/ExecutablePath.h"

#include <unistd.h>

#include <string>

namespace qelp::platform {

std::filesystem::path executablePath() {
  // readlink does not say how long the link is, so grow the buffer until the
  // answer fits with room to spare.
  constexpr std::size_t initialBytes = 512;
  constexpr std::size_t maxBytes = 32768;
  for (std::size_t capacity = initialBytes; capacity <= maxBytes; capacity *= 2) {
    std::string buffer(capacity, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0) return {};
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
  }
  return {};
}

}  // namespace qelp::platform
