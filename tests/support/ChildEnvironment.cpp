#include "support/ChildEnvironment.h"

#include <unistd.h>

namespace qelp::test {

ChildEnvironment::ChildEnvironment(const std::map<std::string, std::string>& setEnv,
                                   const std::vector<std::string>& unsetEnv) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env.try_emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const char* name : testSelectionVariables) env.erase(name);
  // A program started by a test never plays on the host's sound device
  // unless the test asks for a driver itself.
  env.try_emplace("SDL_AUDIODRIVER", "dummy");
  for (const std::string& name : unsetEnv) env.erase(name);
  for (const auto& [name, value] : setEnv) env[name] = value;

  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
}

}  // namespace qelp::test
