#pragma once
// Libraries that convert text to "the locale's character set" (libarchive's
// member names) read the calling thread's locale. This guard gives the
// thread a UTF-8 character type for its lifetime, whatever the process's
// locale is, so such text always arrives as UTF-8.

namespace qelp::platform {

class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale();
  ~ScopedUtf8Locale();
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

  // False when the system has no C.UTF-8 locale; the thread's locale is
  // then left as it was.
  bool active() const { return previous != nullptr; }

 private:
  void* previous = nullptr;  // the thread's locale before, restored on exit
};

}  // namespace qelp::platform
