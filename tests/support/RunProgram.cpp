#include "support/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/TestPaths.h"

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

  std::vector<std::string> argStore;
  argStore.push_back(program.string());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(126);
    // A program started by a test never plays on the host's sound device
    // unless the test asks for a driver itself.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    // A test program run again as a child runs the tests its arguments name,
    // not the share of tests its parent ran as one shard.
    for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_FILTER"}) unsetenv(name);
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    for (const auto& [name, value] : options.setEnv) setenv(name.c_str(), value.c_str(), 1);
    execv(argStore[0].c_str(), argv.data());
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool killed = false;
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    int ready = poll(fds, n, 200);
    if (ready < 0 && errno != EINTR) break;
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      std::string command = program.filename().string();
      for (const std::string& arg : args) command += " " + arg;
      ADD_FAILURE() << "gave up waiting for " << command << " to end after " << options.timeoutSeconds
                    << " s; killed it";
      if (getpgid(pid) == pid) kill(-pid, SIGKILL);  // whatever it started in a group of its own
      kill(pid, SIGKILL);
      killed = true;
    }
    // A process the killed one left behind may hold its output open.
    if (killed && std::chrono::steady_clock::now() > deadline + std::chrono::seconds(10)) break;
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
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::filesystem::path headlessBinary() { return binaryDir() / "frontend" / "qelp_headless"; }

}  // namespace qelp::test
