// EmulationController: the speed model. Two knobs: the frame budget (cycles
// per frame, a whole multiple of a frame for --speed) and the speed factor
// (cards and CPU-socket accelerators, looked at once per slice). From them
// come the clocks every timed device is told, so that sound, disk timing,
// card clocks and the video timeline stay consistent with the CPU.
//
// For a configured budget B, frame length F, nominal clock N and speed x:
//   budget clock    = N * B / F   (B = 1,000,000 counts as F; B <= 0 gives N)
//   effective clock = budget clock * x
//   timing clock    = budget clock * x inside the window 0.99 < B / F < 1.01
//                     (and for B <= 0 or B = 1,000,000), else N * x
//
// A frame cut short (a capture run's last, where its cycle budget ends) runs
// fewer cycles at the same clocks: B stays the configured budget.

#include <algorithm>

#include "control/EmulationController.h"
#include "core/CpuSocketAccelerator.h"

namespace {

struct Clocks {
  double budgetClock;  // the CPU clock the budget stands for at speed 1
  double timing;       // the timing clock at speed 1
};

Clocks clocksFor(i32 budget, int standard) {
  const double frame =
      standard == 1 ? EmulationController::frameCyclesPal : EmulationController::frameCyclesNtsc;
  const double nominal =
      standard == 1 ? EmulationController::nominalClockPalHz : EmulationController::nominalClockNtscHz;
  if (budget <= 0) return {nominal, nominal};
  const double b = budget == EmulationController::budgetOneFrame ? frame : static_cast<double>(budget);
  const double budgetClock = nominal * (b / frame);
  const double ratio = static_cast<double>(budget) / frame;
  const bool standardFrame = budget == EmulationController::budgetOneFrame || (ratio > 0.99 && ratio < 1.01);
  return {budgetClock, standardFrame ? budgetClock : nominal};
}

}  // namespace

void EmulationController::setFrameCycleBudget(int cycles) {
  configuredBudget = cycles;
  activeBudget = cycles;
}

void EmulationController::cutFramesShort(int cycles) { activeBudget = cycles; }

void EmulationController::setVideoStandard(int standard) {
  videoStandard = standard;
  framePeriodNs = standard == 1 ? framePeriodPalNs : framePeriodNtscNs;
  const double nominal = standard == 1 ? nominalClockPalHz : nominalClockNtscHz;
  const Clocks clocks = clocksFor(configuredBudget.load(), standard);
  const double effective = clocks.budgetClock;
  effectiveClockHz = effective;
  timingClockHz = clocks.timing;

  memory.videoStandard = standard;
  memory.requestFrameEvent();  // the next clock advance recomputes it

  if (devices) devices->setStandardClocks(effective, nominal);
  zipChip.setClock(nominal);
  fastChip.setClock(nominal);
  secondZipChip.setClock(nominal);
  for (int slot = 0; slot < SlotBus::slotCount; ++slot) {
    if (SlotPeripheral* card = memory.slotBus.card(slot)) {
      card->setCpuClockHz(effective);
      card->setTimingClockHz(clocks.timing);
      card->setNominalClockHz(nominal);
    }
  }
}

i64 EmulationController::frameBudget() {
  const i64 budget = activeBudget.load();
  const i64 frame = videoStandard.load() == 1 ? frameCyclesPal : frameCyclesNtsc;
  u64 position;
  {
    std::lock_guard<std::mutex> lock(machineMutex);
    position = memory.videoCycles(memory.cycleCounter);
  }
  if (budget < frame || budget % frame != 0) return budget;
  // End exactly on a video frame boundary, never shorter than half a budget.
  const i64 toBoundary = budget - static_cast<i64>(position % static_cast<u64>(frame));
  return toBoundary >= budget / 2 ? toBoundary : toBoundary + frame;
}

double EmulationController::cardSpeedMultiplier(const SlotBus& slots) {
  for (int slot = 0; slot < SlotBus::slotCount; ++slot) {
    SlotPeripheral* card = slots.card(slot);
    if (!card) continue;
    const double multiplier = card->speedMultiplier();
    if (multiplier > 0 && multiplier != 1.0) return multiplier;
  }
  return 1.0;
}

qelp::CpuSocketAccelerator* EmulationController::activeAccelerator() {
  SlotPeripheral* interceptor = memory.slotBus.ioInterceptor;
  if (interceptor && interceptor->bypassesAccelerator()) return nullptr;
  if (!memory.accelerator || !memory.iieMode) return nullptr;
  if (!memory.profile || memory.profile->isIIcPlus()) return memory.accelerator;
  return nullptr;
}

double EmulationController::speedFactor() {
  const double cards = cardSpeedMultiplier(memory.slotBus);
  if (cards > 1.0) return cards;
  if (qelp::CpuSocketAccelerator* accelerator = activeAccelerator()) {
    return cards * accelerator->speedFactor(memory.cycleCounter);
  }
  return cards;
}

void EmulationController::updateEffectiveClock(double speed) {
  const Clocks clocks = clocksFor(configuredBudget.load(), videoStandard.load());
  const double effective = clocks.budgetClock * speed;
  const double ratio = 1.0 / speed;
  if (effective == effectiveClockHz.load() && memory.videoRatio == ratio) return;
  if (journalPlaysBack()) return;  // recorded speed entries set the clocks instead
  const double timing = clocks.timing * speed;
  if (memory.videoRatio != ratio) pushRewindBoundary(memory.cycleCounter + 1);
  recordSpeedChange(effective, clocks.budgetClock, timing, speed);
  applyClockRates(effective, clocks.budgetClock, timing, speed);
}

void EmulationController::applyClockRates(double effective, double budgetClock, double timing, double speed) {
  effectiveClockHz = effective;
  timingClockHz = timing;
  // The video timeline keeps nominal time: re-anchor it so it stays continuous.
  const double ratio = 1.0 / speed;
  if (ratio > 0 && ratio != memory.videoRatio) memory.setVideoRatio(ratio);
  if (devices) devices->setClockRates(memory.cycleCounter, effective, budgetClock);
  for (int slot = 0; slot < SlotBus::slotCount; ++slot) {
    if (SlotPeripheral* card = memory.slotBus.card(slot)) {
      card->setCpuClockHz(effective);
      card->setTimingClockHz(timing);
    }
  }
}
