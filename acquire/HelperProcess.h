#pragma once
// Runs a helper program (curl, for downloads) as a child process that can
// be polled and stopped and that never outlives its owner.
//
// The child is started with fork and execve of an argument array, never
// through a shell, so every argument reaches it exactly as given. It leads
// a process group of its own; whatever is left of that group is killed when
// the child's end is collected and when it is stopped, so nothing it started
// lingers. Its standard input and output are /dev/null, no other descriptor
// is inherited but the files the start passes it (its 3, 4, ...), and it is sent SIGKILL if the thread that
// started it ends first (so start, poll and stop a child on one thread, which keeps it). The variables
// GS_OPTIONS, GS_LIB, GS_FONTPATH and GS_DEVICE (in any case) are taken out of its environment; everything
// else reaches it unchanged.
//
// States: idle -> running (start) -> ended (isRunning saw the end; exit code
// recorded) or stopped (stop or destruction; exit code -1). A new start
// retires a child still held. Nothing here logs or throws.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileHandle.h"

class HelperProcess final {
 public:
  // How long the destructor's stop may take, in milliseconds.
  static constexpr int destructorStopMs = 2000;
  // How long a stop waits for the killed child to end before reaping it.
  static constexpr int killWaitMs = 1000;

  HelperProcess() = default;
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Starts `program` (a path; no search) with `arguments` after it, in
  // `workingFolder` (empty: the current folder). All three are UTF-8; a
  // zero byte, which execve could not pass on, counts as invalid. On
  // failure `error` is one of "no helper program configured", "helper path
  // is not valid UTF-8", "helper argument is not valid UTF-8", or
  // "<program>: <step> failed (<errno>)" when the child could not be set up
  // or executed (step "execve" for a program that cannot be run).
  // `passedFiles` become the child's descriptors 3, 4, ... in order.
  [[nodiscard]] bool start(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& workingFolder, std::string& error,
                           const std::vector<const qelp::platform::FileHandle*>& passedFiles = {});

  // True while the child runs. Once it has ended, its exit code is recorded
  // (128 + the signal for a child ended by a signal), the rest of its process
  // group is killed and the child is reaped.
  bool isRunning();

  // Kills the child's whole process group at once, waits up to killWaitMs
  // for the child and reaps it, and sets the exit code to -1. The timeout is
  // the grace the caller would allow; no gentler way to end a child is
  // offered, so it is not waited for.
  void stop(int timeoutMs);

  // -1 until a finished child's exit code has been read, and after a stop.
  int exitCode() const { return lastExitCode; }
  // The running child's process id (also its process group), -1 when none.
  int processId() const { return child; }
  // The program of the last successful start.
  const std::string& program() const { return programPath; }

 private:
  // Forgets the child after killing what is left of its group and reaping it.
  void release(int reapTimeoutMs);

  int child = -1;           // process id and group of the child held, -1 when none
  std::string programPath;  // program of the last successful start; only stored
  int lastExitCode = -1;    // see exitCode()
};

// Where findExecutable looks: the system folders first, then the entries of
// a PATH text (split at ':') that begin with '/'; relative entries and the
// current folder are never searched.
struct ExecutableSearch {
  std::vector<std::filesystem::path> systemFolders;  // searched first, in order
  std::string pathVariable;                          // PATH as text

  // /usr/bin and /bin, then this process's PATH.
  static ExecutableSearch system();
};

// The full path of the first executable regular file called `name` along
// the search; empty when there is none, or when the name is empty, not
// valid UTF-8 or holds a '/'.
std::string findExecutable(const std::string& name,
                           const ExecutableSearch& search = ExecutableSearch::system());

// Well-formed UTF-8: no stray or missing continuation bytes, overlong forms,
// surrogates or code points past U+10FFFF.
bool isValidUtf8(std::string_view text);
