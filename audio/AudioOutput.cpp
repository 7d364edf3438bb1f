#include "audio/AudioOutput.h"

#include <algorithm>

AudioOutput::AudioOutput(bool noDevice) : AudioOutput(noDevice, makeSdlAudioDevice) {}

AudioOutput::AudioOutput(bool noDevice, HostAudioDeviceFactory makeDevice)
    : deviceIsWanted(!noDevice), makeDevice(std::move(makeDevice)) {}

AudioOutput::~AudioOutput() { closeDevice(); }

bool AudioOutput::open(unsigned, bool) { return false; }

void AudioOutput::closeDevice() {}

void AudioOutput::addSource(AudioSource* source) {
  if (!source) return;
  std::lock_guard lock(mutex);
  sources.push_back(source);
}

void AudioOutput::removeSource(const AudioSource* source) {
  std::lock_guard lock(mutex);
  std::erase(sources, source);
}

void AudioOutput::render(float* interleavedStereo, int frames) {
  std::lock_guard lock(mutex);
  mixSources(interleavedStereo, frames, sources, MixParams{}, mixState);
}

void AudioOutput::setCaptureTap(AudioCaptureTap* tap) {
  std::lock_guard lock(mutex);
  captureTap = tap;
}

void AudioOutput::onDeviceData(HostAudioDevice*, float*, u32) {}
void AudioOutput::onDeviceNotification(const HostAudioNotification&) {}
void AudioOutput::onAudioLibraryLog(void*, u32, const char*) {}
