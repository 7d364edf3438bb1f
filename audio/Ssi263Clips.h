#pragma once
// The SSI-263's recorded phoneme clips: 62 clips of signed 16-bit samples
// at 22,050 Hz lying end to end in one table. Code 0 is silence, codes 1
// and 2 play clip 0, code c from 3 to 63 plays clip c - 2.
//
// The table is generated at build time (ssi263clips/main.cpp): each clip is
// our own formant voice sustaining its phoneme at full amplitude with a
// fixed pitch and filter.

#include <array>

#include "services/Types.h"

struct Ssi263Clip {
  u32 offset;  // first sample in ssi263ClipSamples
  u32 length;  // samples
};

inline constexpr size_t ssi263ClipSampleCount = 156566;
inline constexpr size_t ssi263ClipCount = 62;
inline constexpr u32 ssi263ClipRate = 22050;  // Hz

extern const std::array<i16, ssi263ClipSampleCount> ssi263ClipSamples;
extern const std::array<Ssi263Clip, ssi263ClipCount> ssi263Clips;
