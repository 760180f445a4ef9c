#include "ui/confirm.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace ferlo::ui {

namespace {
TConfirmAnswerHook &AnswerHook() {
  static TConfirmAnswerHook hook;
  return hook;
}
}  // namespace

void SetConfirmAnswerHook(TConfirmAnswerHook hook) { AnswerHook() = std::move(hook); }

const char *ModalResultCaption(int result) {
  static const char *const kCaptions[] = {"",       "OK",  "Cancel",    "&Abort",      "&Retry", "&Ignore",
                                          "&Yes",   "&No", "&All",      "No to a&ll",  "Yes to &all"};
  return result >= 0 && result <= mrYesToAll ? kCaptions[result] : "";
}

int Confirm(const String &caption, const String &text, const std::vector<int> &buttons, int iconIndex,
            TConfirmation kind, int hiddenResult, int defaultResult) {
  if (kind != cmNone && (GlobalOptions().ConfirmationsToHide & (1u << kind)) != 0) return hiddenResult;
  if (AnswerHook()) return AnswerHook()({caption, text, buttons, iconIndex, kind, defaultResult});
  QMessageBox box(iconIndex == 1 ? QMessageBox::Warning : QMessageBox::Question, QString::fromStdString(caption),
                  QString::fromStdString(text), QMessageBox::NoButton, QApplication::activeWindow());
  QAbstractButton *cancel = nullptr;
  for (int result : buttons) {
    const QMessageBox::ButtonRole role = result == mrCancel                       ? QMessageBox::RejectRole
                                         : result == mrNo || result == mrNoToAll ? QMessageBox::NoRole
                                         : result == mrYes || result == mrYesToAll || result == mrOk
                                             ? QMessageBox::YesRole
                                             : QMessageBox::ActionRole;
    QPushButton *b = box.addButton(QString::fromUtf8(ModalResultCaption(result)), role);
    b->setProperty("ferloResult", result);
    if (result == defaultResult) box.setDefaultButton(b);
    if (result == mrCancel) cancel = b;
  }
  // Without a Cancel button Escape answers the default one.
  box.setEscapeButton(cancel ? cancel : box.defaultButton());
  box.exec();
  QAbstractButton *clicked = box.clickedButton();
  return clicked ? clicked->property("ferloResult").toInt() : mrCancel;
}

}  // namespace ferlo::ui
