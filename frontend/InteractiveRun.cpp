#include "frontend/InteractiveRun.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "control/EmulationController.h"

namespace qelp {

namespace {

constexpr const char* defaultSetupText = "PR#2\rIN#2\r";
constexpr auto wakePeriod = std::chrono::milliseconds(100);

std::atomic<u8> stopRequested{0};
static_assert(std::atomic<u8>::is_always_lock_free, "the stop flag is set from a signal handler");

// Text for the guest keyboard: through the input tap when there is one, else
// straight into the keyboard's type-ahead.
void typeOrPaste(EmulationController& controller, InputKind kind, const std::string& text, bool upperCase) {
  if (submitInput(controller, kind, text.data(), text.size())) return;
  if (kind == InputKind::paste) {
    (void)controller.memory.keyboard.pasteText(text.data(), text.size(), upperCase);
  } else {
    (void)controller.memory.keyboard.typeText(text.data(), text.size(), upperCase);
  }
}

}  // namespace

void serialByteToKeyboard(EmulationController& controller, u8 byte, bool upperCase) {
  const char text = static_cast<char>(byte);
  if (submitInput(controller, InputKind::typedText, &text, 1)) return;
  (void)controller.memory.keyboard.typeText(&text, 1, upperCase);
}

void onStopSignal(int) { stopRequested.exchange(1); }

InteractiveRun::InteractiveRun(HeadlessOptions& options, EmulationController& controller)
    : options(options), controller(controller) {}

void InteractiveRun::catchStopSignals() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
}

int InteractiveRun::run() {
  controller.start();

  const std::string setupText = options.setupText.empty() ? std::string(defaultSetupText) : options.setupText;
  bool pasted = !options.setupPaste;
  const bool upperCase = !options.iieMode;
  std::fprintf(stderr, "[QELP headless] running. telnet 127.0.0.1 %d to interact.\n", options.port);
  if (options.setupPaste) {
    std::fprintf(stderr, "[QELP headless] setup paste %u chars at t\u2248%ds.\n",
                 static_cast<unsigned>(setupText.size()), options.pasteAfter);
  }
  std::fflush(stderr);

  while (stopRequested.load() == 0) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + wakePeriod);
    u64 cycles = 0;
    {
      const MachineLock lock = controller.lockMachine();
      cycles = controller.memory.cycleCount();
    }
    const u64 second = cycles / secondCycles;
    if (!pasted && second >= static_cast<u64>(options.pasteAfter)) {
      std::fprintf(stderr, "[QELP headless] t=%llus \u2014 pasting setup.\n",
                   static_cast<unsigned long long>(second));
      std::fflush(stderr);
      typeOrPaste(controller, InputKind::paste, setupText, upperCase);
      pasted = true;
    }
    for (ScheduledKeys& keys : options.typing) {
      if (keys.typed || second < static_cast<u64>(keys.second)) continue;
      typeOrPaste(controller, InputKind::typedText, keys.text, upperCase);
      keys.typed = true;
    }
  }

  std::fprintf(stderr, "[QELP headless] shutting down.\n");
  std::fflush(stderr);
  controller.stop();
  return 0;
}

}  // namespace qelp
