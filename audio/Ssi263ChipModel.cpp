/*
 * Models the speech chip one reference clock at a time. Each clock() first steps the sequencer,
 * whose frame, articulation and duration timers raise ticks and whose interpolators move seven
 * parameters toward targets from the phoneme's table bytes. It then steps the pitch divider and
 * glide, the source with its voicing, amplitude counter, noise registers and envelope, and finally
 * the switched filter. output() returns half of the filter's latched node value. The table holds 8
 * bytes per code and is shared process-wide; init captures it. writeRegister restarts timing on
 * phoneme writes and on CTL release. Arithmetic saturates through sat and divides with rdiv's
 * rounding.
 */
#include "audio/Ssi263ChipModel.h"

#include <algorithm>

namespace {

// Atomic, because one thread can set the table while another renders.
std::atomic<const u8*> processWideTable{nullptr};

constexpr i32 ctlBit = 0x80;
// The upper limit of settling passes in counterStep.
constexpr int counterPasses = 16;

constexpr std::array<i64, 4> weightA = {220, 430, 870, 1800};
constexpr std::array<i64, 4> weightB = {270, 530, 1082, 2160};
constexpr std::array<i64, 4> weightBDischarge = {270, 512, 1068, 2160};
constexpr std::array<i64, 4> weightD = {76, 150, 300, 600};
constexpr std::array<std::array<i64, 4>, 4> stageWeights = {{
    {160, 330, 660, 1300},
    {280, 560, 1120, 2300},
    {210, 420, 820, 1640},
    {200, 400, 820, 1620},
}};

// Calls f(k) for each set bit k (0-3) of a capacitor mask.
template <class F>
void forBits(u32 mask, F f) {
  // Visits the bits in ascending order, 0 to 3; higher bits are ignored.
  for (int k = 0; k < 4; ++k)
    if (mask & (1u << k)) f(k);
}

// Example: mask 0b0101 with weightA gives 220 + 870 = 1090.
i64 weightSum(u32 mask, const std::array<i64, 4>& w) {
  i64 sum = 0;
  forBits(mask, [&](int k) { sum += w[static_cast<size_t>(k)]; });
  return sum;
}

}  // namespace

// ---- table ----

void Ssi263ChipModel::setTable(const u8* newTable) { processWideTable.store(newTable); }
bool Ssi263ChipModel::tablePresent() { return processWideTable.load() != nullptr; }
const u8* Ssi263ChipModel::processTable() { return processWideTable.load(); }

// ---- arithmetic ----

i32 Ssi263ChipModel::sat(i64 x) { return static_cast<i32>(std::clamp<i64>(x, satMin, satMax)); }

// Rounds halves away from zero: rdiv(5, 2) is 3 and rdiv(-5, 2) is -3. Every divisor passed here
// is positive.
i64 Ssi263ChipModel::rdiv(i64 x, i64 c) { return x >= 0 ? (x + c / 2) / c : -((-x + c / 2) / c); }

// ---- registers ----

void Ssi263ChipModel::init(const u8* newTable) {
  // The table is chosen before the reset below clears every field, table included.
  const u8* chosen = newTable ? newTable : processTable();
  *this = Ssi263ChipModel{};
  table = chosen;
  sequencer.table = chosen;
}

i32 Ssi263ChipModel::frameLength() const {
  // Clocks per frame: 16384 at rate 0 and D 0, and 256 at rate 15 and D 3.
  return (16 - (sequencer.reg2 >> 4)) * (1024 - 256 * (sequencer.reg0 >> 6));
}

i32 Ssi263ChipModel::durationLength() const {
  const i32 rate = sequencer.reg2 >> 4;
  // Bit 7 of the phoneme register halves the duration period: at rate 0 it is 2048 instead of
  // 4096.
  return (sequencer.reg0 & 0x80) ? 2048 - 128 * rate : 4096 - 256 * rate;
}

u8 Ssi263ChipModel::tableByte(int i) const {
  // Byte i of the current code's 8-byte row; 0 without a table.
  return table ? table[static_cast<size_t>(sequencer.reg0 & 0x3F) * 8 + static_cast<size_t>(i)] : 0;
}

