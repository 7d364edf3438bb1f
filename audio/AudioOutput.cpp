/*
 * Implements AudioOutput. The constructor takes the period from the latency preset. It then opens
 * a wanted device either directly through open or through a HostAudioDeviceOpener that
 * finishOpening collects later. Both paths end in startDevice, which publishes the device's rate
 * to mixRate and to every RateAware source before starting it. Once started, the device thread
 * calls onDeviceData, which times the callbacks and calls render. render takes the mutex, builds
 * MixParams from the atomic controls, mixes, and copies the block into the capture ring if one is
 * installed. closeDevice raises shuttingDown before uninit, so that the stop it causes is not
 * flagged as unexpected.
 */
#include "audio/AudioOutput.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "services/CountText.h"
#include "services/Logger.h"

namespace {

constexpr const char* logCategory = "Audio";
constexpr const char* libraryLogCategory = "Audio/SDL";

// Frames a period for each latency preset; any other preset means 256.
u32 periodForPreset(u8 preset) {
  // Preset 0, the value latencyPreset starts with, falls to the default of 256 frames.
  switch (preset) {
    case 1:
      return 1024;
    case 2:
      return 2048;
    case 3:
      return 4096;
    default:
      return 256;
  }
}

// " on SDL's pulseaudio driver", or nothing when the device names no driver.
std::string driverNote(const HostAudioDevice& device) {
  const std::string driver = device.driverName();
  return driver.empty() ? "" : " on SDL's " + driver + " driver";
}

// "cannot open the host audio device (SDL: <SDL's reason>) — audio disabled"
std::string failureLine(const char* what, const std::string& driver, const std::string& reason) {
  return std::string("cannot ") + what + " the host audio device" + driver +
         " (SDL: " + (reason.empty() ? "no reason given" : reason) + ") — audio disabled";
}

// "host audio device ready on SDL's pulseaudio driver: the device's own rate is 48,000 Hz — every
// source ...; buffer 3 x 256 stereo samples (16 ms)"
std::string readyLine(const std::string& driver, u32 rate, u32 periodFrames) {
  const char* note =
      rate == AudioOutput::nominalSampleRate
          ? " (QELP's nominal rate)"
          : " — every source synthesises straight to it, so SDL inserts no conversion of its own";
  // At a zero rate the buffer time is reported as 0 ms rather than dividing by zero. For example,
  // 256 x 3 / 48,000 x 1000 gives 16 ms, and 1,024 x 3 / 44,100 x 1000 gives 69.7, rounded to 70
  // ms.
  const long long ms =
      rate == 0 ? 0
                : static_cast<long long>(
                      periodFrames * static_cast<double>(AudioOutput::devicePeriods) / rate * 1000.0 + 0.5);
  return "host audio device ready" + driver + ": the device's own rate is " + groupedDigits(rate) + " Hz" +
         note + "; buffer " + std::to_string(AudioOutput::devicePeriods) + " x " +
         counted(periodFrames, "stereo sample") + " (" + std::to_string(ms) + " ms)";
}

}  // namespace

AudioOutput::AudioOutput(bool noDevice) : AudioOutput(noDevice, makeSdlAudioDevice) {}

AudioOutput::AudioOutput(bool noDevice, HostAudioDeviceFactory makeDevice, DeviceOpening opening)
    : deviceIsWanted(!noDevice), makeDevice(std::move(makeDevice)) {
  // latencyPreset is always 0 here, so both period fields start at 256.
  periodFrames = periodForPreset(latencyPreset);
  requestedPeriodFrames = periodFrames;
  if (!deviceIsWanted) return;
  if (opening == DeviceOpening::inBackground) {
    // The opener gets the same config that open would use, including this output as userData, so
    // its device's callbacks reach this object too.
    opener = std::make_unique<HostAudioDeviceOpener>(this->makeDevice, deviceConfig(periodFrames));
  } else {
    open(periodFrames, false);
  }
}

AudioOutput::~AudioOutput() {
  // The device goes first: closing waits for a callback under way, so no
  // render runs once the list is cleared.
  closeDevice();
  std::lock_guard lock(mutex);
  sources.clear();
}

void AudioOutput::closeDevice() {
  // A device opening in the background that failed is reported even when
  // no slice came after its answer; one still opening is left to close
  // itself.
  if (opener && opener->poll() == HostAudioDeviceOpener::Outcome::failed) (void)finishOpening();
  opener.reset();
  // shuttingDown stays true after closing; open clears it again before the next device.
  shuttingDown = true;
  // The member is emptied before uninit, so device is already null while the close runs.
  if (std::unique_ptr<HostAudioDevice> closing = std::move(device)) closing->uninit();
  deviceIsOpen = false;
}

