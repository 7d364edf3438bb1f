// The host playback device through SDL2's audio subsystem: float stereo in
// the system's byte order at the device's own rate, one period of frames
// per callback. SDL's diagnostics reach the log through registerLog.
//
// SDL_InitSubSystem and SDL_QuitSubSystem are not safe against each other on
// two threads, and a device may open on one thread while another closes: every
// call into SDL below holds one process-wide lock. The lock is never
// destroyed, so a thread still opening a device while the process ends finds
// it intact. SDL keeps its error text per thread: a failure's reason is
// copied where it happens, and that per-thread state is released when a call
// is done, since SDL frees it by itself only on threads it made (the device
// may open on a thread of ours that then ends).

#include <SDL.h>

#include <atomic>
#include <mutex>
#include <string>

#include "audio/HostAudioDevice.h"
#include "platform/AlsaDiagnostics.h"
#include "platform/ThreadControl.h"

namespace {

// The rate asked for when SDL cannot tell the device's own.
constexpr int fallbackRate = 44100;

std::mutex& sdlLock() {
  static auto* lock = new std::mutex;  // never destroyed: see above
  return *lock;
}

std::string sdlError() {
  const char* text = SDL_GetError();
  return text ? text : "";
}

// Holds the lock around calls into SDL and releases the calling thread's SDL
// state afterwards (SDL makes it again when needed).
class SdlCall {
 public:
  SdlCall() : lock(sdlLock()) {}
  ~SdlCall() { SDL_TLSCleanup(); }
  SdlCall(const SdlCall&) = delete;
  SdlCall& operator=(const SdlCall&) = delete;

 private:
  std::lock_guard<std::mutex> lock;
};

class SdlAudioDevice final : public HostAudioDevice {
 public:
  ~SdlAudioDevice() override { uninit(); }

  bool init(const HostAudioDeviceConfig& config) override {
    uninit();
    const SdlCall call;
    // SDL's drivers report through SDL; alsa-lib under its ALSA driver would
    // print lines of its own, which stay out of the program's output.
    (void)qelp::platform::silenceAlsaDiagnostics();
    // SIGINT and SIGTERM stay the program's own.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      failure = sdlError();
      return false;
    }
    subsystemUp = true;
    // Until registerLog, SDL's diagnostics are dropped rather than printed.
    SDL_LogSetOutputFunction(&SdlAudioDevice::onLog, nullptr);
    callbacks = config;
    userData = config.userData;
    threadPrioritySet = false;

    SDL_AudioSpec own{};
    int rate = static_cast<int>(config.sampleRate);
    if (rate == 0)
      rate = SDL_GetDefaultAudioInfo(nullptr, &own, 0) == 0 && own.freq > 0 ? own.freq : fallbackRate;
    SDL_AudioSpec wanted{};
    wanted.freq = rate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = static_cast<Uint8>(config.channels);
    wanted.samples = static_cast<Uint16>(config.periodFrames);
    wanted.callback = &SdlAudioDevice::onData;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    deviceId = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (deviceId == 0) {
      failure = sdlError();
      close();
      return false;
    }
    openedRate = static_cast<u32>(obtained.freq);
    const char* driver = SDL_GetCurrentAudioDriver();
    openedDriver = driver ? driver : "";
    return true;
  }

  u32 sampleRate() const override { return openedRate; }

  bool start() override {
    if (deviceId == 0) return false;
    const SdlCall call;
    SDL_PauseAudioDevice(deviceId, 0);
    if (SDL_GetAudioDeviceStatus(deviceId) == SDL_AUDIO_PLAYING) return true;
    failure = sdlError();
    return false;
  }

  void uninit() override {
    if (deviceId == 0 && !subsystemUp) return;
    const SdlCall call;
    close();
  }

  bool registerLog(HostAudioLogCallback callback, void* callbackData) override {
    const SdlCall call;
    logData = callbackData;
    logCallback = callback;
    logRegistered = true;
    SDL_LogSetPriority(SDL_LOG_CATEGORY_AUDIO, SDL_LOG_PRIORITY_INFO);
    SDL_LogSetOutputFunction(&SdlAudioDevice::onLog, nullptr);
    return true;
  }

  std::string failureReason() const override { return failure; }
  std::string driverName() const override { return openedDriver; }

 private:
  // Closes what is open, under sdlLock. Closing waits for a callback under
  // way and stops the device's thread; the log stops reaching whoever
  // registered through this device.
  void close() {
    if (deviceId != 0) SDL_CloseAudioDevice(deviceId);
    deviceId = 0;
    if (logRegistered) {
      logCallback = nullptr;
      logData = nullptr;
      logRegistered = false;
    }
    if (subsystemUp) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    subsystemUp = false;
  }

  static void onData(void* device, Uint8* stream, int bytes) {
    auto* self = static_cast<SdlAudioDevice*>(device);
    // SDL raises its audio thread to the highest priority it may; on a busy
    // host that thread waking every period takes the CPU from the emulation
    // thread far beyond its own small work. It runs at the normal priority.
    if (!self->threadPrioritySet) {
      self->threadPrioritySet = true;
      (void)qelp::platform::setCurrentThreadNormalPriority();
    }
    const u32 frames = static_cast<u32>(bytes) / (self->callbacks.channels * sizeof(float));
    self->callbacks.dataCallback(self, reinterpret_cast<float*>(stream), frames);
  }

  // SDL's priorities folded into the library levels: 1 error, 2 warning, 3 info, 4 debug.
  static void onLog(void*, int, SDL_LogPriority priority, const char* message) {
    u32 level = 4;
    if (priority >= SDL_LOG_PRIORITY_ERROR) {
      level = 1;
    } else if (priority == SDL_LOG_PRIORITY_WARN) {
      level = 2;
    } else if (priority == SDL_LOG_PRIORITY_INFO) {
      level = 3;
    }
    if (const HostAudioLogCallback callback = logCallback) callback(logData, level, message);
  }

  // SDL keeps one log output for the process, called on any of its threads.
  static inline std::atomic<HostAudioLogCallback> logCallback{nullptr};
  static inline std::atomic<void*> logData{nullptr};

  HostAudioDeviceConfig callbacks;  // the data callback and its user data
  SDL_AudioDeviceID deviceId = 0;   // 0 when closed
  u32 openedRate = 0;
  bool subsystemUp = false;        // this device holds a reference on SDL's audio subsystem
  bool logRegistered = false;      // SDL's log goes to the callback this device was given
  bool threadPrioritySet = false;  // the device's thread is back at nice 0 (touched by that thread only)
  std::string failure;             // SDL's reason for the last failed init or start
  std::string openedDriver;        // SDL's audio driver, once open
};

}  // namespace

std::unique_ptr<HostAudioDevice> makeSdlAudioDevice() { return std::make_unique<SdlAudioDevice>(); }
