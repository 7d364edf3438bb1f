#pragma once
// A poll with a deadline: tests that wait for another thread's work look
// again every millisecond, and give up (false) once `limit` has passed, so a
// hang fails the test instead of stopping it.

#include <chrono>
#include <thread>

namespace qelp::test {

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qelp::test
