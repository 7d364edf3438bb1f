#include "frontend/InteractiveRun.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "control/EmulationController.h"
#include "frontend/DebugTraceOutputs.h"
#include "frontend/ScheduledTyping.h"
#include "frontend/StopSignals.h"
#include "services/CountText.h"

namespace qelp {

namespace {

constexpr const char* defaultSetupText = "PR#2\rIN#2\r";
constexpr auto wakePeriod = std::chrono::milliseconds(100);

// The setup text for the guest keyboard: through the input tap when there is
// one, else pasted into the keyboard's type-ahead.
void pasteSetup(EmulationController& controller, const std::string& text, bool upperCase) {
  if (submitInput(controller, InputKind::paste, text.data(), text.size())) return;
  (void)controller.memory.keyboard.pasteText(text.data(), text.size(), upperCase);
}

}  // namespace

void serialByteToKeyboard(EmulationController& controller, u8 byte, bool upperCase) {
  const char text = static_cast<char>(byte);
  if (submitInput(controller, InputKind::typedText, &text, 1)) return;
  (void)controller.memory.keyboard.typeText(&text, 1, upperCase);
}

InteractiveRun::InteractiveRun(HeadlessOptions& options, EmulationController& controller,
                               const DiskIICard* diskII)
    : options(options), controller(controller), diskII(diskII) {}

int InteractiveRun::run() {
  // Opened before the worker starts, so they cover the whole run; a stop
  // while one waits for its FIFO's reader ends the run as any stop does.
  DebugTraceOutputs debugTraces;
  if (!debugTraces.open(stderr)) return debugTraces.failedOnItsOwn() ? 1 : 0;
  controller.start();

  const std::string setupText = options.setupText.empty() ? std::string(defaultSetupText) : options.setupText;
  bool pasted = !options.setupPaste;
  const bool upperCase = !options.iieMode;
  std::fprintf(stderr, "[QELP headless] running. telnet 127.0.0.1 %d to interact.\n", options.port);
  if (options.setupPaste) {
    std::fprintf(stderr, "[QELP headless] setup paste %s at t\u2248%ds.\n",
                 counted(setupText.size(), "char").c_str(), options.pasteAfter);
  }
  std::fflush(stderr);

  u64 second = 0;
  while (stopSignal() == 0) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + wakePeriod);
    u64 cycles = 0;
    {
      const MachineLock lock = controller.lockMachine();
      cycles = controller.memory.cycleCount();
    }
    second = cycles / typingCyclesPerSecond;
    if (!pasted && second >= static_cast<u64>(options.pasteAfter)) {
      std::fprintf(stderr, "[QELP headless] t=%llus \u2014 pasting setup.\n",
                   static_cast<unsigned long long>(second));
      std::fflush(stderr);
      pasteSetup(controller, setupText, upperCase);
      pasted = true;
    }
    typeDueScheduledKeys(controller, options.typing, second, upperCase);
  }

  warnUntypedScheduledKeys(options.typing, second);
  std::fprintf(stderr, "[QELP headless] shutting down.\n");
  std::fflush(stderr);
  controller.stop();
  // A trace the stop cut short is what a stopped run leaves; one that failed
  // on its own fails the run.
  (void)debugTraces.finish(stderr, diskII);
  return debugTraces.failedOnItsOwn() ? 1 : 0;
}

}  // namespace qelp
