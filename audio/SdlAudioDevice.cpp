#include <chrono>

#include "audio/HostAudioDevice.h"

i64 HostAudioDevice::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<HostAudioDevice> makeSdlAudioDevice() { return nullptr; }
