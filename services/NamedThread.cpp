/*
 * start hands the name, body and priority to a std::jthread whose lambda calls runThreadBody. That
 * call names the thread and catches whatever the body throws, so an exception ends only that body
 * and is logged under the thread's name.
 */
#include "services/NamedThread.h"

#include <cassert>
#include <exception>
#include <utility>

#include "platform/ThreadControl.h"
#include "services/Logger.h"

namespace qelp {

void runThreadBody(const std::string& name, const std::function<void()>& body,
                   ThreadPriority priority) noexcept {
  platform::setCurrentThreadName(name);
  if (priority == ThreadPriority::AboveNormal) platform::raiseCurrentThreadPriority();
  try {
    body();
  } catch (const std::exception& e) {
    logError(name.c_str(), std::string("thread terminated by exception: ") + e.what());
  } catch (...) {
    logError(name.c_str(), "thread terminated by a non-std exception");
  }
}

bool NamedThread::start(std::string name, std::function<void()> body, std::error_code& ec,
                        ThreadPriority priority) {
  // A running thread is refused rather than replaced, since moving a new jthread over a joinable
  // one would join the old one first.
  if (thread.joinable()) {
    ec = std::make_error_code(std::errc::device_or_resource_busy);
    return false;
  }
  try {
    thread = std::jthread(
        [name = std::move(name), body = std::move(body), priority] { runThreadBody(name, body, priority); });
  } catch (const std::system_error& e) {
    // std::jthread reports a thread it cannot create as std::system_error, whose code goes back to
    // the caller.
    ec = e.code();
    return false;
  }
  ec.clear();
  return true;
}

void NamedThread::join() {
  if (!thread.joinable()) return;
  assert(thread.get_id() != std::this_thread::get_id() && "a thread cannot join itself");
  thread.join();
}

}  // namespace qelp
