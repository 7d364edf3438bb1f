// The speaker and the cassette on a real SDL device thread: SDL's disk
// driver plays into a file at the device's pace while the capture-style run
// stamps flips (or queues tape runs) far ahead of it on this thread. Runs
// under ThreadSanitizer as well.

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

// The peak of what SDL's disk driver wrote while `program` ran for `frames`
// frames (the left and right channels equal throughout).
float playedPeak(const std::vector<u8>& program, int runFrames) {
  qelp::test::TempDir dir;
  const std::filesystem::path played = dir / "played.raw";
  const ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  const ScopedEnv file("SDL_DISKAUDIOFILE", played.string());
  {
    auto c = makeController(std::make_unique<qelp::MachineDevices>(false));
    if (!c || !c->audioOutput()->deviceOpen()) {
      ADD_FAILURE() << "SDL's disk driver did not open";
      return 0.0f;
    }
    loadProgram(*c, 0x0300, program);
    c->setRunState(1);
    for (int frame = 0; frame < runFrames; ++frame) c->runFrame();
  }  // closing the device flushes the file
  const std::vector<u8> bytes = qelp::test::readFileBytes(played);
  const size_t frames = bytes.size() / (2 * sizeof(float));
  EXPECT_GT(frames, 1024u);
  std::vector<float> samples(2 * frames);
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  float peak = 0.0f;
  for (size_t i = 0; i < frames; ++i) {
    if (samples[2 * i] != samples[2 * i + 1]) {
      ADD_FAILURE() << "frame " << i;
      break;
    }
    peak = std::max(peak, std::fabs(samples[2 * i]));
  }
  return peak;
}

TEST(MachineDevicesOnSdl, ATapeWritingGuestIsHeard) {
  std::vector<u8> loop = qelp::test::speakerToneLoop;
  loop[1] = 0x20;  // $C020
  // Some 20 emulated seconds; the runs that do not fit the queue are dropped.
  EXPECT_NEAR(playedPeak(loop, 1200), 0.22f, 0.01f);
}

TEST(MachineDevicesOnSdl, ABeepingGuestFillsTheDiskDriversFile) {
  // 200 emulated seconds, unpaced, against the device's own pace.
  EXPECT_GT(playedPeak(qelp::test::speakerToneLoop, 12000), 0.1f);
}

}  // namespace
