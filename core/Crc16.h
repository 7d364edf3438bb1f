#pragma once
// CRC-16 with polynomial $1021, most significant bit first, no reflection
// and no final inversion, from `seed`: 0 gives CRC-16/XMODEM (NuFX
// archives), $FFFF the variant catalogued as CRC-16/IBM-3740, which MFM
// disk fields use as CRC-16-CCITT. Pass the result back as the seed to go
// on over more bytes.

#include <cstddef>

#include "services/Types.h"

u16 crc16Xmodem(u16 seed, const u8* bytes, size_t length);
