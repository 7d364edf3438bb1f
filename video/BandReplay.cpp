#include "video/BandReplay.h"

#include <algorithm>
#include <array>

namespace {

constexpr int visibleLineCount = 192;

// Bytes that decide how a band is drawn; AN3 and AN0 alone never change
// the picture of a band, so lines that differ only there merge.
bool sameBandContent(const DisplayBand& a, const DisplayBand& b) {
  const Memory::DisplayState& s = a.state;
  const Memory::DisplayState& t = b.state;
  return a.endColumn == b.endColumn && a.rgbMode == b.rgbMode && s.text == t.text && s.mixed == t.mixed &&
         s.page2 == t.page2 && s.hires == t.hires && s.col80 == t.col80 && s.altChar == t.altChar &&
         s.doubleHires == t.doubleHires && s.store80 == t.store80 && s.an2 == t.an2;
}

bool sameBands(const std::vector<DisplayBand>& a, const std::vector<DisplayBand>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameBandContent);
}

// A frame that flips the page only one way shows the new page whole: the
// game drew the hidden page and then showed it.
void applyPageFlipRule(Memory::DisplayState& start, std::vector<DisplayEvent>& events) {
  bool sets = false, clears = false;
  for (const DisplayEvent& event : events) {
    if (event.switchId != 2) continue;
    (event.value ? sets : clears) = true;
  }
  if (sets == clears) return;  // none, or both ways
  start.page2 = sets ? 1 : 0;
  std::erase_if(events, [](const DisplayEvent& event) { return event.switchId == 2; });
}

}  // namespace

int switchColumn(const DisplayEvent& event, const Memory::DisplayState& before) {
  const int position = static_cast<int>(event.cycle % 65);
  const int h = std::clamp(position - 24, 0, 40);
  switch (event.switchId) {
    case 0:  // TEXT
    case 1:  // MIXED
      return std::clamp(position - 23, 0, 40);
    case 5:  // DHIRES
    case 6:  // AN3
      return before.col80 ? h : std::max(h - 1, 0);
    case 8:  // ALTCHAR
      return std::min(h + 1, 40);
    default:  // PAGE2, HIRES, 80COL, 80STORE, AN2, markers
      return h;
  }
}

void replaySwitchChanges(Memory::DisplayState startState, std::vector<DisplayEvent>& events, bool pal,
                         u8 rgbMode, const BandCallback& bandCallback, const LineCallback* lineCallback) {
  (void)pal;  // every event carries its line; the frame geometry plays no further part
  const bool haveLineCallback = lineCallback != nullptr && *lineCallback;
  if (!haveLineCallback) applyPageFlipRule(startState, events);

  struct Placed {
    DisplayEvent event;
    int column;
  };
  std::vector<Placed> placed;
  placed.reserve(events.size());
  Memory::DisplayState running = startState;
  for (const DisplayEvent& event : events) {
    placed.push_back({event, switchColumn(event, running)});
    if (event.switchId != writeLogMarkerId) running.set(event.switchId, event.value);
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.event.line != b.event.line ? a.event.line < b.event.line : a.column < b.column;
  });

  std::array<std::vector<DisplayBand>, visibleLineCount> lineBands;
  std::array<bool, visibleLineCount> marked{};
  running = startState;
  u8 mode = rgbMode & 3;
  size_t next = 0;
  for (int line = 0; line < visibleLineCount; ++line) {
    std::vector<DisplayBand>& bands = lineBands[line];
    for (; next < placed.size() && placed[next].event.line == line; ++next) {
      const DisplayEvent& event = placed[next].event;
      if (event.switchId == writeLogMarkerId) {
        marked[line] = true;
        continue;
      }
      const int lastEnd = bands.empty() ? 0 : bands.back().endColumn;
      if (placed[next].column > lastEnd) bands.push_back({placed[next].column, running, mode});
      // The card's mode latch shifts in 80COL each time DHIRES goes off.
      if (event.switchId == 5 && event.value == 0 && running.doubleHires) {
        mode = static_cast<u8>(((mode << 1) | running.col80) & 3);
      }
      running.set(event.switchId, event.value);
    }
    bands.push_back({40, running, mode});
  }

  int start = 0;
  while (start < visibleLineCount) {
    int end = start + 1;
    while (end < visibleLineCount && !marked[end] && sameBands(lineBands[end], lineBands[start])) ++end;
    if (haveLineCallback) (*lineCallback)(start);
    int previousEnd = 0;
    for (const DisplayBand& band : lineBands[start]) {
      bandCallback(band.state, start, end, previousEnd, band.endColumn, band.rgbMode);
      previousEnd = band.endColumn;
    }
    start = end;
  }
}
