/*
 * Runs the device factory and init on a background thread and hands the result to the owner
 * through a mutex-guarded block that the thread and the opener both hold. The constructor starts
 * the thread, and poll, take and failureReason only read the block. The destructor either marks
 * the block abandoned and detaches the thread, or joins it and closes an untaken device. Whichever
 * side finds the other gone closes what was opened.
 */
#include "audio/HostAudioDeviceOpener.h"

#include <system_error>
#include <utility>

#include "services/NamedThread.h"

HostAudioDeviceOpener::HostAudioDeviceOpener(HostAudioDeviceFactory makeDevice,
                                             const HostAudioDeviceConfig& config)
    : shared(std::make_shared<Shared>()) {
  try {
    // The lambda captures its own copy of the shared pointer, so the block stays alive for a
    // detached thread after the opener is gone.
    opening = std::thread([shared = shared, makeDevice, config] {
      qelp::runThreadBody("AudioOpen", [&] { open(shared, makeDevice, config); });
    });
  } catch (const std::system_error&) {
    // Without a thread, the open runs here and finishes before the constructor returns, so the
    // destructor finds nothing to join.
    open(shared, makeDevice, config);
  }
}

HostAudioDeviceOpener::~HostAudioDeviceOpener() {
  bool abandoned = false;
  std::unique_ptr<HostAudioDevice> unused;
  {
    const std::lock_guard lock(shared->mutex);
    // Once outcome has left opening, the thread will not touch the device again, so the opener can
    // take and close it; otherwise the flag tells the thread to clean up.
    abandoned = shared->outcome == Outcome::opening;
    shared->abandoned = abandoned;
    if (!abandoned) unused = std::move(shared->device);
  }
  if (opening.joinable()) {
    if (abandoned) {
      opening.detach();
    } else {
      opening.join();  // it has answered: only its return is left
    }
  }
  if (unused) unused->uninit();
}

void HostAudioDeviceOpener::open(const std::shared_ptr<Shared>& shared,
                                 const HostAudioDeviceFactory& makeDevice,
                                 const HostAudioDeviceConfig& config) {
  {
    const std::lock_guard lock(shared->mutex);
    // The flag is rechecked here because the opener can be dropped before the thread body starts.
    if (shared->abandoned) return;  // gone before the thread began: nothing to open
  }
  std::unique_ptr<HostAudioDevice> device = makeDevice ? makeDevice() : nullptr;
  const bool opened = device && device->init(config);
  // The reason is read outside the lock, and only for a device that was made but failed init.
  std::string failure = opened || !device ? std::string() : device->failureReason();
  {
    const std::lock_guard lock(shared->mutex);
    if (!shared->abandoned) {
      shared->outcome = opened ? Outcome::opened : Outcome::failed;
      shared->failure = std::move(failure);
      if (opened) shared->device = std::move(device);
      return;
    }
  }
  // Abandoned: no one will take the device, so the thread closes it itself, outside the lock.
  if (opened) device->uninit();
}

HostAudioDeviceOpener::Outcome HostAudioDeviceOpener::poll() {
  const std::lock_guard lock(shared->mutex);
  return shared->outcome;
}

std::unique_ptr<HostAudioDevice> HostAudioDeviceOpener::take() {
  const std::lock_guard lock(shared->mutex);
  return std::move(shared->device);
}

std::string HostAudioDeviceOpener::failureReason() {
  const std::lock_guard lock(shared->mutex);
  return shared->failure;
}
