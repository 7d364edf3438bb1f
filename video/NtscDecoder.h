#pragma once
// NTSC decoding by table: the response of a simulated composite decoder to
// every history of the last 12 dots, at each of the 4 colour-clock phases,
// so that decoding costs one lookup per dot.
//
// Three variants: 0 decodes with the notch luma and shows the solid greys
// of the 4-dot patterns as fixed greys, 1 uses the comb-style luma and
// blends each line 3:1 with the one above, 2 boosts the chroma by 1.6.

#include "services/Types.h"

constexpr int ntscHistories = 4096;  // 12-dot histories
constexpr int ntscPhases = 4;        // dot positions in the colour clock

// The table of a variant (any value but 1 and 2 selects variant 0):
// entry phase x 4,096 + history is a 0xAABBGGRR pixel. Built once, on
// first use, by a thread-safe one-time initialisation.
const u32* ntscTable(int variant);

// Decodes `count` dots (0 dark, non-zero lit) into `out`. With variant 1,
// a `previous` line and `blend`, each pixel becomes (previous + 3 x own +
// 2) / 4 per channel. Returns the last 12-dot history.
u32 decodeNtscLine(const u8* dots, u32* out, int count, int variant, const u32* previous, bool blend,
                   int phase);

// Decodes `lines` lines of `count` dots. The phase of line k is
// `phases[k]` when per-line phases are given, else `phaseDefault`.
void decodeNtscFrame(const u8* dots, u32* pixels, int count, int lines, int variant, int phaseDefault,
                     const u8* phases);
