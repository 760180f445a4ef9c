// The library's modal dialogs share three layers; these are the first two.
// A dialog runs inside a host's process, so it is parented to the host's
// window and brought to the front when shown, or it may open behind it.
#pragma once
#include <QDialog>
#include <QPointer>
#include <functional>

#include "ui/modal_results.h"

class QPushButton;
class QShowEvent;
class QWidget;

namespace ferlo::ui {


class TfrmBaseDialog : public QDialog {
 public:
  // Owner: the form that owns the dialog (the host's window), or none.
  explicit TfrmBaseDialog(QWidget *owner = nullptr);
  ~TfrmBaseDialog() override;

  // Virtual operations, in slot order.
  virtual bool ParentToOwner();
  virtual bool ParentToDesktop();

  QWidget *OwnerForm() const { return owner_; }
  // The window the dialog is parented to when shown without its own loop:
  // the owner, else the application's main window; none for the desktop.
  QWidget *WindowParent();
  // FormShow: brings the window to the front (restored when minimized).
  virtual void FormShow();

 protected:
  void showEvent(QShowEvent *event) override;

 public:
  // A dialog shown without its own loop gets its parent window first.
  void setVisible(bool visible) override;

 private:
  QPointer<QWidget> owner_;
};

// OK and Cancel, bottom right: OK the default button, Cancel the escape.
class TfrmDialogAncestor : public TfrmBaseDialog {
 public:
  explicit TfrmDialogAncestor(QWidget *owner = nullptr);
  ~TfrmDialogAncestor() override;

  // Gives the dialog what it shows before the modal run; base does nothing.
  virtual void Setup(void *target, void *param);

  QPushButton *btnOK = nullptr;
  QPushButton *btnCancel = nullptr;
  // The row that holds the two buttons, at the foot of the dialog; a derived
  // dialog puts its own controls to the left of them.
  QWidget *ButtonRow() const { return buttonRow_; }
  // The area above the button row, laid out by the derived dialog.
  QWidget *ClientArea() const { return client_; }

  // FormCreate: the captions.
  void FormCreate();

  // Escape and the window's close box give mrCancel, as the button does.
  void reject() override;

 private:
  QWidget *client_ = nullptr;
  QWidget *buttonRow_ = nullptr;
};

// Makes a dialog of a class with no owner (DialogClass).
using TDialogFactory = std::function<TfrmDialogAncestor *()>;

// Constructs the dialog, calls its Setup, shows it modally and releases it.
// An error raised while it is shown gives 0.
int ShowDialog(const TDialogFactory &dialogClass, void *target, void *param);

// Brings a shown top-level window to the front (the dialogs' show handler,
// also used for the local folder browser).
void BringToFront(QWidget *window);

}  // namespace ferlo::ui
