#pragma once
// The machine's devices that sit on no slot, as the controller owns them:
// the host audio output and the sources that mix into it: the cassette, the
// speaker and two drive-noise devices (the first for 5.25-inch drives, the
// second the sink of the 3.5-inch drives), and the IIc-class disk hardware
// (IWM, three Sony drives with their media, the drive router, the external
// SmartPort port for slot 5's units).
//
// Built with the controller's noAudioDevice: with it the output opens no
// device and mixes nothing of the machine's own (a WAV recording adds what
// it records); without it the output opens the host's device and the four
// sources are added to the mix in that order, each told the device's rate
// first. The cassette makes output runs only while the device is open.
//
// A device opened in the background (a capture run, which must not wait for
// the host's sound system) is started at the end of the first slice after
// it answered: the sources are told its rate then, and the cassette's runs
// begin.
//
// Teardown: the sources leave the mix and the output closes its device
// before Memory lets go of the devices and before the sources are
// destroyed, so the device's thread never renders a source that is gone.

#include <array>
#include <memory>
#include <vector>

#include "audio/AudioOutput.h"
#include "audio/CassetteDevice.h"
#include "audio/FloppySoundDevice.h"
#include "audio/SpeakerDevice.h"
#include "control/ControlInterfaces.h"
#include "control/IwmMachineDrives.h"
#include "storage35/IIcExternalSmartPort.h"

namespace qelp {

class MachineDevices final : public NoSlotDevices {
 public:
  // The host's own playback device unless noAudioDevice, opened as `opening`
  // says; `makeDevice` makes another kind (tests).
  explicit MachineDevices(bool noAudioDevice, HostAudioDeviceFactory makeDevice = makeSdlAudioDevice,
                          AudioOutput::DeviceOpening opening = AudioOutput::DeviceOpening::now);
  ~MachineDevices() override;
  MachineDevices(const MachineDevices&) = delete;
  MachineDevices& operator=(const MachineDevices&) = delete;

  static constexpr int smartPortSlot = 5;  // the card whose units the external port serves

  IwmMachineDrives drives35;  // the IWM, the Sony drives and their media, the router
  // The external SmartPort port over the machine's slot table; built on
  // attach. With no card offering units it is never live.
  std::unique_ptr<IIcExternalSmartPort> smartPort;

  // ---- NoSlotDevices overrides ----
  void attach(Memory& memory, Disk35WriteBackSink& writeBacks) override;
  // Also takes the sources out of the mix and closes the audio output.
  void detach(Memory& memory) override;
  IwmDevice* iwm() override { return drives35.iwm.get(); }
  void setAudioPaused(bool paused) override;
  void setStandardClocks(double effectiveHz, double nominalHz) override;
  void setClockRates(u64 cycle, double effectiveHz, double budgetClockHz) override;
  // Also starts a device opened in the background once it has answered.
  void syncEmulationTime(u64 cycle) override;
  std::vector<AutosavedMedium*> media() override { return drives35.autosavedMedia(); }
  void coldBoot() override;
  void hardReset() override;
  u64 cassetteStatusWord() override { return cassetteDevice->statusWord(); }
  void softReset() override;
  AudioOutput* audioOutput() override { return output.get(); }
  SpeakerDevice* speaker() override { return speakerDevice.get(); }

  CassetteDevice& cassette() { return *cassetteDevice; }
  // 0: the 5.25-inch drives' noise (no drive reports to it); 1: the sink of
  // the three 3.5-inch drives.
  FloppySoundDevice& driveNoise(int index) { return *driveNoiseDevices[index & 1]; }

 private:
  // Removes the machine's sources from the mix and closes the output.
  void closeOutput();

  // The sources in the order they are mixed.
  std::vector<AudioSource*> sources() const;

  std::unique_ptr<AudioOutput> output;             // the host audio output; null once closed
  std::unique_ptr<CassetteDevice> cassetteDevice;  // $C020 output, $C060 input
  std::unique_ptr<SpeakerDevice> speakerDevice;    // $C030 clicks
  std::array<std::unique_ptr<FloppySoundDevice>, 2> driveNoiseDevices;
};

}  // namespace qelp
