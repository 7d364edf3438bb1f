#include "video/Phosphor.h"

#include <gtest/gtest.h>

namespace {

TEST(Phosphor, GreenAfterglowFades) {
  // Lit at one render, dark at the next (one frame later), then two frames on.
  u8 level = phosphorLevel(true, 0, phosphorKeep(7, 1));
  EXPECT_EQ(level, 255);
  level = phosphorLevel(false, level, phosphorKeep(7, 1));
  EXPECT_EQ(level, 216);
  EXPECT_EQ(phosphorPixel(monochromeColour(7), level), 0xFF2BD82Bu);  // red 43, green 216, blue 43
  level = phosphorLevel(false, level, phosphorKeep(7, 2));
  EXPECT_EQ(level, 156);
}

TEST(Phosphor, KeepFactorsByMode) {
  struct Case {
    i32 mode;
    int frames;
    float keep;
  };
  const Case cases[] = {{6, 1, 0.0f}, {6, 0, 0.0f}, {7, 0, 1.0f}, {8, 1, 0.96f}, {8, 0, 1.0f}};
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(phosphorKeep(c.mode, c.frames), c.keep) << c.mode << " " << c.frames;
  // The white tube has no afterglow: a dot turned off is black at once.
  EXPECT_EQ(phosphorLevel(false, 255, phosphorKeep(6, 1)), 0);
  EXPECT_EQ(monochromeColour(8), 0xFF00B0FFu);
  EXPECT_EQ(monochromeColour(0), 0xFFFFFFFFu);
}

}  // namespace
