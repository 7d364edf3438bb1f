// The IWM on its own: registers, the motor timer, the timeline and the
// state record, driven as the machine profile drives it (store the cycle,
// advance, then read or write).

#include "storage35/Iwm.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/ByteStream.h"
#include "media/DiskImage.h"

namespace {

// Soft-switch registers.
constexpr u8 motorOffReg = 8, motorOnReg = 9, q6Low = 12, q6High = 13, q7Low = 14, q7High = 15;

// Every register access in these tests goes through here or writeAt, so the IWM is advanced to the
// access cycle before it sees the access; several accesses may share one cycle, as setMode's do.
u8 readAt(Iwm& iwm, u64 cycle, u8 reg) {
  iwm.currentCycle = cycle;
  iwm.advanceTo(cycle);
  return iwm.read(reg);
}

void writeAt(Iwm& iwm, u64 cycle, u8 reg, u8 value) {
  iwm.currentCycle = cycle;
  iwm.advanceTo(cycle);
  iwm.write(reg, value);
}

// Sets the mode register (motor off) the way a driver does: Q6 and Q7 on, write, both off.
void setMode(Iwm& iwm, u64 cycle, u8 mode) {
  // Q6 goes high before the write to register 15, and Q7 drops before Q6 afterwards, so the IWM
  // ends with both low, where register 12 reads the data register as pollBytes expects.
  readAt(iwm, cycle, q6High);
  writeAt(iwm, cycle, q7High, mode);
  readAt(iwm, cycle, q7Low);
  readAt(iwm, cycle, q6Low);
}

// Motor on, reading: the bytes of the data register polled every 4 cycles.
std::vector<u8> pollBytes(Iwm& iwm, u64 from, int polls) {
  // The motor comes on at `from` itself and the first poll shares that cycle; 4000 polls span
  // 16,000 cycles.
  readAt(iwm, from, motorOnReg);
  std::vector<u8> bytes;
  for (int i = 0; i < polls; ++i) {
    const u8 b = readAt(iwm, from + 4 * static_cast<u64>(i), q6Low);
    // Only values with bit 7 set are kept, so the result holds completed bytes only.
    if (b & 0x80) bytes.push_back(b);
  }
  return bytes;
}

TEST(Iwm, NoiseIsTheSameForTheSameTicksAndMakesBytes) {
  Iwm first, second;
  // Identical mode and polling on two fresh IWMs must give identical bytes, since the noise
  // depends on the ticks alone.
  for (Iwm* iwm : {&first, &second}) setMode(*iwm, 100, Iwm::modeAsync | Iwm::modeFastCells);
  const std::vector<u8> a = pollBytes(first, 1000, 4000);
  const std::vector<u8> b = pollBytes(second, 1000, 4000);
  EXPECT_GT(a.size(), 100u);
  EXPECT_EQ(a, b);
  for (u64 t : {0ull, 1ull, 999ull, 123'456'789ull}) {
    // With w the current read window, the next noise flux after t must fall strictly after t + w
    // and no later than t + 3w + 1, for small and large t alike.
    const u64 w = first.readWindowTicks();
    EXPECT_EQ(first.noiseFluxTime(t), second.noiseFluxTime(t));
    EXPECT_GT(first.noiseFluxTime(t), t + w);
    EXPECT_LE(first.noiseFluxTime(t), t + 3 * w + 1);
  }
}

TEST(Iwm, CellTimingFollowsModeBits) {
  struct Case {
    u8 mode;
    bool shortCells;
    u64 half, window;
  };
  // Bit 0x08 halves both values; bit 0x10 alone gives a 16-tick half cell but a 36-tick window,
  // the only row where the window is not twice the half; shortCells replaces them with 4 and 8,
  // still halved by 0x08.
  const Case cases[] = {{0x00, false, 14, 28}, {0x08, false, 7, 14}, {0x10, false, 16, 36},
                        {0x18, false, 8, 16},  {0x00, true, 4, 8},   {0x08, true, 2, 4}};
  for (const Case& c : cases) {
    Iwm iwm;
    iwm.modeRegister = c.mode;
    iwm.shortCells = c.shortCells;
    EXPECT_EQ(iwm.halfCellTicks(), c.half) << int(c.mode) << c.shortCells;
    EXPECT_EQ(iwm.readWindowTicks(), c.window) << int(c.mode) << c.shortCells;
  }
}

TEST(Iwm, StatusWithoutADriveHasTheSenseBitSet) {
  Iwm iwm;
  // With Q6 high and Q7 low, a read returns the status register, whose bit 7 is the sense line.
  readAt(iwm, 10, q6High);
  EXPECT_EQ(readAt(iwm, 10, q7Low) & 0x80, 0x80);
  readAt(iwm, 20, motorOnReg);
  EXPECT_EQ(readAt(iwm, 20, q6High) & 0xA0, 0xA0);  // sense and motor running
}

TEST(Iwm, StatusWithA525DiskShowsItsLockOnlyWhileEnabled) {
  struct Case {
    bool motorOn;  // enable line 1, else 0
    bool locked;
    u8 sense;
  };
  const Case cases[] = {{false, false, 1}, {false, true, 1}, {true, false, 0}, {true, true, 1}};
  for (const Case& c : cases) {
    DiskImage disk;
    disk.writeBackEnabled = true;
    disk.writeProtected = c.locked;
    Iwm iwm;
    iwm.attach525(&disk, 0);
    if (c.motorOn) readAt(iwm, 10, motorOnReg);
    EXPECT_EQ(readAt(iwm, 20, q6High) >> 7, c.sense) << c.motorOn << c.locked;
  }
}

TEST(Iwm, ModeWriteWithTheMotorOffTouchesOnlyModeAndStatus) {
  Iwm iwm;
  // 0x1F sets all five mode bits, which the low five status bits mirror.
  setMode(iwm, 10, 0x1F);
  EXPECT_EQ(iwm.modeRegister, 0x1F);
  EXPECT_EQ(iwm.status & 0x1F, 0x1F);
  EXPECT_EQ(iwm.dataRegister, 0);
  EXPECT_EQ(iwm.motorState, Iwm::motorOff);
  // A read of that address stores 0.
  readAt(iwm, 20, q6High);
  // With Q6 already high, a read at register 15 stores 0 into the mode register and so into those
  // status bits.
  readAt(iwm, 20, q7High);
  EXPECT_EQ(iwm.modeRegister, 0);
  EXPECT_EQ(iwm.status & 0x1F, 0);
}

TEST(Iwm, MotorTimerKeepsTheEnableLineAndStretchesForAcceleratedTime) {
  for (const bool accelerated : {false, true}) {
    Iwm iwm;
    std::vector<u8> enables;
    // The expected list is 1 at motor on and 0 only when the timer runs out, not at the motor-off
    // access.
    iwm.onEnable = [&](u8 line) { enables.push_back(line); };
    // Two CPU cycles stand for one 1 MHz cycle while accelerated.
    if (accelerated) iwm.elapsedMachineCycles = [](u64 from, u64 to) { return (to - from) / 2; };
    readAt(iwm, 100, motorOnReg);
    readAt(iwm, 200, motorOffReg);
    EXPECT_EQ(iwm.motorState, Iwm::motorTimingOut);
    // The lambda counts two CPU cycles per 1 MHz cycle, so the delay in CPU cycles doubles while
    // accelerated.
    const u64 delay = accelerated ? 2 * Iwm::motorOffDelayCycles : Iwm::motorOffDelayCycles;
    // Stepwise in even spans, so the stretch adds up exactly.
    for (u64 c = 200; c < 200 + delay - 2; c += 100'000) iwm.advanceTo(c);
    // Two CPU cycles before the deadline is one machine cycle short when accelerated, so the motor
    // is still timing out and the line still 1.
    iwm.advanceTo(200 + delay - 2);
    EXPECT_EQ(iwm.motorState, Iwm::motorTimingOut) << accelerated;
    EXPECT_EQ(iwm.enableLine, 1);
    iwm.advanceTo(200 + delay);
    EXPECT_EQ(iwm.motorState, Iwm::motorOff) << accelerated;
    EXPECT_EQ(enables, (std::vector<u8>{1, 0}));
  }
}

TEST(Iwm, MotorOffWithoutDelayStopsAtOnce) {
  Iwm iwm;
  // The mode is set while the motor is off, before motor on at cycle 100.
  setMode(iwm, 10, Iwm::modeNoDelay);
  readAt(iwm, 100, motorOnReg);
  readAt(iwm, 200, motorOffReg);
  // With no delay, the motor-off access itself clears the enable line, the motor state and the
  // status motor bit.
  EXPECT_EQ(iwm.motorState, Iwm::motorOff);
  EXPECT_EQ(iwm.enableLine, 0);
  EXPECT_EQ(iwm.status & Iwm::statusMotorOn, 0);
}

TEST(Iwm, LongIdleGapSnapsTheTimelineForward) {
  Iwm iwm;
  readAt(iwm, 100, motorOnReg);
  const u64 start = iwm.tick;
  // A gap of exactly the limit is run through; one cycle more snaps.
  iwm.advanceTo(100 + 818'180);
  EXPECT_EQ(iwm.tick, (100 + 818'180) * 7);
  EXPECT_GT(iwm.tick, start);
  iwm.shifterMode = Iwm::shifterIdle;  // park the timeline, then resume reading after a long gap
  iwm.advanceTo(2'000'000);
  iwm.shifterMode = Iwm::shifterReading;
  // Forcing tick back to 7 puts it far beyond the limit behind cycle 2,000,000, so the next
  // advance snaps tick to 14,000,000 instead of stepping.
  iwm.tick = 7;
  iwm.advanceTo(2'000'000);
  EXPECT_EQ(iwm.tick, 2'000'000u * 7);
  EXPECT_NE(iwm.nextEvent, 0u);
  // nextEvent must be rescheduled from the snapped tick, at most 46 ticks before it; 36 is the
  // widest read window in the timing table.
  EXPECT_GT(iwm.nextEvent + 36, 2'000'000u * 7 - 10);
}

// ---- state records ----

std::vector<u8> recordOf(Iwm& iwm) {
  std::vector<u8> out;
  iwm.saveState(out);
  return out;
}

// An IWM in the middle of reading noise.
void runSome(Iwm& iwm) {
  // Leaves the motor running and the shifter mid-read at cycle 2,996, so the record carries state
  // beyond the defaults.
  setMode(iwm, 10, Iwm::modeAsync | Iwm::modeFastCells);
  pollBytes(iwm, 1000, 500);
}

TEST(Iwm, RecordRoundTripsAndBothCopiesReadTheSame) {
  Iwm original;
  runSome(original);
  const std::vector<u8> saved = recordOf(original);
  ASSERT_EQ(std::memcmp(saved.data(), "IWM2", 4), 0);
  Iwm copy;
  // true applies the loaded state; the copy must then save to the same bytes and, polled at the
  // same cycles from 3,000 on, read the same 2,000 values.
  ASSERT_TRUE(copy.loadState(saved.data(), saved.size(), true));
  EXPECT_EQ(recordOf(copy), saved);
  std::vector<u8> a, b;
  for (int i = 0; i < 2000; ++i) {
    const u64 cycle = 3000 + 4 * static_cast<u64>(i);
    a.push_back(readAt(original, cycle, q6Low));
    b.push_back(readAt(copy, cycle, q6Low));
  }
  EXPECT_EQ(a, b);
}

// The "IWM1" form of a record: the timeline values in cycles.
std::vector<u8> asIwm1(const std::vector<u8>& iwm2) {
  // Layout used here: four tag bytes, then little-endian u64 fields with field k at byte 4 + 8k;
  // fields 2 to 6 are ticks in IWM2 and are divided by 7, so tick 700 becomes 100.
  std::vector<u8> out = iwm2;
  std::memcpy(out.data(), "IWM1", 4);
  for (size_t field : {2u, 3u, 4u, 5u, 6u}) {  // tick, nextEvent, latchAt, clearAt, writeStart
    const size_t at = 4 + 8 * field;
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v |= u64{out[at + i]} << (8 * i);
    v /= 7;
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<u8>(v >> (8 * i));
  }
  return out;
}

TEST(Iwm, Iwm1RecordLoadsIntoTheSameTicks) {
  // A running IWM at a whole-cycle tick.
  Iwm source;
  readAt(source, 100, motorOnReg);
  // Each converted field must be a multiple of 7, or the division in asIwm1 would drop ticks and
  // the two loads could differ; 714 lies after the current tick 700.
  source.nextEvent = 700 + 14;  // not reached yet, a multiple of 7
  const std::vector<u8> iwm2 = recordOf(source);
  Iwm fromNew, fromOld;
  ASSERT_TRUE(fromNew.loadState(iwm2.data(), iwm2.size(), true));
  const std::vector<u8> iwm1 = asIwm1(iwm2);
  ASSERT_TRUE(fromOld.loadState(iwm1.data(), iwm1.size(), true));
  EXPECT_EQ(recordOf(fromOld), recordOf(fromNew));
}

TEST(Iwm, BadRecordsAreRefusedAndLeaveTheIwmUntouched) {
  Iwm source;
  runSome(source);
  const std::vector<u8> good = recordOf(source);
  // Two bytes follow enableLine; a record holding only one of them is refused, while one holding
  // neither loads, as the next test shows.
  const size_t enableLineEnd = good.size() - 2;
  struct Case {
    const char* what;
    std::vector<u8> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"three bytes", {'I', 'W', 'M'}});
  cases.push_back({"other tag", [&] {
                     auto b = good;
                     b[3] = '3';
                     return b;
                   }()});
  cases.push_back(
      {"one byte after enableLine", {good.begin(), good.begin() + static_cast<long>(enableLineEnd + 1)}});
  cases.push_back(
      {"cut inside the registers", {good.begin(), good.begin() + static_cast<long>(enableLineEnd - 1)}});
  cases.push_back({"cut inside the flux count", {good.begin(), good.begin() + 70}});
  // Three u32 fields sit 23 bytes from the end, before the last 11; the flux count is the u32 at
  // byte 68, right after eight u64 fields.
  const size_t modes = good.size() - 11 - 12;  // motorState, shifterMode, shifterStep
  const auto withU32 = [&](size_t at, u32 value) {
    auto b = good;
    writeU32LE(&b[at], value);
    return b;
  };
  cases.push_back({"motor state 3", withU32(modes, 3)});
  cases.push_back({"shifter mode 2", withU32(modes + 4, 2)});
  cases.push_back({"step 7", withU32(modes + 8, 7)});
  cases.push_back({"reading with a write step", withU32(modes + 8, 4)});
  cases.push_back({"flux count above 65,536", withU32(68, 65'537)});
  const auto withU64 = [&](size_t field, u64 value) {
    auto b = good;
    for (int i = 0; i < 8; ++i) b[4 + 8 * field + static_cast<size_t>(i)] = static_cast<u8>(value >> (8 * i));
    return b;
  };
  // Field 0 is the stored now: the origin may not follow it, the tick may not be ahead of now × 7
  // or too far behind it, and now may not exceed largestStoredTime.
  cases.push_back({"origin after now", withU64(1, source.currentCycle + 1)});
  cases.push_back({"tick ahead of now", withU64(2, source.currentCycle * 7 + 1)});
  cases.push_back({"tick far behind now", withU64(2, source.currentCycle * 7 - 1'431'816)});
  cases.push_back({"now beyond the limit", withU64(0, Iwm::largestStoredTime + 1)});
  cases.push_back({"IWM1 tick beyond the limit once in ticks", [&] {
                     // This IWM1 tick fits the limit as cycles but not once multiplied by 7, so
                     // the limit must be applied after conversion.
                     auto b = withU64(2, Iwm::largestStoredTime / 7 + 1);
                     std::memcpy(b.data(), "IWM1", 4);
                     return b;
                   }()});

  for (const Case& c : cases) {
    Iwm target;
    runSome(target);
    // phases is set after runSome, so a refused record that still overwrote the phases, or
    // anything else, shows in the second save.
    target.phases = 5;
    const std::vector<u8> before = recordOf(target);
    EXPECT_FALSE(target.loadState(c.bytes.data(), c.bytes.size(), true)) << c.what;
    EXPECT_EQ(recordOf(target), before) << c.what;
  }
}

TEST(Iwm, RecordWithoutItsLastTwoBytesKeepsThePhases) {
  Iwm source;
  runSome(source);
  std::vector<u8> record = recordOf(source);
  // Without the two trailing phase bytes the record still loads, and the target keeps its own
  // phases.
  record.erase(record.end() - 2, record.end());
  Iwm target;
  target.phases = 0x0A;
  ASSERT_TRUE(target.loadState(record.data(), record.size(), true));
  EXPECT_EQ(target.phases, 0x0A);
  // Checking alone changes nothing.
  Iwm untouched;
  ASSERT_TRUE(untouched.loadState(record.data(), record.size(), false));
  // The source's motor was running, so the default motorOff shows the check-only load applied
  // nothing.
  EXPECT_EQ(untouched.motorState, Iwm::motorOff);
}

}  // namespace
