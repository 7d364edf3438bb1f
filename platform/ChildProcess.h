#pragma once
// Child processes that cannot outlive their launcher: each child leads a
// process group of its own, so the child and everything it starts can be
// killed at once, and it gets SIGKILL when the thread that launched it ends.
//
// Lifecycle, all on the launching thread:
//   launchInOwnGroup -> peekChild (polled) -> killProcessGroup -> reapChild
// A child that has ended stays a zombie until reapChild, which keeps its
// process id, and so its group id, from being reused while the rest of the
// group is killed.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileHandle.h"

namespace qelp::platform {

struct ChildLaunch {
  std::string program;                   // path given to execve (no PATH search)
  std::vector<std::string> arguments;    // the whole argv, argv[0] first
  std::vector<std::string> environment;  // "NAME=value" entries, the child's whole environment
  std::string workingFolder;             // empty: the launcher's current folder
  // Open files the child gets as its descriptors 3, 4, ... in this order
  // (it may open "/proc/self/fd/3" to write into the very file, whatever
  // its name names by then).
  std::vector<const FileHandle*> passedFiles;
};

struct LaunchResult {
  int processId = -1;  // the child, also its process group; -1 on failure
  const char* failedStep =
      "";         // on failure: "pipe", "fork", "setpgid", "prctl", "open", "dup2", "chdir" or "execve"
  int error = 0;  // errno of the failed step
};

// Starts the program with standard input and output on /dev/null, the
// passed files as descriptors 3 and up, and every other descriptor closed, in a new process group led by the
// child, with default signal handling and an empty signal mask. A failure in the child before or at execve
// comes back here as a failed launch (the child is then already reaped), never as an exit code.
[[nodiscard]] LaunchResult launchInOwnGroup(const ChildLaunch& launch);

enum class ChildState {
  running,  // the child has not ended yet
  ended,    // the child has ended and waits to be reaped
  unknown,  // its state cannot be read (not our child, or already reaped)
};

// The child's state, without reaping it. For an ended child `exitCode` gets
// its exit status, or 128 + the signal that ended it.
ChildState peekChild(int processId, int& exitCode);

// Sends SIGKILL to every process in the group.
void killProcessGroup(int groupId);

// Waits up to `timeoutMs` (without limit when negative) for the child to end
// and reaps it; true once it is reaped (or was never ours to reap).
bool reapChild(int processId, int timeoutMs);

// The launcher's own environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// A regular file (links followed) that this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace qelp::platform
