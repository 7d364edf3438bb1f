#include "control/MachineDevices.h"

#include "core/Memory.h"

namespace qelp {

MachineDevices::MachineDevices(bool noAudioDevice, HostAudioDeviceFactory makeDevice)
    : output(std::make_unique<AudioOutput>(noAudioDevice, std::move(makeDevice))),
      speakerDevice(std::make_unique<SpeakerDevice>()) {
  speakerDevice->setSampleRate(output->sampleRate());
  // A WAV recording adds its own sources; otherwise the machine's are heard.
  if (output->deviceWanted() || output->deviceOpen()) output->addSource(speakerDevice.get());
}

MachineDevices::~MachineDevices() { closeOutput(); }

void MachineDevices::closeOutput() {
  if (!output) return;
  output->removeSource(speakerDevice.get());
  output.reset();
}

void MachineDevices::attach(Memory& memory, Disk35WriteBackSink& writeBacks) {
  (void)writeBacks;
  memory.speaker = speakerDevice.get();
}

void MachineDevices::detach(Memory& memory) {
  closeOutput();
  memory.speaker = nullptr;
}

void MachineDevices::setAudioPaused(bool paused) {
  if (output) output->setPaused(paused);
}

void MachineDevices::setStandardClocks(double effectiveHz, double nominalHz) {
  (void)nominalHz;
  speakerDevice->setClockHz(effectiveHz);
}

void MachineDevices::setClockRates(u64 cycle, double effectiveHz, double budgetClockHz) {
  speakerDevice->setClockMapping(cycle, effectiveHz, budgetClockHz);
}

void MachineDevices::syncEmulationTime(u64 cycle) { speakerDevice->syncEmulationTime(cycle); }

void MachineDevices::coldBoot() { speakerDevice->flush(); }

void MachineDevices::hardReset() { speakerDevice->flush(); }

}  // namespace qelp
