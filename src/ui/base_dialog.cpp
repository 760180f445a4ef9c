/*
 * Gives the library's dialogs their window behaviour: which window they are parented to, how they
 * come to the front, and a frame with a client area above OK and Cancel. A show passes through
 * setVisible, then showEvent, which calls the virtual FormShow. Cancel, Escape and the close box
 * all end in done(mrCancel). ShowDialog drives a whole run, from the factory through Setup and
 * exec to destruction, and turns an exception into the result 0.
 */
#include "ui/base_dialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <exception>
#include <memory>

#include "rtl/debug_log.h"
#include "storage/global_options.h"

namespace ferlo::ui {

namespace {

// The host's main window: the active window, else the first visible
// top-level window that is not a dialog of ours.
QWidget *ApplicationMainForm(const QWidget *except) {
  // Only the fallback below skips dialogs: an active window that is itself a dialog is taken, so
  // one dialog can be parented to another.
  if (QWidget *active = QApplication::activeWindow(); active && active != except) return active;
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (w == except || !w->isVisible() || qobject_cast<QDialog *>(w)) continue;
    return w;
  }
  return nullptr;
}

}  // namespace

TfrmBaseDialog::TfrmBaseDialog(QWidget *owner) : QDialog(owner), owner_(owner) {
  // Border style dialog: no minimize or maximize box.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
}

TfrmBaseDialog::~TfrmBaseDialog() = default;

bool TfrmBaseDialog::ParentToOwner() { return false; }

bool TfrmBaseDialog::ParentToDesktop() { return GlobalOptions().ApplicationIsMinimized; }

// ParentToOwner wins over ParentToDesktop. With the base answers, a minimized application gives no
// parent; otherwise it is the owner's top-level window or, without an owner, the main window.
QWidget *TfrmBaseDialog::WindowParent() {
  if (ParentToOwner() || !ParentToDesktop()) {
    if (owner_) return owner_->window();
    return ApplicationMainForm(this);
  }
  return nullptr;
}

void TfrmBaseDialog::setVisible(bool visible) {
  // The parent is chosen as the window is made, as CreateParams did; a modal
  // dialog keeps what it was given.
  if (visible && !isVisible() && !isModal()) {
    QWidget *want = WindowParent();
    // Without the flags, setParent would turn the dialog into a child widget inside its parent. It
    // also hides the widget, so it has to come before the real show.
    if (want != parentWidget() && want != this) setParent(want, windowFlags());
  }
  QDialog::setVisible(visible);
}

void TfrmBaseDialog::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // Spontaneous shows come from the window system, such as a restore, and do not count as opening
  // the dialog.
  if (!event->spontaneous()) FormShow();
}

void TfrmBaseDialog::FormShow() { BringToFront(this); }

void BringToFront(QWidget *window) {
  if (!window) return;
  // Clearing just the minimized bit lets a maximized window come back maximized.
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  if (QApplication::activeWindow() != window) {
    window->raise();
    window->activateWindow();
  }
}

TfrmDialogAncestor::TfrmDialogAncestor(QWidget *owner) : TfrmBaseDialog(owner) {
  resize(473, 377);
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(8, 8, 8, 8);
  client_ = new QWidget(this);
  client_->setObjectName("ClientArea");
  outer->addWidget(client_, 1);
  buttonRow_ = new QWidget(this);
  buttonRow_->setObjectName("ButtonRow");
  auto *row = new QHBoxLayout(buttonRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  btnOK = new QPushButton(buttonRow_);
  btnOK->setObjectName("btnOK");
  btnOK->setMinimumSize(73, 25);
  btnOK->setDefault(true);
  btnOK->setAutoDefault(true);
  btnCancel = new QPushButton(buttonRow_);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setMinimumSize(73, 25);
  // With autoDefault off, Cancel does not become the default button when it takes the focus, so OK
  // keeps that role.
  btnCancel->setAutoDefault(false);
  row->addWidget(btnOK);
  row->addWidget(btnCancel);
  outer->addWidget(buttonRow_);
  QObject::connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  QObject::connect(btnCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
  // Sets texts on both buttons, so it has to follow their creation.
  FormCreate();
}

TfrmDialogAncestor::~TfrmDialogAncestor() = default;

void TfrmDialogAncestor::FormCreate() {
  btnOK->setText(QStringLiteral("OK"));
  btnCancel->setText(QStringLiteral("Cancel"));
}

void TfrmDialogAncestor::reject() { done(mrCancel); }

void TfrmDialogAncestor::Setup(void *, void *) {}

int ShowDialog(const TDialogFactory &dialogClass, void *target, void *param) {
  std::unique_ptr<TfrmDialogAncestor> dialog;
  int result = 0;
  try {
    // The unique_ptr owns the dialog from here on, so it is also deleted when Setup or exec
    // throws.
    dialog.reset(dialogClass());
    if (!dialog) return 0;
    dialog->Setup(target, param);
    result = dialog->exec();
  } catch (const std::exception &e) {
    DebugLogText(std::string("ShowDialog: ") + e.what(), 1);
    result = 0;
  } catch (...) {
    result = 0;
  }
  return result;
}

}  // namespace ferlo::ui
