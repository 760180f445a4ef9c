// The confirmation form: button rows, the countdown on the default button
// (driven by a short timer interval, ended by the named result), what stops
// it, Escape, and which answers switch the kind off. Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "support/temp_dir.h"
#include "ui/confirm_dialog.h"

namespace ferlo::test {
namespace {

using ui::TfrmConfirm;

// The modal results the buttons stand for.
enum : int32_t { mrOk = 1, mrCancel = 2, mrAbort, mrRetry, mrIgnore, mrYes, mrNo, mrAll, mrNoToAll, mrYesToAll };

// The options and their folder last for the whole suite, while the confirmation settings and the
// shown hook are set afresh for each test. A test calls Ask, which blocks until the form is
// answered; the onShown callback does all the work on the open form and stores what it sees in
// locals, which are checked after Ask returns.
class ConfirmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    SetOptionsFileName(dir_->path() + "/options.cfg");
  }
  static void TearDownTestSuite() {
    // The options are shut down while their folder still exists; the other order would leave them
    // pointing at a path that is gone.
    GlobalOptionsShutdown();
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // GlobalOptions outlives a single test, so a shortened period or a hidden kind would otherwise
    // carry over into the next one.
    GlobalOptions().ConfirmationPeriod = 10;
    GlobalOptions().ConfirmationsToHide = 0;
  }
  // The hook captures the fixture, which is destroyed after the test; left in place, a later form
  // would call into a dead object.
  void TearDown() override { ui::SetConfirmShownHook(nullptr); }

  // Runs one question; onShown acts on the open form. The safety net ends a
  // form the test forgot to answer, so a broken test fails instead of hanging.
  int32_t Ask(const std::vector<int32_t> &buttons, TConfirmation kind, int32_t defaultResult,
              std::function<void(TfrmConfirm &)> onShown) {
    shownCount_ = 0;
    // onShown is copied because the hook stays installed after Ask returns, until the next Ask or
    // TearDown replaces it.
    ui::SetConfirmShownHook([this, onShown](TfrmConfirm &form) {
      ++shownCount_;
      // The form is the timer's context object, so a form destroyed earlier takes the pending shot
      // with it. The result -1 matches none of the mr values, so the answer checks fail too.
      QTimer::singleShot(20000, &form, [&form] {
        ADD_FAILURE() << "the form was never answered";
        form.done(-1);
      });
      onShown(form);
    });
    return ui::RunConfirmForm("Confirm", "Are you sure?", buttons, 1, kind, defaultResult);
  }

  static TempDir *dir_;
  int shownCount_ = 0;
};
TempDir *ConfirmTest::dir_ = nullptr;

// The default button's caption carries the seconds left. From a period of 3 the ticks give 2, then
// 1, then the bare caption as the form answers with that button.
TEST_F(ConfirmTest, CountdownPressesTheDefaultButtonAfterThePeriod) {
  GlobalOptions().ConfirmationPeriod = 3;
  std::vector<QString> captions;
  bool countedFromStart = false;
  const int32_t answer = Ask({mrYes, mrNo, mrCancel}, cmCollisionActionUpload, mrYes, [&](TfrmConfirm &form) {
    QPushButton *yes = form.ButtonFor(mrYes);
    // These are read before the interval is shortened below, so they see the real one-second timer
    // and the full count.
    countedFromStart = yes->text() == "&Yes = 3" && form.Countdown == 3 && form.Timer->isActive() &&
                       form.Timer->interval() == 1000 && form.focusWidget() == yes && yes->isDefault();
    // Each tick is seen after the form's own handler.
    QObject::connect(form.Timer, &QTimer::timeout, &form, [&captions, yes] { captions.push_back(yes->text()); });
    // Setting the interval of a running QTimer restarts it, so the three ticks take about 15 ms
    // instead of three seconds.
    form.Timer->setInterval(5);
  });
  EXPECT_TRUE(countedFromStart);
  EXPECT_EQ(answer, mrYes);
  EXPECT_EQ(captions, (std::vector<QString>{"&Yes = 2", "&Yes = 1", "&Yes"}));
}

