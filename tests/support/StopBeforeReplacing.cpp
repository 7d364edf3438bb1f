/*
 * Replaces the C library's rename, renameat and renameat2 with versions that make the raw
 * renameat2 system call. Once armed, they first stop the process with SIGSTOP when the picker
 * accepts the target's last path component. rename and renameat pass through renameat2 with flags
 * 0, so all three share that check.
 */
#include "support/StopBeforeReplacing.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace {

std::function<bool(std::string_view)> picked;  // set before `armed`
std::atomic<bool> armed{false};

void stopIfReplacingAPickedFile(const char* to) {
  // The release store in stopBeforeReplacing, paired with this acquire load, makes picked visible
  // before it is called.
  if (!armed.load(std::memory_order_acquire)) return;
  std::string_view name(to);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (picked(name)) ::raise(SIGSTOP);
}

}  // namespace

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
                         unsigned int flags) noexcept {
  stopIfReplacingAPickedFile(to);
  return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
  return renameat2(fromFolder, from, toFolder, to, 0);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

namespace qelp::test {

void stopBeforeReplacing(std::function<bool(std::string_view name)> picks) {
  picked = std::move(picks);
  armed.store(true, std::memory_order_release);
}

}  // namespace qelp::test
