#pragma once
// Text input from the front end (scheduled typing, the setup paste, bytes
// from a telnet client) on its way to the guest keyboard: first offered to
// the input tap that Memory holds while an input journal runs.

#include <cstddef>

class EmulationController;

namespace qelp {

// Input event kinds handed to the controller's input tap.
enum class InputKind : int { paste = 4, typedText = 6 };

// The most text one event carries; longer text is cut, never inside a UTF-8 sequence.
inline constexpr size_t maxSubmittedText = 16384;

// Hands guest input to Memory's input tap and returns the tap's answer:
// true when the tap took it (the caller must not type it), false when the
// caller types it itself. False at once while no tap is installed. Any thread.
[[nodiscard]] bool submitInput(EmulationController& controller, InputKind kind, const char* text,
                               size_t length);

}  // namespace qelp
