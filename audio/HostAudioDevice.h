#pragma once
// The host's playback device as the audio output uses it: opened once at the
// device's own rate as 32-bit float stereo in periods of a fixed size, it
// pulls data through a callback on its own thread until it is closed. The
// build's device is SDL2's audio subsystem (makeSdlAudioDevice); tests put a
// fake in its place to drive the callbacks and the failures themselves.

#include <functional>
#include <memory>
#include <string>

#include "services/Types.h"

class HostAudioDevice;

// What a device reports besides data requests.
enum class HostAudioNotificationType : u8 { started, stopped, rerouted, other };

struct HostAudioNotification {
  HostAudioDevice* device = nullptr;  // the device that reports
  HostAudioNotificationType type = HostAudioNotificationType::other;
};

// Called on the device's thread for every period: fill frameCount
// interleaved stereo frames at `output`.
using HostAudioDataCallback = void (*)(HostAudioDevice* device, float* output, u32 frameCount);
using HostAudioNotificationCallback = void (*)(const HostAudioNotification& notification);
// The audio library's own diagnostics. Levels: 1 error, 2 warning, 3 info, 4 debug.
using HostAudioLogCallback = void (*)(void* userData, u32 level, const char* message);

struct HostAudioDeviceConfig {
  u32 sampleRate = 0;      // 0: the device's own rate
  u32 periodFrames = 256;  // frames per callback
  u32 periods = 3;         // periods buffered
  u32 channels = 2;        // interleaved float channels
  HostAudioDataCallback dataCallback = nullptr;
  HostAudioNotificationCallback notificationCallback = nullptr;
  void* userData = nullptr;  // handed back through the device's userData
};

class HostAudioDevice {
 public:
  virtual ~HostAudioDevice() = default;

  // Opens the device with `config` (remembering its user data); false leaves
  // nothing open. No callback arrives before start.
  [[nodiscard]] virtual bool init(const HostAudioDeviceConfig& config) = 0;
  // The rate the device opened at; valid after a successful init.
  virtual u32 sampleRate() const = 0;
  // Starts the callbacks; false when the device would not play.
  [[nodiscard]] virtual bool start() = 0;
  // Stops and closes the device. Returns once no callback runs or will run;
  // nothing when it is not open.
  virtual void uninit() = 0;
  // Forwards the audio library's diagnostics to `callback` from now on;
  // false when the library has no log to forward.
  virtual bool registerLog(HostAudioLogCallback callback, void* callbackData) = 0;
  // Steady-clock nanoseconds, as the data callback's bookkeeping reads them.
  virtual i64 nowNanos() const;
  // The library's own reason for the last failed init or start ("" when it gave none).
  virtual std::string failureReason() const { return {}; }
  // The driver the device plays through, as the library names it ("" when none).
  virtual std::string driverName() const { return {}; }

  void* userData = nullptr;  // the config's user data, from init on
};

using HostAudioDeviceFactory = std::function<std::unique_ptr<HostAudioDevice>()>;

// SDL2's playback device: the audio subsystem only, with SDL's own signal
// handlers switched off so that SIGINT and SIGTERM stay the program's. Its
// calls into SDL are serialised process-wide, so that devices opened and
// closed on different threads never bring SDL up and down at once.
std::unique_ptr<HostAudioDevice> makeSdlAudioDevice();
