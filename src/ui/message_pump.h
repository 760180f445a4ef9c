// The library's message windows served by Qt's event loop: the calling
// thread's message queue descriptor is watched, so posted messages and sends
// from workers are handled while a Qt loop (a dialog's included) runs.
#pragma once
#include <memory>

class QSocketNotifier;

namespace ferlo::ui {

class TQtMessagePump {
 public:
  // Watches the queue of the calling thread, which must run a Qt event loop.
  TQtMessagePump();
  ~TQtMessagePump();
  TQtMessagePump(const TQtMessagePump &) = delete;
  TQtMessagePump &operator=(const TQtMessagePump &) = delete;

  // Messages handled through the notifier so far.
  long long Handled() const { return handled_; }

 private:
  void Serve();
  std::unique_ptr<QSocketNotifier> notifier_;
  long long handled_ = 0;
};

}  // namespace ferlo::ui
