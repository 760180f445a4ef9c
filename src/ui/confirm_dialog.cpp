/*
 * Shows a confirmation as a modal form built from the caller's text, icon index and button list,
 * and returns the modal result of the button that ended it. RunConfirmForm creates the form and
 * runs exec; FormShow starts a timer for the kinds that count down, and TimerTick clicks the
 * default button when the count runs out. The event filter ends the countdown as soon as the user
 * presses a button or moves the focus. Button clicks and reject both end in done, where the check
 * box is turned into a bit of ConfirmationsToHide.
 */
#include "ui/confirm_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>

namespace ferlo::ui {

// Declared beside Confirm (confirm.h), whose modal results would clash with
// the dialog base's names here.
const char *ModalResultCaption(int result);

namespace {

// The modal result of Cancel, the same number under which ModalResultCaption keeps "Cancel".
constexpr int kCancel = 2;

const QString kCountSeparator = QStringLiteral(" = ");

TConfirmShownHook &ShownHook() {
  static TConfirmShownHook hook;
  return hook;
}

// The caption without a running count.
QString PlainCaption(const QString &caption) {
  // "OK = 5" gives "OK"; a caption without the separator comes back unchanged.
  const int at = caption.indexOf(kCountSeparator);
  return at < 0 ? caption : caption.left(at);
}

// Question, warning and deletion, in that order; the caller picks by index.
QIcon ConfirmIcon(int index) {
  QStyle *style = QApplication::style();
  switch (index) {
    case 1:
      return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case 2:
      return style->standardIcon(QStyle::SP_TrashIcon);
    default:
      return style->standardIcon(QStyle::SP_MessageBoxQuestion);
  }
}
constexpr int kIconCount = 3;

// A focus change of the window as a whole is not the user moving on.
bool UserFocusChange(QEvent *event) {
  // The cast holds only for focus events, so eventFilter checks the event type before calling
  // this.
  const auto reason = static_cast<QFocusEvent *>(event)->reason();
  return reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason;
}

}  // namespace

bool ConfirmationCountsDown(TConfirmation kind) {
  switch (kind) {
    case cmCollisionActionDownload:
    case cmCollisionActionUpload:
    case cmMoveSkippedFiles:
    case cmCompletionAction:
    case cmBrowseOffline:
      return true;
    default:
      return false;
  }
}

TfrmConfirm::TfrmConfirm(const QString &caption, const QString &text, const std::vector<int32_t> &buttons,
                         int32_t iconIndex, TConfirmation kind, int32_t defaultResult)
    : TfrmBaseDialog(nullptr), Kind(kind) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowContextHelpButtonHint | Qt::WindowCloseButtonHint);
  setObjectName(QStringLiteral("frmConfirm"));
  resize(ClientWidth, ClientHeight);
  // The fixed positions are laid out for a small dialog font.
  QFont small = font();
  small.setPointSize(8);
  setFont(small);
  setWindowTitle(caption);

  lblText = new QLabel(text, this);
  lblText->setObjectName(QStringLiteral("lblText"));
  lblText->setGeometry(48, 8, 361, 57);
  lblText->setWordWrap(true);
  lblText->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  iconDel = new QLabel(this);
  iconDel->setObjectName(QStringLiteral("iconDel"));
  iconDel->setGeometry(7, 7, 32, 32);
  // An index outside 0 to 2 falls back to the question icon, so 3 and -1 both become 0.
  IconShown = iconIndex < 0 || iconIndex >= kIconCount ? 0 : iconIndex;
  iconDel->setPixmap(ConfirmIcon(IconShown).pixmap(32, 32));

  cbDontShowAgain = new QCheckBox(this);
  cbDontShowAgain->setObjectName(QStringLiteral("cbDontShowAgain"));
  cbDontShowAgain->setGeometry(8, 142, 400, 17);
  cbDontShowAgain->setProperty("helpContext", 339);
  cbDontShowAgain->installEventFilter(this);

  Timer = new QTimer(this);
  Timer->setObjectName(QStringLiteral("Timer"));
  Timer->setInterval(1000);
  connect(Timer, &QTimer::timeout, this, &TfrmConfirm::TimerTick);

  // From the last entry to the first, right to left, rows growing upwards.
  Buttons.assign(buttons.size(), nullptr);
  // The first button placed is at 320, 118. The next ones go to x 225, 130 and 35; the step after
  // that gives -60, below 24, so a fifth button starts a new row at 320, 92.
  int x = ClientWidth - 97, y = ClientHeight - 43;
  for (size_t i = buttons.size(); i-- > 0;) {
    auto *button = new QPushButton(QString::fromUtf8(ModalResultCaption(buttons[i])), this);
    button->setObjectName(QStringLiteral("btn%1").arg(buttons[i]));
    button->setGeometry(x, y, ButtonWidth, ButtonHeight);
    // ButtonFor and reject read the result back from this property.
    button->setProperty("modalResult", buttons[i]);
    button->installEventFilter(this);
    const int32_t result = buttons[i];
    connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    Buttons[i] = button;
    // The loop runs backwards and keeps the first match it meets, so of two buttons with the same
    // result the one later in the caller's list is taken.
    if (buttons[i] == kCancel && !cancel_) cancel_ = button;
    if (buttons[i] == defaultResult && !default_) default_ = button;
    x -= 95;
    if (x < 24) {
      x = ClientWidth - 97;
      y -= 26;
    }
  }
  // The leftmost first, then the check box.
  QWidget *previous = nullptr;
  for (QPushButton *button : Buttons) {
    if (previous) setTabOrder(previous, button);
    previous = button;
  }
  if (previous) setTabOrder(previous, cbDontShowAgain);

  if (default_) {
    default_->setDefault(true);
    default_->setFocus();
    if (ConfirmationCountsDown(Kind))
      default_->setText(default_->text() + kCountSeparator + QString::number(GlobalOptions().ConfirmationPeriod));
  }
  // Without a Cancel button, Escape answers with the focused button.
  if (!cancel_) cancel_ = default_;
}

