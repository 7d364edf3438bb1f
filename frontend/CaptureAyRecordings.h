#pragma once
// The AY recordings of a capture run with a Mockingboard: the capture starts
// before the loop and is taken after it; --vgm gets both chips as VGM 1.71,
// --ym the first chip as YM5. The writes are held in a temporary file with
// no name while the run lasts, and each recording is streamed from it into
// its file through the one writer of outputs, so memory stays flat however
// long the run.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "audio/AyRecorders.h"
#include "frontend/HeadlessOptions.h"
#include "services/OutputFile.h"
#include "services/Types.h"

class EmulationController;
class MockingboardCard;

namespace qelp {

// Stamp cycles a video frame: a YM5 frame.
inline constexpr int ayCaptureFrameCyclesNtsc = 17030;
inline constexpr int ayCaptureFrameCyclesPal = 20280;

// What a recording needs of the file it goes to, for its writer and for the
// check before the run.
[[nodiscard]] OutputOptions ayRecordingOutputOptions();

// Makes a recording: streams the file into the sink; false as streamVgm.
using AyRecordingStream = std::function<bool(const AyFileSink& sink, std::string& error)>;

// Starts the card's AY capture under the machine lock when --vgm or --ym
// asks for one. Its writes are held in a temporary file with no name in the
// folder of the first recording (the system's temporary folder when that
// recording goes into a FIFO or a device). False, with "<option>: cannot
// write <path>: cannot create a temporary file in <folder>: <why>" printed,
// when that file cannot be created.
[[nodiscard]] bool startAyRecordings(const HeadlessOptions& options, EmulationController& controller,
                                     MockingboardCard* card);

// Takes the capture under the machine lock and writes the VGM, then the YM5
// file, each reported with the writes it holds (both chips', the first
// chip's). False (with its message printed) when a file could not be written,
// or the held writes were lost (a full disk during the run); the YM5 file is
// not written after a failed VGM, and a line says so.
[[nodiscard]] bool finishAyRecordings(const HeadlessOptions& options, EmulationController& controller,
                                      MockingboardCard* card);

// After an earlier output failed, which ends the run: one line for each
// recording that --vgm and --ym asked for and the run did not write.
void reportAyRecordingsNotWritten(const HeadlessOptions& options, const MockingboardCard* card);

// Writes the recording `stream` makes through the one writer of outputs
// and reports it (reportAyCapture); false when it was not written.
[[nodiscard]] bool writeAyCapture(const std::string& path, const AyRecordingStream& stream,
                                  const char* kindName, u64 writeCount);

// Prints "[QELP headless] wrote <path> (<kind>, <n> AY writes)", or
// "ERROR: --vgm: cannot write <path>: <reason>" (--ym for YM5), with where
// the recording is kept when it is; for a recording written whole here or
// streamed during the run and committed (OutputFile::commitOrKeep).
void reportAyCapture(const std::string& path, const OutputOutcome& outcome, const char* kindName,
                     u64 writeCount);

// The option of a recording's kind: "--vgm" for "VGM", else "--ym".
[[nodiscard]] const char* ayOption(std::string_view kindName);

}  // namespace qelp
