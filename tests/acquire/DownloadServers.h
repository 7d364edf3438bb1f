#pragma once
// Local servers for the download tests, run by the system's python3: its
// http.server over a scratch folder, and fixtures/awkward_answers.py for the
// answers a plain file server cannot give. Also the environment a test
// download runs in, so that no proxy or user curl configuration applies.

#include <filesystem>
#include <memory>
#include <string>

#include "acquire/HelperProcess.h"
#include "support/LocalServer.h"
#include "support/ScopedEnv.h"
#include "support/TestPaths.h"

namespace qelp::test {

// Why real downloads cannot be tested here, or empty when they can.
inline std::string missingDownloadTools() {
  if (findExecutable("curl").empty()) return "curl is not installed";
  if (findExecutable("python3").empty()) return "python3 is not installed";
  return "";
}

inline std::unique_ptr<LocalServer> startFileServer(const std::filesystem::path& folder, std::string& error) {
  return LocalServer::start(
      {findExecutable("python3"), "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"}, folder, error);
}

inline std::unique_ptr<LocalServer> startSpecialAnswers(std::string& error) {
  const std::filesystem::path script = sourceDir() / "tests" / "acquire" / "fixtures" / "awkward_answers.py";
  return LocalServer::start({findExecutable("python3"), "-u", script.string()}, script.parent_path(), error);
}

// Set for the length of one test.
struct CurlTestEnvironment {
  explicit CurlTestEnvironment(const std::filesystem::path& scratch)
      : curlHome("CURL_HOME", scratch.string()),
        xdgConfig("XDG_CONFIG_HOME", scratch.string()),
        home("HOME", scratch.string()) {}
  ScopedEnv noProxy{"no_proxy", "127.0.0.1"};
  ScopedEnv noProxyUpper{"NO_PROXY", "127.0.0.1"};
  // curl reads the first .curlrc it finds in these folders.
  ScopedEnv curlHome;
  ScopedEnv xdgConfig;
  ScopedEnv home;
};

}  // namespace qelp::test
