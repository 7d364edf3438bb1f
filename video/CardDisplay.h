#pragma once
// A card that supplies its own screen (an 80-column card with its own video
// output, say) instead of the machine's picture.

#include "services/Types.h"

class CardDisplay {
 public:
  virtual ~CardDisplay() = default;
  // Whether the card's screen should be shown for these switch settings.
  virtual bool wantsDisplay(bool /*text*/, bool /*an0*/) { return false; }
  virtual int width() { return 0; }
  virtual int height() { return 0; }
  // Draws the card's screen into width() x height() pixels.
  virtual void render(u32* /*pixels*/, u32 /*foreground*/, u32 /*background*/, u64 /*videoCycle*/,
                      double /*clockHz*/) {}
  // Colours the card wants for the machine's own text, when it has any.
  virtual bool textColours(u32& /*foreground*/, u32& /*background*/) { return false; }
  virtual int status() { return 0; }
};
