// The "Open" and "Save" dialogs over a server: a navigation toolbar, a
// file-name box and a quick-connect bar that switches the dialog to any
// server by host, port, log-in or URL. What the user picks is downloaded or
// uploaded through the shown site's transfer queue. Main thread only.
#pragma once
#include <QComboBox>
#include <string>

#include "ui/browse_dialogs.h"

class QAction;
class QCheckBox;
class QLineEdit;
class QMenu;
class QSpinBox;
class QToolButton;

namespace ferlo {
class TStringList;
}

namespace ferlo::ui {

class TdlgBrowseForServerFileBase;

// The private message that takes a chosen history entry into the host box.
constexpr int kQuickConnectHistoryMessage = 1125;

// The host box: after a paste it asks its dialog to parse the text as a URL.
class TQuickConnectComboBox : public QComboBox {
 public:
  TQuickConnectComboBox(QWidget *parent, TdlgBrowseForServerFileBase *owner);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  TdlgBrowseForServerFileBase *owner_;
};

class TdlgBrowseForServerFileBase : public TdlgBrowseForServerResource {
 public:
  TdlgBrowseForServerFileBase(QWidget *ownerForm, const std::string &initialFolder, TSiteChangedEvent siteChanged,
                              void *callbackData, TSiteClassInformation *site);
  ~TdlgBrowseForServerFileBase() override;

  bool ShowFiles() override { return true; }
  void FolderChanged() override;
  void FormShow() override;

  void FillFolderCombo(const std::string &folder);
  void ComboChange(int index);
  void SelectionChanged();
  void edtFileNameChange();
  virtual void EnableControls();
  void UpdateConnectButton();
  void ParseQuickConnectText();
  void QuickConnect();
  void Disconnect();
  // Actions' enabled and checked states.
  void UpdateActions();
  bool SiteShown() const { return Site() != nullptr; }
  bool EditingLabel() const;

  // Toolbar.
  QWidget *pnlToolbar = nullptr;
  QLabel *lblFolder = nullptr;
  QComboBox *Combo = nullptr;
  QToolButton *btnUpOneLevel = nullptr, *btnBrowseBack = nullptr, *btnBrowseForward = nullptr,
              *btnRefresh = nullptr, *btnCreateFolder = nullptr, *btnViewStyle = nullptr;
  QFrame *ToolbarBevel = nullptr;
  // File name.
  QLabel *lblFileName = nullptr;
  QLineEdit *edtFileName = nullptr;
  // Menus.
  QMenu *mnuViewStyles = nullptr;
  QMenu *mnuContextListView = nullptr;
  // Actions.
  QAction *actnRefresh = nullptr, *actnRename = nullptr, *actnProperties = nullptr, *actnBrowseBack = nullptr,
          *actnBrowseForward = nullptr, *actnUpOneLevel = nullptr, *actnCreateFolder = nullptr,
          *actnViewStyleChange = nullptr, *actnViewStyleLargeIcons = nullptr, *actnViewStyleSmallIcons = nullptr,
          *actnViewStyleList = nullptr, *actnViewStyleDetails = nullptr, *actnViewStyleThumbnails = nullptr,
          *actnDelete = nullptr;
  QList<QAction *> Actions() const;
  // Quick-connect bar.
  QWidget *pnlQuickConnect = nullptr;
  TQuickConnectComboBox *cbHost = nullptr;
  QSpinBox *edtPort = nullptr;
  QLineEdit *edtUserName = nullptr;
  QLineEdit *edtPassword = nullptr;
  QToolButton *btnConnect = nullptr;
  QToolButton *btnSavePassword = nullptr;

  std::string QuickFolder, QuickFileName;

 protected:
  bool event(QEvent *e) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void HookBrowser();

 private:
  void BuildToolbar();
  void BuildQuickConnect();
  void BuildActions();
  void FillHistoryList();
  void actnCreateFolderExecute();
  bool built_ = false;
};

class TdlgOpenFromServer : public TdlgBrowseForServerFileBase {
 public:
  TdlgOpenFromServer(QWidget *ownerForm, const std::string &initialFolder, TSiteChangedEvent siteChanged,
                     void *callbackData, TSiteClassInformation *site);
  QLabel *lblDstFolder = nullptr;
  QLineEdit *edtDstFolder = nullptr;
  QAction *edtDstFolderButton = nullptr;
  bool SingleSelect = false;
  std::string DestFolder;
  void FormShow() override;
  void EnableControls() override;
  void done(int r) override;
};

class TdlgSaveToServer : public TdlgBrowseForServerFileBase {
 public:
  TdlgSaveToServer(QWidget *ownerForm, const std::string &initialFolder, TSiteChangedEvent siteChanged,
                   void *callbackData, TSiteClassInformation *site);
  ~TdlgSaveToServer() override;
  QCheckBox *cbPreserveStructure = nullptr;
  // The files to upload (owned).
  TStringList *FileList = nullptr;
  void cbPreserveStructureClick();
};

using TSiteChangedEvent = TdlgBrowseForServerResource::TSiteChangedEvent;

// Folder and DestFolder in and out; the chosen entries are queued for
// download after OK. FileList (may be null) is cleared on cancel.
bool OpenFromServer(std::string &folder, std::string &destFolder, const char *caption, TSiteChangedEvent siteChanged,
                    void *callbackData, bool hideDestFolder, bool singleSelect, TStringList *fileList,
                    TSiteClassInformation *site, QWidget *ownerForm, const std::string &mask);
bool SaveToServer(std::string &folder, const char *caption, const std::string &mask, bool &preserveStructure,
                  TSiteChangedEvent siteChanged, void *callbackData, bool fixedName, TStringList *files,
                  TSiteClassInformation *&site, QWidget *ownerForm);
// SaveToServer, then the uploads (and the folders they need) queued.
bool SaveFilesToServer(std::string &folder, TSiteChangedEvent siteChanged, void *callbackData, bool fixedName,
                       TStringList *files, TSiteClassInformation *site, QWidget *ownerForm);
// The names as the file-name box shows them; Preserve in and out.
std::string FileListText(const TStringList &files, bool &preserve);
// The local folder browser; Result on OK, else InitialFolder or empty.
bool BrowseForLocalFolder(const std::string &initialFolder, bool keepOnCancel, std::string &result);

// The shown file dialog's hooks for tests and the local folder browser.
using TLocalFolderBrowser = std::function<bool(const std::string &initial, std::string &chosen)>;
// Replaces the local folder browser (tests); returns the previous one.
TLocalFolderBrowser SetLocalFolderBrowser(TLocalFolderBrowser browser);

}  // namespace ferlo::ui
