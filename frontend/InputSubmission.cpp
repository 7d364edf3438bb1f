#include "frontend/InputSubmission.h"

#include <string>

#include "control/EmulationController.h"
#include "core/InputTap.h"

namespace qelp {

namespace {

// A cut moves back over at most three bytes: a UTF-8 sequence is at most four long.
constexpr size_t maxCutBack = 3;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool submitInput(EmulationController& controller, InputKind kind, const char* text, size_t length) {
  InputTap* tap = controller.memory.inputTap.load();
  if (!tap) return false;
  if (!text) length = 0;
  if (length > maxSubmittedText) {
    length = maxSubmittedText;
    while (length > maxSubmittedText - maxCutBack && continuationByte(text[length])) --length;
  }
  InputEvent event;
  event.type = static_cast<u8>(kind);
  event.text.assign(text ? text : "", length);
  return tap->onInput(event);
}

}  // namespace qelp
