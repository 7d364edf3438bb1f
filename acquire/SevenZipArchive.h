#pragma once
// 7z archives: the signature test, which also tells a downloaded 7z file by
// its first bytes.

#include <span>

#include "services/Types.h"

// At least 6 bytes beginning with the 7z signature 37 7A BC AF 27 1C.
bool isSevenZip(std::span<const u8> bytes);
