#pragma once
// Naming and prioritising the calling thread, so that debuggers, top and
// crash reports show which worker is which.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace qelp::platform {

// Linux keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t maxThreadNameBytes = 15;

// Names the calling thread, cut to the first 15 bytes (never inside a UTF-8
// character). False when the system refused.
bool setCurrentThreadName(std::string_view name);

// The calling thread's name as the system holds it; empty when unreadable.
std::string currentThreadName();

// Raises the calling thread's scheduling priority one step (one nice
// level) above where it is. Best effort: unprivileged users may not raise priority, and the
// result says whether it happened.
bool raiseCurrentThreadPriority();
// The same, with the system's reason in `ec` when it was refused.
bool raiseCurrentThreadPriority(std::error_code& ec);

// Puts the calling thread back at the normal priority (nice 0). False when
// the system refused (lowering a priority is always allowed).
bool setCurrentThreadNormalPriority();

}  // namespace qelp::platform
