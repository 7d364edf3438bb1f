#pragma once
// Media for the tests, mounted through Disk35Image::mount: block images with
// a pattern per block, and captures whose tracks come from the tests' own
// GCR and MFM encoders (a transition at cell i lies at i x ticksPerCell).

#include <array>
#include <map>
#include <vector>

#include "CaptureTestFiles.h"
#include "storage35/Disk35Image.h"

namespace qelp::test {

using Block = std::array<u8, 512>;

// A block whose bytes depend on its number and `salt`.
Block patternBlock(unsigned block, u8 salt = 0);
// `count` pattern blocks, one after the other.
std::vector<u8> patternBlocks(unsigned count, u8 salt = 0);

// A plain block image of pattern blocks.
Disk35Image::LoadedDisk plainDisk(unsigned blocks, u8 salt = 0, const std::string& path = "plain.po");

// Fills the capture parts of `disk` from per-slot cells: flux lists, the
// revolutions, the needsDecode marks, and a capture file holding the cells
// as bit tracks (WOZ 2, or MOOF when `moof`).
void attachCapture(Disk35Image::LoadedDisk& disk, const std::map<int, std::vector<u8>>& cellsBySlot,
                   u8 ticksPerCell, bool moof);

// A GCR capture (format 3) of pattern blocks: every track side from the
// reference encoder, the blocks left to decode.
Disk35Image::LoadedDisk gcrCapture(unsigned blocks, u8 salt = 0, const std::string& path = "capture.woz");

// An MFM capture (format 8, 2,880 blocks) with the given slots' cells, 8
// ticks a cell, in the MOOF layout.
Disk35Image::LoadedDisk mfmCapture(const std::map<int, std::vector<u8>>& cellsBySlot,
                                   const std::string& path = "capture.moof");

// The cells of a slot as the product's flux rule stores them.
std::vector<u8> cellsOfTransitions(const std::vector<u32>& transitions, u32 revolution, u32 ticksPerCell);

}  // namespace qelp::test