TfrmConfirm::~TfrmConfirm() = default;

// Gives the first match in the caller's order, or null when no button has that result.
QPushButton *TfrmConfirm::ButtonFor(int32_t result) const {
  for (QPushButton *button : Buttons)
    if (button->property("modalResult").toInt() == result) return button;
  return nullptr;
}

void TfrmConfirm::showEvent(QShowEvent *event) {
  TfrmBaseDialog::showEvent(event);
  // The hook is scheduled for the first show only; spontaneous events come from the window system,
  // as when a minimized window is restored.
  if (shown_ || event->spontaneous()) return;
  shown_ = true;
  // Once the modal loop runs, so that an answer from the hook ends it.
  if (ShownHook())
    QTimer::singleShot(0, this, [this] {
      // The hook is read again because it may have been cleared between the scheduling and this
      // call.
      if (ShownHook()) ShownHook()(*this);
    });
}

void TfrmConfirm::FormShow() {
  TfrmBaseDialog::FormShow();
  cbDontShowAgain->setText(QStringLiteral("&Don't show this confirmation again"));
  Countdown = GlobalOptions().ConfirmationPeriod;
  if (ConfirmationCountsDown(Kind)) Timer->start();
}

void TfrmConfirm::TimerTick() {
  // A tick that finds the focus elsewhere leaves Countdown as it is, so the count pauses rather
  // than runs on.
  if (!default_ || focusWidget() != default_) return;
  // The old count is cut off first; otherwise "OK = 5" would grow to "OK = 5 = 4".
  const QString plain = PlainCaption(default_->text());
  --Countdown;
  // With a period of 3 the button shows 3, 2, 1 and the third tick clicks it. A period of 0 or
  // less clicks on the first tick.
  if (Countdown <= 0) {
    Timer->stop();
    default_->setText(plain);
    default_->click();
  } else {
    default_->setText(plain + kCountSeparator + QString::number(Countdown));
  }
}

// Ends the countdown and restores the plain caption. Only the default button ever carries a count,
// so the search can stop at the first one found.
void TfrmConfirm::StopCountdown() {
  Timer->stop();
  Countdown = 0;
  for (QPushButton *button : Buttons) {
    if (button->text().contains(kCountSeparator)) {
      button->setText(PlainCaption(button->text()));
      break;
    }
  }
}

// Only watches: the events still go on to the base, so the click or focus change that ends the
// countdown keeps its normal effect.
bool TfrmConfirm::eventFilter(QObject *watched, QEvent *event) {
  if (watched == cbDontShowAgain) {
    if ((event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) && UserFocusChange(event))
      StopCountdown();
  } else if (qobject_cast<QPushButton *>(watched)) {
    if (event->type() == QEvent::MouseButtonPress ||
        (event->type() == QEvent::FocusOut && UserFocusChange(event)))
      StopCountdown();
  }
  return TfrmBaseDialog::eventFilter(watched, event);
}

void TfrmConfirm::resizeEvent(QResizeEvent *event) {
  TfrmBaseDialog::resizeEvent(event);
  // The text grows with the form; the check box and the buttons keep their
  // distance to its bottom (and the buttons to its right) edge.
  const QSize old = event->oldSize().isValid() ? event->oldSize() : QSize(ClientWidth, ClientHeight);
  const int dw = event->size().width() - old.width(), dh = event->size().height() - old.height();
  if (dw == 0 && dh == 0) return;
  lblText->resize(lblText->width() + dw, lblText->height() + dh);
  cbDontShowAgain->setGeometry(cbDontShowAgain->x(), cbDontShowAgain->y() + dh, cbDontShowAgain->width() + dw,
                               cbDontShowAgain->height());
  for (QPushButton *button : Buttons) button->move(button->x() + dw, button->y() + dh);
}

// Closing without a button gives the result of cancel_, which is the default button when there is
// no Cancel, and plain Cancel when there is neither.
void TfrmConfirm::reject() { done(cancel_ ? cancel_->property("modalResult").toInt() : kCancel); }

// The common way out for buttons and reject. The timer is stopped first so that no tick can click
// a button of a form that is closing.
void TfrmConfirm::done(int result) {
  Timer->stop();
  FormClose(result);
  TfrmBaseDialog::done(result);
}

void TfrmConfirm::FormClose(int result) {
  // Cancelling does not store the check box, and cmNone cannot be stored. Kind 3 adds 8 to the
  // mask, which Confirm tests the next time.
  if (result != kCancel && Kind != cmNone && cbDontShowAgain->isChecked())
    GlobalOptions().ConfirmationsToHide |= static_cast<TConfirmations>(1u << Kind);
}

void SetConfirmShownHook(TConfirmShownHook hook) { ShownHook() = std::move(hook); }

int RunConfirmForm(const std::string &caption, const std::string &text, const std::vector<int> &buttons,
                   int iconIndex, TConfirmation kind, int defaultResult) {
  // The form lives on the stack, so the reference given to the shown hook is valid only while exec
  // runs.
  TfrmConfirm form(QString::fromStdString(caption), QString::fromStdString(text), buttons, iconIndex, kind,
                   defaultResult);
  return form.exec();
}

}  // namespace ferlo::ui
