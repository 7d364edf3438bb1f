#pragma once
// Upper-case hexadecimal texts for diagnostic lines.

#include <cstdio>
#include <string>

#include "services/Types.h"

inline std::string hexByte(unsigned value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

inline std::string hexWord(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
  return text;
}
