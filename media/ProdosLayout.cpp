#include "media/ProdosLayout.h"

#include <array>
#include <string_view>

std::vector<u8> noStartupBootCode() {
  // Loaded at $0800; the boot ROM runs it from $0801.
  static constexpr std::array<u8, 38> code = {
      0x01,              // one boot sector to load
      0xA6, 0x2B,        // LDX $2B        boot slot * 16
      0xBD, 0x88, 0xC0,  // LDA $C088,X    drive motor off
      0x20, 0x89, 0xFE,  // JSR SETKBD
      0x20, 0x93, 0xFE,  // JSR SETVID
      0x20, 0x2F, 0xFB,  // JSR INIT       text mode, full window
      0x20, 0x58, 0xFC,  // JSR HOME
      0xAC, 0x25, 0x08,  // next: LDY $0825    the index byte
      0xB9, 0x26, 0x08,  // LDA $0826,Y        the message
      0xF0, 0x08,        // BEQ done
      0x20, 0xED, 0xFD,  // JSR COUT
      0xEE, 0x25, 0x08,  // INC $0825
      0xD0, 0xF0,        // BNE next
      0x4C, 0x69, 0xFF,  // done: JMP $FF69   Monitor command loop
      0x00,              // the index byte
  };
  static constexpr std::string_view message = "NOT A STARTUP DISK";

  std::vector<u8> bytes(256, 0);
  size_t at = 0;
  for (u8 byte : code) bytes[at++] = byte;
  for (char c : message) bytes[at++] = static_cast<u8>(static_cast<u8>(c) | 0x80);
  return bytes;  // a 0 ends the message; zeros to the end
}
