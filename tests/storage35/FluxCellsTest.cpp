// The bit cells of a captured track side built from its flux: GCR counts
// each interval in whole cells, so flux written at the IWM's slightly
// shorter cell keeps every cell; MFM keeps the grid its writer maps back.

#include <gtest/gtest.h>

#include <cmath>

#include "storage35/FluxCells.h"

namespace qelp::test {
namespace {

constexpr u32 ticksPerCell = 16;

// Cells 1-0-1 and longer gaps, as a GCR write puts them down.
const std::vector<u8> pattern = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1};

// The transitions of `repeats` copies of `pattern`, a cell lasting `cell`
// ticks, from `origin` on.
std::vector<u32> fluxOf(double cell, double origin, int repeats) {
  std::vector<u32> flux;
  for (int r = 0; r < repeats; ++r) {
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i]) flux.push_back(static_cast<u32>(std::lround(origin + cell * (r * pattern.size() + i))));
    }
  }
  return flux;
}

TEST(FluxCells, FluxAtTheIwmsCellWidthKeepsEveryCell) {
  // 14 IWM ticks are 15.64 capture units: 200 copies drift by 70 cells.
  constexpr int repeats = 200;
  const double iwmCell = 14.0 * 8'000'000.0 / (7.0 * 1'020'484.0);
  const std::vector<u32> flux = fluxOf(iwmCell, 0, repeats);
  const u64 revolution = static_cast<u64>(std::lround(iwmCell * repeats * pattern.size()));
  const std::vector<u8> cells = cellsOfFluxIntervals(flux, revolution, ticksPerCell);
  ASSERT_EQ(cells.size(), pattern.size() * repeats);
  for (size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(cells[i], pattern[i % pattern.size()]) << "cell " << i;
}

TEST(FluxCells, FluxOnTheGridGivesTheSameCellsByEitherRule) {
  const std::vector<u32> flux = fluxOf(ticksPerCell, 3 * ticksPerCell, 10);
  const u64 revolution = ticksPerCell * (pattern.size() * 10 + 7);
  EXPECT_EQ(cellsOfFluxIntervals(flux, revolution, ticksPerCell),
            cellsOnFluxGrid(flux, revolution, ticksPerCell));
  // Round the index: the first transition late in the revolution, the
  // last interval wrapping to the start.
  const std::vector<u32> wrapping = {5 * ticksPerCell, 9 * ticksPerCell + 3};
  EXPECT_EQ(cellsOfFluxIntervals(wrapping, 10 * ticksPerCell, ticksPerCell),
            (std::vector<u8>{0, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(FluxCells, EdgeCases) {
  EXPECT_EQ(cellsOfFluxIntervals({}, 100, 10), std::vector<u8>(10, 0)) << "no flux";
  EXPECT_EQ(cellsOfFluxIntervals(std::vector<u32>{20, 23, 40}, 100, 10),
            (std::vector<u8>{0, 0, 1, 0, 1, 0, 0, 0, 0, 0}))
      << "a transition under half a cell after another shares its cell";
  EXPECT_EQ(cellsOfFluxIntervals(std::vector<u32>{20, 20}, 100, 10),
            cellsOnFluxGrid(std::vector<u32>{20}, 100, 10))
      << "a repeated transition";
  EXPECT_TRUE(cellsOfFluxIntervals(std::vector<u32>{1}, 4, 10).empty()) << "a revolution under half a cell";
  EXPECT_TRUE(cellsOfFluxIntervals(std::vector<u32>{1}, 100, 0).empty()) << "no bit time";
  for (const std::vector<u32>& flux : {std::vector<u32>{40, 20}, std::vector<u32>{20, 4000000000u}})
    EXPECT_EQ(cellsOfFluxIntervals(flux, 100, 10), cellsOnFluxGrid(flux, 100, 10))
        << "flux out of order or past the revolution";
}

}  // namespace
}  // namespace qelp::test
