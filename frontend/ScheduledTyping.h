#pragma once
// The --type texts of both runs: each is typed once its emulated second has
// come, and a text whose second never came is reported when the run ends.

#include <vector>

#include "frontend/HeadlessOptions.h"
#include "services/Types.h"

class EmulationController;

namespace qelp {

// Emulated seconds count cycles at the NTSC clock, also on PAL.
inline constexpr u64 typingCyclesPerSecond = 1022727;

// Types every text not yet typed whose second is at most `second`, in
// command-line order: through the input tap when one takes it, else into the
// keyboard's type-ahead. Each is marked typed.
void typeDueScheduledKeys(EmulationController& controller, std::vector<ScheduledKeys>& typing, u64 second,
                          bool upperCase);

// One WARN line for each text still not typed when the run ended at
// emulated second `endSecond`: a run that stops before a text's second would
// otherwise drop it without a word.
void warnUntypedScheduledKeys(const std::vector<ScheduledKeys>& typing, u64 endSecond);

}  // namespace qelp
