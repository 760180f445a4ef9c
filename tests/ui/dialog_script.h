// Driving a modal dialog from inside its own loop: steps run one after the
// other, each waiting (polled on a timer) for its condition before it acts.
// A step that does not come within its deadline records the failure and
// closes the active modal dialog, so the test never hangs.
#pragma once
#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ferlo::test {

class DialogScript {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DialogScript(std::chrono::milliseconds perStep = std::chrono::seconds(20)) : perStep_(perStep) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
  }
  DialogScript &Then(std::string name, std::function<bool()> ready, std::function<void()> act = [] {}) {
    steps_.push_back({std::move(name), std::move(ready), std::move(act)});
    return *this;
  }
  void Start() {
    next_ = 0;
    stepStart_ = Clock::now();
    timer_.start();
  }
  bool Finished() const { return next_ >= steps_.size(); }
  const std::string &Failure() const { return failure_; }

 private:
  struct Step {
    std::string Name;
    std::function<bool()> Ready;
    std::function<void()> Act;
  };
  void Tick() {
    if (busy_ || Finished()) return;
    busy_ = true;
    Step &s = steps_[next_];
    if (s.Ready()) {
      ++next_;
      stepStart_ = Clock::now();
      // The step may open a modal loop of its own; the timer keeps ticking.
      busy_ = false;
      s.Act();
      if (Finished()) timer_.stop();
    } else if (Clock::now() - stepStart_ > perStep_) {
      failure_ = "step \"" + s.Name + "\" did not come";
      next_ = steps_.size();
      timer_.stop();
      if (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget())) d->reject();
    }
    busy_ = false;
  }
  std::chrono::milliseconds perStep_;
  QTimer timer_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  Clock::time_point stepStart_;
  std::string failure_;
  bool busy_ = false;
};

}  // namespace ferlo::test
