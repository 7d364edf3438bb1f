#pragma once
// Opens the host's playback device on a thread of its own, so that a run
// that may never be heard (a capture run) does not wait for the host's
// sound system: on a machine without sound, probing for it takes about a
// tenth of a second.
//
// The thread only initialises the device (the library comes up and the
// device opens, not yet playing). The owner polls, takes the device once it
// is open and starts it where that suits it. Dropping the opener never
// waits for a device that has not answered: the opening thread is left to
// finish on its own, closes what it opened and ends, touching nothing but
// the state it shares with the opener (held by both, freed by the last).

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/HostAudioDevice.h"

class HostAudioDeviceOpener final {
 public:
  enum class Outcome { opening, opened, failed };

  // Starts opening a device from `makeDevice` with `config`. When the system
  // cannot start a thread, the device opens on the calling thread instead.
  HostAudioDeviceOpener(HostAudioDeviceFactory makeDevice, const HostAudioDeviceConfig& config);
  // Closes a device opened and not taken; abandons one still opening.
  ~HostAudioDeviceOpener();
  HostAudioDeviceOpener(const HostAudioDeviceOpener&) = delete;
  HostAudioDeviceOpener& operator=(const HostAudioDeviceOpener&) = delete;

  // Where the opening stands, without waiting.
  [[nodiscard]] Outcome poll();
  // The opened device, once (null unless poll says opened).
  [[nodiscard]] std::unique_ptr<HostAudioDevice> take();
  // The library's reason when the opening failed.
  [[nodiscard]] std::string failureReason();

 private:
  // What the opening thread and the opener share.
  struct Shared {
    std::mutex mutex;
    Outcome outcome = Outcome::opening;
    bool abandoned = false;                   // the opener is gone: the thread closes what it opened
    std::unique_ptr<HostAudioDevice> device;  // opened, not yet taken
    std::string failure;                      // the library's reason for a failure
  };

  static void open(const std::shared_ptr<Shared>& shared, const HostAudioDeviceFactory& makeDevice,
                   const HostAudioDeviceConfig& config);

  std::shared_ptr<Shared> shared;
  std::thread opening;  // joined once it has answered, else detached
};
