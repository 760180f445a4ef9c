#include "ui/message_pump.h"

#include <QSocketNotifier>

#include "platform/hooks.h"
#include "platform/message_window.h"
#include "rtl/debug_log.h"

namespace ferlo::ui {

TQtMessagePump::TQtMessagePump()
    : notifier_(std::make_unique<QSocketNotifier>(platform::MessageQueueFd(), QSocketNotifier::Read)) {
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Serve(); });
}

TQtMessagePump::~TQtMessagePump() = default;

void TQtMessagePump::Serve() {
  // A procedure that runs a dialog comes back here from the dialog's nested
  // loop, as a nested Windows pump would; the queue is taken in order either
  // way. The descriptor stays readable while messages wait; one round per
  // activation keeps the GUI responsive under a steady stream.
  try {
    handled_ += platform::ProcessMessages();
  } catch (...) {
    // An exception must not cross Qt's event loop.
    DebugLogCurrentException("TQtMessagePump.Serve", 4);
  }
}

}  // namespace ferlo::ui
