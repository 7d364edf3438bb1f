#pragma once
// The Disk II card's built-in 13-sector (5-and-3) boot page, assembled at run
// time for the card's slot.

#include "disk2/BootProm.h"

// Turns the motor on, recalibrates to track 0, reads sector 0 of the current
// track into $0300 through the subroutine at $Cn5D, decodes its 5-and-3
// values into bytes, and jumps to $0301 when the first byte is $99 (else to
// the monitor's error routine at $FF2D). The entry at $Cn5D and the signature
// bytes are checked after linking.
AssembledRom assemble13SectorBootProm(int slot);
