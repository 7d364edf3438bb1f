#pragma once
// Known faults of ROM dumps in circulation, recognised by checksum and put
// right after a system ROM is installed.

#include <cstddef>

#include "services/Types.h"

// CRC-32 (zlib form: reflected polynomial $EDB88320, initial value $FFFFFFFF,
// final complement), computed bit by bit.
u32 romImageCrc32(const u8* data, size_t length);

// One faulty 16-bit vector in the monitor area $F800-$FFFF.
struct RomVectorErratum {
  u16 vectorAddress;  // where the vector lives
  u16 badValue;       // what the faulty dump carries
  u16 goodValue;      // what the genuine ROM carries
  u32 crcBefore;      // CRC-32 of $F800-$FFFF of the faulty dump
  u32 crcAfter;       // CRC-32 of $F800-$FFFF once the vector is put back
  const char* part;   // the genuine ROM's part number
};

// The known monitor-area errata.
extern const RomVectorErratum romVectorErrata[1];
