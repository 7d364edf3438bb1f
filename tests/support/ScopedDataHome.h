#pragma once
// Points the data home of this test process (services/AppPaths.h) at a
// folder of the test's for a scope, instead of the data home of the user
// running the tests. Header only: for test programs that link the services.

#include <filesystem>
#include <utility>

#include "services/AppPaths.h"

namespace qelp::test {

class ScopedDataHome {
 public:
  explicit ScopedDataHome(std::filesystem::path path) : home{std::move(path), true} {
    AppPaths::setDataHomeForTests(&home);
  }
  ~ScopedDataHome() { AppPaths::setDataHomeForTests(nullptr); }
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;

 private:
  DataHome home;  // the data home while this lives
};

}  // namespace qelp::test
