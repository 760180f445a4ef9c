// Waiting in the views' tests: Qt's loop runs while the condition is polled,
// so notifiers and posted messages are served; the condition decides.
#pragma once
#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>

namespace ferlo::test {

template <class F>
bool WaitServing(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return done();
}

}  // namespace ferlo::test
