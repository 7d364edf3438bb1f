#pragma once
// A program started in the background, for tests that act on it while it
// runs: change its files under it, or kill it at a chosen moment. Its
// standard output and error go to files the test can watch.
//
// Every wait for its end has a cap (a minute unless the test gives its
// own): a program still running then is killed with SIGKILL, with its
// process group when it leads one, and the test fails with the command
// line it waited for and the time waited. Its environment is the test's as
// runProgram passes it on (support/ChildEnvironment.h), without QELP_LOG.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildEnvironment.h"
#include "support/Watchdog.h"

namespace qelp::test {

class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& workDir, const std::map<std::string, std::string>& setEnv,
               const std::filesystem::path& outFile, const std::filesystem::path& errFile) {
    // Everything the child needs is built before the fork.
    std::vector<std::string> argText{program.string()};
    argText.insert(argText.end(), args.begin(), args.end());
    commandLine = program.filename().string();
    for (const std::string& arg : args) commandLine += " " + arg;
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The log level is the test's to choose, never inherited.
    const ChildEnvironment environment(setEnv, {"QELP_LOG"});
    const std::string dir = workDir.string();
    const std::string out = outFile.string();
    const std::string err = errFile.string();

    pid = fork();
    if (pid == 0) {
      const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 || chdir(dir.c_str()) != 0)
        _exit(127);
      execve(argv[0], argv.data(), environment.envp());
      _exit(127);
    }
  }
  ~ChildProcess() {
    if (pid > 0 && !reaped) {
      kill();
      wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid > 0; }
  void kill() const {
    if (pid > 0 && !reaped) ::kill(pid, SIGKILL);
  }
  // The exit status, or -signal for a killed program; one still running
  // after `cap` is killed and fails the test.
  int wait(std::chrono::milliseconds cap = waitCap) {
    rusage ignored{};
    return waitCapped(cap, ignored);
  }
  // wait(), also giving the child's peak resident size in KiB.
  int waitMeasuringPeak(long& peakKib, std::chrono::milliseconds cap = waitCap) {
    if (reaped) return status;
    rusage usage{};
    const int ended = waitCapped(cap, usage);
    peakKib = usage.ru_maxrss;
    return ended;
  }
  // Still running after `timeout`: false once it has ended (and is reaped).
  bool runsFor(std::chrono::microseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  // Still running now: false once it has ended (and is reaped).
  bool running() {
    rusage ignored{};
    return !reapIfEnded(ignored);
  }
  pid_t pid = -1;

 private:
  // True once the child has ended and is reaped.
  bool reapIfEnded(rusage& usage) {
    if (reaped) return true;
    if (pid <= 0) return true;  // never started: status stays -1
    int raw = 0;
    pid_t got;
    while ((got = wait4(pid, &raw, WNOHANG, &usage)) < 0 && errno == EINTR) {
    }
    if (got != pid) return false;
    reaped = true;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return true;
  }

  int waitCapped(std::chrono::milliseconds cap, rusage& usage) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + cap;
    auto pause = std::chrono::microseconds(200);
    while (!reapIfEnded(usage)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "gave up waiting for " << commandLine << " to end after "
                      << secondsWaitedSince(start) << " s; killed it";
        // Whatever it started in a group of its own goes with it.
        if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int raw = 0;
        while (wait4(pid, &raw, 0, &usage) < 0 && errno == EINTR) {
        }
        reaped = true;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(10'000));  // quick ends seen at once
    }
    return status;
  }

  std::string commandLine;  // the program and its arguments, as failures name it
  bool reaped = false;
  int status = -1;
};

}  // namespace qelp::test
