#pragma once
// The bit cells of one revolution of a captured track side, built from its
// flux (ascending transition times in [0, revolution), ticksPerCell ticks a
// cell): one byte per cell, 1 where a transition falls.
//
// GCR tracks count each interval between two transitions as a whole number
// of cells. The IWM writes cells of 14 of its ticks, 15.64 capture units
// against a capture's 16: placing every transition on the capture's grid by
// its absolute position drops or merges a cell every few dozen, and every
// written field fails its checksum; rounding the intervals keeps them all.
// A written stretch so takes a few more cells than the time it lasted.
//
// MFM tracks place each transition on the grid by its position: their
// writer maps cell i back to i x ticksPerCell ticks.
//
// Flux that lies on the grid gives the same cells either way.

#include <span>
#include <vector>

#include "services/Types.h"

namespace qelp {

// The GCR rule. A transition less than half a cell after the one before it
// shares its cell; an empty list gives a revolution of empty cells, and flux
// out of order or past the revolution the grid rule's cells.
std::vector<u8> cellsOfFluxIntervals(std::span<const u32> flux, u64 revolution, u32 ticksPerCell);

// The MFM rule: (rev + ticksPerCell / 2) / ticksPerCell cells, transition t
// in cell (t + ticksPerCell / 2) / ticksPerCell when that lies inside.
std::vector<u8> cellsOnFluxGrid(std::span<const u32> flux, u64 revolution, u32 ticksPerCell);

}  // namespace qelp