void Ssi263ChipModel::modeThreeCheck() {
  // Takes effect only in mode 3 while toggle is clear: it jumps the glide to its target and sets
  // toggle. clock() flips toggle back later.
  if (mode == 3 && !toggle) {
    toggle = true;
    glide = sequencer.reg1 & 0xF8;
  }
}

void Ssi263ChipModel::writeRegister(int reg, u8 value) {
  ChipModelSequencer& s = sequencer;
  // Bit 2 sends any of 4-7 to reg4.
  const int index = (reg & 4) ? 4 : reg;
  const i32 oldControl = s.reg3;
  std::array<i32*, 5> regs = {&s.reg0, &s.reg1, &s.reg2, &s.reg3, &s.reg4};
  *regs[static_cast<size_t>(index)] = value;
  if (index == 0) {
    // A phoneme write restarts the frame count and clears both frame matches.
    s.phonemeActive = s.phonemeTick = true;
    s.frameMatchA = s.frameMatchB = 0;
    s.frameCounter = 0;
    s.frameTick = s.frameTickSeen = false;
    s.frameTimer = frameLength();
    // In standby the phoneme is only stored; there is no glide jump.
    if (oldControl & ctlBit) return;
    modeThreeCheck();
    return;
  }
  if (index != 3) return;
  s.controlTick = true;
  s.running = !(s.reg3 & ctlBit);
  // Everything below runs only on a CTL change from 1 to 0.
  if (!((oldControl & ctlBit) && !(s.reg3 & ctlBit))) return;
  s.frameCounter = 0;
  s.frameTimer = frameLength();
  s.articulationTick = s.articulationTickSeen = false;
  s.durationTick = s.durationTickSeen = false;
  s.frameTick = s.frameTickSeen = false;
  // Articulation 0 gives 16384 clocks and 7 gives 2048.
  s.articulationTimer = 16384 - ((s.reg3 >> 4) & 7) * 2048;
  s.durationTimer = durationLength();
  // A value above 63 has bits 7-6 set, and those bits become the mode.
  if (s.reg0 > 63) mode = s.reg0 >> 6;
  modeThreeCheck();
}

void Ssi263ChipModel::setMode(int m) {
  // Values outside 1-3, including 0, leave the mode unchanged.
  if (m < 1 || m > 3) return;
  mode = m;
  if (m == 3) modeThreeCheck();
}

i16 Ssi263ChipModel::output() const {
  if (!table) return 0;
  const i32 value = static_cast<i32>(filter.output);
  // Halves with flooring: -3 gives -2 and 7 gives 3.
  const i32 half = value >= 0 ? value / 2 : -((-value + 1) / 2);  // floor
  return static_cast<i16>(std::clamp(half, -32768, 32767));
}

// ---- clocks ----

void Ssi263ChipModel::run(u64 clocks) {
  for (u64 i = 0; i < clocks; ++i) clock();
}

void Ssi263ChipModel::clock() {
  // Uses the source amplitude from before this clock; true when bits 3-1 are all zero.
  const bool ampLow = (source.amplitude & 0xE) == 0;
  sequencerStep(ampLow);
  // Every 64 clocks the rate divider counts down, so toggle flips every (16 - R) x 64 clocks. The
  // glide moves one step toward bits 7-3 of reg1 once every 8 - (reg1 & 7) rising edges of toggle.
  if (++clock64 > 63) {
    clock64 = 0;
    if (rateDivider == 1) {
      rateDivider = 16 - (sequencer.reg2 >> 4);
      const bool wasToggle = toggle;
      toggle = !toggle;
      if (!wasToggle) {
        if (glideDivider == 1) {
          glideDivider = 8 - (sequencer.reg1 & 7);
          const i32 goal = sequencer.reg1 & 0xF8;
          glide += glide < goal ? 1 : glide > goal ? -1 : 0;
        } else {
          --glideDivider;
        }
      }
    } else {
      --rateDivider;
    }
  }
  i32 pitch = 2048 * ((sequencer.reg2 >> 3) & 1) + 8 * sequencer.reg1 + (sequencer.reg2 & 7);
  // Mode 3 keeps bit 11 and bits 2-0 and replaces the rest with the glide times 8.
  if (mode == 3) pitch = (pitch & 0x807) | (glide * 8);
  sourceStep(pitch);
  filterStep();
}

// ---- sequencer ----

