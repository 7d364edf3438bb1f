#include "support/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/ChildEnvironment.h"
#include "support/TestPaths.h"
#include "support/Watchdog.h"

namespace qelp::test {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const RunOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  // Everything the child needs is built before the fork.
  std::vector<std::string> argStore;
  argStore.push_back(program.string());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const ChildEnvironment environment(options.setEnv, options.unsetEnv);
  const std::string workDir = options.workDir.string();
  std::string command = program.filename().string();
  for (const std::string& arg : args) command += " " + arg;

  // Closed before the fork, so no process holds a reader when the program writes.
  if (options.outputReaderGone) closeFd(outPipe[0]);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execve(argStore[0].c_str(), argv.data(), environment.envp());
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  int outFd = outPipe[0], errFd = errPipe[0], inFd = inPipe[1];
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  if (options.input.empty()) closeFd(inFd);

  ProgramResult result;
  size_t inputSent = 0;
  const auto deadline = start + std::chrono::seconds(options.timeoutSeconds);
  std::optional<std::chrono::steady_clock::time_point> killedAt;
  const auto killAtDeadline = [&] {
    if (killedAt || std::chrono::steady_clock::now() < deadline) return;
    ADD_FAILURE() << "gave up waiting for " << command << " to end after " << secondsWaitedSince(start)
                  << " s; killed it";
    if (getpgid(pid) == pid) kill(-pid, SIGKILL);  // whatever it started in a group of its own
    kill(pid, SIGKILL);
    killedAt = std::chrono::steady_clock::now();
  };
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    int ready = poll(fds, n, 200);
    if (ready < 0 && errno != EINTR) break;
    killAtDeadline();
    // A process the killed one left behind may hold its output open.
    if (killedAt && std::chrono::steady_clock::now() > *killedAt + std::chrono::seconds(10)) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, options.input.data() + inputSent, options.input.size() - inputSent);
        if (w > 0) inputSent += static_cast<size_t>(w);
        if (w < 0 || inputSent == options.input.size()) closeFd(inFd);
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == outFd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == outFd)
          closeFd(outFd);
        else
          closeFd(errFd);
      }
    }
  }
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);

  // The output can end before the program does (it closed its standard
  // output and error, or a process it left behind holds them): the same
  // deadline holds for its end. A killed program that still has not ended a
  // cap later is stuck in the system, and is left unreaped.
  int status = 0;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return result;
    killAtDeadline();
    if (killedAt && std::chrono::steady_clock::now() > *killedAt + waitCap) {
      ADD_FAILURE() << command << " still runs " << secondsWaitedSince(*killedAt) << " s after SIGKILL";
      return result;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));  // quick ends seen at once
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::filesystem::path headlessBinary() { return binaryDir() / "frontend" / "qelp_headless"; }

std::filesystem::path withoutLocksProgram() { return binaryDir() / "tests" / "qelp_without_locks"; }

}  // namespace qelp::test
