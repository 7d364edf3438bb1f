#pragma once
// The one place where every sound of the machine becomes host audio. The
// output keeps a list of sources (not owned) and mixes them on demand into
// interleaved float stereo: either the host device's thread pulls the mix
// through onDeviceData, or, for a WAV recording, the capture run's audio
// pump pulls it with render on the main thread.
//
// Rate: 44,100 until a device opens, then the device's own rate, which
// every source is told so that it synthesises straight to it.
//
// A device opens at once in the constructor, or, for a run that must not
// wait for the host's sound system, on a thread of its own
// (HostAudioDeviceOpener): finishOpening then starts it between two of the
// machine's slices, once it has answered.
//
// Locks: the output's mutex guards the source list, the mix state and the
// capture tap; a source's own mutex is taken inside its render, after the
// output's. Fields that other threads read without the mutex (the paused
// flag, the rate, the controls) are atomics.
//
// Teardown: the device is closed first (closing waits for a callback under
// way), then the list is cleared; the sources are not touched and may be
// destroyed afterwards.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/AudioMixer.h"
#include "audio/AudioSource.h"
#include "audio/HostAudioDevice.h"
#include "audio/HostAudioDeviceOpener.h"
#include "services/Types.h"

// A ring of stereo frames that the output fills after each block and a
// consumer drains: frame i of the stream lives in slot i mod the ring's size.
// A full ring drops the frames that do not fit and counts them.
struct AudioCaptureTap {
  struct Frame {
    float left = 0.0f;
    float right = 0.0f;
  };
  std::vector<Frame> frames;          // the ring; its size is the capacity
  std::atomic<u64> writeCount{0};     // frames written, advanced by the output
  std::atomic<u64> readCount{0};      // frames taken, advanced by the consumer
  std::atomic<u64> droppedFrames{0};  // frames that found the ring full
};

class AudioOutput {
 public:
  // ---- constants ----
  static constexpr u32 nominalSampleRate = 44100;     // the rate without a device
  static constexpr u32 devicePeriods = 3;             // periods the device buffers
  static constexpr double lateCallbackFactor = 1.25;  // a callback later than this x the buffer time is late

  // How a wanted device opens: in the constructor, or in the background.
  enum class DeviceOpening { now, inBackground };

  // ---- construction ----
  // With noDevice the output never opens a device and mixes at 44,100 for
  // whoever calls render; otherwise it opens the host's device at once (a
  // failure is logged and leaves a pull-only mixer).
  explicit AudioOutput(bool noDevice);
  // The same with another kind of device (tests), opening as `opening` says.
  AudioOutput(bool noDevice, HostAudioDeviceFactory makeDevice, DeviceOpening opening = DeviceOpening::now);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Opens and starts the playback device with `periodFrames` per period,
  // closing one already open; false (logged at WARN unless quiet) when it
  // cannot be opened or started. The constructor calls it.
  bool open(unsigned periodFrames, bool quiet);
  // A device opening in the background that has answered: when it opened,
  // every listed source is told its rate and it starts (true when it plays
  // now); a failure is logged. Nothing while none is opening or it has not
  // answered yet. Called where the sources may take a new rate: between the
  // machine's slices, on the thread that runs them.
  bool finishOpening();

  // ---- the mix ----
  // Appends a source (null is ignored, duplicates are mixed twice), after
  // telling it the output's rate when it is RateAware.
  void addSource(AudioSource* source);
  // Removes every occurrence of the source; an absent one is ignored.
  void removeSource(const AudioSource* source);
  // Fills `frames` interleaved stereo frames with the mix; silence while paused.
  void render(float* interleavedStereo, int frames);
  // Installs (null removes) a ring that receives a copy of every block.
  void setCaptureTap(AudioCaptureTap* tap);
  // A capture run's recording: from now on the mix follows emulated time
  // whatever the run state (render no longer pauses), and every listed
  // TimelineSource renders from machine cycle `startCycle` on,
  // `cyclesPerFrame` cycles a frame.
  void followEmulatedTime(u64 startCycle, double cyclesPerFrame);

  // ---- state ----
  // The mixing rate: the device's own when one opened, else 44,100.
  unsigned sampleRate() const { return mixRate.load(std::memory_order_relaxed); }
  // A paused output renders silence and pulls no source (unless it follows
  // emulated time).
  void setPaused(bool isPaused) { paused.store(isPaused, std::memory_order_relaxed); }
  bool deviceWanted() const { return deviceIsWanted; }
  // A device opening in the background has not been taken up by finishOpening yet.
  bool deviceOpening() const { return opener != nullptr; }
  bool deviceOpen() const { return deviceIsOpen.load(std::memory_order_relaxed); }
  // Device callbacks that came more than 1.25 x the buffer time after the
  // previous one (and less than a second after it).
  u64 lateCallbackCount() const { return lateCallbacks.load(); }
  u64 deviceCallbackCount() const { return callbackCount.load(); }

  // ---- device callbacks ----
  static void onDeviceData(HostAudioDevice* device, float* output, u32 frameCount);
  static void onDeviceNotification(const HostAudioNotification& notification);
  // The audio library's diagnostics into the log, category "Audio/SDL".
  static void onAudioLibraryLog(void* userData, u32 level, const char* message);

  // ---- notification flags (set from the device's thread; nothing reads them yet) ----
  std::atomic<bool> rerouted{false};             // the device moved to another endpoint
  std::atomic<bool> stoppedUnexpectedly{false};  // the device stopped without being closed

 private:
  void closeDevice();
  HostAudioDeviceConfig deviceConfig(unsigned framesPerPeriod);
  // Starts an opened device at its rate, after telling every listed source the rate.
  bool startDevice(std::unique_ptr<HostAudioDevice> opened, unsigned framesPerPeriod, bool quiet);

  // ---- configuration ----
  const bool deviceIsWanted;          // true unless built with noDevice
  HostAudioDeviceFactory makeDevice;  // makes the device that open uses
  u8 latencyPreset = 0;               // 0-3: 256, 1,024, 2,048 or 4,096 frames a period
  u32 periodFrames = 256;             // frames a period, from the preset
  u32 requestedPeriodFrames = 256;    // the period asked of the device

  // ---- controls (never changed by the system; read without the mutex) ----
  std::atomic<float> volume{1.0f};
  std::atomic<bool> muted{false};
  std::atomic<bool> mono{false};
  std::atomic<bool> paused{false};  // written by the controller
  std::atomic<u32> mixRate{nominalSampleRate};
  std::atomic<bool> shuttingDown{false};  // a stop now is ours, not the device's

  // ---- the mix (under the mutex) ----
  std::mutex mutex;
  std::vector<AudioSource*> sources;  // not owned, in insertion order
  MixState mixState;
  AudioCaptureTap* captureTap = nullptr;  // not owned
  bool followsEmulatedTime = false;       // a recording: the paused flag is not applied

  // ---- device statistics (device thread) ----
  std::atomic<u64> lateCallbacks{0};
  std::atomic<u64> callbackCount{0};
  bool hadCallback = false;  // a data callback has come
  i64 lastCallbackTime = 0;  // its steady-clock nanoseconds

  // ---- host resources ----
  std::atomic<bool> deviceIsOpen{false};
  std::unique_ptr<HostAudioDevice> device;        // the open device, or null
  std::unique_ptr<HostAudioDeviceOpener> opener;  // a device opening in the background, or null
};
