// The dialogs that show one server: a folder tree beside the server's list
// view (the frame), a status bar, and the site whose server is shown. The
// folder dialog shows the tree alone with a path box.
#pragma once
#include <QPointer>
#include <QStatusBar>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ui/base_dialog.h"
#include "ui/browser.h"

class QLabel;
class QLineEdit;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;
class QFrame;
class QGridLayout;
class QVBoxLayout;

namespace ferlo {
class TSiteClassInformation;
}

namespace ferlo::ui {

class TServerBrowser;
class TdlgBrowseForServerResource;

// The private message that moves a status text to the dialog's thread.
constexpr int kDialogStatusMessage = 1832;

// The folder tree beside the pane of the server's list view; the browser's
// container.
class TfrmBrowserFrame : public QWidget, public IBrowserContainer {
 public:
  explicit TfrmBrowserFrame(QWidget *parent);
  ~TfrmBrowserFrame() override;

  QTreeWidget *TreeView = nullptr;
  QSplitter *Splitter = nullptr;
  QWidget *pnlListView = nullptr;
  TServerBrowser *Browser() const { return browser_.get(); }

  void CreateBrowser(const std::string &siteFileName, const std::string &subTarget, bool showHidden);
  void FreeBrowser();
  // Folders only: the list pane goes and the tree fills the frame.
  void ShowListPane(bool show);

  // IBrowserContainer
  int32_t QueryInterface(const void *iid, void **obj) override;
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  void BrowserDisconnected(TBrowser *) override {}
  TBrowser *GetActiveBrowser() override;
  TBrowser *GetOppositeBrowser() override { return nullptr; }
  TBrowser *GetCurrentBrowser() override;
  int32_t GetBrowserCount() override { return browser_ ? 1 : 0; }
  void BrowserChanged(TBrowser *) override {}
  void BrowserFolderChanged(const std::string &path) override;

  // Called after the browser's folder changed (the dialog's FolderChanged).
  std::function<void()> OnFolderChanged;

 private:
  void TreeChange(QTreeWidgetItem *node);
  void TreeExpanding(QTreeWidgetItem *node);
  std::unique_ptr<TServerBrowser> browser_;
  bool syncing_ = false;
};

// The base of every dialog that shows one server.
class TdlgBrowseForServerResource : public TfrmDialogAncestor {
 public:
  // (Data, Dialog, OldSite, NewSite), called whenever the shown site changes.
  using TSiteChangedEvent =
      std::function<void(void *data, TdlgBrowseForServerResource *dialog, TSiteClassInformation *oldSite,
                         TSiteClassInformation *newSite)>;

  // Create: owned by the owner form, with the initial folder and the site.
  TdlgBrowseForServerResource(QWidget *ownerForm, const std::string &initialFolder, TSiteChangedEvent siteChanged,
                              void *callbackData, TSiteClassInformation *site);
  ~TdlgBrowseForServerResource() override;

  // Virtual operations, in slot order.
  virtual bool ShowFiles();
  virtual std::string GetResult();
  virtual void FolderChanged();

  void SetSite(TSiteClassInformation *newSite);
  TSiteClassInformation *Site() const { return site_; }
  std::string InitialFolder;
  std::string StatusText() const;
  // Stores the text and posts it to the dialog's thread (any thread).
  void SetStatusText(const std::string &text);

  TfrmBrowserFrame *frmBrowserFrame = nullptr;
  QFrame *Bevel1 = nullptr;
  QStatusBar *StatusBar = nullptr;
  QWidget *pnlStatus = nullptr;
  // The second panel of the status bar.
  QLabel *StatusPanel = nullptr;
  TServerBrowser *Browser() const { return frmBrowserFrame ? frmBrowserFrame->Browser() : nullptr; }

  void FormShow() override;
  // FormClose: the browser's status bar goes back to its pane.
  void FormClose();

 protected:
  bool event(QEvent *e) override;
  void done(int r) override;
  // The layout the derived dialogs add to: above the frame, below it (left
  // of the buttons) and under it.
  QVBoxLayout *TopArea = nullptr;
  QGridLayout *BottomArea = nullptr;
  bool Shown() const { return shown_; }

 private:
  void StatusArrived();
  TSiteClassInformation *site_ = nullptr;
  TSiteChangedEvent siteChanged_;
  void *callbackData_ = nullptr;
  mutable std::mutex statusLock_;
  std::string statusText_;
  bool shown_ = false;
};

using TBrowseDialogFactory = std::function<TdlgBrowseForServerResource *(
    QWidget *ownerForm, const std::string &initialFolder, TdlgBrowseForServerResource::TSiteChangedEvent siteChanged,
    void *callbackData, TSiteClassInformation *site)>;

// Shows the dialog modally; true after OK when the frame has a browser, and
// then Path is the dialog's result. The form is released in every case.
bool ExecuteBrowseDialog(const TBrowseDialogFactory &dialogClass, QWidget *ownerForm, TSiteClassInformation *site,
                         std::string &path, TdlgBrowseForServerResource::TSiteChangedEvent siteChanged,
                         void *callbackData);

// The folder dialog: the server's folder tree and the folder's path.
class TdlgBrowseForServerFolder : public TdlgBrowseForServerResource {
 public:
  using TdlgBrowseForServerResource::TdlgBrowseForServerResource;
  QLineEdit *edtFolder = nullptr;
  std::string GetResult() override;
  void FolderChanged() override;
  void FormShow() override;
};

// Result := the chosen (or typed) folder on OK; on cancel the initial folder
// when KeepOnCancel, else empty.
bool BrowseForServerFolder(TSiteClassInformation *site, const std::string &initialFolder, bool keepOnCancel,
                           std::string &result, QWidget *ownerForm);

// The server browser's "go to folder" command runs the folder dialog.
void InstallBrowseServerFolderHook();

}  // namespace ferlo::ui
