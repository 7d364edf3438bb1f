#include "platform/ThreadControl.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qelp::platform {

namespace {

// The longest prefix of at most `limit` bytes that ends on a character
// boundary (a UTF-8 continuation byte never starts the cut-off part).
std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

bool setCurrentThreadName(std::string_view name) {
  const std::string shortName(utf8Prefix(name, maxThreadNameBytes));
  return ::pthread_setname_np(::pthread_self(), shortName.c_str()) == 0;
}

std::string currentThreadName() {
  char buffer[maxThreadNameBytes + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

bool raiseCurrentThreadPriority() {
  std::error_code ec;
  return raiseCurrentThreadPriority(ec);
}

bool raiseCurrentThreadPriority(std::error_code& ec) {
  ec.clear();
  // On Linux the nice value belongs to each thread (addressed by its tid).
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if ((current == -1 && errno != 0) || ::setpriority(PRIO_PROCESS, tid, current - 1) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  return true;
}

bool setCurrentThreadNormalPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, 0) == 0;
}

}  // namespace qelp::platform
