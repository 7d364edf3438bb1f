#pragma once
// The Disk II card's built-in 16-sector boot page, assembled at run time for
// the card's slot, and the result record shared with the 13-sector builder.

#include <array>
#include <string>

#include "services/Types.h"

// A boot page built for one slot.
struct AssembledRom {
  std::array<u8, 256> image{};  // the page; offset 0 is $Cn00
  bool ok = false;              // assembly, link and self-check all succeeded
  std::string error;            // the first error, or the self-check's text; empty when ok
  std::string listing;          // the page's listing, produced after every build
};

// Boots a 16-sector (6-and-2) disk in drive 1: builds the nibble decode table
// at $02D6, turns the motor on, recalibrates to track 0, reads sector 0 into
// $0800 and as many further sectors as its first byte asks for, then jumps to
// $0801 with X = slot × 16. The read routine at $Cn5C is re-entered by boot
// sectors that load more, so its layout is pinned and checked after linking.
AssembledRom assembleBootProm(int slot);
