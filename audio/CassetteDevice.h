#pragma once
// The Apple II cassette interface, both ways.
//
// Output: every $C020-$C02F access flips the output level. The CPU thread
// records the interval since the previous flip (in cycles) as a tape pulse
// and turns it into a run of samples at +-0.22 for the level that just
// ended; runs of one level merge, so the queue holds one entry per level
// change. The audio side plays the queue through a one-pole smoother
// (y += (x - y) x 0.33), waiting for 40 ms of queued sound before it starts
// while no tape plays, and fades in over 64 samples after every clear. An
// interval over 50,000 cycles (a pause) empties the queue instead of playing
// a long constant level. Runs are made only while the host device is open
// (outputLive): a WAV recording holds the speaker and the Mockingboard only.
//
// Input: $C060 bit 7 reads the tape, a list of pulse lengths in cycles that
// Memory moves on by the elapsed cycles while it plays (each finished pulse
// is also heard as an output run) or rewinds at 20x. A sound file can stand
// for the tape's sound (tape-audio mode): it is decoded at the output rate
// and played at 0.71 x gain instead of the runs. A short synthesised motor
// noise accompanies a change of the tape.
//
// Limits: 8,192 queued runs (the oldest go), 1,048,576 recorded pulses
// (further ones set recordOverflow).
//
// Threads: the CPU thread toggles, reads, advances and owns the recording
// fields; the audio thread renders under the output's mutex. A run costs the
// CPU thread no lock: it goes into a single-producer inbox of 4,096, which
// whoever holds runsMutex moves into the queue in order (the renderer at
// each block, the CPU thread itself when the inbox is full), merging and
// capping as if each run had been queued at once. runsMutex guards the run
// queue and the noise burst, decoderMutex the decoder; a render in
// tape-audio mode takes decoderMutex, then runsMutex, and nothing takes them
// the other way round.
//
// The tape controls (insertTape, startTape, startRewind) run under the
// machine mutex; nothing in the machine itself loads a tape.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "audio/AudioSource.h"
#include "audio/TapeAudioDecoder.h"
#include "core/SoundDevices.h"
#include "services/Types.h"

// One queued stretch of constant output level.
struct OutputRun {
  u32 samples = 0;     // samples still to play (at least 1 while queued)
  float level = 0.0f;  // +0.22 or -0.22
};

class CassetteDevice final : public AudioSource, public RateAware, public CassettePort {
 public:
  // ---- constants ----
  static constexpr double defaultClockHz = 1022727.0;
  static constexpr u32 defaultSampleRate = 44100;
  static constexpr float runLevel = 0.22f;                // output level of a run, +- this
  static constexpr size_t maxQueuedRuns = 8192;           // run queue cap
  static constexpr size_t maxRecordedPulses = 1'048'576;  // 4 MiB of u32 intervals
  static constexpr u64 longestPlayedInterval = 50000;     // cycles; longer ones clear the queue
  static constexpr double prebufferSeconds = 0.04;        // queued sound before a run starts
  static constexpr u32 fadeInSamples = 64;                // after every clear
  static constexpr float smoothing = 0.33f;               // one-pole smoother coefficient
  static constexpr float tapeAudioGain = 0.71f;           // decoded tape sound level
  static constexpr u32 rewindSpeed = 20;                  // rewind runs at 20x play speed
  static constexpr u64 autoRestartIdleCycles = 511363;    // half a second without a $C060 read
  static constexpr u32 motorNoiseSeed = 0xC7E5A5B7;       // the noise generator's start
  static constexpr u64 runInboxSize = 4096;               // a power of two

  // ---- configuration ----
  std::atomic<double> clockHz{defaultClockHz};  // CPU cycles per second (at least 1)
  bool outputLive = false;                      // runs are made only while the host device is open
  bool autoRestart = false;                     // restart a tape left unread for half a second
  std::atomic<u32> sampleRate{defaultSampleRate};

  // ---- runs on their way from the CPU thread (single producer) ----
  std::vector<OutputRun> runInbox = std::vector<OutputRun>(runInboxSize);  // slot = index mod size
  std::atomic<u64> runInboxTail{0};  // runs put in, advanced by the CPU thread
  std::atomic<u64> runInboxHead{0};  // runs moved to the queue, advanced under runsMutex

  // ---- output runs (audio side shares them under runsMutex) ----
  std::mutex runsMutex;
  std::deque<OutputRun> runs;
  u64 queuedSamples = 0;                   // sum of the queued runs' samples
  bool runsStarted = false;                // the queue has begun to play
  float smoothed = 0.0f;                   // the smoother's state
  std::atomic<u32> fadeIn{fadeInSamples};  // samples of fade-in still to apply
  std::vector<float> noise;                // the one-shot motor noise burst
  u64 noiseIndex = 0;                      // its play position
  u32 noiseMode = 0;                       // 0 no tape, 1 tape, 2 tape with decoded audio

