/*
 * Spawns a server with its standard output on a pipe and its standard error discarded, reads until
 * a full line arrives or a minute passes, and takes the port from that output; the destructor
 * kills and reaps the process.
 */
#include "support/LocalServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace fs = std::filesystem;

namespace qelp::test {

std::unique_ptr<LocalServer> LocalServer::start(const std::vector<std::string>& argv, const fs::path& workDir,
                                                std::string& error) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's ends are close-on-exec, but dup2 onto descriptor 1 gives the child a copy without
  // that flag, so only standard output survives the exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    error = "cannot start " + argv[0];
    return nullptr;
  }
  std::unique_ptr<LocalServer> server(new LocalServer);
  server->pid = pid;

  std::string firstLine;
  // A minute: python3 may start slowly on a loaded host; a server that never
  // reports its port fails the test only then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (firstLine.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    // End of file or a read error means the server closed its output or died before completing a
    // line.
    if (got <= 0) break;
    firstLine.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  const auto at = firstLine.find("port ");
  // For a first line "listening on port 8123 now", atoi reads 8123 and stops at the space.
  if (at != std::string::npos) server->portNumber = std::atoi(firstLine.c_str() + at + 5);
  // Returning null here destroys the server object, whose destructor kills and reaps the spawned
  // process.
  if (server->portNumber <= 0) {
    error = "no port in the server's first line: " + firstLine;
    return nullptr;
  }
  return server;
}

LocalServer::~LocalServer() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::string LocalServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(portNumber) + path;
}

}  // namespace qelp::test
