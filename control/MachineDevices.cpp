#include "control/MachineDevices.h"

#include "core/Memory.h"

namespace qelp {

MachineDevices::MachineDevices(bool noAudioDevice, HostAudioDeviceFactory makeDevice)
    : output(std::make_unique<AudioOutput>(noAudioDevice, std::move(makeDevice))),
      speakerDevice(std::make_unique<SpeakerDevice>()) {
  speakerDevice->setSampleRate(output->sampleRate());
  // A WAV recording adds its own sources; otherwise the machine's are heard.
  if (output->deviceWanted() || output->deviceOpen()) output->addSource(speakerDevice.get());
  // The Sony drives report their noise to the second drive-noise device;
  // this is the one place that hands it to them (none is built yet, so the
  // drives stay silent).
  drives35.setSoundSink(nullptr);
}

MachineDevices::~MachineDevices() { closeOutput(); }

void MachineDevices::closeOutput() {
  if (!output) return;
  output->removeSource(speakerDevice.get());
  output.reset();
}

void MachineDevices::attach(Memory& memory, Disk35WriteBackSink& writeBacks) {
  memory.speaker = speakerDevice.get();
  drives35.attach(memory, writeBacks);
  smartPort = std::make_unique<IIcExternalSmartPort>(&memory.slotBus.cards, smartPortSlot);
  memory.smartPortPort = smartPort.get();
  if (memory.profile) memory.profile->attachSmartPort(smartPort.get());
}

void MachineDevices::detach(Memory& memory) {
  closeOutput();
  memory.speaker = nullptr;
  drives35.detach(memory);
  if (memory.profile) memory.profile->attachSmartPort(nullptr);
  memory.smartPortPort = nullptr;
  smartPort.reset();
}

void MachineDevices::setAudioPaused(bool paused) {
  if (output) output->setPaused(paused);
}

void MachineDevices::setStandardClocks(double effectiveHz, double nominalHz) {
  speakerDevice->setClockHz(effectiveHz);
  drives35.setClockHz(nominalHz);
}

void MachineDevices::setClockRates(u64 cycle, double effectiveHz, double budgetClockHz) {
  speakerDevice->setClockMapping(cycle, effectiveHz, budgetClockHz);
}

void MachineDevices::syncEmulationTime(u64 cycle) { speakerDevice->syncEmulationTime(cycle); }

void MachineDevices::coldBoot() {
  speakerDevice->flush();
  drives35.powerReset();
}

void MachineDevices::hardReset() {
  speakerDevice->flush();
  drives35.powerReset();
}

void MachineDevices::softReset() { drives35.softReset(); }

}  // namespace qelp