HostAudioDeviceConfig AudioOutput::deviceConfig(unsigned framesPerPeriod) {
  HostAudioDeviceConfig config;
  // A zero rate leaves the choice of rate to the device; startDevice reads back the rate it
  // picked.
  config.sampleRate = 0;
  config.periodFrames = framesPerPeriod;
  config.periods = devicePeriods;
  config.channels = 2;
  config.dataCallback = &AudioOutput::onDeviceData;
  config.notificationCallback = &AudioOutput::onDeviceNotification;
  // The static callbacks recover the output from this userData, and treat null as having no
  // output.
  config.userData = this;
  return config;
}

bool AudioOutput::open(unsigned framesPerPeriod, bool quiet) {
  closeDevice();
  // Flags left over from a previous device are cleared. shuttingDown was raised by closeDevice and
  // must fall before the new device runs.
  rerouted = false;
  stoppedUnexpectedly = false;
  shuttingDown = false;

  // A missing factory and a factory returning null both count as failures. With no device there is
  // no reason text, so the log says "no reason given".
  std::unique_ptr<HostAudioDevice> opening = makeDevice ? makeDevice() : nullptr;
  if (!opening || !opening->init(deviceConfig(framesPerPeriod))) {
    if (!quiet)
      Logger::instance().warn(logCategory, failureLine("open", "", opening ? opening->failureReason() : ""));
    return false;
  }
  return startDevice(std::move(opening), framesPerPeriod, quiet);
}

bool AudioOutput::finishOpening() {
  if (!opener) return false;
  switch (opener->poll()) {
    case HostAudioDeviceOpener::Outcome::opening:
      return false;
    case HostAudioDeviceOpener::Outcome::failed:
      Logger::instance().warn(logCategory, failureLine("open", "", opener->failureReason()));
      opener.reset();
      return false;
    case HostAudioDeviceOpener::Outcome::opened:
      break;
  }
  std::unique_ptr<HostAudioDevice> opened = opener->take();
  opener.reset();
  // The period is periodFrames because the opener was built with deviceConfig(periodFrames).
  return opened && startDevice(std::move(opened), periodFrames, false);
}

bool AudioOutput::startDevice(std::unique_ptr<HostAudioDevice> opened, unsigned framesPerPeriod, bool quiet) {
  const u32 rate = opened->sampleRate();
  // The rate is stored before the device starts, so the first callback already mixes at the
  // device's rate.
  mixRate.store(rate, std::memory_order_relaxed);
  {
    // Sources listed before the device answered were told the rate without it.
    std::lock_guard lock(mutex);
    for (AudioSource* source : sources)
      if (auto* rateAware = dynamic_cast<RateAware*>(source)) rateAware->setSampleRate(rate);
  }

  if (!opened->start()) {
    const std::string reason = opened->failureReason();
    // Raising shuttingDown around this uninit keeps the failed device's stop from setting
    // stoppedUnexpectedly.
    shuttingDown = true;
    opened->uninit();
    shuttingDown = false;
    if (!quiet) Logger::instance().warn(logCategory, failureLine("start", driverNote(*opened), reason));
    return false;
  }
  logDebug(logCategory, readyLine(driverNote(*opened), rate, framesPerPeriod));
  // Library diagnostics are routed to the log only once the device has started successfully.
  opened->registerLog(&AudioOutput::onAudioLibraryLog, this);
  device = std::move(opened);
  deviceIsOpen = true;
  return true;
}

void AudioOutput::addSource(AudioSource* source) {
  if (!source) return;
  // Told outside the lock: a source accepts a rate change while not mixed.
  if (auto* rateAware = dynamic_cast<RateAware*>(source)) rateAware->setSampleRate(sampleRate());
  std::lock_guard lock(mutex);
  sources.push_back(source);
}

void AudioOutput::removeSource(const AudioSource* source) {
  std::lock_guard lock(mutex);
  std::erase(sources, source);
}

void AudioOutput::setCaptureTap(AudioCaptureTap* tap) {
  std::lock_guard lock(mutex);
  captureTap = tap;
}