void Ssi263ChipModel::sequencerStep(bool ampLow) {
  ChipModelSequencer& s = sequencer;
  // Taken before latchStep can change pitchState on this clock; pitchInverted below uses the older
  // value.
  const i32 pitchAtStart = s.pitchState;
  if (s.running && s.phonemeActive) {
    // The timers run only while running and while a phoneme is active.
    if (--s.frameTimer == 0) {
      s.frameTick = true;
      s.frameCounter = (s.frameCounter + 1) & 15;
      s.frameTimer = frameLength();
    }
    if (--s.articulationTimer == 0) {
      s.articulationTick = true;
      s.articulationTimer = 16384 - ((s.reg3 >> 4) & 7) * 2048;
    }
    if (--s.durationTimer == 0) {
      s.durationTick = true;
      s.durationTimer = durationLength();
    }
  }
  // subPhase advances every 16 clocks, so a round of its 8 phases takes 128 clocks.
  s.clock16 = (s.clock16 + 1) & 15;
  if (s.clock16 == 0) {
    const i32 was = s.subPhase;
    s.subPhase = (s.subPhase + 1) & 7;
    // On leaving subphase 3 each tick moves into its seen flag and is cleared. The steps that read
    // seen flags therefore act on a tick for one full round.
    if (was == 3) {
      s.phonemeTickSeen = s.phonemeTick;
      s.controlTickSeen = s.controlTick;
      s.articulationTickSeen = s.articulationTick;
      s.durationTickSeen = s.durationTick;
      s.frameTickSeen = s.frameTick;
      s.phonemeTick = s.controlTick = s.articulationTick = s.durationTick = s.frameTick = false;
    }
  } else if (s.clock16 == 2) {
    // Interpolators update on clock 2 of each 16, and latches on clocks 10 and 11, with first true
    // on 10.
    interpolatorStep();
  } else if (s.clock16 == 10 || s.clock16 == 11) {
    latchStep(s.clock16 == 10, ampLow);
  }
  if (--s.filterDivider == 0) {
    // Reloads to 256 - reg4, so 0xFF flips the phase on every clock. filterEdge is true only on
    // the reload clock.
    s.filterDivider = 256 - s.reg4;
    s.filterEdge = true;
    const bool was = s.filterPhase;
    s.filterPhase = !s.filterPhase;
    // Updated when the phase falls: -1 stays -1, and 0 and 1 swap.
    if (was) s.pitchInverted = pitchAtStart < 0 ? -1 : 1 - pitchAtStart;
  } else {
    s.filterEdge = false;
  }
  if (s.filterPhase) s.pitchLatched = s.pitchState;
}

void Ssi263ChipModel::interpolatorStep() {
  ChipModelSequencer& s = sequencer;
  const int a = s.subPhase;
  // Subphases 0-6 each own one parameter; 7 has none.
  if (!s.phonemeActive || a == 7) return;
  ChipModelInterpolator& ip = s.param[static_cast<size_t>(a)];
  const i32 amp = s.reg3 & 0xF;
  // step is the 4-bit difference to the target, and the accumulator restarts at 8.
  auto setTarget = [&ip](i32 v) {
    ip.target = v;
    ip.accum = 8;
    ip.step = (v - ip.current) & 15;
    ip.rising = v >= ip.current;
  };
  // Amplitude 0 forces the targets of parameters 5 and 6 to 0; otherwise each target is the high
  // nibble of table byte a.
  const i32 tableValue = (amp == 0 && (a == 5 || a == 6)) ? 0 : tableByte(a) >> 4;
  // A phoneme tick retargets every parameter but 4. A control tick retargets 5 and 6 and sets
  // parameter 4 to the amplitude, if that is nonzero.
  if (s.phonemeTickSeen && a != 4) {
    setTarget(tableValue);
    return;
  }
  if (s.controlTickSeen && (a == 5 || a == 6)) {
    setTarget(tableValue);
    return;
  }
  if (s.controlTickSeen && a == 4 && amp != 0) {
    setTarget(amp);
    return;
  }
  if (s.phonemeTick || !s.running) return;
  bool moves = false;
  switch (a) {
    case 2:
      moves = s.articulationTickSeen;
      break;
    case 4:
      moves = s.frameTickSeen && amp != 0;
      break;
    case 5:
      moves = s.durationTickSeen && s.frameMatchA == 1;
      break;
    case 6:
      moves = s.durationTickSeen && s.frameMatchB == 1;
      break;
    default:
      moves = s.articulationTickSeen &&
              !(s.notByte2Bit2 != 0 && ((s.reg0 & 0x20) || s.latched[5] != 0 || s.latched[6] != 0));
      break;
  }
  if (!moves || ip.current == ip.target) return;
  // Example: rising with step 3 from accumulator 8 gives 11, then 14, then 17; at 17 the
  // accumulator wraps to 1 and current rises by one.
  const i32 e = ip.accum + ip.step;
  ip.accum = e & 15;
  if (ip.rising && e > 15) ++ip.current;
  if (!ip.rising && e < 16) --ip.current;
}

