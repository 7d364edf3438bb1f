#include "storage35/FluxCells.h"

#include <algorithm>

namespace qelp {

namespace {

u64 roundedCells(u64 ticks, u32 ticksPerCell) { return (ticks + ticksPerCell / 2) / ticksPerCell; }

}  // namespace

std::vector<u8> cellsOfFluxIntervals(std::span<const u32> flux, u64 revolution, u32 ticksPerCell) {
  if (ticksPerCell == 0) return {};
  if (flux.empty()) return std::vector<u8>(roundedCells(revolution, ticksPerCell), 0);
  // Flux out of order or past the revolution has no intervals to count; the
  // grid places what it can rather than a wrapped difference making
  // billions of cells.
  if (!std::is_sorted(flux.begin(), flux.end()) || flux.back() >= revolution)
    return cellsOnFluxGrid(flux, revolution, ticksPerCell);

  // The first transition keeps its place on the grid; each later one lies
  // its interval's whole cells after the one before.
  std::vector<u64> cellOf;
  cellOf.reserve(flux.size());
  u64 cell = roundedCells(flux.front(), ticksPerCell);
  cellOf.push_back(cell);
  for (size_t i = 1; i < flux.size(); ++i) {
    cell += roundedCells(flux[i] - flux[i - 1], ticksPerCell);
    cellOf.push_back(cell);
  }
  // The interval from the last transition round the index to the first
  // closes the revolution.
  const u64 wrap = revolution + flux.front() - flux.back();
  const u64 count = cell - cellOf.front() + roundedCells(wrap, ticksPerCell);
  if (count == 0) return {};
  std::vector<u8> cells(count, 0);
  for (const u64 c : cellOf) cells[c % count] = 1;
  return cells;
}

std::vector<u8> cellsOnFluxGrid(std::span<const u32> flux, u64 revolution, u32 ticksPerCell) {
  if (ticksPerCell == 0) return {};
  std::vector<u8> cells(roundedCells(revolution, ticksPerCell), 0);
  for (const u32 t : flux) {
    const u64 cell = roundedCells(t, ticksPerCell);
    if (cell < cells.size()) cells[cell] = 1;
  }
  return cells;
}

}  // namespace qelp
