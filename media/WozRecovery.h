#pragma once
// Helpers of the WOZ writer that need no DiskImage: the recovery copy built
// from nibble tracks, the self-sync map of an encoded track, and the track
// lists of refusal texts.

#include <array>
#include <string>
#include <vector>

#include "services/Types.h"

using NibbleTrack = std::array<u8, 6656>;

// A complete WOZ 2 file of the disk from up to 35 nibble tracks (all-zero
// tracks left out), for a save refused because tracks no longer decode.
std::vector<u8> buildRecoveryWoz(const std::vector<NibbleTrack>& tracks, bool thirteenSector);

// Each nibble's width in bit cells, 8 or 10: runs of five or more $FF
// nibbles are self-sync bytes (a run across the end of the track is one run);
// a track of nothing but $FF is self-sync throughout.
void nibbleSyncMap(const u8* track, u8* widths);

// "3, 17, 34"; empty for no tracks.
std::string formatTrackList(const std::vector<i32>& tracks);