void Ssi263ChipModel::latchStep(bool first, bool ampLow) {
  ChipModelSequencer& s = sequencer;
  if (!s.phonemeActive) return;
  const int i = s.subPhase;
  // Latches the parameter value for the source and filter to read.
  if (i < 7) s.latched[static_cast<size_t>(i)] = s.param[static_cast<size_t>(i)].current;
  const u8 t = tableByte(i);
  if (i == 0 || i == 1) {
    // A frame match is set at frame 2 when table bit 0 is set, otherwise at frame 6.
    if (s.frameCounter == ((t & 1) ? 2 : 6)) (i == 0 ? s.frameMatchA : s.frameMatchB) = 1;
    return;
  }
  if (i != 2) return;
  const i32 c = s.frameMatchB;
  // These flags take the values 1, 0 and -1. A -1 input spreads: when a value would change while
  // an input is -1, the result is -1 instead of either level.
  i32 v = ((s.reg3 & ctlBit) || !(t & 2)) ? 1 : 0;
  if (c == 0) {
    v = s.unvoiced;
  } else if (c < 0 && v != s.unvoiced) {
    v = -1;
  }
  s.unvoiced = v;
  if (!first) return;
  i32 f = s.latched[6] == 0 ? 1 : 0;
  if (s.frameMatchA != 0 && c != 0 && ampLow)
    f = (s.latched[6] != 0 && (s.frameMatchA < 0 || c < 0)) ? -1 : 1;
  const i32 h = (s.byte2Bit2 == 1 || (t & 4)) ? 1 : s.byte2Bit2 < 0 ? -1 : 0;
  if (c != 0 && h != 0 && f != 0) {
    const i32 next = (t >> 3) & 1;
    s.pitchState = (next != s.pitchState && (c < 0 || h < 0 || f < 0)) ? -1 : next;
  }
  // Kept for the next round's h.
  s.notByte2Bit2 = (t & 4) ? 0 : 1;
  s.byte2Bit2 = (t >> 2) & 1;
}

// ---- source ----

