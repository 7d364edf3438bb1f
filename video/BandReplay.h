#pragma once
// Band replay: a finished frame cut into bands of equal display state.
//
// The display switches can change anywhere in a frame, even in the middle
// of a scan line. Each change takes effect at the byte column the beam has
// reached (its "switch column"); the frame is cut there, line by line, and
// runs of lines whose cuts and states are the same are merged, so that a
// picture without changes is one band and a split screen is a handful.
//
//   line 0   |--------- band A (state S0) ----------|
//   ...
//   line 99  |-- A --|------ band B (state S1) -----|   <- change at column 12
//   line 100 |--------- band B ---------------------|
//   ...

#include <functional>
#include <vector>

#include "core/Memory.h"
#include "services/Types.h"

// Switch id the renderer adds for a frame-write-log line: it forces a run
// boundary at its line without changing the state.
constexpr u8 writeLogMarkerId = 10;

// A part of a scan line with one display state: from the previous band's
// end column (0 for the first) to `endColumn` (1-40, in byte columns).
struct DisplayBand {
  i32 endColumn = 0;
  Memory::DisplayState state;
  u8 rgbMode = 0;  // RGB-card mode latch in force (0-3)
};

// (state, first line, end line, first column, end column, RGB-card mode);
// lines and columns are half-open.
using BandCallback = std::function<void(const Memory::DisplayState&, int, int, int, int, u8)>;
using LineCallback = std::function<void(int)>;

// The byte column from which an event takes effect, given the display state
// in force just before it (80COL decides how DHIRES and AN3 line up).
int switchColumn(const DisplayEvent& event, const Memory::DisplayState& before);

// Calls `bandCallback` once for each band of each run of equal lines of the
// visible frame, and `lineCallback` (when set) with the first line of each
// run before its bands. `events` may be reordered and shortened.
void replaySwitchChanges(Memory::DisplayState startState, std::vector<DisplayEvent>& events, bool pal,
                         u8 rgbMode, const BandCallback& bandCallback, const LineCallback* lineCallback);
