#pragma once
// The SSI-263 phoneme speech chip of a Mockingboard built with speech.
//
// Registers (written through the card at offsets with bit 6 set, register =
// offset & 7):
//
//   0    phoneme    bits 7-6 duration D, bits 5-0 phoneme code; with CTL set,
//                   bits 7-6 are the mode taken when CTL is released
//   1    inflection bits 10-3
//   2    rate       bits 7-4 speech rate R, bit 3 inflection bit 11,
//                   bits 2-0 inflection bits 2-0
//   3    control    bit 7 CTL (standby / mode set), bits 6-4 articulation,
//                   bits 3-0 amplitude
//   4-7  filter     filter frequency; $FF silences the recorded clips
//
// Two sides. The CPU side times each phoneme in CPU cycles and raises the
// A/R request when it ends: a phoneme is 16 frames of (16 - R) x (4 - D) x
// 256 reference-clock cycles, and the same phoneme repeats until another is
// written. Every register write is also queued with the card's clock; the
// audio side replays the queue at its samples (`render`) and voices the
// phonemes with one of three back ends chosen process-wide: the recorded
// clips (0, the default), the formant synthesiser (1) or the model of the
// chip's own circuit (2, which also needs the chip's data table).
//
// Everything runs under the owning card's mutex; the write queue is the
// hand-over between the CPU thread and the thread that pulls audio.

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "audio/Ssi263ChipModel.h"
#include "audio/Ssi263Formants.h"
#include "services/Types.h"

// The speech back end every chip renders with: 0 the recorded clips, 1 the
// formant synthesiser, 2 the chip model (only with its data table).
extern std::atomic<int> ssi263BackEnd;

class Ssi263 final {
 public:
  // ---- constants ----
  static constexpr int backEndClips = 0;
  static constexpr int backEndFormants = 1;
  static constexpr int backEndChipModel = 2;
  static constexpr size_t queueSlots = 1025;  // holds 1,024 writes
  static constexpr size_t queueAlignment = 32;
  static constexpr u8 ctl = 0x80;           // control register: standby / mode set
  static constexpr u8 silentFilter = 0xFF;  // filter value that silences the clips
  static constexpr i64 defaultClock = 1022727;
  static constexpr i64 maxCycles = 0x7FFFFFFF;
  static constexpr size_t stateBytes = 31;  // 30 without the mode byte
  static constexpr size_t stateBytesWithoutMode = 30;
  static constexpr i32 standbyHoldSamples = 8192;  // unchanged standby samples before the model stops
  static constexpr float modelScale = 1.0f / 8192.0f;

  // One queued register write.
  struct QueuedWrite {
    u64 cycle;  // card clock
    u8 reg;     // 0-7
    u8 value;
  };

  // ---- back-end state (audio side) ----
  Ssi263FormantState formantState;
  bool formantNeedsReset = false;
  Ssi263ChipModel chipModel;
  bool chipModelNeedsInit = false;
  bool modelStarted = false;   // the model has been given something to say
  u64 clockRemainder = 0;      // reference-clock remainder between samples
  i32 holdCount = 0;           // unchanged standby samples in a row
  i16 lastSample = 0;          // the model's latest output
  std::array<u8, 5> shadow{};  // registers 0-4 as last given to the model

  // ---- render registers: the registers as the audio side has replayed them ----
  u8 renderInflection = 0;
  u8 renderRate = 0;
  u8 renderControl = ctl;
  u8 renderPhonemeReg = 0;
  u8 renderFilter = 0;
  u8 renderMode = 0;
  bool renderValid = false;

  // Frees the write queue's aligned storage.
  struct AlignedFree {
    void operator()(QueuedWrite* p) const { ::operator delete (p, std::align_val_t{queueAlignment}); }
  };

  // ---- write queue ----
  std::unique_ptr<QueuedWrite[], AlignedFree> writeQueue;  // queueSlots entries, 32-byte aligned
  size_t queueReadIndex = 0;                               // advanced by the audio side
  size_t queueWriteIndex = 0;                              // advanced by the CPU side

  // ---- CPU-side registers and timing ----
  u8 phonemeReg = 0xC0;
  u8 inflectionReg = 0;
  u8 rateReg = 0;
  u8 controlReg = ctl;
  u8 filterReg = silentFilter;
  u8 mode = 0;                     // 0-3, taken from phonemeReg when CTL is released
  bool requestIrqEnabled = false;  // the A/R request reaches the card's CA1
  i32 countdown = 0;               // CPU cycles left in the phoneme; 0 not timing
  bool phonemeStarted = true;      // no rate change accounted for since the phoneme began
  i64 retimeRemaining = 0;         // reference cycles left after the last rate change
  i64 retimeFrameLeft = 0;         // of which in the frame running then
  i64 retimeFramesLeft = 0;        // whole frames after it
  i64 retimeFrameLength = 1;       // reference cycles a frame at the new rate
  bool requestPending = false;     // the A/R request is active
  u32 phonemeWrites = 0;           // phoneme writes that started a phoneme

  // ---- clip back end ----
  u32 phoneme = 0;         // current phoneme code
  u64 clipPosition = 0;    // sample within its clip
  float clipFraction = 0;  // fraction of a clip sample, 0-1

  i64 cpuClock = defaultClock;        // Hz
  i64 referenceClock = defaultClock;  // Hz

  // ---- construction ----
  Ssi263();

  // ---- CPU side ----
  // Before every register write: the render registers start from the CPU's.
  void beginWrite();
  void writeRegister(int reg, u8 value);
  void queueWrite(int reg, u8 value, u64 cycle);
  // Counts n CPU cycles; true when the request has just risen and reaches CA1.
  bool advance(i64 n);
  // The current phoneme's length in CPU cycles.
  int phonemeCycles() const;
  void setCpuClock(double hz);
  // Drops every queued write (the card's clock went back).
  void emptyQueue();
  void reset(bool full);

  // ---- audio side ----
  // Adds n samples at sampleRate to out, replaying the queued writes at
  // their samples from card time startCycle, cyclesPerSample apart.
  void render(float* out, int n, u32 sampleRate, double startCycle, double cyclesPerSample);

  // ---- snapshot (the speech part of the card's "MBS" record) ----
  void saveState(std::vector<u8>& out) const;
  // 30 bytes (without the mode byte) or more; fewer change nothing.
  void loadState(const u8* data, size_t size);

 private:
  // The registers a block is voiced with.
  struct Voice {
    u8 inflection, rate, control, phonemeReg, filter, mode;
  };
  Voice renderVoice() const;
  Voice cpuVoice() const;
  void replay(const QueuedWrite& w, bool chipModelActive);
  void retime(int oldRate);
  int duration() const;
  void renderPhonemes(float* out, int n, u32 sampleRate, const Voice& v);
  void renderClips(float* out, int n, u32 sampleRate, const Voice& v);
  void renderFormants(float* out, int n, u32 sampleRate, const Voice& v);
  void resetFormants();
  void setFormantRate(u32 rate);
  void renderChipModel(float* out, int n, u32 sampleRate, const Voice& v);
  void chipModelWrite(int reg, u8 value);
};
