// The dialog base: captions, default and cancel buttons, the modal results
// of OK, Cancel and Escape, an error at show time giving 0, and the window a
// dialog is parented to.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <stdexcept>

#include "qt_waits.h"
#include "storage/global_options.h"
#include "ui/base_dialog.h"

namespace ferlo::test {
namespace {

using ui::TfrmDialogAncestor;

// Runs Act on the dialog once its modal loop shows it.
template <class F>
void WhenShown(TfrmDialogAncestor **dialog, F act) {
  // ShowDialog blocks until the dialog closes, so the act has to be queued beforehand. The timer
  // ticks inside the modal loop and reads the caller's pointer afresh each time, so that variable
  // must outlive the wait.
  auto *timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [dialog, act, timer] {
    if (*dialog && (*dialog)->isVisible()) {
      // Stopped before act runs, so that a later tick cannot act on the dialog a second time.
      timer->stop();
      timer->deleteLater();
      act(*dialog);
    }
  });
  timer->start();
}

// Keeps the target Setup was given in a static member, so a test can read it after ShowDialog
// returns without touching the dialog. A non-null param makes Setup throw before anything is
// recorded.
class SetupRecorder : public TfrmDialogAncestor {
 public:
  void Setup(void *target, void *param) override {
    if (param) throw std::runtime_error("bad target");
    seenTarget = target;
  }
  static inline void *seenTarget = nullptr;
};

TEST(BaseDialog, CaptionsAndButtons) {
  TfrmDialogAncestor d;
  EXPECT_EQ(d.btnOK->text().toStdString(), "OK");
  EXPECT_EQ(d.btnCancel->text().toStdString(), "Cancel");
  EXPECT_TRUE(d.btnOK->isDefault());
  EXPECT_FALSE(d.btnCancel->isDefault());
}

// Each case queues its act first and then enters ShowDialog. The factory lambda fills in shown,
// which is what lets the waiting timer find the dialog; until then it is null and the ticks do
// nothing.
TEST(BaseDialog, ModalResults) {
  struct Case {
    const char *name;
    std::function<void(TfrmDialogAncestor *)> act;
    int want;
  };
  const Case cases[] = {
      {"OK clicked", [](TfrmDialogAncestor *d) { QTest::mouseClick(d->btnOK, Qt::LeftButton); }, ui::mrOK},
      {"Cancel clicked", [](TfrmDialogAncestor *d) { QTest::mouseClick(d->btnCancel, Qt::LeftButton); }, ui::mrCancel},
      {"Escape", [](TfrmDialogAncestor *d) { QTest::keyClick(d, Qt::Key_Escape); }, ui::mrCancel},
      {"Enter goes to the default button", [](TfrmDialogAncestor *d) { QTest::keyClick(d, Qt::Key_Return); }, ui::mrOK},
      {"closed", [](TfrmDialogAncestor *d) { d->close(); }, ui::mrCancel},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TfrmDialogAncestor *shown = nullptr;
    WhenShown(&shown, c.act);
    int target = 0;
    const int result = ui::ShowDialog(
        [&shown] {
          shown = new SetupRecorder;
          return shown;
        },
        &target, nullptr);
    EXPECT_EQ(result, c.want);
    EXPECT_EQ(SetupRecorder::seenTarget, &target);
  }
}

// The error comes from two places: Setup throws because param is not null, then the factory throws
// before there is a dialog at all. Neither exception may leave ShowDialog.
TEST(BaseDialog, ErrorAtShowTimeGivesZero) {
  int param = 1;
  EXPECT_EQ(ui::ShowDialog([] { return new SetupRecorder; }, nullptr, &param), 0);
  EXPECT_EQ(ui::ShowDialog([]() -> TfrmDialogAncestor * { throw std::runtime_error("no"); }, nullptr, nullptr), 0);
}

TEST(BaseDialog, ParentedToOwnerOrDesktop) {
  QWidget host;
  host.resize(300, 200);
  host.show();
  ui::TfrmBaseDialog dialog(&host);
  // The flag is global state, so it is set here rather than assumed. WindowParent is asked again
  // after each change and must follow the flag's present value.
  GlobalOptions().ApplicationIsMinimized = false;
  EXPECT_EQ(dialog.WindowParent(), &host);
  EXPECT_EQ(dialog.parentWidget(), &host);
  // A minimized host gives the desktop as parent.
  GlobalOptions().ApplicationIsMinimized = true;
  EXPECT_EQ(dialog.WindowParent(), nullptr);
  GlobalOptions().ApplicationIsMinimized = false;
  // No owner: the application's main window.
  ui::TfrmBaseDialog orphan;
  EXPECT_EQ(orphan.WindowParent(), &host);
  orphan.show();
  EXPECT_TRUE(WaitServing([&] { return orphan.isVisible(); }));
  EXPECT_EQ(orphan.parentWidget(), &host);
  // Having a parent would normally embed a widget in it; the dialog must remain a window of its
  // own.
  EXPECT_TRUE(orphan.isWindow());
}

}  // namespace
}  // namespace ferlo::test
