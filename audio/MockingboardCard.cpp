/*
 * Emulates the card's slot page, its AY buses and its clocks on the CPU side. Each access takes
 * the mutex and brings the speech chip and both VIAs up to the accessing cycle. The VIA then acts,
 * and when its write returns true the AY bus is driven from port B. The IRQ line and the next due
 * tick are recomputed afterwards. AY register writes go into a ring stamped with cardClock, which
 * the sound source drains. A flush empties that ring, takes the current registers as its base and
 * bumps queueGeneration so the source sees it.
 */
#include "audio/MockingboardCard.h"

#include <algorithm>
#include <cmath>

#include "audio/MockingboardAudioSource.h"
#include "core/M6502.h"
#include "core/Memory.h"

// The process-wide default that usesAy8913 reads whenever a chip's override is -1.
std::atomic<bool> useAy8913Voicing{false};

namespace {

constexpr u8 via2Offset = 0x80;
constexpr u8 ayPortRegisters = 14;  // R14 and R15: the I/O ports this part lacks

}  // namespace

MockingboardCard::MockingboardCard(int slot, int cardKind)
    : cardSlot(slot),
      kind(cardKind),
      speech(cardKind == kindWithSpeech ? std::make_unique<Ssi263>() : nullptr),
      audio(std::make_unique<AudioSrc>(*this)),
      writeQueue(queueSlots) {
  // Member order leaves writeQueue sized before this runs; with no CPU set yet, machineClock is 0,
  // so every clock starts at 0.
  resetCard(true);
}

MockingboardCard::~MockingboardCard() = default;

void MockingboardCard::setCpu(M6502* newCpu) {
  std::lock_guard<std::mutex> lock(mutex);
  cpu = newCpu;
  planTicks();
}

void MockingboardCard::setSampleRate(unsigned rate) {
  // Only the source's atomic is stored, so no card mutex is taken; 0 becomes 44,100 here too.
  audio->sampleRate.store(rate ? rate : AudioSrc::defaultSampleRate, std::memory_order_relaxed);
}

AudioSource* MockingboardCard::audioSource() { return audio.get(); }

bool MockingboardCard::usesAy8913(int chip) const {
  // chip & 1 folds any index onto the two chips, so chip 3 reads voicingOverride[1].
  const i8 choice = voicingOverride[static_cast<size_t>(chip & 1)];
  return choice == 1 || (choice == -1 && useAy8913Voicing.load(std::memory_order_relaxed));
}

u64 MockingboardCard::cardTimeAt(u64 cpuCycle) const {
  // Scales the CPU-cycle distance from lastCpuCycle by clockRatio without the carried fraction;
  // e.g. ratio 0.5, cardClock 1000, lastCpuCycle 200 and cpuCycle 260 give 1030.
  if (cpuCycle >= lastCpuCycle)
    return cardClock + static_cast<u64>(static_cast<double>(cpuCycle - lastCpuCycle) * clockRatio);
  // A cycle behind the card clamps at card time 0 instead of wrapping.
  const auto back = static_cast<u64>(static_cast<double>(lastCpuCycle - cpuCycle) * clockRatio);
  return back > cardClock ? 0 : cardClock - back;
}

// ---- $Cn00-$CnFF ----

u8 MockingboardCard::readSlotRom(u8 offset) {
  std::lock_guard<std::mutex> lock(mutex);
  if (cpu) catchUpTo(cpu->currentCycle() + 1);
  // Offsets $80-$FF select VIA 2, and only the low four bits pick the register, so $00 and $10
  // reach the same one.
  const u8 value = via[offset >= via2Offset ? 1 : 0].read(offset & 15);
  updateIrq();
  // The next due tick comes from the VIAs' state as it now stands, so it is planned again after
  // every access.
  planTicks();
  return value;
}

void MockingboardCard::writeSlotRom(u8 offset, u8 value) {
  std::lock_guard<std::mutex> lock(mutex);
  if (cpu) catchUpTo(cpu->currentCycle() + 1);
  // A card with speech also hands offsets with bit 6 set to the speech
  // chip, before the VIA sees the write.
  if (speech && (offset & speechOffset)) {
    // Only the low three bits pick the speech register, so $47 and $4F both reach register 7.
    const int reg = offset & 7;
    speech->beginWrite();
    speech->writeRegister(reg, value);
    // The speech write is stamped with cardClock like the AY writes, so the source renders both on
    // one card time.
    speech->queueWrite(reg, value, cardClock);
  }
  const int chip = offset >= via2Offset ? 1 : 0;
  if (via[static_cast<size_t>(chip)].write(offset & 15, value)) driveAyBus(chip);
  updateIrq();
  planTicks();
}

// ---- AY bus and queue ----

