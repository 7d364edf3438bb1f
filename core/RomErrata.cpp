#include "core/RomErrata.h"

u32 romImageCrc32(const u8* data, size_t length) {
  u32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// A dump of the 341-0020-00 monitor ROM with $FF59 in the IRQ/BRK vector.
const RomVectorErratum romVectorErrata[1] = {
    {0xFFFE, 0xFF59, 0xFA40, 0xECFFD453u, 0x079589C4u, "341-0020-00"},
};
