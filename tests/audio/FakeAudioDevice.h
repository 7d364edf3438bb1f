#pragma once
// A host audio device that the test drives: it opens or fails as told,
// reports the rate it is given, and delivers data callbacks and
// notifications when the test asks, at times the test sets.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/HostAudioDevice.h"

namespace qelp::test {

struct FakeAudioDeviceScript {
  bool initSucceeds = true;
  bool startSucceeds = true;
  u32 rate = 48000;
  i64 now = 0;                            // the time the next callback reads, in nanoseconds
  bool stopNotificationOnUninit = false;  // report "stopped" while closing
  int framesRenderedOnUninit = 0;         // one last callback while closing
  std::string driver = "fake";            // the driver it names
  std::string failure;                    // the library's reason a failed init or start gives
  std::function<void()> duringInit;       // runs inside init (on the thread that opens)
  std::function<void()> duringUninit;     // runs when an open device closes, after its calls are noted
  // What happened, in order: "init", "start", "uninit", "log".
  std::vector<std::string> calls;
};

class FakeAudioDevice final : public HostAudioDevice {
 public:
  explicit FakeAudioDevice(FakeAudioDeviceScript& script) : script(script) {}
  ~FakeAudioDevice() override { uninit(); }

  bool init(const HostAudioDeviceConfig& given) override {
    script.calls.push_back("init");
    if (script.duringInit) script.duringInit();
    if (!script.initSucceeds) return false;
    config = given;
    userData = given.userData;
    open = true;
    return true;
  }
  u32 sampleRate() const override { return script.rate; }
  bool start() override {
    script.calls.push_back("start");
    return script.startSucceeds;
  }
  void uninit() override {
    if (!open) return;
    script.calls.push_back("uninit");
    if (script.stopNotificationOnUninit) notify(HostAudioNotificationType::stopped);
    if (script.framesRenderedOnUninit > 0) deliver(script.framesRenderedOnUninit);
    open = false;
    if (script.duringUninit) script.duringUninit();
  }
  bool registerLog(HostAudioLogCallback, void*) override {
    script.calls.push_back("log");
    return true;
  }
  i64 nowNanos() const override { return script.now; }
  std::string failureReason() const override { return script.failure; }
  std::string driverName() const override { return script.driver; }

  // One data callback of `frames` frames; returns what it was given.
  std::vector<float> deliver(int frames) {
    std::vector<float> out(2 * static_cast<size_t>(frames), -9.0f);
    config.dataCallback(this, out.data(), static_cast<u32>(frames));
    return out;
  }
  void notify(HostAudioNotificationType type) { config.notificationCallback({this, type}); }

  HostAudioDeviceConfig config;

 private:
  FakeAudioDeviceScript& script;
  bool open = false;
};

// A factory that makes fakes following `script` and remembers the last.
inline HostAudioDeviceFactory fakeDevices(FakeAudioDeviceScript& script, FakeAudioDevice** last) {
  return [&script, last]() -> std::unique_ptr<HostAudioDevice> {
    auto device = std::make_unique<FakeAudioDevice>(script);
    if (last) *last = device.get();
    return device;
  };
}

}  // namespace qelp::test