void Ssi263ChipModel::sourceStep(i32 pitch) {
  ChipModelSource& src = source;
  const ChipModelSequencer& s = sequencer;
  src.phase = s.filterPhase;
  src.edge = s.filterEdge;
  // Filter output is latched only on the falling filter edge.
  src.outputEnable = src.edge && !src.phase;
  auto latched = [&s](int i) { return static_cast<u32>(s.latched[static_cast<size_t>(i)]); };
  // Each filter phase reloads its own group of switch masks from latched parameters. Mask 5 is set
  // from the envelope below.
  if (src.phase) {
    src.mask[1] = latched(1);
    src.mask[2] = latched(2);
    src.mask[4] = latched(3);
    src.mask[7] = latched(6);
  } else {
    src.mask[0] = latched(0);
    src.mask[3] = latched(3);
    src.mask[6] = latched(5);
  }
  // A -1 leaves the filter flags as they were.
  if (s.pitchLatched >= 0) src.resetNodeN8 = s.pitchLatched != 0;
  if (s.pitchInverted >= 0) src.trackN2 = s.pitchInverted != 0;

  // Runs both before and after the pitch check, so a voicing change settles in the amplitude
  // counter on the same clock.
  counterStep();
  if (--src.pitchTimer == 0) {
    // Pitch 0 reloads 16384 clocks and pitch 4095 reloads 4. Voicing flips only when the amplitude
    // counter sits at its end: 15 when rising, 0 when falling.
    src.pitchTimer = 16384 - 4 * pitch;
    const bool silentUnvoiced = s.unvoiced == 1 && !src.voicing;
    const u32 end = (src.mask[6] || src.mask[7]) ? 15 : 0;
    if (!silentUnvoiced && src.amplitude == end) src.voicing = !src.voicing;
  }
  counterStep();

  const bool standby = (s.reg3 & ctlBit) != 0;
  const bool silentUnvoiced = s.unvoiced == 1 && !src.voicing;
  const u32 voicedBit = silentUnvoiced ? 0 : 1;
  const u32 envelopeMask = ((src.amplitude & 0xE) | voicedBit) & latched(4);
  if (standby) {
    src.lastVoicing = src.retrigger = false;
    if (src.edge) {
      if (src.phase) {
        // In standby the decay climbs to 15, which sets voicedLevel to 0.
        src.decay = std::min(src.decay + 1, 15);
      } else {
        src.mask[5] = envelopeMask;
      }
    }
  } else if (src.edge) {
    if (!src.phase) {
      if (src.voicing && !src.lastVoicing) src.retrigger = true;
      src.lastVoicing = src.voicing;
      src.mask[5] = envelopeMask;
    } else if (src.retrigger) {
      // The first phase-1 edge after voicing starts reloads the decay to 11.
      src.decay = 11;
      src.retrigger = false;
    } else {
      src.decay = std::min(src.decay + 1, 15);
    }
  }
  const u32 x = (src.noiseC & 8) | (silentUnvoiced ? 1 : 0);
  // Bit 3 of noiseC, or silent unvoicing, chooses -301 or +301; standby gives 0.
  src.noiseLevel = standby ? 0 : (x != 0 || (src.voicing && src.mask[6] != 0)) ? -301 : 301;
  src.voicedLevel = standby || src.decay == 15 ? 0 : -16384;
}

void Ssi263ChipModel::counterStep() {
  ChipModelSource& src = source;
  const ChipModelSequencer& s = sequencer;
  // Repeats until a pass changes neither the gate nor any state, for at most counterPasses passes.
  for (int pass = 0; pass < counterPasses; ++pass) {
    bool changed = false;
    const bool silentUnvoiced = s.unvoiced == 1 && !src.voicing;
    const bool rising = !silentUnvoiced && (src.mask[6] != 0 || src.mask[7] != 0);
    const u32 end = (src.mask[6] || src.mask[7]) ? 15 : 0;
    if (src.voicing && !silentUnvoiced && src.amplitude != end) {
      src.voicing = false;
      changed = true;
    }
    // The amplitude moves only in subphases 4-7, and only on the gate's rise, so it moves one step
    // per rise.
    const bool due = (s.subPhase & 4) && (rising ? src.amplitude < 15 : src.amplitude >= 2);
    if (due && !src.amplitudeGate) {
      src.amplitude = rising ? src.amplitude + 1 : (src.amplitude + 15) & 15;
      changed = true;
    }
    const bool gateChanged = src.amplitudeGate != due;
    src.amplitudeGate = due;
    // The noise registers advance in two halves: while shift is low the noise clock counts and
    // arms the shift, and the next high shift performs it.
    const bool shift = (s.unvoiced == 1 && !src.voicing) || (s.subPhase & 2) || src.mask[7] == 0;
    if (shift) {
      if (src.noiseShiftPending) {
        const u32 a = src.noiseA, b = src.noiseB, c = src.noiseC, d = src.noiseD;
        src.noiseA = ((a * 2) & 15) | ((c >> 3) & 1);
        src.noiseB = ((b * 2) & 31) | ((d >> 4) & 1);
        src.noiseC = ((c * 2) & 15) | ((b >> 4) & 1);
        const u32 feedback = ((d >> 4) ^ (b >> 4) ^ (d >> 3) ^ (a >> 3)) & 1;
        // Inverts the feedback while bits 3-2 of noiseClock are both 0.
        src.noiseD = ((d * 2) & 31) | (feedback ^ ((src.noiseClock & 12) == 0 ? 1u : 0u));
        src.noiseShiftPending = false;
      }
    } else if (!src.noiseShiftPending) {
      src.noiseClock = src.noiseClock == 15 ? 1 : src.noiseClock + 1;
      src.noiseShiftPending = true;
    }
    if (!gateChanged && !changed) break;
  }
}

// ---- filter ----

