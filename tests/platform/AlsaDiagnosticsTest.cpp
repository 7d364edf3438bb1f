/*
 * Checks that silenceAlsaDiagnostics stops alsa-lib from printing its errors. alsa-lib is loaded
 * at run time with dlopen, and snd_pcm_open is asked for a device that does not exist while
 * standard error goes to a temporary file. The captured text is compared before and after
 * silencing, and a second silencing call must also report success.
 */
#include "platform/AlsaDiagnostics.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/FileContents.h"
#include "support/TempDir.h"

namespace {

// What alsa-lib printed to standard error while it was asked to open a PCM
// device that does not exist.
std::string printedWhileOpeningAMissingDevice(void* alsa) {
  using OpenPcm = int (*)(void** pcm, const char* name, int stream, int mode);
  const auto openPcm = reinterpret_cast<OpenPcm>(::dlsym(alsa, "snd_pcm_open"));
  if (!openPcm) return "(no snd_pcm_open)";
  qelp::test::TempDir dir;
  const std::string path = (dir / "stderr").string();
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The original standard error is duplicated before dup2 replaces it, so it can be put back
  // afterwards and the test's own output is not lost.
  const int original = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  void* pcm = nullptr;
  EXPECT_NE(openPcm(&pcm, "qelp-no-such-device", 0, 0), 0);
  ::dup2(original, STDERR_FILENO);
  ::close(original);
  ::close(file);
  // Read only after the original descriptor is restored and the file closed, so everything
  // alsa-lib wrote is in the file.
  return qelp::test::readFileText(dir / "stderr");
}

TEST(AlsaDiagnostics, SilencedTheLibraryReportsItsFailuresQuietly) {
  void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!alsa) GTEST_SKIP() << "alsa-lib is not installed";
  EXPECT_NE(printedWhileOpeningAMissingDevice(alsa).find("qelp-no-such-device"), std::string::npos)
      << "left alone, alsa-lib prints its diagnostics";
  // Asserted, because the empty-output check below means nothing if silencing could not be set up.
  ASSERT_TRUE(qelp::platform::silenceAlsaDiagnostics());
  EXPECT_EQ(printedWhileOpeningAMissingDevice(alsa), "");
  EXPECT_TRUE(qelp::platform::silenceAlsaDiagnostics()) << "a second call changes nothing";
  ::dlclose(alsa);
}

}  // namespace
