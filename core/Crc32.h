#pragma once
// The standard reflected CRC-32 (polynomial $EDB88320, initial value and
// final inversion all ones), as zip, gzip and WOZ files store it. The one
// CRC-32 of the program: WOZ images and the archive readers share it.

#include "services/Types.h"

u32 crc32(const u8* data, u64 length);