void MockingboardCard::updateIrq() { setIrq(via[0].interruptCondition() || via[1].interruptCondition()); }

// Reads BDIR/BC1 and /RESET from VIA port B and performs the AY bus cycle they select, using port
// A's data bus for writes and latches and port A's input for reads.
void MockingboardCard::driveAyBus(int chip) {
  Via6522& v = via[static_cast<size_t>(chip)];
  AyChip& a = ay[static_cast<size_t>(chip)];
  const u8 pins = v.portBPins();
  if (!(pins & resetLine)) {
    // Only R0-R13 are cleared; R14 and R15 keep what was written.
    std::fill_n(a.regs.begin(), ayPortRegisters, u8{0});
    a.latchedAddress = AyChip::noAddress;
    a.busFunction = 0;
    v.portAInput = 0xFF;
    // A reset held across many port writes queues a single chipReset event; the flag clears once a
    // bus cycle runs with /RESET high.
    if (!resetAsserted[static_cast<size_t>(chip)]) {
      resetAsserted[static_cast<size_t>(chip)] = true;
      queueAyWrite(chip, AyWriteEvent::chipReset, 0);
    }
    return;
  }
  const u8 function = pins & busControlMask;
  // Each count grows only when the function differs from the last one seen, so rewriting the same
  // port B value does not count again.
  if (function != a.busFunction) {
    switch (static_cast<BusFunction>(function)) {
      case BusFunction::latchAddress:
        ++a.latchCount;
        break;
      case BusFunction::write:
        ++a.writeCount;
        break;
      case BusFunction::read:
        ++a.readCount;
        break;
      case BusFunction::inactive:
        ++a.inactiveCount;
        break;
    }
  }
  a.busFunction = function;
  resetAsserted[static_cast<size_t>(chip)] = false;
  // Bit 7 of latchedAddress marks no valid address: reads then give $FF and writes store nothing.
  const bool addressValid = !(a.latchedAddress & AyChip::noAddress);
  const u8 data = v.dataBus();
  switch (static_cast<BusFunction>(function)) {
    case BusFunction::inactive:
      v.portAInput = 0xFF;
      break;
    case BusFunction::read:
      if (!addressValid) {
        a.readData = 0xFF;
      } else if (a.latchedAddress == 7) {
        a.readData = a.regs[7] & 0x3F;  // both ports read as inputs
      } else if (a.latchedAddress < ayPortRegisters) {
        // Unimplemented bits read as 0; e.g. R1 written with $FF reads back $0F.
        a.readData = a.regs[a.latchedAddress] & readBackMasks[a.latchedAddress];
      } else {
        a.readData = 0xFF;  // R14/R15: no port on this part, read like an input port
      }
      v.portAInput = a.readData;
      break;
    case BusFunction::write:
      if (addressValid) {
        a.regs[a.latchedAddress] = data;
        queueAyWrite(chip, a.latchedAddress, data);
      } else {
        v.portAInput = 0xFF;
      }
      break;
    case BusFunction::latchAddress:
      if (data & 0xF0) {
        // A value with any of bits 4-7 set marks the address invalid but keeps the old low nibble;
        // e.g. latching $15 after 3 leaves $83.
        a.latchedAddress = static_cast<u8>((a.latchedAddress & 0x0F) | AyChip::noAddress);
      } else {
        a.latchedAddress = data & 0x0F;
      }
      v.portAInput = 0xFF;
      break;
  }
}

// Also makes the source reset both generators and its time base; the bumped generation is how it
// learns of the flush.
void MockingboardCard::flushQueue() {
  queueHead = queueTail = 0;
  rebaseQueue();
  lastQueuedCycle = 0;
  resetGeneratorsOnFlush = true;
  resetTimeBaseOnFlush = true;
  ++queueGeneration;
}

void MockingboardCard::queueAyWrite(int chip, u8 reg, u8 value) {
  // The ring has 16,385 slots; once more than 16,383 writes wait, everything is flushed and this
  // write starts a fresh queue.
  const u64 waiting = (queueTail + queueSlots - queueHead) % queueSlots;
  if (waiting > queueFlushThreshold) flushQueue();
  const AyWriteEvent event{cardClock, static_cast<u8>(chip), reg, value};
  writeQueue[queueTail] = event;
  queueTail = (queueTail + 1) % queueSlots;
  if (queueTail == queueHead) queueHead = (queueHead + 1) % queueSlots;
  // The capture gets its own stamp from captureStamp rather than the raw cardClock.
  if (capture) capture->events.append({captureStamp(), event.chip, reg, value});
  lastQueuedCycle = cardClock;
}

// ---- clocks ----

u64 MockingboardCard::machineClock() const {
  if (!cpu) return 0;
  // Removing the running instruction's cycles, clamped at 0 when negative, leaves the last
  // instruction boundary.
  return cpu->currentCycle() - static_cast<u64>(std::max(cpu->cycles, 0));
}

