// The library's own message box for questions the user may switch off: the
// caller's text, icon and buttons, a countdown that presses the default
// button by itself for some kinds, and "Don't show this confirmation again".
#pragma once
#include <QString>
#include <cstdint>
#include <vector>

#include "storage/global_options.h"
#include "ui/base_dialog.h"
#include "ui/confirm_form.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

namespace ferlo::ui {

// The kinds whose default button counts down.
bool ConfirmationCountsDown(TConfirmation kind);

class TfrmConfirm : public TfrmBaseDialog {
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

  void FormShow() override;
  void reject() override;
  void done(int result) override;

 protected:
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void FormClose(int result);

  QPushButton *default_ = nullptr;
  QPushButton *cancel_ = nullptr;
  bool shown_ = false;
};

}  // namespace ferlo::ui