void AudioOutput::followEmulatedTime(u64 startCycle, double cyclesPerFrame) {
  std::lock_guard lock(mutex);
  // Nothing clears this flag, so from here on render ignores the paused control.
  followsEmulatedTime = true;
  for (AudioSource* source : sources)
    if (auto* follower = dynamic_cast<TimelineSource*>(source))
      follower->followTimeline(startCycle, cyclesPerFrame);
}

void AudioOutput::render(float* interleavedStereo, int frames) {
  std::lock_guard lock(mutex);
  MixParams params;
  // Muting sets the target to 0, and the master ramp fades down to it within about 5 ms.
  params.gain = muted.load(std::memory_order_relaxed) ? 0.0f : volume.load(std::memory_order_relaxed);
  params.mono = mono.load(std::memory_order_relaxed);
  // A stop of the machine pauses real-time playback, not the recording of
  // emulated time: what the stop's slice ran is still to be heard in step.
  params.paused = paused.load(std::memory_order_relaxed) && !followsEmulatedTime;
  params.rate = sampleRate();
  mixSources(interleavedStereo, frames, sources, params, mixState);

  // A tap whose ring has no slots is ignored, as are empty blocks.
  if (!captureTap || frames <= 0 || captureTap->frames.empty()) return;
  AudioCaptureTap& tap = *captureTap;
  const u64 capacity = tap.frames.size();
  const u64 written = tap.writeCount.load(std::memory_order_relaxed);
  // written minus read is the number of frames waiting in the ring. For example, with capacity
  // 1,000, 2,500 written and 1,800 read, 700 wait and 300 fit; a 512-frame block then stores 300
  // frames and drops 212.
  const u64 space = capacity - (written - tap.readCount.load(std::memory_order_acquire));
  const u64 n = std::min<u64>(space, static_cast<u64>(frames));
  for (u64 i = 0; i < n; ++i) {
    AudioCaptureTap::Frame& slot = tap.frames[(written + i) % capacity];
    slot.left = interleavedStereo[2 * i];
    slot.right = interleavedStereo[2 * i + 1];
  }
  // The release store makes the slot writes visible before a consumer that reads writeCount with
  // acquire sees the new count.
  tap.writeCount.store(written + n, std::memory_order_release);
  if (n < static_cast<u64>(frames)) tap.droppedFrames.fetch_add(static_cast<u64>(frames) - n);
}

void AudioOutput::onDeviceData(HostAudioDevice* device, float* output, u32 frameCount) {
  // Without a device or userData the callback outputs silence.
  auto* self = device ? static_cast<AudioOutput*>(device->userData) : nullptr;
  if (!self) {
    std::fill_n(output, 2 * static_cast<size_t>(frameCount), 0.0f);
    return;
  }
  const i64 now = device->nowNanos();
  if (self->hadCallback) {
    const u32 rate = self->sampleRate();
    // At 256 frames, 3 periods and 48,000 Hz, the expected interval is 0.016 s. A callback counts
    // as late after more than 0.02 s, but only if the gap is under a second.
    const double expected = rate == 0 ? 0.0 : self->periodFrames * static_cast<double>(devicePeriods) / rate;
    if (expected > 0) {
      const double interval = static_cast<double>(now - self->lastCallbackTime) / 1e9;
      if (interval > lateCallbackFactor * expected && interval < 1.0) ++self->lateCallbacks;
    }
  }
  // The first callback only records its time, because there is no earlier one to measure against.
  self->lastCallbackTime = now;
  self->hadCallback = true;
  ++self->callbackCount;
  self->render(output, static_cast<int>(frameCount));
}

void AudioOutput::onDeviceNotification(const HostAudioNotification& notification) {
  auto* self = notification.device ? static_cast<AudioOutput*>(notification.device->userData) : nullptr;
  if (!self) return;
  switch (notification.type) {
    case HostAudioNotificationType::rerouted:
      self->rerouted = true;
      break;
    case HostAudioNotificationType::stopped:
      // A stop while shuttingDown is raised comes from our own close or failed start, so it is
      // ignored.
      if (!self->shuttingDown) self->stoppedUnexpectedly = true;
      break;
    default:
      break;
  }
}

void AudioOutput::onAudioLibraryLog(void* userData, u32 level, const char* message) {
  (void)userData;
  if (!message) return;
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  // Levels 1 and 2 go to the log as warnings and level 3 as info; every other level is dropped.
  switch (level) {
    case 1:
    case 2:
      Logger::instance().warn(libraryLogCategory, text);
      break;
    case 3:
      Logger::instance().info(libraryLogCategory, text);
      break;
    default:
      break;  // debug chatter stays out of the log
  }
}