// An access inside an instruction: the cycles up to the instruction's start
// go first, as the tick after the previous instruction would have taken
// them, so that `newFlags` comes out of the same last span. (A tick at a
// boundary needs no such split: no enabled flag rises before the boundary
// where it asked to be ticked, and other flags' newFlags bits are replaced
// by the next span before anything reads them.)
void MockingboardCard::catchUpTo(u64 target) {
  const u64 instructionStart = machineClock();
  countSpeechTo(instructionStart);
  // The split happens only when the instruction started after the card's position and before the
  // target.
  if (lastCpuCycle < instructionStart && instructionStart < target) syncTo(instructionStart);
  syncTo(target);
}

void MockingboardCard::syncTo(u64 target) {
  if (lastCpuCycle < target) {
    advance(target - lastCpuCycle);
    lastCpuCycle = target;
    return;
  }
  // The CPU's count went back (a snapshot, a rewind).
  if (lastCpuCycle - target > backJumpFlushCycles) {
    flushQueue();
    if (speech) speech->emptyQueue();
  }
  u64 back = lastCpuCycle - target;
  // The backward span is scaled without the carried fraction, and cardClock clamps at 0.
  if (clockRatio != 1.0) back = static_cast<u64>(static_cast<double>(back) * clockRatio);
  lastCpuCycle = target;
  cardClock = back > cardClock ? 0 : cardClock - back;
}

void MockingboardCard::advance(u64 cpuCycles) {
  u64 n = cpuCycles;
  if (clockRatio != 1.0) {
    // e.g. ratio 0.5, 3 cycles and fraction 0.5 give x = 2.0, so n = 2 and the fraction is 0; the
    // 1.8e19 bound keeps the cast within u64.
    const double x = static_cast<double>(cpuCycles) * clockRatio + cycleFraction;
    n = x >= 1.8e19 ? ~u64{0} : static_cast<u64>(x);
    cycleFraction = x - static_cast<double>(n);
  }
  cardClock += n;
  // A span longer than a tick can carry goes in pieces; only the last
  // decides newFlags, as the last tick would.
  while (n > 0) {
    // The VIA tick takes an i32 count, so long spans are cut at maxTickCycles.
    const auto step = static_cast<i32>(std::min<u64>(n, Via6522::maxTickCycles));
    via[0].tick(step);
    via[1].tick(step);
    n -= static_cast<u64>(step);
  }
}

void MockingboardCard::countSpeech(i64 cpuCycles) {
  const bool before = speech->requestPending;
  const bool reachesCa1 = speech->advance(cpuCycles);
  Via6522& v = via[1];
  // CA1 is raised only on the request's rising edge and only with PCR bit 0 clear; with port A
  // latching on, port A is captured at that moment.
  if (reachesCa1 && !before && speech->requestPending && !(v.pcr & 0x01)) {
    if (v.acr & Via6522::acrPortALatch) v.portALatch = v.dataBus();
    v.ifr |= Via6522::flagCa1;
  }
}

void MockingboardCard::countSpeechTo(u64 cpuCycle) {
  if (!speech) return;
  // The clamp stops the signed count from wrapping; speechCycle is set even for a target behind
  // it, so counting resumes from there.
  if (speechCycle < cpuCycle) countSpeech(static_cast<i64>(std::min<u64>(cpuCycle - speechCycle, INT64_MAX)));
  speechCycle = cpuCycle;
}

bool MockingboardCard::followsMachineClock() const {
  // Lazy ticking needs the CPU's own slot bus and a ratio of exactly 1.0.
  return bus && cpu && cpu->memory && bus == &cpu->memory->slotBus && clockRatio == 1.0;
}

void MockingboardCard::planTicks() {
  if (!bus) return;
  if (!followsMachineClock()) {
    setTickDue(noTickDue);
    setWantsTicks(true);
    return;
  }
  setWantsTicks(false);
  u64 due = noTickDue;
  for (const Via6522& v : via) {
    const u64 cycles = v.cyclesUntilInterruptChange();
    // A VIA reporting 0 cycles asks for no tick.
    if (cycles != 0) due = std::min(due, lastCpuCycle + cycles);
  }
  // The boundary where the phoneme ends and its request reaches CA1.
  if (speech && speech->countdown > 0 && speech->requestIrqEnabled && !speech->requestPending &&
      !(speech->controlReg & Ssi263::ctl))
    due = std::min(due, speechCycle + static_cast<u64>(speech->countdown));
  // setTickDue is called only when the due cycle actually changes.
  if (due != tickDueCycle) setTickDue(due);
}

