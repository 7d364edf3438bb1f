#include "frontend/OutputPathChecks.h"

#include <optional>
#include <string>
#include <system_error>

#include "audio/WavRecorder.h"
#include "control/InstructionTrace.h"
#include "frontend/CaptureAyRecordings.h"
#include "frontend/OutputMessages.h"
#include "platform/FileIdentity.h"
#include "services/OutputTarget.h"

namespace qelp {

namespace {

struct OutputOption {
  const char* name;                    // the option, as the message shows it
  std::string HeadlessOptions::*path;  // its path in the options
  OutputOptions (*needs)();            // what its data needs of the file, as its writer opens it
};

OutputOptions plainOutput() { return {}; }

// In the order the options are usually given; the first failure is reported.
constexpr OutputOption outputOptions[] = {
    {"--screenshot", &HeadlessOptions::screenshotPath, plainOutput},
    {"--trace-file", &HeadlessOptions::traceFile, &InstructionTrace::outputOptions},
    {"--profile", &HeadlessOptions::profilePath, plainOutput},
    {"--vgm", &HeadlessOptions::vgmPath, &ayRecordingOutputOptions},
    {"--ym", &HeadlessOptions::ymPath, &ayRecordingOutputOptions},
    {"--wav", &HeadlessOptions::wavPath, &WavRecorder::outputOptions},
};

// One output as judged.
struct JudgedOption {
  const OutputOption* option;
  const std::string* path;
  OutputIdentity identity;
  bool device;  // a character device: any number of outputs may go there
};

void refuse(const JudgedOption& output, const std::string& reason, std::FILE* err) {
  std::fprintf(err, "%s\n", cannotWriteText(output.option->name, *output.path, reason).c_str());
}

// Judges every output given; false (with its line) at the first that cannot be written.
bool judgeOutputs(const HeadlessOptions& options, std::vector<JudgedOption>& judged, std::FILE* err) {
  for (const OutputOption& option : outputOptions) {
    const std::string& path = options.*option.path;
    if (path.empty()) continue;
    OutputError error;
    const std::optional<JudgedOutput> target = judgeOutput(path, option.needs(), error);
    if (!target) {
      std::fprintf(err, "%s\n", cannotWriteText(option.name, path, error).c_str());
      return false;
    }
    judged.push_back(
        {&option, &path, identityOf(*target), target->entry.type == std::filesystem::file_type::character});
  }
  return true;
}

bool checkAgainstInputs(const std::vector<JudgedOption>& outputs, const std::vector<MachineInput>& inputs,
                        std::FILE* err) {
  for (const MachineInput& input : inputs) {
    if (input.path.empty()) continue;
    std::error_code ec;
    const std::optional<platform::FileStatus> file = platform::fileStatus(input.path, ec);
    if (!file) continue;  // nothing there (a URL, the built-in PROM): nothing to overwrite
    for (const JudgedOption& output : outputs) {
      if (output.identity.newName.empty() && output.identity.file.sameFileAs(file->identity)) {
        refuse(output, "the run reads it (" + input.role + ")", err);
        return false;
      }
    }
  }
  return true;
}

// The outputs checked against each other and against `inputs`.
bool checkOutputs(const HeadlessOptions& options, const std::vector<MachineInput>& inputs, std::FILE* err) {
  std::vector<JudgedOption> outputs;
  if (!judgeOutputs(options, outputs, err)) return false;
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (outputs[i].identity == outputs[j].identity && !outputs[i].device) {
        refuse(outputs[i], std::string(outputs[j].option->name) + " writes it too", err);
        return false;
      }
    }
  }
  return checkAgainstInputs(outputs, inputs, err);
}

// The files the command line names for the run to read.
std::vector<MachineInput> commandLineInputs(const HeadlessOptions& options) {
  std::vector<MachineInput> inputs = {
      {"--rom", options.romPath}, {"--disk", options.diskPath}, {"--symbols", options.symbolsPath}};
  if (options.promPath != "qelp") inputs.push_back({"--prom", options.promPath});
  for (const ProgramImage& image : options.images) inputs.push_back({"--load", image.path});
  return inputs;
}

}  // namespace

bool checkOutputPaths(const HeadlessOptions& options, std::FILE* err) {
  return checkOutputs(options, commandLineInputs(options), err);
}

bool checkOutputsAgainstMachine(const HeadlessOptions& options, const AssembledMachine& machine,
                                std::FILE* err) {
  std::vector<MachineInput> inputs = commandLineInputs(options);
  inputs.push_back({"the system ROM", machine.paths.rom});
  inputs.push_back({"the Disk II boot PROM", machine.paths.prom});
  inputs.push_back({"the disk", machine.paths.disk});
  inputs.insert(inputs.end(), machine.inputs.begin(), machine.inputs.end());
  return checkOutputs(options, inputs, err);
}

}  // namespace qelp
