// Memory: the frame write log. While frames have display events, every CPU
// store into the text and hi-res pages is logged with its video cycle, so the
// renderer can roll RAM back to the start of the finished frame and replay
// the stores line by line as the beam met them. Between buildFrameWriteLog
// and endFrameWriteReplay RAM may differ from the machine's true contents;
// endFrameWriteReplay always re-applies every record, so RAM comes back
// exactly.

#include <algorithm>
#include <climits>

#include "core/Memory.h"

namespace {

constexpr bool inVideoLogRange(u32 addr) {
  return (addr >= 0x0400 && addr <= 0x0BFF) || (addr >= 0x2000 && addr <= 0x5FFF);
}

}  // namespace

u8& Memory::frameLogByte(u16 address, u8 aux) {
  if (!aux) return mainRam[address];
  // Aux records always belong to the first auxiliary bank (others are not logged).
  if (auxBankIndex == 0 && !auxBankNone) return auxRam[address];
  return auxBankStore[address];
}

void Memory::setVideoDirectWrites(bool on) {
  for (u32 addr = 0x0400; addr < 0x6000; ++addr) {
    if (!inVideoLogRange(addr)) continue;
    if (!writeWatchMap.empty() && (writeWatchMap[addr] & 1)) continue;
    setDirectWrite(static_cast<u16>(addr), on);
  }
}

void Memory::resetFrameWriteLog() {
  frameWriteLog.clear();
  frameWriteLogValidFrom = currentVideoCycle();
  frameWriteReplayActive = 0;
}

void Memory::rollFrameWriteLog(u64 previousFrameStart, bool hadEvents) {
  frameWriteLogFrameStart = previousFrameStart;
  if (hadEvents || frameInProgressEnabled) {
    quietFrames = 0;
    if (!frameWriteLogActive) {
      frameWriteLogActive = 1;
      setVideoDirectWrites(false);
      resetFrameWriteLog();
    }
  } else if (frameWriteLogActive) {
    if (++quietFrames > quietFramesLimit) {
      frameWriteLogActive = 0;
      setVideoDirectWrites(true);
      resetFrameWriteLog();
      return;
    }
  }
  if (!frameWriteLogActive) return;
  auto keep = frameWriteLog.begin();
  while (keep != frameWriteLog.end() && keep->cycle < previousFrameStart) ++keep;
  frameWriteLog.erase(frameWriteLog.begin(), keep);
}

void Memory::noteVideoWrite(u16 address, u8 value) {
  const bool aux = iieMode && auxSelectedForWrite(address);
  logVideoWrite(address, value, aux);
}

void Memory::logVideoWrite(u16 address, u8 value, bool aux) {
  if (aux && (auxBankIndex != 0 || auxBankNone)) return;
  const u8 old = (aux ? auxRam : mainRam)[address];
  if (old == value) return;
  if (frameWriteLog.size() >= frameWriteLogLimit) {
    frameWriteLog.clear();
    frameWriteLogValidFrom = currentVideoCycle() + 1;
    return;
  }
  frameWriteLog.push_back({currentVideoCycle(), address, old, value, static_cast<u8>(aux ? 1 : 0)});
}

