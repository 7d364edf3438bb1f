#pragma once
// The mechanical sounds of disk drives played from recorded clips: the
// spindle motor starting, running and stopping, the head stepping (slow
// single steps, or a looping rattle whose speed follows the step rate),
// the head hitting its stop, disks going in and out, and the 3.5-inch
// drive's power and repeat noises.
//
// The drives report through FloppySoundSink on the CPU thread; each report
// is a 16-byte event appended under the device's mutex (at most 4,096
// pending: at that size the oldest 1,024 go). The audio thread swaps the
// pending vector for an empty one at the start of each render and applies
// the events without the lock, so a drive never waits for the mixer.
//
// Two clip sets and two voice models: ten 5.25-inch clips (0-3 step loops
// for steps up to 3, 9, 15 and 50 ms apart, 4/5 motor loop without/with a
// disk, 6/7 motor start, 8 motor stop, 9 single step) with three further
// ones (ejection, insertion, head at stop), and eight 3.5-inch clips (motor
// loop, spin-up, step, insertion, ejection, repeat, power on, power off).
// Without clips every report is dropped and the device adds nothing; the
// machine loads none, so the installers below are for whoever brings clips.
//
// 5.25-inch motor:  off -> start clip -> loop -> (off) 800 ms more loop -> stop clip
// 3.5-inch motor:   off -> spin-up + loop -> (off) 800 ms more loop -> 96-sample fade

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "audio/AudioSource.h"
#include "core/FloppySoundSink.h"
#include "services/Types.h"

// One queued drive report.
struct FloppySoundEvent {
  u8 kind = 0;    // FloppySoundDevice::EventKind
  u8 arg = 0;     // disk present / in (1) or out (0) / power on (1) or off (0)
  u64 value = 0;  // the CPU cycle of a head event
};
static_assert(sizeof(FloppySoundEvent) == 16);

// One recorded sound.
struct DriveNoiseClip {
  std::vector<float> samples;  // mono; fewer than two samples sound like nothing
  u32 sampleRate = 44100;
  double naturalStepMs = 0.0;  // the step interval a step loop was recorded at (0: unknown)
};

class FloppySoundDevice final : public AudioSource, public RateAware, public FloppySoundSink {
 public:
  // ---- constants ----
  enum EventKind : u8 {
    motorOnEvent = 0,
    motorOffEvent = 1,
    headStepEvent = 2,
    inserted525Event = 3,
    inOut35Event = 4,
    repeatEvent = 5,
    powerEvent = 6,
    inOut525Event = 7,
    headAtStopEvent = 8,
  };
  static constexpr size_t clips525Count = 10;
  static constexpr size_t clips35Count = 8;
  static constexpr size_t extraClipsCount = 3;
  static constexpr int singleStepClip = 9;  // also the insertion sound
  static constexpr int motorStopClip = 8;
  static constexpr size_t maxPendingEvents = 4096;
  static constexpr size_t droppedWhenFull = 1024;
  static constexpr u32 spinDownMs = 800;
  static constexpr u32 stepLoopHoldMs = 100;  // a step loop stops this long after the last step
  static constexpr u32 fadeSamples = 96;
  static constexpr int scratchChunk = 512;
  static constexpr double maxStep = 1'000'000.0;  // clip samples per output sample, at most
  static constexpr double defaultClockHz = 1022727.0;
  static constexpr u32 defaultSampleRate = 44100;

  // ---- clips and configuration ----
  std::array<DriveNoiseClip, clips525Count> clips525;
  bool has525Clips = false;
  u32 insertForwarding = 0;  // 1: a 5.25-inch in/out report plays as an insertion
  std::array<DriveNoiseClip, clips35Count> clips35;
  bool has35Clips = false;
  bool is35 = false;        // the sink takes the 3.5-inch event kinds
  u32 modeRequest = 0;      // bit 0: render with the 3.5-inch voices
  u32 modeApplied = 0;      // the renderer's mode (audio thread)
  bool is35Active = false;  // audio thread
  std::atomic<bool> poweredOnce{false};

  // ---- the event queue ----
  std::mutex mutex;  // guards pending and the sink's remembered state
  std::vector<FloppySoundEvent> pending;
  std::vector<FloppySoundEvent> draining;  // audio thread
  bool lastMotorOn = false;
  bool lastDiskPresent = false;

  // ---- render state (audio thread) ----
  std::atomic<u64> samplesRendered{0};
  std::atomic<u32> sampleRate{defaultSampleRate};
  bool motorOn = false;
  bool diskPresent = false;
  bool spinningDown = false;
  u64 spinDownEnd = 0;  // in rendered samples

