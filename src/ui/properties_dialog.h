// The properties of the items selected in a server view: type, location,
// size, date and the Unix permissions, as nine check boxes and a three-digit
// CHMOD value kept in step; a single item can be renamed. The view queues
// what the dialog asks for.
#pragma once
#include <QString>
#include <array>
#include <memory>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "queue/item_attributes.h"
#include "ui/base_dialog.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace ferlo {
class TSiteInformation;
}

namespace ferlo::ui {

// The permission bits of TItemAttributes (owner, group, everyone; read,
// write, execute).
constexpr TItemAttributes PermissionAttributes = 0x07FC;

// 0 to 777: the decimal digits are owner, group and everyone, each a sum of
// 4 (read), 2 (write) and 1 (execute).
int32_t AttributesToChmod(TItemAttributes attributes);
TItemAttributes ChmodToAttributes(int32_t chmod);
// The value of a CHMOD text: exactly three digits 0 to 7 once trimmed;
// -1 for anything else.
int32_t ParseChmodText(const QString &text);
// The type shown for a name: "File Folder", or the MIME type's description.
QString FileTypeName(const std::string &name, bool folder);
// "1,023 bytes", or "2KB (2,048 bytes)" from 1024 on.
QString PropertiesSizeText(int64_t size);

// What the dialog needs of a server view.
class IPropertiesView {
 public:
  struct TItem {
    std::string Name;
    std::string FolderPath;  // empty: the view's folder
    int64_t Size = 0;
    double Date = 0;
    TItemAttributes Attributes = 0;
  };
  virtual ~IPropertiesView() = default;
  // The selected items that have a listing entry, in list order.
  virtual std::vector<TItem> SelectedItems() = 0;
  virtual std::string ShownFolder() = 0;
  // The view's site, or none.
  virtual TSiteInformation *Site() = 0;
  virtual bool RenameItem(const std::string &oldName, const std::string &newName) = 0;
  // The named selected items get Attributes.
  struct TAttributeChange {
    std::vector<std::string> Names;
    TItemAttributes Attributes = 0;
  };
  // Queues every change before the queue starts on them.
  virtual bool SetItemAttributes(const std::vector<TAttributeChange> &changes) = 0;
  // Called on the main thread with the errors the server reports after the
  // dialog queued something (a refused attribute change, say).
  std::function<void(const std::string &text)> OnQueueError;
};

class TServerBrowser;

// The dialog's view over a server browser: its selection, folder and site;
// renames and attribute changes are queued by the browser.
class TServerBrowserPropertiesView : public IPropertiesView {
 public:
  explicit TServerBrowserPropertiesView(TServerBrowser *browser) : browser_(browser) {}
  ~TServerBrowserPropertiesView() override;
  std::vector<TItem> SelectedItems() override;
  std::string ShownFolder() override;
  TSiteInformation *Site() override;
  bool RenameItem(const std::string &oldName, const std::string &newName) override;
  bool SetItemAttributes(const std::vector<TAttributeChange> &changes) override;

 private:
  struct TErrorRelay;
  // Hears the server's errors from now on, the browser's own handler still
  // served.
  void WatchErrors();

  TServerBrowser *browser_;
  std::shared_ptr<TErrorRelay> relay_;
};

class TdlgProperties : public TfrmDialogAncestor {
 public:
  static constexpr int ClientWidth = 361, ClientHeight = 353;

  TdlgProperties();
  ~TdlgProperties() override;

  // View := the given view, or none when index is negative.
  void Setup(IPropertiesView *view, int32_t index);
  // ShowDialog's form: target is the TServerBrowser, param (when given) the
  // int32_t index.
  void Setup(void *target, void *param) override;

  QTabWidget *pgctrlMain;
  QWidget *tshGeneral;
  QLabel *imgIcon;
  std::array<QFrame *, 3> Bevels{};
  QLabel *lblType, *lblLocation, *lblSize, *lblDate, *lblAttributes, *lblOwner, *lblGroup, *lblEveryone,
      *lblCHMODValue;
  QLineEdit *edtName, *edtType, *edtLocation, *edtSize, *edtDate, *edtCHMOD;
  // Shown while the CHMOD box holds a value that cannot be used.
  QLabel *lblCHMODHint;
  // What the server answered to a change asked with Apply.
  QLabel *lblServerError;
  // [row][column]: owner, group, everyone; read, write, execute.
  std::array<std::array<QCheckBox *, 3>, 3> cbAttrib{};
  QPushButton *btnApply;

  IPropertiesView *View = nullptr;
  TItemAttributes Attributes = 0;
  bool AttributesChanged = false;
  std::string NameBeforeEdit;
  // The permission bits that differ among several items and the user has not
  // set yet; those stay as each item has them.
  TItemAttributes MixedAttributes = 0;

  QCheckBox *CheckBoxFor(TItemAttribute attribute) const;
  // The modal run. Without a view it raises (ShowDialog answers 0); with
  // nothing selected it answers Cancel without showing anything.
  int exec() override;
  void done(int result) override;
  void FormShow() override;

 private:
  bool Fill();
  void SetCheckBoxes();
  void SetChmodText();
  void cbAttribClick();
  void edtCHMODChange(const QString &text);
  void edtNameChange(const QString &text);
  void btnApplyClick();
  bool NameChanged() const;
  // False, with the hint shown, while the CHMOD box cannot be applied.
  bool ChmodUsable();

  std::vector<IPropertiesView::TItem> items_;
  bool settingControls_ = false;
  bool chmodBad_ = false;
  std::unique_ptr<IPropertiesView> ownView_;
};

// Makes ShowProperties of every server browser open this dialog.
void InstallPropertiesDialog();

}  // namespace ferlo::ui