void Ssi263ChipModel::filterStep() {
  ChipModelFilter& f = filter;
  const ChipModelSource& src = source;
  const ChipModelFilter::Inputs inputs{src.phase,      src.mask,        src.voicedLevel,
                                       src.noiseLevel, src.resetNodeN8, src.trackN2};
  // Until the source gives a nonzero level, the filter is idle and only tracks its inputs.
  if (!f.filterStarted) {
    if (src.voicedLevel == 0 && src.noiseLevel == 0) {
      f.snapshot = inputs;
      return;
    }
    f.filterStarted = true;
  }
  // With no edge and no change of inputs there is nothing to recompute; only the output latch may
  // update.
  if (!src.edge && inputs == f.snapshot) {
    if (src.outputEnable) f.output = static_cast<u32>(f.n12);
    return;
  }
  const bool phase = src.phase;
  const bool edgeA = src.edge && !phase;
  const bool edgeB = src.edge && phase;
  // Read before the snapshot is overwritten, because the noise step and the shared-charge step
  // below need the previous values.
  const i64 previousNoise = f.snapshot.noiseLevel;
  const u32 previousM2 = f.snapshot.mask[2];
  f.snapshot = inputs;
  const auto& m = src.mask;
  const i64 sv = src.voicedLevel;
  const i64 sn = src.noiseLevel;
  ChipModelFilter::Stage& s1 = f.stage[0];
  ChipModelFilter::Stage& s2 = f.stage[1];
  ChipModelFilter::Stage& s3 = f.stage[2];
  ChipModelFilter::Stage& s4 = f.stage[3];
  auto clear = [](std::array<i32, 4>& bank, u32 mask, i32 value) {
    forBits(mask, [&](int k) { bank[static_cast<size_t>(k)] = value; });
  };

  // Discharge the capacitors switched in on this phase.
  if (phase) {
    f.n2 = 0;
    clear(f.bankB, m[7], 0);
    s2.p = s4.p = 0;
    clear(f.bankC, m[2], 0);
    clear(s2.bank, m[1], 0);
    clear(s4.bank, m[4], 0);
    if (src.resetNodeN8) f.n8 = 0;
  } else {
    f.n1 = 0;
    clear(f.bankA, m[6], 0);
    f.n7 = 0;
    s1.p = s3.p = 0;
    clear(s1.bank, m[0], 0);
    clear(s3.bank, m[3], 0);
    // Bank D is precharged to n5 instead of being cleared.
    clear(f.bankD, m[5], f.n5);
  }

  // Edges couple n3 and n4: a falling edge moves both, and a rising edge moves only n4.
  if (edgeA) {
    const i64 d = rdiv(i64{f.n4} * 3600, 3900);
    f.n3 = sat(f.n3 + d);
    f.n4 = sat(f.n4 + rdiv(-d * 5700, 3900));
  }
  if (edgeB) f.n4 = sat(f.n4 + rdiv(-i64{f.n3} * 3600, 3900));

  // Noise injection.
  const i64 d = rdiv(-(sn - previousNoise) * weightSum(m[7], weightB), 3900);
  f.n3 = sat(f.n3 + d);
  f.n4 = sat(f.n4 + rdiv((phase ? -9300 : -5700) * d, 3900));
  f.n10 = phase ? sat(d) : 0;
  f.n11 = phase && src.trackN2 ? sat(i64{f.n3} - f.n9) : 0;
  if (src.trackN2) f.n9 = f.n3;

  if (phase) {
    i64 charge = 0;
    forBits(m[6], [&](int k) {
      charge += (sv - f.bankA[static_cast<size_t>(k)]) * weightA[static_cast<size_t>(k)];
    });
    const i32 oldN1 = f.n1;
    // Shares the charge difference between the voiced level and the bank A capacitors with n1; the
    // bank is then set to the voiced level.
    const i32 u = sat(f.n1 - rdiv(charge, 3300));
    f.n1 = u;
    clear(f.bankA, m[6], static_cast<i32>(sv));
    // On a rising edge s1.x is recomputed from s1.y and n1; between edges it follows the change in
    // n1.
    s1.x = edgeB ? sat(rdiv((i64{s1.y} - 2 * i64{u}) * 2700 + i64{s1.x} * 11500, 11700))
                 : sat(s1.x + rdiv(-(i64{u} - oldN1) * 5400, 11700));
  } else {
    i64 charge = 0;
    forBits(m[7], [&](int k) {
      charge += (sn - f.bankB[static_cast<size_t>(k)]) * weightBDischarge[static_cast<size_t>(k)];
    });
    f.n2 = sat(f.n2 - rdiv(charge, 3900));
    clear(f.bankB, m[7], static_cast<i32>(sn));
    if (edgeA) {
      i64 sum = 0;
      forBits(m[2],
              [&](int k) { sum += i64{f.bankC[static_cast<size_t>(k)]} * weightA[static_cast<size_t>(k)]; });
      s2.x = sat(rdiv(sum + (i64{s2.y} - s1.y) * 4700 + i64{s2.x} * 6800, 7000 + weightSum(m[2], weightA)));
    } else {
      // Example: m[2] 0b0110 against previously 0b0010 gives added 0b0100 and kept 0b0010. Only
      // the added capacitors share charge with s2.x.
      const u32 added = m[2] & ~previousM2 & 15;
      const u32 kept = m[2] & previousM2 & 15;
      if (added) {
        i64 sum = 0;
        forBits(added, [&](int k) {
          sum += i64{f.bankC[static_cast<size_t>(k)]} * weightA[static_cast<size_t>(k)];
        });
        s2.x = sat(rdiv(sum + i64{s2.x} * (7000 + weightSum(kept, weightA)),
                        7000 + weightSum(kept | added, weightA)));
      }
    }
    clear(f.bankC, m[2], s2.x);
  }

  // Moves y by the weighted differences between x and the previous x and bank values, then records
  // x as the new reference for both.
  auto update = [&](ChipModelFilter::Stage& st, u32 mask, const std::array<i64, 4>& w, i64 b, i64 c, i64 e0) {
    i64 e = b * (i64{st.x} - st.p) + e0;
    forBits(mask,
            [&](int k) { e += (i64{st.x} - st.bank[static_cast<size_t>(k)]) * w[static_cast<size_t>(k)]; });
    st.y = sat(st.y - rdiv(e, c));
    st.p = st.x;
    clear(st.bank, mask, st.x);
  };

  if (phase) {
    // Saved before s1 updates so s3 can couple to s1's change.
    const i64 previousY1 = s1.y;
    update(s1, m[0], stageWeights[0], 250, 11500, 0);
    s3.x = edgeB ? sat(rdiv((i64{s3.y} - s2.y) * 3900 + (previousY1 - s1.y) * 2000 + i64{s3.x} * 4700, 4900))
                 : sat(s3.x + rdiv(-(i64{s1.y} - previousY1) * 2000, 4900));
    update(s3, m[3], stageWeights[2], 820, 4700, 0);
    const i64 t = -1150 * i64{f.n10} - 3700 * i64{f.n11};
    f.n6 =
        edgeB ? sat(rdiv(t + (i64{f.n5} - s4.y) * 4700 + i64{f.n6} * 3450, 3730)) : sat(f.n6 + rdiv(t, 3730));
    f.n5 = sat(f.n5 - rdiv((i64{f.n6} - f.n7) * 4700, 3450));
    f.n7 = f.n6;
    i64 s = 0;
    forBits(m[5], [&](int k) {
      s += (i64{f.n5} - f.bankD[static_cast<size_t>(k)]) * weightD[static_cast<size_t>(k)];
    });
    // On a rising edge n12 first decays by 2700/2750; bank D's charge then pulls it toward n5.
    f.n12 = edgeB ? sat(rdiv(i64{f.n12} * 2700 - s, 2750)) : sat(f.n12 - rdiv(s, 2750));
    clear(f.bankD, m[5], f.n5);
  } else {
    // Couples the change in n2 into stage 2, but only while resetNodeN8 is set.
    const i64 o = src.resetNodeN8 ? i64{f.n8} - f.n2 : 0;
    update(s2, m[1], stageWeights[1], 500, 6800, -1000 * o);
    if (src.resetNodeN8) f.n8 = f.n2;
    if (edgeA) s4.x = sat(rdiv(i64{s4.x} * 4300 + (i64{s4.y} - s3.y) * 4700, 4500));
    update(s4, m[4], stageWeights[3], 1670, 4300, 0);
  }
  // f.output keeps its last value until the next falling edge.
  if (src.outputEnable) f.output = static_cast<u32>(f.n12);
}
