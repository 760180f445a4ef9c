// Waiting in tests: for a condition, with a deadline, never for a pause.
#pragma once
#include <chrono>
#include <thread>

namespace ferlo::test {

// True once done() holds, false if it still does not at the deadline. The
// short sleep only paces the polling; the condition decides.
template <class F>
bool WaitUntil(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace ferlo::test
