#pragma once
// A server process run for one test or suite (python3's http.server, a small
// python3 handler), reached on 127.0.0.1 at the port it prints first.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qelp::test {

// A server process started with its standard output on a pipe; the port is
// read from its first line ("... port <n> ..."). Killed and reaped when the
// object dies.
class LocalServer {
 public:
  // Null, with `error` set, when the server did not report a port within a minute.
  static std::unique_ptr<LocalServer> start(const std::vector<std::string>& argv,
                                            const std::filesystem::path& workDir, std::string& error);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return portNumber; }
  std::string url(const std::string& path) const;

 private:
  LocalServer() = default;
  int pid = -1;
  int portNumber = 0;
};

}  // namespace qelp::test
