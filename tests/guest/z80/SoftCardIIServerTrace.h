#pragma once
// What the SoftCard II server guest (softcard2-server.s with
// softcard2-payload.z80) shows: the lines the payload writes to the test port
// in slot 3, and the card's BIOS-call trace of the conversation, in order.

#include <string>
#include <vector>

namespace z80guest {

inline const std::vector<std::string> softCardIIServerOutput = {"HI", "A"};

inline const std::vector<std::string> softCardIIServerTrace = {
    "SC2  WRITESLOT S3 'H'", "SC2  WRITESLOT S3 'I'",
    "SC2  WRITESLOT S3 $8D", "SC2  READMEM $BF00 -> $C1",
    "SC2  WRITESLOT S3 'A'", "SC2  WRITESLOT S3 $8D",
    "SC2  INVERT",           "SC2  $FF (not a 6502 BIOS call)",
};

}  // namespace z80guest
