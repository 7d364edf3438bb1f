/*
 * Supplies the default clock reading as nanoseconds since the steady clock's epoch.
 */
#include "audio/HostAudioDevice.h"

#include <chrono>

i64 HostAudioDevice::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
