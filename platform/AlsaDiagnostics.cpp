/*
 * Installs a do-nothing alsa-lib error handler in the library instance SDL will load, once per
 * process, and caches whether that worked.
 */
#include "platform/AlsaDiagnostics.h"

#include <dlfcn.h>

namespace qelp::platform {

namespace {

// alsa-lib's snd_lib_error_handler_t.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int error,
                                  const char* format, ...);
using SetAlsaErrorHandler = int (*)(AlsaErrorHandler handler);

// Takes the full variadic signature that alsa-lib calls with, and ignores every argument.
void saySilently(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

bool silenceAlsaDiagnostics() {
  // A function-local static runs its initializer once, even when threads call at the same time;
  // later calls return the stored result.
  static const bool silenced = [] {
    // Never closed: the handler must stay with the instance SDL loads.
    void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!alsa) return false;
    const auto setHandler = reinterpret_cast<SetAlsaErrorHandler>(::dlsym(alsa, "snd_lib_error_set_handler"));
    // The setter returns 0 on success; a missing symbol also counts as not silenced.
    return setHandler && setHandler(&saySilently) == 0;
  }();
  return silenced;
}

}  // namespace qelp::platform
