#include "frontend/CaptureAyRecordings.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "audio/MockingboardCard.h"
#include "control/EmulationController.h"
#include "frontend/OutputMessages.h"
#include "platform/HostFolders.h"
#include "services/ByteSpool.h"
#include "services/CountText.h"
#include "services/OutputTarget.h"

namespace qelp {

namespace fs = std::filesystem;

namespace {

constexpr const char* ymTitle = "QELP capture";

bool wantsAyRecordings(const HeadlessOptions& options, const MockingboardCard* card) {
  return card && (!options.vgmPath.empty() || !options.ymPath.empty());
}

// The first recording asked for, with its option: the one the held writes go beside.
std::pair<const char*, const std::string*> firstRecording(const HeadlessOptions& options) {
  if (!options.vgmPath.empty()) return {"--vgm", &options.vgmPath};
  return {"--ym", &options.ymPath};
}

// Where the writes wait while the run lasts: beside the recording, on the
// disk it goes to (a temporary folder may be memory), unless the recording
// goes into a FIFO or a device, whose folder is no place for files. Named
// in full, so that a message about it says where.
fs::path holdingFolderFor(const std::string& path) {
  OutputError refused;
  const std::optional<JudgedOutput> judged = judgeOutput(path, ayRecordingOutputOptions(), refused);
  if (judged && judged->kind == OutputKind::inPlace) return qelp::platform::tempFolder();
  const fs::path folder = judged ? judged->shownFolder : fs::path(path).parent_path();
  std::error_code ec;
  const fs::path whole = folder.empty() || folder == "." ? fs::current_path(ec) : fs::absolute(folder, ec);
  if (!ec) return whole;
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

OutputOptions ayRecordingOutputOptions() {
  // The file is streamed whole at the end; a FIFO or device gets it through
  // the writer's spool, so a stop that ends the wait for its reader keeps
  // the whole recording beside it (named for its kind when it is written).
  return {.seekable = true, .keptExtension = {}};
}

bool startAyRecordings(const HeadlessOptions& options, EmulationController& controller,
                       MockingboardCard* card) {
  if (!wantsAyRecordings(options, card)) return true;
  const auto [option, path] = firstRecording(options);
  ByteSpool held(holdingFolderFor(*path));
  if (!held.open()) {
    std::fprintf(stderr, "%s\n", cannotWriteText(option, *path, held.error()).c_str());
    return false;
  }
  MachineLock lock = controller.lockMachine();
  card->startAyCapture(options.pal ? ayCaptureFrameCyclesPal : ayCaptureFrameCyclesNtsc,
                       AyEventSpool(std::move(held)));
  return true;
}

bool finishAyRecordings(const HeadlessOptions& options, EmulationController& controller,
                        MockingboardCard* card) {
  if (!wantsAyRecordings(options, card)) return true;
  AyCapture capture;
  {
    MachineLock lock = controller.lockMachine();
    capture = card->takeAyCapture();
  }
  // VGM holds both chips' writes, YM5 only the first chip's.
  const u64 bothChipsWrites = capture.events.size();
  const u64 firstChipWrites = capture.events.firstChipSize();
  if (capture.events.failed()) {
    // The writes are incomplete: nothing at either path is touched.
    const auto [option, path] = firstRecording(options);
    std::fprintf(stderr, "ERROR: %s\n", cannotWriteText(option, *path, capture.events.error()).c_str());
    if (path != &options.ymPath && !options.ymPath.empty())
      std::fputs(
          outputNotWrittenLine("--ym", options.ymPath, "its AY writes were lost with those of --vgm").c_str(),
          stderr);
    return false;
  }
  const AyRecordingStream vgm = [&](const AyFileSink& sink, std::string& error) {
    return streamVgm(capture, sink, error);
  };
  const AyRecordingStream ym = [&](const AyFileSink& sink, std::string& error) {
    return streamYm5(capture, 0, ymTitle, sink, error);
  };
  if (!options.vgmPath.empty() && !writeAyCapture(options.vgmPath, vgm, "VGM", bothChipsWrites)) {
    if (!options.ymPath.empty())
      std::fputs(outputNotWrittenLine("--ym", options.ymPath, endedByFailedOutput).c_str(), stderr);
    return false;
  }
  if (!options.ymPath.empty() && !writeAyCapture(options.ymPath, ym, "YM5", firstChipWrites)) return false;
  return true;
}

void reportAyRecordingsNotWritten(const HeadlessOptions& options, const MockingboardCard* card) {
  if (!wantsAyRecordings(options, card)) return;
  if (!options.vgmPath.empty())
    std::fputs(outputNotWrittenLine("--vgm", options.vgmPath, endedByFailedOutput).c_str(), stderr);
  if (!options.ymPath.empty())
    std::fputs(outputNotWrittenLine("--ym", options.ymPath, endedByFailedOutput).c_str(), stderr);
}

bool writeAyCapture(const std::string& path, const AyRecordingStream& stream, const char* kindName,
                    u64 writeCount) {
  OutputOutcome outcome;
  OutputOptions needs = ayRecordingOutputOptions();
  needs.keptExtension = kindName == std::string_view("VGM") ? ".vgm" : ".ym";
  OutputFile output = OutputFile::open(path, needs, outcome.error);
  if (output.isOpen()) {
    std::string heldWritesLost;
    const AyFileSink sink = [&](const u8* data, size_t size) {
      return output.write(data, size, outcome.error);
    };
    if (stream(sink, heldWritesLost)) {
      outcome = output.commitOrKeep();
    } else if (!heldWritesLost.empty()) {
      // The held writes could not be read back: nothing at the path is touched.
      output.abandon();
      std::fprintf(stderr, "ERROR: %s\n", cannotWriteText(ayOption(kindName), path, heldWritesLost).c_str());
      return false;
    } else {
      output.abandon();  // the write's own reason is in outcome.error
    }
  }
  reportAyCapture(path, outcome, kindName, writeCount);
  return outcome.written();
}

void reportAyCapture(const std::string& path, const OutputOutcome& outcome, const char* kindName,
                     u64 writeCount) {
  const std::string line =
      outcome.written()
          ? outputWrittenLine(path, std::string(kindName) + ", " + counted(writeCount, "AY write"))
          : outputFailedLine(ayOption(kindName), path, outcome, "the recording");
  std::fputs(line.c_str(), stderr);
}

const char* ayOption(std::string_view kindName) { return kindName == "VGM" ? "--vgm" : "--ym"; }

}  // namespace qelp
