#pragma once
// Shared fixtures for the Disk II card tests: image files, a drive-noise
// recorder, a trace-line collector and a log capture.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/CardTraceHooks.h"
#include "core/FloppySoundSink.h"
#include "disk2/DiskIICard.h"
#include "services/Logger.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace disk2test {

using Bytes = std::vector<u8>;

constexpr size_t dosImageBytes = 143360;
constexpr size_t thirteenSectorImageBytes = 116480;
constexpr size_t nibImageBytes = 232960;

using qelp::test::readFileBytes;
using qelp::test::writeFileBytes;

// A folder of image files that lives as long as the test.
class ImageFiles {
 public:
  std::string write(const std::string& name, const Bytes& bytes) {
    const auto path = dir / name;
    writeFileBytes(path, bytes);
    return path.string();
  }
  // A 16-sector DOS-order image; its bytes vary so that tracks differ.
  std::string dos(const std::string& name = "disk.dsk") {
    Bytes bytes(dosImageBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + i / 4096);
    return write(name, bytes);
  }
  std::string thirteenSector(const std::string& name = "disk.d13") {
    return write(name, Bytes(thirteenSectorImageBytes, 0));
  }
  // A nibble image holding `fill` everywhere.
  std::string nib(u8 fill, const std::string& name = "disk.nib") {
    return write(name, Bytes(nibImageBytes, fill));
  }
  std::filesystem::path path(const std::string& name) const { return dir / name; }

  qelp::test::TempDir dir;
};

// Records drive-noise events with the card's disk cycle at each.
class NoiseRecorder final : public FloppySoundSink {
 public:
  explicit NoiseRecorder(DiskIICard& card) : card(card) {}
  void motorChanged(bool on, bool diskPresent) override {
    events.push_back(std::string(on ? "motor on" : "motor off") + (diskPresent ? " (disk)" : " (empty)"));
    cycles.push_back(card.diskClock());
  }
  void headStepped(int track, u64 cycle) override {
    events.push_back("step to track " + std::to_string(track));
    cycles.push_back(cycle);
  }
  void headAtStop(u64 cycle) override {
    events.push_back("stop");
    cycles.push_back(cycle);
  }
  void diskInserted() override {}
  void diskInOut(int) override {}
  void repeatNoise() override {}

  void clear() {
    events.clear();
    cycles.clear();
  }

  DiskIICard& card;
  std::vector<std::string> events;
  std::vector<u64> cycles;  // disk cycle of each event
};

class TraceLines final : public qelp::CardTraceSink {
 public:
  void traceLine(const char* line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

using qelp::test::LogCapture;

// Stepper patterns that walk the head inward one quarter track at a time
// from quarter track 0: pattern k leaves it on quarter track k.
inline constexpr u8 inwardPatterns[] = {1, 3, 2, 6, 4, 12, 8, 9};

// Switch accesses that change the phase latches to `pattern`, energising the
// new phases before releasing the old ones, as a guest's seek does.
inline void energise(DiskIICard& card, u8 pattern) {
  for (u8 phase = 0; phase < 4; ++phase) {
    if ((pattern >> phase & 1) && !card.phases[phase]) (void)card.ioRead(static_cast<u8>(2 * phase + 1));
  }
  for (u8 phase = 0; phase < 4; ++phase) {
    if (!(pattern >> phase & 1) && card.phases[phase]) (void)card.ioRead(static_cast<u8>(2 * phase));
  }
}

// Switches read once per process (QELP_MEDIA_WRITE_DEFAULT, QELP_DEBUG_DISK)
// are tested in a child run of this test program: the child test skips unless
// `childMarker` is set, and the parent runs only it, with the variables given.
inline constexpr const char* childMarker = "QELP_DISK2_CHILD_TEST";

inline qelp::test::ProgramResult runChildTest(const std::string& testName,
                                              const std::map<std::string, std::string>& env,
                                              const std::vector<std::string>& unset = {}) {
  qelp::test::RunOptions options;
  options.setEnv = env;
  options.setEnv[childMarker] = "1";
  options.unsetEnv = unset;
  return qelp::test::runProgram(std::filesystem::read_symlink("/proc/self/exe"),
                                {"--gtest_filter=" + testName}, options);
}

// Soft-switch registers by name.
namespace reg {
inline constexpr u8 motorOff = 8, motorOn = 9, drive1 = 10, drive2 = 11;
inline constexpr u8 q6Off = 12, q6On = 13, q7Off = 14, q7On = 15;
}  // namespace reg

}  // namespace disk2test
