/*
 * Reads QELP_MEDIA_WRITE_DEFAULT once into a function-local static; only a first character among
 * 0FfNnPp turns write-back off.
 */
#include "media/MediaWriteDefault.h"

#include <cstdlib>
#include <cstring>

bool mediaWriteDefaultFromText(const char* value) {
  // Checked before strchr, which would match the terminator of an empty value and so turn
  // write-back off.
  if (value == nullptr || value[0] == '\0') return true;
  return std::strchr("0FfNnPp", value[0]) == nullptr;
}

bool mediaWriteBackDefault() {
  static const bool value = mediaWriteDefaultFromText(std::getenv("QELP_MEDIA_WRITE_DEFAULT"));
  return value;
}