  // ---- recording (CPU thread) ----
  double sampleCarry = 0.0;   // fraction of a sample carried to the next run
  bool level = false;         // the output level; false = low
  bool startLevel = false;    // the level at the start of the recording
  bool intervalOpen = false;  // a recording interval is open (from the first access on)
  u64 lastToggleCycle = 0;
  std::vector<u32> recordedPulses;  // output intervals in cycles, oldest first
  std::vector<u32> toggleScratch;   // cleared by every output toggle; nothing fills it
  bool recordOverflow = false;      // recordedPulses was full

  // ---- tape input (CPU thread; `playing` and the rewinding flag live in CassettePort) ----
  bool playLevel = false;     // the tape's level; false = low ($80 at $C060)
  bool initialLevel = false;  // its level at the start of the tape
  bool tapeLoaded = false;
  bool restartRequested = false;
  u64 lastInputReadCycle = 0;       // cycleCount at the last $C060 read
  u64 pulseRemaining = 0;           // cycles left in the current pulse
  u64 pulseIndex = 0;               // next pulse to start
  u64 rewindCarry = 0;              // rewind cycles (x20) not yet spent on a pulse
  std::vector<u32> playbackPulses;  // the tape as pulse lengths in cycles
  std::string audioPath;            // the decoded sound file
  std::string secondPath;           // nothing sets it
  float volume = 1.0f;
  bool muted = false;
  bool tapePaused = false;  // nothing sets it

  // ---- tape audio (under decoderMutex) ----
  std::mutex decoderMutex;
  std::atomic<bool> tapeAudioMode{false};  // render the decoded sound instead of the runs
  bool decoderOpen = false;
  TapeAudioDecoder decoder;
  u64 decodedPosition = 0;  // frames read
  u64 decodedLength = 0;    // frames; 0 when unknown
  std::string lastError;

  // ---- construction ----
  CassetteDevice() = default;
  ~CassetteDevice() override;
  CassetteDevice(const CassetteDevice&) = delete;
  CassetteDevice& operator=(const CassetteDevice&) = delete;

  // ---- CassettePort (CPU thread) ----
  // $C020-$C02F: records the interval, flips the level; returns it as $80 or 0.
  u8 toggleOutput() override;
  // $C060 bit 7: $80 while the tape's level is low.
  u8 readInputBit() override;
  // Moves the tape on (or back, while rewinding) by elapsed CPU cycles.
  void advancePlayback(unsigned cycles) override;

  // ---- output side ----
  // Queues the sound of one output interval at the level that ended.
  void appendOutputRun(unsigned cycles, bool runLevelHigh);
  // Empties the queue (and the inbox), resets the smoother and restarts the
  // fade-in; on the CPU thread.
  void clearOutputRuns();
  // Moves the runs waiting in the inbox into the queue (the renderer does it every block).
  void collectRuns();
  // The CPU clock (stored at least 1.0).
  void setClockHz(double hz);

  // ---- recording status (controller) ----
  // Bits 0-31 recorded pulses, 32-61 the open interval's cycles, 62 the
  // level, 63 an interval is open.
  u64 statusWord();
  // Cold boot and hard reset: stores a pending high interval, rebases the clock.
  void closeRecordingInterval();

  // ---- the tape ----
  // Opens a sound file as the tape's sound; false with lastError
  // "Cannot decode audio: <path>" when it cannot be decoded.
  bool loadAudio(const std::string& path);
  void stopAudioFile();
  // Synthesises the motor noise burst (1/14 s) and plays it from the next render.
  void buildMotorNoise();
  // Puts a tape of pulse lengths in (not playing yet).
  void insertTape(std::vector<u32> pulses, bool startLevelHigh);
  // Starts the loaded tape from its beginning (a pulse list or a sound file).
  void startTape();
  // Rewinds the tape at 20x to its beginning.
  void startRewind();
  bool rewinding() const { return playbackPending != 0; }

  // ---- RateAware ----
  // 0 and 1 both mean 1; a decoded tape is reopened at the new rate at the same time position.
  void setSampleRate(unsigned rate) override;

  // ---- AudioSource ----
  void renderMono(float* out, int frames) override;

 private:
  void recordInterval(u64 interval);
  // The inbox into the queue; the caller holds runsMutex.
  void drainRunInbox();
  void renderRuns(float* out, int frames);
  void renderTapeAudio(float* out, int frames);
  void stopRewind();
  void restartTape(bool startPlaying);
  void updateNoiseMode();
  float gain() const { return muted ? 0.0f : volume; }
};
