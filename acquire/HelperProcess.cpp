/*
 * Launches a helper program as a child process and tracks it until it ends or is stopped. start
 * first retires any child still held, checks the program, working folder and arguments, removes
 * the GS_ variables from a copy of the environment and hands everything to the platform launcher.
 * isRunning and stop both end in release, which kills the child's process group, reaps the child
 * and clears the process id, so a held child is always either running or about to be collected.
 * findExecutable and isValidUtf8 are standalone helpers; the validity check also screens every
 * text passed to a child.
 */
#include "acquire/HelperProcess.h"

#include <array>
#include <cstdlib>

#include "platform/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

// Environment entries a child never gets, compared without regard to case.
constexpr std::array<std::string_view, 4> hiddenVariablePrefixes = {
    "GS_OPTIONS=", "GS_LIB=", "GS_FONTPATH=", "GS_DEVICE="};

// Only the text's letters are upper-cased, so each prefix must be written in upper case.
// "gs_lib=/x" matches "GS_LIB=", while "GS_LIBRARY=1" does not, because the '=' is part of the
// prefix.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The entries returned by currentEnvironment are moved out one by one, and an entry is kept only
// when none of the four prefixes matches it.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> entries;
  for (std::string& entry : qelp::platform::currentEnvironment()) {
    bool hidden = false;
    for (const std::string_view prefix : hiddenVariablePrefixes)
      hidden = hidden || startsWithIgnoringCase(entry, prefix);
    if (!hidden) entries.push_back(std::move(entry));
  }
  return entries;
}

// A zero byte is valid UTF-8, so it needs a separate check to be rejected.
bool isHelperText(std::string_view text) {
  return isValidUtf8(text) && text.find('\0') == std::string_view::npos;
}

}  // namespace

HelperProcess::~HelperProcess() { stop(destructorStopMs); }

bool HelperProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& workingFolder, std::string& error,
                          const std::vector<const qelp::platform::FileHandle*>& passedFiles) {
  // A child that is still held is retired before anything is validated. This happens even if the
  // new start then fails. A running child is stopped, which sets its exit code to -1. An ended
  // child has its code recorded before release. An unknown state is released and leaves the exit
  // code as it was.
  if (child >= 0) {
    int code = 0;
    switch (qelp::platform::peekChild(child, code)) {
      case qelp::platform::ChildState::running:
        stop(destructorStopMs);
        break;
      case qelp::platform::ChildState::ended:
        lastExitCode = code;
        release(killWaitMs);
        break;
      case qelp::platform::ChildState::unknown:
        release(killWaitMs);
        break;
    }
  }

  if (program.empty()) {
    error = "no helper program configured";
    return false;
  }
  // An empty working folder passes this check, because an empty text is valid UTF-8.
  if (!isHelperText(program) || !isHelperText(workingFolder)) {
    error = "helper path is not valid UTF-8";
    return false;
  }
  qelp::platform::ChildLaunch launch;
  launch.program = program;
  // The first argument the child sees is the program path exactly as the caller gave it.
  launch.arguments.push_back(program);
  for (const std::string& argument : arguments) {
    if (!isHelperText(argument)) {
      error = "helper argument is not valid UTF-8";
      return false;
    }
    launch.arguments.push_back(argument);
  }
  launch.environment = childEnvironment();
  launch.workingFolder = workingFolder;
  launch.passedFiles = passedFiles;

  const qelp::platform::LaunchResult launched = qelp::platform::launchInOwnGroup(launch);
  if (launched.processId < 0) {
    // The text has the form "<program>: <failedStep> failed (<error number>)".
    error = program + ": " + launched.failedStep + " failed (" + std::to_string(launched.error) + ")";
    return false;
  }
  child = launched.processId;
  programPath = program;
  // The exit code stays -1 until isRunning sees the child end.
  lastExitCode = -1;
  return true;
}

bool HelperProcess::isRunning() {
  if (child < 0) return false;
  int code = 0;
  // A state that cannot be read is treated as ended, but no exit code is recorded for it.
  const qelp::platform::ChildState state = qelp::platform::peekChild(child, code);
  if (state == qelp::platform::ChildState::running) return true;
  if (state == qelp::platform::ChildState::ended) lastExitCode = code;
  release(killWaitMs);
  return false;
}

void HelperProcess::stop([[maybe_unused]] int timeoutMs) {
  if (child < 0) return;
  release(killWaitMs);
  // The exit code becomes -1 even if the child had already exited, because stop never peeks at the
  // child's state.
  lastExitCode = -1;
}

// The group is killed before the child is reaped. Once the child is reaped, its process id, which
// is also its group id, can be reused by another process.
void HelperProcess::release(int reapTimeoutMs) {
  qelp::platform::killProcessGroup(child);
  qelp::platform::reapChild(child, reapTimeoutMs);
  child = -1;
}

ExecutableSearch ExecutableSearch::system() {
  const char* path = std::getenv("PATH");
  // When PATH is unset, the search covers only the two system folders.
  return {{"/usr/bin", "/bin"}, path ? path : ""};
}

std::string findExecutable(const std::string& name, const ExecutableSearch& search) {
  const std::vector<fs::path>& systemFolders = search.systemFolders;
  const std::string& pathVariable = search.pathVariable;
  if (name.empty() || !isHelperText(name) || name.find('/') != std::string::npos) return {};
  std::vector<fs::path> folders;
  for (const fs::path& folder : systemFolders)
    if (!folder.empty()) folders.push_back(folder);
  std::size_t begin = 0;
  // The condition uses <= so that an empty PATH, or one that ends in ':', still yields a final
  // empty entry, which is then skipped. For example, "/opt/bin::bin:/usr/bin" gives the order
  // /usr/bin, /bin, /opt/bin, /usr/bin. The empty entry and the relative entry "bin" are dropped,
  // and duplicate folders are simply checked again.
  while (begin <= pathVariable.size()) {
    std::size_t end = pathVariable.find(':', begin);
    if (end == std::string::npos) end = pathVariable.size();
    const std::string entry = pathVariable.substr(begin, end - begin);
    if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
    begin = end + 1;
  }
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / name;
    if (qelp::platform::isExecutableFile(candidate)) return candidate.string();
  }
  return {};
}

// For the bytes E2 82 AC, the lead gives length 3 and the value 0x2. The next byte makes it 0x82
// and the last makes it 0x20AC, which is at least 0x800, so the sequence is accepted. The overlong
// pair C0 80 decodes to 0, which is below 0x80, so it is rejected.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t codePoint = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, codePoint = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, codePoint = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    // A multi-byte sequence cut short by the end of the text is rejected.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Lead bytes F5 to F7 pass the pattern test but produce values above 0x10FFFF, so this check
    // rejects them.
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}