  // 5.25-inch voices: a clip index (-1 silent) and a position in clip samples.
  struct Voice {
    int clip = -1;
    double position = 0.0;
  };
  Voice startVoice, loopVoice, stopVoice, stepVoice;
  double stepRate = 1.0;
  bool stepActive = false;  // the step voice plays a step loop
  u64 lastStepCycle = 0;
  bool haveLastStep = false;
  u64 stepEnd = 0;  // in rendered samples
  struct FadeVoice {
    int clip = -1;
    double position = 0.0;
    double rate = 1.0;
    bool loops = false;
    u32 count = 0;  // samples of fade-out left
  } fadeVoice;
  u32 stepFadeIn = 0;
  bool insertActive = false;
  double insertPosition = 0.0;

  std::array<DriveNoiseClip, extraClipsCount> extraClips;  // ejection, insertion, head at stop
  u32 extraClipMask = 0;                                   // bit i: further clip i present
  std::atomic<int> extraVoice{-1};
  double extraPosition = 0.0;
  int extraNext = -1;

  // 3.5-inch voices.
  struct OneShot {
    bool active = false;
    double position = 0.0;
  };
  bool loopActive = false;
  double loopPosition = 0.0;
  struct {
    u32 count = 0;
    double position = 0.0;
  } loopFade;
  OneShot spinUp, step, insertEject, repeat, power;
  int insertEjectClip = 3;
  int powerClip = 6;
  bool powerOnPending = false;

  float gain = 0.6f;
  float speed = 1.0f;  // playback speed of the motor voices
  std::atomic<double> clockHz{defaultClockHz};

  // ---- construction ----
  FloppySoundDevice();
  ~FloppySoundDevice() override = default;
  FloppySoundDevice(const FloppySoundDevice&) = delete;
  FloppySoundDevice& operator=(const FloppySoundDevice&) = delete;

  // ---- clips (before the device is mixed, or under the machine mutex while no render runs) ----
  void install525Clips(std::array<DriveNoiseClip, clips525Count> clips);
  void installExtraClips(std::array<DriveNoiseClip, extraClipsCount> clips);
  // Also switches the sink and the renderer to the 3.5-inch kinds and voices.
  void install35Clips(std::array<DriveNoiseClip, clips35Count> clips);

  // ---- controller ----
  void setClockHz(double hz);  // ignored unless > 0
  // Power-on: the 3.5-inch power noises (off first after the first boot).
  void onColdBoot();
  // Events waiting for the next render.
  size_t pendingEvents();

  // ---- FloppySoundSink ----
  void motorChanged(bool on, bool diskPresent) override;
  void headStepped(int track, u64 cycle) override;
  void diskInserted() override;
  void diskInOut(int inserted) override;
  void headAtStop(u64 cycle) override;
  void repeatNoise() override;

  // ---- RateAware ----
  void setSampleRate(unsigned rate) override;  // 0 means 44,100

  // ---- AudioSource ----
  // Adds the drive sounds into `out`.
  void renderMono(float* out, int frames) override;

 private:
  bool present525(int clip) const { return clip >= 0 && clip < 10 && !clips525[clip].samples.empty(); }
  bool present35(int clip) const { return clip >= 0 && clip < 8 && !clips35[clip].samples.empty(); }
  bool presentExtra(int clip) const { return clip >= 0 && clip < 3 && (extraClipMask >> clip & 1) != 0; }
  void pushEvent(u8 kind, u8 arg, u64 value);  // the caller holds the mutex
  void drainEvents();
  void applyModeChange();
  void apply525Event(const FloppySoundEvent& event);
  void apply35Event(const FloppySoundEvent& event);
  double stepIntervalMs(u64 cycle);
  void moveStepToFade();
  void render525(float* out, int frames);
  void render35(float* out, int frames);
  void mixFade(float* out, int frames, float g);
  void mixStep(float* out, int frames, float g);
  void mixExtra(float* out, int frames, float g);
  // Clip players: linear interpolation, `speed` x the clip's rate per output rate.
  void mixLoop525(int clip, double& position, double speedFactor, float g, float* out, int frames) const;
  void mixOnce525(int clip, double& position, double speedFactor, float g, float* out, int frames) const;
  void mix35(int clip, bool loop, double& position, double speedFactor, float g, float* out,
             int frames) const;
  void mixVoice35(OneShot& voice, int clip, double speedFactor, float g, float* out, int frames) const;

  std::array<float, scratchChunk> scratch{};  // fades and fade-ins, a chunk at a time
};
