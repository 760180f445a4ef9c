// Modal results: what a dialog's exec() answers and which button a question
// shows. Closing a window is a cancel.
#pragma once

namespace ferlo::ui {

enum TModalResult : int {
  mrNone = 0,
  mrOK = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
  mrAll = 8,
  mrNoToAll = 9,
  mrYesToAll = 10
};

}  // namespace ferlo::ui
