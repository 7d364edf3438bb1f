#pragma once
// Threads that never let an exception escape. Every thread body of the
// program runs inside runThreadBody: the OS thread carries the worker's name
// ("Emulation", "MediaCommit", "Disk35WriteBack", "SSC"), and an exception
// that would otherwise end the process becomes one ERROR line logged under
// that name.

#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace qelp {

enum class ThreadPriority {
  Normal,       // as the process
  AboveNormal,  // one step up, best effort (the emulation worker)
};

// Names the calling thread (cut to what the OS keeps), raises its priority
// when asked, and runs `body`, catching everything it throws.
void runThreadBody(const std::string& name, const std::function<void()>& body,
                   ThreadPriority priority = ThreadPriority::Normal) noexcept;

// An owning thread handle that joins on destruction and on reassignment.
class NamedThread final {
 public:
  NamedThread() = default;
  ~NamedThread() = default;  // std::jthread joins
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept = default;

  // Starts `body` on a new thread inside runThreadBody. False with `ec` set
  // when the system cannot create a thread, or while this handle still
  // holds one that was not joined.
  [[nodiscard]] bool start(std::string name, std::function<void()> body, std::error_code& ec,
                           ThreadPriority priority = ThreadPriority::Normal);

  // Waits for the body to return; does nothing when no thread runs.
  void join();
  bool joinable() const { return thread.joinable(); }

 private:
  std::jthread thread;  // the running body; joined when replaced or destroyed
};

}  // namespace qelp