bool Memory::buildFrameWriteLog(const std::function<bool(u16 address, u8 aux)>* filter) {
  frameWriteReplayActive = 0;
  frameWriteLines.clear();
  auto fail = [this] {
    frameWriteLog.clear();
    frameWriteLogValidFrom = currentVideoCycle();
    return false;
  };
  if (!frameWriteLogActive || frameWriteLogFrameStart < frameWriteLogValidFrom) return fail();
  const u64 start = frameWriteLogFrameStart;
  const u64 now = currentVideoCycle();
  if (!frameWriteLog.empty() && frameWriteLog.back().cycle > now + 16) return fail();
  for (size_t i = 0; i < frameWriteLog.size(); ++i) {
    if (frameWriteLog[i].cycle < start) return fail();
    if (i > 0 && frameWriteLog[i].cycle < frameWriteLog[i - 1].cycle) return fail();
  }

  // The newest record of every (address, bank) must match RAM: otherwise a
  // store reached video memory without being logged.
  std::vector<u8> seen(0xC000 * 2 / 8, 0);
  for (size_t i = frameWriteLog.size(); i-- > 0;) {
    const FrameWrite& record = frameWriteLog[i];
    const u32 key = static_cast<u32>(record.address) * 2 + record.aux;
    if (record.address >= 0xC000) return fail();
    if (seen[key / 8] & (1u << (key % 8))) continue;
    seen[key / 8] = static_cast<u8>(seen[key / 8] | (1u << (key % 8)));
    if (frameLogByte(record.address, record.aux) != record.newValue) return fail();
  }

  // The line at which the beam meets each record: a store lands on the next
  // line when the beam had already passed the byte's column on this one.
  auto lineOf = [](u64 d, u16 address) -> u64 {
    u64 line = d / cyclesPerLine;
    if (line <= 191) {
      const u32 offset = address & 0x7F;
      const i64 column = offset >= 0x78 ? 40 : offset % 40;
      const i64 beamColumn = static_cast<i64>(d % cyclesPerLine) - 24;
      if (column < beamColumn) ++line;
    }
    return std::min<u64>(line, 192);
  };
  // A frame in progress is replayed through a window that starts at the beam
  // line b: the finished frame from b on, then the running frame above b.
  const bool inProgress = frameInProgress();
  const int windowLine = inProgress ? std::max(beamLine(), 0) : -1;
  const u64 b = inProgress ? static_cast<u64>(windowLine) : 0;
  frameWriteRecordLines.assign(frameWriteLog.size(), 0);
  for (size_t i = 0; i < frameWriteLog.size(); ++i) {
    const FrameWrite& record = frameWriteLog[i];
    const u64 d = record.cycle - start;
    u64 line;
    if (!inProgress) {
      line = lineOf(d, record.address);
    } else if (d < frameLength) {
      const u64 l = lineOf(d, record.address);
      line = l < b ? 0 : l - b;
    } else {
      const u64 l = lineOf(d - frameLength, record.address);
      line = l < b ? l + 192 - b : 32767;
    }
    frameWriteRecordLines[i] = static_cast<u16>(line);
  }

  frameWriteOrder.resize(frameWriteLog.size());
  for (size_t i = 0; i < frameWriteOrder.size(); ++i) frameWriteOrder[i] = static_cast<u32>(i);
  std::stable_sort(frameWriteOrder.begin(), frameWriteOrder.end(),
                   [this](u32 a, u32 b) { return frameWriteRecordLines[a] < frameWriteRecordLines[b]; });

  for (size_t i = 0; i < frameWriteLog.size(); ++i) {
    const FrameWrite& record = frameWriteLog[i];
    if (filter && *filter && !(*filter)(record.address, record.aux)) continue;
    u64 line = frameWriteRecordLines[i];
    if (inProgress) {
      if (line == 32767) continue;
      line = line < 192 - b ? line + b : line + b - 192;
    }
    if (line >= 1 && line <= 191) frameWriteLines.push_back(static_cast<u16>(line));
  }
  if (inProgress && windowLine >= 1 && windowLine <= 191)
    frameWriteLines.push_back(static_cast<u16>(windowLine));
  std::sort(frameWriteLines.begin(), frameWriteLines.end());
  frameWriteLines.erase(std::unique(frameWriteLines.begin(), frameWriteLines.end()), frameWriteLines.end());

  for (size_t i = frameWriteLog.size(); i-- > 0;) {
    frameLogByte(frameWriteLog[i].address, frameWriteLog[i].aux) = frameWriteLog[i].oldValue;
  }
  frameWindowLine = windowLine;
  frameWriteCursor = 0;
  frameWriteReplayActive = 1;
  return true;
}

void Memory::replayFrameWritesToLine(int line) {
  if (!frameWriteReplayActive) return;
  if (frameWindowLine >= 0 && line != INT_MAX) {
    line = std::clamp(line, 0, 191);
    line = line >= frameWindowLine ? line - frameWindowLine : line + 192 - frameWindowLine;
  }
  const i64 target = line;
  while (frameWriteCursor < frameWriteOrder.size()) {
    const u32 index = frameWriteOrder[frameWriteCursor];
    if (frameWriteRecordLines[index] > target) break;
    frameLogByte(frameWriteLog[index].address, frameWriteLog[index].aux) = frameWriteLog[index].newValue;
    ++frameWriteCursor;
  }
  while (frameWriteCursor > 0) {
    const u32 index = frameWriteOrder[frameWriteCursor - 1];
    if (frameWriteRecordLines[index] <= target) break;
    --frameWriteCursor;
    frameLogByte(frameWriteLog[index].address, frameWriteLog[index].aux) = frameWriteLog[index].oldValue;
  }
}

void Memory::endFrameWriteReplay() {
  replayFrameWritesToLine(INT_MAX);
  frameWriteReplayActive = 0;
  frameWindowLine = -1;
}
