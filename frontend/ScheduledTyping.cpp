/*
 * Types each --type text once the given emulated second has reached its own, and warns at the end
 * about any text never reached. The typed flag, shared by both functions, makes each text go in at
 * most once and tells the warning which texts were skipped.
 */
#include "frontend/ScheduledTyping.h"

#include <string>

#include "control/EmulationController.h"
#include "frontend/InputSubmission.h"
#include "services/Logger.h"

namespace qelp {

void typeDueScheduledKeys(EmulationController& controller, std::vector<ScheduledKeys>& typing, u64 second,
                          bool upperCase) {
  for (ScheduledKeys& keys : typing) {
    if (keys.typed || static_cast<u64>(keys.second) > second) continue;
    // When submitInput does not take the text, it goes to the keyboard's type-ahead. That result
    // is ignored, and the text is marked typed either way.
    if (!submitInput(controller, InputKind::typedText, keys.text.data(), keys.text.size()))
      (void)controller.memory.keyboard.typeText(keys.text.data(), keys.text.size(), upperCase);
    keys.typed = true;
  }
}

void warnUntypedScheduledKeys(const std::vector<ScheduledKeys>& typing, u64 endSecond) {
  for (const ScheduledKeys& keys : typing) {
    if (keys.typed) continue;
    // The logger escapes the text's control characters, so "12:DIR\r" reads
    // as it was written on the command line.
    logWarn("--type", std::to_string(keys.second) + ":" + keys.text +
                          " was never typed: the run ended at emulated second " + std::to_string(endSecond));
  }
}

}  // namespace qelp
