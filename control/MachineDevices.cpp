/*
 * Owns the audio output, the four sources mixed into it and the disk hardware, and connects them
 * to Memory. The constructor opens the output, tells each source the device's rate and adds the
 * sources to the mix. attach hands Memory the cassette, the speaker, the drives and a freshly
 * built SmartPort port. detach closes the output first and then clears those pointers. Clock and
 * reset calls fan out to whichever devices keep time or state.
 */
#include "control/MachineDevices.h"

#include "core/Memory.h"

namespace qelp {

MachineDevices::MachineDevices(bool noAudioDevice, HostAudioDeviceFactory makeDevice,
                               AudioOutput::DeviceOpening opening)
    : output(std::make_unique<AudioOutput>(noAudioDevice, std::move(makeDevice), opening)),
      cassetteDevice(std::make_unique<CassetteDevice>()),
      speakerDevice(std::make_unique<SpeakerDevice>()),
      driveNoiseDevices{std::make_unique<FloppySoundDevice>(), std::make_unique<FloppySoundDevice>()} {
  // Cassette output runs start here only for a device opened at once; a background opening sets
  // this later, in syncEmulationTime.
  cassetteDevice->outputLive = output->deviceOpen();
  // A WAV recording adds its own sources; otherwise the machine's are heard.
  const bool mixed = output->deviceWanted() || output->deviceOpen();
  for (AudioSource* source : sources()) {
    // Each source learns the rate even when it is not added to the mix.
    dynamic_cast<RateAware*>(source)->setSampleRate(output->sampleRate());
    if (mixed) output->addSource(source);
  }
  // The Sony drives report their noise to the second drive-noise device.
  drives35.setSoundSink(driveNoiseDevices[1].get());
}

MachineDevices::~MachineDevices() {
  // Closing first stops the device thread from rendering before any source member is destroyed.
  closeOutput();
  // The drives outlive the drive-noise devices (members go in reverse order).
  drives35.setSoundSink(nullptr);
}

std::vector<AudioSource*> MachineDevices::sources() const {
  return {cassetteDevice.get(), speakerDevice.get(), driveNoiseDevices[0].get(), driveNoiseDevices[1].get()};
}

void MachineDevices::closeOutput() {
  // Null after the first close, so detach followed by destruction closes only once.
  if (!output) return;
  for (AudioSource* source : sources()) output->removeSource(source);
  output.reset();
}

void MachineDevices::attach(Memory& memory, Disk35WriteBackSink& writeBacks) {
  memory.attachCassette(cassetteDevice.get());
  memory.speaker = speakerDevice.get();
  drives35.attach(memory, writeBacks);
  // Rebuilt on every attach over the current slot table, replacing any earlier port.
  smartPort = std::make_unique<IIcExternalSmartPort>(&memory.slotBus.cards, smartPortSlot);
  memory.smartPortPort = smartPort.get();
  if (memory.profile) memory.profile->attachSmartPort(smartPort.get());
}

void MachineDevices::detach(Memory& memory) {
  closeOutput();
  memory.attachCassette(nullptr);
  memory.speaker = nullptr;
  drives35.detach(memory);
  // The profile and Memory drop the port before it is destroyed.
  if (memory.profile) memory.profile->attachSmartPort(nullptr);
  memory.smartPortPort = nullptr;
  smartPort.reset();
}

void MachineDevices::setAudioPaused(bool paused) {
  if (output) output->setPaused(paused);
}

void MachineDevices::setStandardClocks(double effectiveHz, double nominalHz) {
  speakerDevice->setClockHz(effectiveHz);
  cassetteDevice->setClockHz(effectiveHz);
  for (auto& noise : driveNoiseDevices) noise->setClockHz(effectiveHz);
  drives35.setClockHz(nominalHz);
}

void MachineDevices::setClockRates(u64 cycle, double effectiveHz, double budgetClockHz) {
  speakerDevice->setClockMapping(cycle, effectiveHz, budgetClockHz);
  cassetteDevice->setClockHz(effectiveHz);
  // The first noise device follows the budget clock, while the second, fed by the Sony drives,
  // follows the effective clock.
  driveNoiseDevices[0]->setClockHz(budgetClockHz);
  driveNoiseDevices[1]->setClockHz(effectiveHz);
}

void MachineDevices::syncEmulationTime(u64 cycle) {
  // finishOpening answering true marks a background device as started, so the cassette's runs
  // begin.
  if (output && output->finishOpening()) cassetteDevice->outputLive = true;
  speakerDevice->syncEmulationTime(cycle);
}

void MachineDevices::coldBoot() {
  speakerDevice->flush();
  cassetteDevice->closeRecordingInterval();
  // Only the first noise device gets a cold-boot notice; hardReset skips it.
  driveNoiseDevices[0]->onColdBoot();
  drives35.powerReset();
}

void MachineDevices::hardReset() {
  speakerDevice->flush();
  cassetteDevice->closeRecordingInterval();
  drives35.powerReset();
}

void MachineDevices::softReset() { drives35.softReset(); }

}  // namespace qelp
