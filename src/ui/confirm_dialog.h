// The library's own message box for questions the user may switch off: the
// caller's text, icon and buttons, a countdown that presses the default
// button by itself for some kinds, and "Don't show this confirmation again".
#pragma once
#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "storage/global_options.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

namespace ferlo::ui {

// Modal results, as the buttons report them.
enum TModalResult : int32_t {
  mrNone = 0,
  mrOk = 1,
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

// The caption of a result's button; empty for a result without one.
QString ModalResultCaption(int32_t result);
// The kinds whose default button counts down.
bool ConfirmationCountsDown(TConfirmation kind);

class TfrmConfirm : public QDialog {
 public:
  static constexpr int ClientWidth = 417, ClientHeight = 161;
  static constexpr int ButtonWidth = 89, ButtonHeight = 23;

  TfrmConfirm(const QString &caption, const QString &text, const std::vector<int32_t> &buttons,
              int32_t iconIndex, TConfirmation kind, int32_t defaultResult);
  ~TfrmConfirm() override;

  QLabel *lblText;
  QLabel *iconDel;
  QCheckBox *cbDontShowAgain;
  // One tick a second while it runs; a test may shorten the interval.
  QTimer *Timer;
  // In the caller's order.
  std::vector<QPushButton *> Buttons;
  TConfirmation Kind;
  int32_t Countdown = 0;
  // The index of the icon drawn, after the range check.
  int32_t IconShown = 0;

  QPushButton *DefaultButton() const { return default_; }
  QPushButton *CancelButton() const { return cancel_; }
  QPushButton *ButtonFor(int32_t result) const;
  // One second of the countdown.
  void TimerTick();
  void StopCountdown();

  void reject() override;
  void done(int result) override;

 protected:
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void FormShow();
  void FormClose(int result);

  QPushButton *default_ = nullptr;
  QPushButton *cancel_ = nullptr;
  bool shown_ = false;
};

// Called with each confirmation form as it is shown (tests answer it).
using TConfirmShownHook = std::function<void(TfrmConfirm &form)>;
void SetConfirmShownHook(TConfirmShownHook hook);

// Asks the question, or answers hiddenResult at once when the kind is among
// the global ConfirmationsToHide.
int32_t ShowConfirmation(const QString &caption, const QString &text, const std::vector<int32_t> &buttons,
                         int32_t iconIndex, TConfirmation kind, int32_t hiddenResult, int32_t defaultResult);

}  // namespace ferlo::ui