// With the period of 10 from SetUp, a counting kind shows "&No = 10" as soon as the form is up,
// and the other kinds show the plain caption with the timer idle.
TEST_F(ConfirmTest, OnlyTheCountdownKindsCount) {
  struct Row {
    TConfirmation kind;
    bool counts;
  };
  const Row rows[] = {{cmCollisionActionDownload, true}, {cmCollisionActionUpload, true},
                      {cmMoveSkippedFiles, true},        {cmCompletionAction, true},
                      {cmBrowseOffline, true},           {cmDelete, false},
                      {cmMove, false},                   {cmNone, false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(int(row.kind));
    QString caption;
    bool running = true;
    const int32_t answer = Ask({mrYes, mrNo}, row.kind, mrNo, [&](TfrmConfirm &form) {
      caption = form.ButtonFor(mrNo)->text();
      running = form.Timer->isActive();
      // Yes is not the default button here, so the answer mrYes can come from this click but not
      // from the countdown.
      form.ButtonFor(mrYes)->click();
    });
    EXPECT_EQ(answer, mrYes);
    EXPECT_EQ(running, row.counts);
    EXPECT_EQ(caption, row.counts ? "&No = 10" : "&No");
  }
}

TEST_F(ConfirmTest, PressingAButtonOrMovingTheFocusStopsTheCountdown) {
  // A mouse button held on another button.
  QString yesCaption;
  bool stopped = false;
  int32_t answer = Ask({mrYes, mrNo}, cmCollisionActionDownload, mrYes, [&](TfrmConfirm &form) {
    form.Timer->setInterval(5);
    // The press alone has to stop the count. The state is read before the release, since the
    // release completes the click and ends the form with mrNo.
    QTest::mousePress(form.ButtonFor(mrNo), Qt::LeftButton);
    yesCaption = form.ButtonFor(mrYes)->text();
    stopped = !form.Timer->isActive() && form.Countdown == 0;
    QTest::mouseRelease(form.ButtonFor(mrNo), Qt::LeftButton);
  });
  EXPECT_EQ(answer, mrNo);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(yesCaption, "&Yes");

  // The focus moving to the check box.
  stopped = false;
  // The timer keeps its one-second interval in this run: a count of ten then outlasts QTest's
  // default five-second wait for the window, so the form cannot answer itself first.
  answer = Ask({mrYes, mrNo}, cmCollisionActionDownload, mrYes, [&](TfrmConfirm &form) {
    // Focus events come only to the active window.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
    form.cbDontShowAgain->setFocus(Qt::TabFocusReason);
    yesCaption = form.ButtonFor(mrYes)->text();
    stopped = !form.Timer->isActive();
    // Ticks with the focus elsewhere change nothing.
    form.TimerTick();
    form.reject();
  });
  EXPECT_EQ(answer, mrYes) << "Escape without a Cancel button answers with the default button";
  EXPECT_TRUE(stopped);
  EXPECT_EQ(yesCaption, "&Yes");
}

// A kind is hidden by setting its bit in ConfirmationsToHide. The box is ticked in all three rows,
// so a mask of 0 must come from the cancel answer or, in the last row, from cmNone, which is
// answered with Yes.
TEST_F(ConfirmTest, CancelAndEscapeDoNotHide) {
  struct Row {
    const char *name;
    bool escape;
    TConfirmation kind;
  };
  for (const Row &row : {Row{"Cancel clicked", false, cmMove}, Row{"Escape", true, cmMove},
                         Row{"kind cmNone", false, cmNone}}) {
    SCOPED_TRACE(row.name);
    GlobalOptions().ConfirmationsToHide = 0;
    const int32_t answer = Ask({mrYes, mrNo, mrCancel}, row.kind, mrNo, [&](TfrmConfirm &form) {
      form.cbDontShowAgain->setChecked(true);
      if (row.kind == cmNone)
        form.ButtonFor(mrYes)->click();
      else if (row.escape)
        QTest::keyClick(&form, Qt::Key_Escape);
      else
        form.ButtonFor(mrCancel)->click();
    });
    EXPECT_EQ(answer, row.kind == cmNone ? mrYes : mrCancel);
    EXPECT_EQ(GlobalOptions().ConfirmationsToHide, 0);
  }
}

// Five buttons leave one over from a full row of four, and that one goes alone into the upper row
// at the right edge. Columns are 95 pixels apart (35, 130, 225, 320) and rows 26 apart (92, 118).
// The form is built but not run, so no modal loop is needed.
TEST_F(ConfirmTest, ButtonsFillRowsOfFourFromTheRight) {
  TfrmConfirm form("Confirm", "Text", {mrYes, mrYesToAll, mrNo, mrNoToAll, mrCancel}, 7, cmNone, mrNo);
  EXPECT_EQ(form.size(), QSize(417, 161));
  EXPECT_EQ(form.windowTitle(), "Confirm");
  EXPECT_EQ(form.lblText->text(), "Text");
  EXPECT_EQ(form.IconShown, 0) << "an index beyond the list gives image 0";
  struct Want {
    int32_t result;
    const char *caption;
    QRect geometry;
  };
  const Want want[] = {{mrYes, "&Yes", {320, 92, 89, 23}},      {mrYesToAll, "Yes to &all", {35, 118, 89, 23}},
                       {mrNo, "&No", {130, 118, 89, 23}},        {mrNoToAll, "No to a&ll", {225, 118, 89, 23}},
                       {mrCancel, "Cancel", {320, 118, 89, 23}}};
  // A fatal check, because the loop below indexes five buttons.
  ASSERT_EQ(form.Buttons.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].caption);
    EXPECT_EQ(form.Buttons[i]->text(), want[i].caption);
    EXPECT_EQ(form.Buttons[i]->geometry(), want[i].geometry);
  }
  EXPECT_EQ(form.DefaultButton(), form.ButtonFor(mrNo));
  EXPECT_EQ(form.CancelButton(), form.ButtonFor(mrCancel));
  // Tab order: the caller's order, then the check box.
  std::vector<QWidget *> chain;
  // The focus chain is a ring that also holds widgets Tab does not stop at, so those are skipped
  // and the walk ends after six hits. With fewer than six Tab stops it would come round to the
  // first button again and the comparison would fail.
  for (QWidget *w = form.Buttons[0]; chain.size() < 6; w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus) chain.push_back(w);
  EXPECT_EQ(chain, (std::vector<QWidget *>{form.Buttons[0], form.Buttons[1], form.Buttons[2], form.Buttons[3],
                                           form.Buttons[4], form.cbDontShowAgain}));

  // Four fit in one row.
  TfrmConfirm four("Confirm", "Text", {mrAbort, mrRetry, mrIgnore, mrOk}, -1, cmNone, mrOk);
  // An index below the list falls back to image 0 just as one beyond it does.
  EXPECT_EQ(four.IconShown, 0);
  EXPECT_EQ(four.Buttons[0]->geometry(), QRect(35, 118, 89, 23));
  EXPECT_EQ(four.Buttons[3]->geometry(), QRect(320, 118, 89, 23));
  EXPECT_EQ(four.Buttons[1]->text(), "&Retry");
  EXPECT_EQ(four.Buttons[2]->text(), "&Ignore");
  EXPECT_EQ(four.Buttons[0]->text(), "&Abort");
  EXPECT_EQ(four.Buttons[3]->text(), "OK");
}

}  // namespace
}  // namespace ferlo::test
