#include "audio/SpeakerDevice.h"

SpeakerDevice::SpeakerDevice() {}
SpeakerDevice::~SpeakerDevice() = default;
void SpeakerDevice::toggle(u64) {}
void SpeakerDevice::syncEmulationTime(u64) {}
void SpeakerDevice::flush() {}
void SpeakerDevice::setClockHz(double) {}
void SpeakerDevice::setClockMapping(u64, double, double) {}
double SpeakerDevice::mapCycle(u64 cycle) const { return static_cast<double>(cycle); }
void SpeakerDevice::setSampleRate(unsigned) {}
void SpeakerDevice::renderMono(float* out, int frames) {
  for (int i = 0; i < frames; ++i) out[i] = 0.0f;
}
bool SpeakerDevice::takeBlock(int, Block&) { return false; }
void SpeakerDevice::synthesise(float*, int, Block&) {}
void SpeakerDevice::returnLeftovers(const Block&) {}
