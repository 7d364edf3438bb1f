#include "control/MachineDevices.h"

#include "core/Memory.h"

namespace qelp {

MachineDevices::MachineDevices(bool noAudioDevice, HostAudioDeviceFactory makeDevice)
    : output(std::make_unique<AudioOutput>(noAudioDevice, std::move(makeDevice))),
      cassetteDevice(std::make_unique<CassetteDevice>()),
      speakerDevice(std::make_unique<SpeakerDevice>()),
      driveNoiseDevices{std::make_unique<FloppySoundDevice>(), std::make_unique<FloppySoundDevice>()} {
  cassetteDevice->outputLive = output->deviceOpen();
  // A WAV recording adds its own sources; otherwise the machine's are heard.
  const bool mixed = output->deviceWanted() || output->deviceOpen();
  for (AudioSource* source : sources()) {
    dynamic_cast<RateAware*>(source)->setSampleRate(output->sampleRate());
    if (mixed) output->addSource(source);
  }
}

MachineDevices::~MachineDevices() { closeOutput(); }

std::vector<AudioSource*> MachineDevices::sources() const {
  return {cassetteDevice.get(), speakerDevice.get(), driveNoiseDevices[0].get(), driveNoiseDevices[1].get()};
}

void MachineDevices::closeOutput() {
  if (!output) return;
  for (AudioSource* source : sources()) output->removeSource(source);
  output.reset();
}

void MachineDevices::attach(Memory& memory, Disk35WriteBackSink& writeBacks) {
  (void)writeBacks;
  memory.attachCassette(cassetteDevice.get());
  memory.speaker = speakerDevice.get();
}

void MachineDevices::detach(Memory& memory) {
  closeOutput();
  memory.attachCassette(nullptr);
  memory.speaker = nullptr;
}

void MachineDevices::setAudioPaused(bool paused) {
  if (output) output->setPaused(paused);
}

void MachineDevices::setStandardClocks(double effectiveHz, double nominalHz) {
  (void)nominalHz;
  speakerDevice->setClockHz(effectiveHz);
  cassetteDevice->setClockHz(effectiveHz);
  for (auto& noise : driveNoiseDevices) noise->setClockHz(effectiveHz);
}

void MachineDevices::setClockRates(u64 cycle, double effectiveHz, double budgetClockHz) {
  speakerDevice->setClockMapping(cycle, effectiveHz, budgetClockHz);
  cassetteDevice->setClockHz(effectiveHz);
  driveNoiseDevices[0]->setClockHz(budgetClockHz);
  driveNoiseDevices[1]->setClockHz(effectiveHz);
}

void MachineDevices::syncEmulationTime(u64 cycle) { speakerDevice->syncEmulationTime(cycle); }

void MachineDevices::coldBoot() {
  speakerDevice->flush();
  cassetteDevice->closeRecordingInterval();
  driveNoiseDevices[0]->onColdBoot();
}

void MachineDevices::hardReset() {
  speakerDevice->flush();
  cassetteDevice->closeRecordingInterval();
}

}  // namespace qelp
