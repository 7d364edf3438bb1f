// The AY capture: every queued write and chip reset, stamped with a card
// clock that never runs backwards, plus a key frame of all registers at each
// reset and state load.

#include "audio/MockingboardCard.h"

void MockingboardCard::startAyCapture(int frameCycles, AyEventSpool events) {
  std::lock_guard<std::mutex> lock(mutex);
  auto made = std::make_unique<AyCapture>();
  made->events = std::move(events);
  made->clockHz = referenceClockHz > 0 ? referenceClockHz : cpuClockHz;
  made->frameCycles = frameCycles;
  made->chipCount = 2;
  made->voicing8913 = usesAy8913(0) && usesAy8913(1);
  if (cpu) syncTo(machineClock());
  made->startCycle = cardClock;
  captureOffset = 0;
  lastCaptureCycle = made->startCycle;
  for (size_t chip = 0; chip < 2; ++chip) made->initialRegisters[chip] = ay[chip].regs;
  capture = std::move(made);
  updateIrq();
  planTicks();
}

AyCapture MockingboardCard::takeAyCapture() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!capture) return AyCapture{};
  if (cpu) syncTo(machineClock());
  const u64 stamp = captureStamp();
  AyCapture taken = std::move(*capture);
  capture.reset();
  taken.endCycle = std::max(stamp, taken.startCycle);
  updateIrq();
  planTicks();
  return taken;
}

u64 MockingboardCard::captureStamp() {
  u64 stamp = cardClock + captureOffset;
  if (stamp < lastCaptureCycle) {
    // The card's clock was moved back: the capture carries on from its last stamp.
    captureOffset = lastCaptureCycle - cardClock;
    stamp = lastCaptureCycle;
  }
  lastCaptureCycle = stamp;
  return stamp;
}

void MockingboardCard::captureKeyFrame() {
  if (!capture) return;
  const u64 stamp = captureStamp();
  for (u8 chip = 0; chip < 2; ++chip) {
    for (u8 reg = 0; reg < 14; ++reg) capture->events.append({stamp, chip, reg, ay[chip].regs[reg]});
  }
}
