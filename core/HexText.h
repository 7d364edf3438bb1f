#pragma once
// Upper-case hexadecimal texts for diagnostic lines, and the value of a
// hexadecimal digit for parsers.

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

// "$" and upper-case hexadecimal digits without leading zeros ("$0", "$27",
// "$FFFF"), the form of hex values in media-acquisition messages.
inline std::string dollarHex(unsigned value) {
  char text[12];
  std::snprintf(text, sizeof text, "$%X", value);
  return text;
}

// 0-15 for a hexadecimal digit of either case; -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
