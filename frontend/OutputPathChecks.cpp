#include "frontend/OutputPathChecks.h"

#include <optional>
#include <string>
#include <system_error>

#include "audio/WavRecorder.h"
#include "control/InstructionTrace.h"
#include "frontend/CaptureAyRecordings.h"
#include "frontend/OutputMessages.h"
#include "platform/FileIdentity.h"
#include "services/DebugTraces.h"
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

// One output the run will write: an option's, or a debug trace's.
struct NamedOutput {
  std::string name;  // the option or variable, as the message shows it
  std::string path;
  OutputOptions needs;
};

// The options' outputs given, then the debug traces asked for.
std::vector<NamedOutput> runOutputs(const HeadlessOptions& options) {
  std::vector<NamedOutput> outputs;
  for (const OutputOption& option : outputOptions) {
    const std::string& path = options.*option.path;
    if (!path.empty()) outputs.push_back({option.name, path, option.needs()});
  }
  // Written as logs: plain streams.
  for (const DebugTrace& trace : requestedDebugTraces())
    outputs.push_back(
        {trace.variable, trace.path, {.seekable = false, .keptExtension = trace.keptExtension}});
  return outputs;
}

// One output as judged.
struct JudgedOption {
  const NamedOutput* output;
  OutputIdentity identity;
  bool device;  // a character device: any number of outputs may go there
};

void refuse(const JudgedOption& judged, const std::string& reason, std::FILE* err) {
  std::fprintf(err, "%s\n", cannotWriteText(judged.output->name, judged.output->path, reason).c_str());
}

// Judges every output; false (with its line) at the first that cannot be written.
bool judgeOutputs(const std::vector<NamedOutput>& outputs, std::vector<JudgedOption>& judged,
                  std::FILE* err) {
  for (const NamedOutput& output : outputs) {
    OutputError error;
    const std::optional<JudgedOutput> target = judgeOutput(output.path, output.needs, error);
    if (!target) {
      std::fprintf(err, "%s\n", cannotWriteText(output.name, output.path, error).c_str());
      return false;
    }
    judged.push_back(
        {&output, identityOf(*target), target->entry.type == std::filesystem::file_type::character});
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
  const std::vector<NamedOutput> named = runOutputs(options);
  std::vector<JudgedOption> outputs;
  if (!judgeOutputs(named, outputs, err)) return false;
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (outputs[i].identity == outputs[j].identity && !outputs[i].device) {
        refuse(outputs[i], outputs[j].output->name + " writes it too", err);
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
