// Confirm: the question shown in the library's confirmation form, the answer
// it gives, "Don't show again" switching the kind off so that the next
// question is answered without a window, and Escape. The form is found as the
// active modal window and driven through its named controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "support/temp_dir.h"
#include "ui/confirm.h"
#include "ui/confirm_form.h"

namespace ferlo::test {
namespace {

using namespace ferlo::ui;

class ConfirmQuestionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    SetOptionsFileName(dir_->path() + "/options.cfg");
  }
  static void TearDownTestSuite() {
    GlobalOptionsShutdown();
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    GlobalOptions().ConfirmationsToHide = 0;
    GlobalOptions().ConfirmationPeriod = 10;
    SetConfirmShownHook([this](TfrmConfirm &) {
      ++shown_;
      auto *form = qobject_cast<QDialog *>(QApplication::activeModalWidget());
      ASSERT_NE(form, nullptr);
      QTimer::singleShot(20000, form, [form] {
        ADD_FAILURE() << "the form was never answered";
        form->done(-1);
      });
      answer_(*form);
    });
  }
  void TearDown() override { SetConfirmShownHook(nullptr); }

  static QPushButton *Button(QDialog &form, int result) {
    return form.findChild<QPushButton *>(QStringLiteral("btn%1").arg(result));
  }

  static TempDir *dir_;
  int shown_ = 0;
  std::function<void(QDialog &)> answer_;
};
TempDir *ConfirmQuestionTest::dir_ = nullptr;

TEST_F(ConfirmQuestionTest, TheQuestionIsShownAndDontShowAgainSwitchesTheKindOff) {
  QString title, text;
  answer_ = [&](QDialog &form) {
    title = form.windowTitle();
    text = form.findChild<QLabel *>("lblText")->text();
    QTest::mouseClick(form.findChild<QCheckBox *>("cbDontShowAgain"), Qt::LeftButton);
    QTest::mouseClick(Button(form, mrYes), Qt::LeftButton);
  };
  EXPECT_EQ(Confirm("Confirm File Delete", "Are you sure you want to delete \"a.txt\"?", {mrYes, mrNo}, 1, cmDelete,
                    mrYes, mrNo),
            mrYes);
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(title, "Confirm File Delete");
  EXPECT_EQ(text, "Are you sure you want to delete \"a.txt\"?");
  EXPECT_EQ(GlobalOptions().ConfirmationsToHide, 1u << cmDelete);

  // The next question of that kind: the fixed answer, no window, also when it
  // is not one of the buttons.
  answer_ = [](QDialog &form) { form.done(mrNo); };
  EXPECT_EQ(Confirm("Confirm File Delete", "Again?", {mrYes, mrNo}, 1, cmDelete, mrAll, mrNo), mrAll);
  EXPECT_EQ(shown_, 1);
  // Another kind still asks.
  EXPECT_EQ(Confirm("Confirm", "Move?", {mrYes, mrNo, mrCancel}, 0, cmMove, mrYes, mrNo), mrNo);
  EXPECT_EQ(shown_, 2);
}

TEST_F(ConfirmQuestionTest, EscapeGivesTheCancelAnswer) {
  struct Row {
    const char *name;
    std::vector<int> buttons;
    int defaultResult, want;
  };
  const Row rows[] = {
      {"with a Cancel button", {mrYes, mrNo, mrCancel}, mrYes, mrCancel},
      {"without one the default button answers", {mrYes, mrNo}, mrNo, mrNo},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    GlobalOptions().ConfirmationsToHide = 0;
    answer_ = [](QDialog &form) {
      form.findChild<QCheckBox *>("cbDontShowAgain")->setChecked(true);
      QTest::keyClick(&form, Qt::Key_Escape);
    };
    EXPECT_EQ(Confirm("Confirm", "Sure?", row.buttons, 0, cmMove, mrYes, row.defaultResult), row.want);
    // Only a cancel keeps the kind asking.
    EXPECT_EQ(GlobalOptions().ConfirmationsToHide, row.want == mrCancel ? 0u : 1u << cmMove);
  }
}

TEST_F(ConfirmQuestionTest, TheCountdownAnswersForTheUser) {
  GlobalOptions().ConfirmationPeriod = 2;
  answer_ = [](QDialog &form) { form.findChild<QTimer *>("Timer")->setInterval(5); };
  EXPECT_EQ(Confirm("File exists", "Overwrite?", {mrYes, mrNo, mrCancel}, 0, cmCollisionActionDownload, mrYes, mrNo),
            mrNo);
  EXPECT_EQ(GlobalOptions().ConfirmationsToHide, 0);
}

}  // namespace
}  // namespace ferlo::test
