#pragma once
// The AY recordings of a capture run with a Mockingboard: the capture starts
// before the loop and is taken after it; --vgm gets both chips as VGM 1.71,
// --ym the first chip as YM5, each written whole through the atomic writer.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/HeadlessOptions.h"
#include "services/OutputFile.h"
#include "services/Types.h"

class EmulationController;
class MockingboardCard;

namespace qelp {

// Stamp cycles a video frame: a YM5 frame.
inline constexpr int ayCaptureFrameCyclesNtsc = 17030;
inline constexpr int ayCaptureFrameCyclesPal = 20280;

// Starts the card's AY capture under the machine lock when --vgm or --ym asks for one.
void startAyRecordings(const HeadlessOptions& options, EmulationController& controller,
                       MockingboardCard* card);

// Takes the capture under the machine lock and writes the VGM, then the YM5
// file. False (with its message printed) when a file could not be written;
// the YM5 file is not written after a failed VGM.
[[nodiscard]] bool finishAyRecordings(const HeadlessOptions& options, EmulationController& controller,
                                      MockingboardCard* card);

// Writes a recording whole through the one writer of outputs and reports
// it (reportAyCapture); false when it was not written.
[[nodiscard]] bool writeAyCapture(const std::string& path, const std::vector<u8>& bytes, const char* kindName,
                                  size_t writeCount);

// Prints "[QELP headless] wrote <path> (<kind>, <n> AY writes)", or
// "ERROR: --vgm: cannot write <path>: <reason>" (--ym for YM5), with where
// the recording is kept when it is; for a recording written whole here or
// streamed during the run and committed (OutputFile::commitOrKeep).
void reportAyCapture(const std::string& path, const OutputOutcome& outcome, const char* kindName,
                     size_t writeCount);

// The option of a recording's kind: "--vgm" for "VGM", else "--ym".
[[nodiscard]] const char* ayOption(std::string_view kindName);

}  // namespace qelp