void MockingboardCard::onInstalled() {
  std::lock_guard<std::mutex> lock(mutex);
  if (followsMachineClock()) {
    countSpeechTo(machineClock());
    syncTo(machineClock());
  }
  planTicks();
}

void MockingboardCard::tick(int cycles) {
  if (cycles <= 0) return;
  std::lock_guard<std::mutex> lock(mutex);
  // With a CPU the given count is ignored and the card catches up to the machine clock instead.
  if (cpu) {
    countSpeechTo(machineClock());
    syncTo(machineClock());
  } else {
    if (speech) countSpeech(cycles);
    advance(static_cast<u64>(cycles));
  }
  updateIrq();
  planTicks();
}

void MockingboardCard::onSliceEnd() {
  std::lock_guard<std::mutex> lock(mutex);
  catchUpAtBoundary();
}

// Between instructions the machine clock is itself a boundary: one span to
// it is what the per-instruction ticks up to it would have done.
void MockingboardCard::catchUpAtBoundary() {
  if (!followsMachineClock()) return;
  countSpeechTo(machineClock());
  syncTo(machineClock());
  updateIrq();
  planTicks();
}

void MockingboardCard::recomputeClockRatio() {
  // e.g. a reference of 1,022,727 Hz and a CPU of 2,045,454 Hz give 0.5; an unset reference of 0
  // gives 1.0.
  clockRatio = referenceClockHz > 0 ? referenceClockHz / cpuClockHz : 1.0;
  if (clockRatio == 1.0) cycleFraction = 0.0;
}

void MockingboardCard::setCpuClockHz(double hz) {
  // The negated test also rejects NaN.
  if (!(hz > 0)) return;
  audio->cpuClockHz.store(hz, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex);
  // Catching up first makes the span already elapsed count at the old ratio.
  catchUpAtBoundary();
  cpuClockHz = hz;
  recomputeClockRatio();
  if (speech) speech->setCpuClock(hz);
  planTicks();
}

void MockingboardCard::setTimingClockHz(double hz) {
  if (!(hz > 0)) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    catchUpAtBoundary();
    // The timing clock replaces cpuClockHz, and the source's copy is stored only after the lock is
    // released.
    cpuClockHz = hz;
    recomputeClockRatio();
    planTicks();
  }
  audio->timingClockHz.store(hz, std::memory_order_relaxed);
}

void MockingboardCard::setNominalClockHz(double hz) {
  if (!(hz > 0)) return;
  audio->nominalClockHz.store(hz, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex);
  catchUpAtBoundary();
  referenceClockHz = hz;
  recomputeClockRatio();
  if (speech && std::isfinite(hz)) {
    // Rounds to the nearest hertz, e.g. 1022727.4 becomes 1022727; the bounds keep the cast to i64
    // defined.
    const double rounded = std::floor(hz + 0.5);
    if (rounded >= 1 && rounded < 9.2e18) speech->referenceClock = static_cast<i64>(rounded);
  }
  planTicks();
}

double MockingboardCard::fractionalCycles() {
  std::lock_guard<std::mutex> lock(mutex);
  return cycleFraction;
}

void MockingboardCard::setFractionalCycles(double fraction) {
  std::lock_guard<std::mutex> lock(mutex);
  // A fraction is kept only when the ratio is not 1 and it lies in [0, 1); anything else becomes
  // 0.
  cycleFraction = clockRatio != 1.0 && fraction >= 0 && fraction < 1 ? fraction : 0.0;
}

// ---- reset ----

void MockingboardCard::reset() { resetCard(false); }

void MockingboardCard::powerOn() { resetCard(true); }

void MockingboardCard::resetCard(bool powerOn) {
  std::lock_guard<std::mutex> lock(mutex);
  const u64 now = machineClock();
  // A warm reset first catches up so elapsed timer and speech time count before the VIAs are
  // reset; power-on skips that.
  if (!powerOn && cpu) {
    countSpeechTo(now);
    syncTo(now);
  }
  for (Via6522& v : via) v.reset(powerOn);
  for (AyChip& a : ay) {
    std::fill_n(a.regs.begin(), ayPortRegisters, u8{0});
    a.latchedAddress = AyChip::noAddress;
    a.busFunction = 0;
  }
  if (powerOn && speech) speech->reset(true);
  setIrq(false);
  // All three clocks jump to the machine clock regardless of clockRatio.
  lastCpuCycle = cardClock = speechCycle = now;
  captureKeyFrame();
  resetAsserted = {};
  resetGeneratorsOnFlush = true;
  // A warm reset of a card with speech keeps the renderer's time base, so
  // speech goes on.
  if (powerOn || kind != kindWithSpeech) resetTimeBaseOnFlush = true;
  queueHead = queueTail = 0;
  rebaseQueue();
  lastQueuedCycle = 0;
  ++queueGeneration;
  planTicks();
}
