#pragma once
// SHA-256 (FIPS 180-4) of a short byte string, as the media cache's keys use it.

#include <span>
#include <string>
#include <string_view>

#include "services/Types.h"

// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const u8> bytes);
std::string sha256Hex(std::string_view text);
