#pragma once
// What the emulation controller and the debugger need of parts that are built
// elsewhere: the background media savers, the devices that sit on no slot
// (host audio, sound-device clocks, the 3.5-inch drives and their media), the
// deferred 3.5-inch write-back path and the OS-call tracer. Each is a narrow
// interface so that the controller's own logic is complete and testable
// while those parts are filled in by their own subsystems.

#include <functional>
#include <string>
#include <vector>

#include "core/Disk35WriteBackSink.h"
#include "services/Types.h"

class AudioOutput;
class IwmDevice;
class Memory;
class SpeakerDevice;

namespace qelp {

class AutosavedMedium;
class Block512Backing;

// The process-wide background savers of mounted media. The controller gives
// each medium its periodic poll and each block device its commit tick, always
// under the machine mutex, and drains the executor once at shutdown. The
// writing itself happens on the savers' own threads.
class MediaSaveServices {
 public:
  virtual ~MediaSaveServices() = default;
  // One autosave poll, not forced: collects a finished save and submits a new
  // one once the medium has been still for a second. The job handle is dropped.
  virtual void pollAutosave(AutosavedMedium& medium) = 0;
  // One commit tick of a block device, after handing it the process-wide
  // block write-back executor. The operation handle is dropped.
  virtual void commitBlockBacking(Block512Backing& backing) = 0;
  // Blocks until every submitted media save has finished.
  virtual void drainMediaCommits() = 0;
};

// The savers every controller uses unless told otherwise: the media's own
// autosave poll on the process-wide media-commit worker.
MediaSaveServices& defaultMediaSaveServices();

// The devices the controller owns that sit on no slot and whose classes live
// in the sound and 3.5-inch subsystems: the host audio output with the
// cassette, speaker and drive-noise sources, the IWM, the three Sony drives
// with their media, the drive router and the external SmartPort bus. The
// controller drives them only through these calls. (The No-Slot Clock and
// the CPU-socket accelerators live in core; the controller holds them itself.)
class NoSlotDevices {
 public:
  virtual ~NoSlotDevices() = default;
  // Points Memory at the devices (cassette, speaker, IWM, router, SmartPort
  // port) and their sinks at the write-back queue.
  virtual void attach(Memory& memory, Disk35WriteBackSink& writeBacks) = 0;
  // Clears every pointer attach set, before the devices are destroyed.
  virtual void detach(Memory& memory) = 0;
  // The IWM, caught up after every frame; null when the machine has none.
  virtual IwmDevice* iwm() = 0;
  // The host audio output renders silence while paused.
  virtual void setAudioPaused(bool paused) = 0;
  // A new video standard: the effective CPU clock (speaker, cassette, drive
  // noise) and the standard's nominal clock (Sony drives).
  virtual void setStandardClocks(double effectiveHz, double nominalHz) = 0;
  // A speed change at `cycle`: the speaker maps its timeline from the budget
  // clock to the effective one, the cassette and the Sony drives' noise follow
  // the effective clock, the Disk II noise the budget clock.
  virtual void setClockRates(u64 cycle, double effectiveHz, double budgetClockHz) = 0;
  // The emulation has run up to this cycle (end of every slice).
  virtual void syncEmulationTime(u64 cycle) = 0;
  // The 3.5-inch media in drive order, for the autosave pass.
  virtual std::vector<AutosavedMedium*> media() = 0;

  // The machine resets (under the machine mutex). Each does nothing unless
  // the devices have something to reset.
  // Power cycle: the speaker flushed, the IWM reset, the drive router's
  // power reset, the cassette's recording interval closed, and the first
  // drive-noise device told of the cold boot.
  virtual void coldBoot() {}
  // Hard reset: as coldBoot but for the drive noise.
  virtual void hardReset() {}
  // Ctrl-Reset: only the drive router's soft reset.
  virtual void softReset() {}
  // The cassette's status word, kept with each rewind snapshot (0 without a cassette).
  virtual u64 cassetteStatusWord() { return 0; }

  // The host audio output and the speaker, for a front end that records
  // them itself (--wav); null when the devices have none.
  virtual AudioOutput* audioOutput() { return nullptr; }
  virtual SpeakerDevice* speaker() { return nullptr; }
};

// What the debugger asks of the OS-call tracer on the 6502 side.
class OsCallWatcher {
 public:
  virtual ~OsCallWatcher() = default;
  // Any of the six kinds watched on the 6502 is on.
  virtual bool watchesCpuCalls() const = 0;
  // The instruction at pc is about to run.
  virtual void onPc(u16 pc) = 0;
  // The announced instruction has run.
  virtual void instructionCompleted() = 0;
  // The announced instruction was replaced by an interrupt entry.
  virtual void noteInterrupted() = 0;
  // Forgets calls waiting for their return and remembered interrupts.
  virtual void discardPending() = 0;
};

}  // namespace qelp
