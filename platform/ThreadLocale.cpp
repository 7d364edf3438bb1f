#include "platform/ThreadLocale.h"

#include <locale.h>

namespace qelp::platform {

namespace {

// "C" for everything but the character type, made once and kept for the
// life of the process (threads may use it at the same time).
locale_t utf8CharacterLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

}  // namespace

ScopedUtf8Locale::ScopedUtf8Locale() {
  if (const locale_t utf8 = utf8CharacterLocale()) previous = uselocale(utf8);
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
  if (previous) uselocale(static_cast<locale_t>(previous));
}

}  // namespace qelp::platform
