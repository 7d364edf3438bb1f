#pragma once
// Host input on its way to the machine. While an input journal records or
// plays back, Memory holds a tap (`Memory::inputTap`) and the front end hands
// every text input to it first: the tap either takes the event (it is then
// applied, or swallowed, at the next slice boundary) or declines it, and the
// caller applies it itself.

#include <string>

#include "services/Types.h"

// One host input event. Which fields count depends on `type`:
//
//   1 key (a = character)              12 switch line B (b = state)
//   2 key-map change (a = key 0-511,   13 digital joystick (a = port 0-1,
//     b = pressed)                        b = switch bits)
//   3 all keys released                14 card input (a, b = bytes, c = flag)
//   4 paste (text)                     15 soft reset
//   5 raw bytes (text)                 16 hard reset
//   6 typed text (text)                17 cold boot
//   7 paddle (a = 0-3, b = position)   18 speed change (x0 effective clock,
//   8 push button (a = 0-2, b = down)     x1 budget clock, x2 timing clock,
//   9 Open-Apple key (b = down)           raw = speed factor as double bits)
//  10 Solid-Apple key (b = down)       19 check (hash = machine state hash)
//  11 switch line A (b = state)        20 end (text = reason)
//                                      21 nothing
struct InputEvent {
  u8 type = 0;
  i32 a = 0;
  i32 b = 0;
  i32 c = 0;
  double x0 = 0;
  double x1 = 0;
  double x2 = 0;
  u64 raw = 0;
  u64 hash = 0;
  u64 extra = 0;  // unused by the controller
  std::string text;
};

// An event with the machine cycle at which it took effect.
struct InputJournalEntry {
  u64 cycle = 0;
  InputEvent event;
};

namespace qelp {

// Receives host input before the machine does. Called from any thread.
class InputTap {
 public:
  virtual ~InputTap() = default;
  // True: the tap took the event and the caller must not apply it.
  // False: the caller applies it itself.
  virtual bool onInput(const InputEvent& event) = 0;
};

}  // namespace qelp
