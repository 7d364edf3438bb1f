#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

extern char** environ;

namespace qelp::platform {

namespace {

// The steps the child reports through the pipe, by index.
constexpr const char* childStepNames[] = {"setpgid", "prctl", "dup2", "chdir", "execve"};
enum ChildStep : int { stepSetpgid, stepPrctl, stepDup2, stepChdir, stepExecve };

struct ChildReport {
  int step;
  int error;
};

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

std::vector<char*> pointerArray(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Closes every descriptor from `first` up, except `keep`.
void closeDescriptorsFrom(int first, int keep) {
  bool done = true;
  if (keep > first && ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0) != 0)
    done = false;
  if (::close_range(static_cast<unsigned>(keep + 1), UINT_MAX, 0) != 0) done = false;
  if (done) return;
  // Kernels before 5.9 lack close_range.
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = first; fd < limit; ++fd)
    if (fd != keep) ::close(fd);
}

// Runs in the forked child: only async-signal-safe calls from here on.
// `passed` (`passedCount` descriptors) become the child's 3, 4, ...
[[noreturn]] void runChild(const char* program, char* const* argv, char* const* envp, const char* folder,
                           int parentId, int reportPipe, int devNull, int* passed, int passedCount) {
  auto fail = [&](int step) {
    const ChildReport report{step, errno};
    [[maybe_unused]] ssize_t ignored = ::write(reportPipe, &report, sizeof report);
    ::_exit(127);
  };

  // Keep the descriptors we need clear of 0-2 and of the passed files'
  // places before stdio and those are put in place.
  const int firstFree = 3 + passedCount;
  reportPipe = ::fcntl(reportPipe, F_DUPFD_CLOEXEC, firstFree);
  if (reportPipe < 0) ::_exit(127);
  devNull = ::fcntl(devNull, F_DUPFD_CLOEXEC, firstFree);
  if (devNull < 0) fail(stepDup2);
  for (int i = 0; i < passedCount; ++i) {
    passed[i] = ::fcntl(passed[i], F_DUPFD_CLOEXEC, firstFree);
    if (passed[i] < 0) fail(stepDup2);
  }

  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaultAction, nullptr);

  if (::setpgid(0, 0) != 0) fail(stepSetpgid);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(stepPrctl);
  // The launcher may have gone before the death signal was armed.
  if (::getppid() != parentId) ::_exit(127);

  for (int target = 0; target <= 2; ++target)
    if (::dup2(devNull, target) < 0) fail(stepDup2);
  // dup2 leaves the new descriptor open across execve.
  for (int i = 0; i < passedCount; ++i)
    if (::dup2(passed[i], 3 + i) < 0) fail(stepDup2);
  closeDescriptorsFrom(firstFree, reportPipe);

  if (folder && ::chdir(folder) != 0) fail(stepChdir);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(program, argv, envp);
  fail(stepExecve);
  ::_exit(127);
}

}  // namespace

// The descriptor of a file handed to a child.
struct ChildDescriptors {
  static int of(const FileHandle& file) { return file.descriptor(); }
};

LaunchResult launchInOwnGroup(const ChildLaunch& launch) {
  LaunchResult result;
  std::vector<int> passed;
  for (const FileHandle* file : launch.passedFiles) passed.push_back(file ? ChildDescriptors::of(*file) : -1);
  const std::vector<char*> argv = pointerArray(launch.arguments);
  const std::vector<char*> envp = pointerArray(launch.environment);
  const char* folder = launch.workingFolder.empty() ? nullptr : launch.workingFolder.c_str();

  int reportPipe[2];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
    result.failedStep = "pipe";
    result.error = errno;
    return result;
  }
  // The system's own /dev/null, for the child's standard streams: no path a
  // user gave, so not an output of the program's.
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    result.failedStep = "open";
    result.error = errno;
    closeQuietly(reportPipe[0]);
    closeQuietly(reportPipe[1]);
    return result;
  }

  // No signal handler of ours may run in the child between fork and exec.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int parentId = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0)
    runChild(launch.program.c_str(), argv.data(), envp.data(), folder, parentId, reportPipe[1], devNull,
             passed.data(), static_cast<int>(passed.size()));
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  closeQuietly(reportPipe[1]);
  closeQuietly(devNull);
  if (pid < 0) {
    closeQuietly(reportPipe[0]);
    result.failedStep = "fork";
    result.error = forkError;
    return result;
  }
  // Also set here, so the group exists before this returns whatever the
  // child has reached; fails harmlessly once the child has run execve.
  ::setpgid(pid, pid);

  ChildReport report{};
  ssize_t got;
  do {
    got = ::read(reportPipe[0], &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  closeQuietly(reportPipe[0]);
  if (got == static_cast<ssize_t>(sizeof report)) {
    reapChild(pid, -1);
    result.failedStep =
        report.step >= 0 && report.step <= stepExecve ? childStepNames[report.step] : "execve";
    result.error = report.error;
    return result;
  }
  result.processId = pid;
  return result;
}

ChildState peekChild(int processId, int& exitCode) {
  if (processId <= 0) return ChildState::unknown;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(processId), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ChildState::unknown;
  if (info.si_pid == 0) return ChildState::running;
  exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return ChildState::ended;
}

void killProcessGroup(int groupId) {
  // Never 0 or 1: kill(0) and kill(-1) would reach this program's own group
  // or every process we may signal.
  if (groupId > 1) ::kill(-groupId, SIGKILL);
}

bool reapChild(int processId, int timeoutMs) {
  if (processId <= 0) return true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t rc = ::waitpid(processId, &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (rc == processId) return true;
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;  // not our child, or already reaped
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace qelp::platform
