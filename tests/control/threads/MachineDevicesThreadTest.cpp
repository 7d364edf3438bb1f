// The speaker on a real SDL device thread: SDL's disk driver plays into a
// file at the device's pace while the capture-style run stamps flips far
// ahead of it on this thread. Runs under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "../ControllerTestSupport.h"
#include "control/MachineDevices.h"
#include "support/FileContents.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using qelp::test::loadProgram;
using qelp::test::makeController;

TEST(MachineDevicesOnSdl, ABeepingGuestFillsTheDiskDriversFile) {
  qelp::test::TempDir dir;
  const std::filesystem::path played = dir / "played.raw";
  const ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  const ScopedEnv file("SDL_DISKAUDIOFILE", played.string());
  {
    auto c = makeController(std::make_unique<qelp::MachineDevices>(false));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->audioOutput()->deviceOpen()) << "SDL's disk driver did not open";
    loadProgram(*c, 0x0300, qelp::test::speakerToneLoop);
    c->setRunState(1);
    // 200 emulated seconds, unpaced, against the device's own pace.
    for (int frame = 0; frame < 12000; ++frame) c->runFrame();
  }  // closing the device flushes the file

  const std::vector<u8> bytes = qelp::test::readFileBytes(played);
  const size_t frames = bytes.size() / (2 * sizeof(float));
  ASSERT_GT(frames, 1024u);
  std::vector<float> samples(2 * frames);
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  float peak = 0.0f;
  for (size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(samples[2 * i], samples[2 * i + 1]) << "frame " << i;
    peak = std::max(peak, std::fabs(samples[2 * i]));
  }
  EXPECT_GT(peak, 0.1f);
}

}  // namespace
