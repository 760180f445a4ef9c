/*
 * Lets the user pick a folder or file on a server in a modal dialog built around a tree and a list
 * pane. The frame owns the browser object and keeps tree and browser in step: a user's choice in
 * the tree moves the browser, and a folder change in the browser updates the tree and then the
 * dialog. The dialog holds a reference on its site, creates the browser at the first show and
 * detaches its handlers in done. Status texts may arrive from worker threads, so they are stored
 * under a lock and shown through a posted event. ExecuteBrowseDialog runs any such dialog, and the
 * hook at the end offers the folder dialog to the browser itself.
 */
#include "ui/browse_dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstring>

#include "rtl/debug_log.h"
#include "storage/site_information.h"
#include "ui/server_browser.h"

namespace ferlo::ui {

namespace {
// An event type of the dialog's own in Qt's user range, which event() picks out from the ordinary
// ones.
const QEvent::Type kStatusEvent = static_cast<QEvent::Type>(QEvent::User + kDialogStatusMessage);
}

// ---------------------------------------------------------------- frame

TfrmBrowserFrame::TfrmBrowserFrame(QWidget *parent) : QWidget(parent) {
  setObjectName("frmBrowserFrame");
  resize(475, 319);
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  Splitter = new QSplitter(Qt::Horizontal, this);
  Splitter->setObjectName("Splitter");
  Splitter->setHandleWidth(3);
  Splitter->setOpaqueResize(true);
  Splitter->setChildrenCollapsible(false);
  TreeView = new QTreeWidget(Splitter);
  TreeView->setObjectName("TreeView");
  TreeView->setHeaderHidden(true);
  TreeView->setIndentation(19);
  TreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TreeView->setSelectionMode(QAbstractItemView::SingleSelection);
  // Deep folders scroll sideways, as a tree does, instead of eliding to nothing.
  TreeView->header()->setStretchLastSection(false);
  TreeView->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  TreeView->setTextElideMode(Qt::ElideNone);
  pnlListView = new QWidget(Splitter);
  pnlListView->setObjectName("pnlListView");
  auto *pane = new QVBoxLayout(pnlListView);
  pane->setContentsMargins(0, 0, 0, 0);
  pane->setSpacing(0);
  // Both panes are already children of the splitter; adding them again in turn settles the order,
  // tree left and list right.
  Splitter->addWidget(TreeView);
  Splitter->addWidget(pnlListView);
  Splitter->setStretchFactor(0, 0);
  Splitter->setStretchFactor(1, 1);
  // 131 for the tree, 3 for the handle and 341 for the list make up the frame's width of 475. With
  // the stretch factors above, extra width goes to the list.
  Splitter->setSizes({131, 341});
  layout->addWidget(Splitter);
  // This signal also fires when code changes the current item, so TreeChange has to sort out the
  // user's own choices.
  QObject::connect(TreeView, &QTreeWidget::currentItemChanged, this,
                   [this](QTreeWidgetItem *node, QTreeWidgetItem *) { TreeChange(node); });
  QObject::connect(TreeView, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem *node) { TreeExpanding(node); });
  // Right click selects, as a left click does.
  TreeView->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(TreeView, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
    if (QTreeWidgetItem *node = TreeView->itemAt(at)) TreeView->setCurrentItem(node);
  });
}

TfrmBrowserFrame::~TfrmBrowserFrame() { FreeBrowser(); }

void TfrmBrowserFrame::ShowListPane(bool show) { pnlListView->setVisible(show); }

// Replaces any earlier browser. The frame passes itself to CreateView as the container, and the
// tree is filled last, under syncing_, so that items becoming current during the fill do not send
// the browser to another folder.
void TfrmBrowserFrame::CreateBrowser(const std::string &siteFileName, const std::string &subTarget, bool showHidden) {
  FreeBrowser();
  browser_ = std::make_unique<TServerBrowser>(pnlListView);
  browser_->ShowUncachedFolders = showHidden;
  browser_->CreateView(this, siteFileName, pnlListView);
  browser_->SetSubTarget(subTarget);
  if (browser_->ListView()) browser_->ListView()->Widget()->setVisible(true);
  browser_->SetViewStyle(vseDetails);
  syncing_ = true;
  browser_->FillTree(TreeView);
  syncing_ = false;
}

// Ends the browser in steps: the target is emptied and pending events run while the object still
// exists, and only then is it deleted. The tree is cleared last, when browser_ is null, so
// TreeChange ignores the change of current item. Without a browser it does nothing, so it may be
// called repeatedly.
void TfrmBrowserFrame::FreeBrowser() {
  if (!browser_) return;
  browser_->SetTarget("");
  QCoreApplication::processEvents();
  browser_.reset();
  TreeView->clear();
}

// Compares iid as a C string. A match stores the address of the IBrowserContainer part of the
// frame, not of the frame itself, and returns 0; a null or unknown iid returns -1 and stores null.
// No reference is counted.
int32_t TfrmBrowserFrame::QueryInterface(const void *iid, void **obj) {
  if (iid && std::strcmp(static_cast<const char *>(iid), IID_IBrowserContainer) == 0) {
    *obj = static_cast<IBrowserContainer *>(this);
    return 0;
  }
  if (obj) *obj = nullptr;
  return -1;
}

// The frame has at most one browser, so the active and the current one are the same. Both are null
// before CreateBrowser and after FreeBrowser.
TBrowser *TfrmBrowserFrame::GetActiveBrowser() { return browser_.get(); }

TBrowser *TfrmBrowserFrame::GetCurrentBrowser() { return browser_.get(); }

// Without syncing_, moving the tree to the new folder could come back through TreeChange as
// another SetFolder. OnFolderChanged is told last, when the tree already agrees with the browser.
void TfrmBrowserFrame::BrowserFolderChanged(const std::string &) {
  if (browser_) {
    syncing_ = true;
    browser_->SyncTree(TreeView);
    syncing_ = false;
  }
  if (OnFolderChanged) OnFolderChanged();
}

void TfrmBrowserFrame::TreeChange(QTreeWidgetItem *node) {
  // Only the user's choice moves the browser: the tree also changes while
  // the browser fills it from listings.
  if (syncing_ || !browser_ || !node || !TreeView->hasFocus()) return;
  browser_->SetFolder(browser_->GetNodePath(node));
}

void TfrmBrowserFrame::TreeExpanding(QTreeWidgetItem *node) {
  if (!browser_ || !node) return;
  // The call wants this variable, but its value is not read afterwards: itemExpanded arrives when
  // the node is already open.
  bool allow = true;
  browser_->TreeExpanding(TreeView, node, allow);
}

// ---------------------------------------------------------------- resource dialog

TdlgBrowseForServerResource::TdlgBrowseForServerResource(QWidget *ownerForm, const std::string &initialFolder,
                                                         TSiteChangedEvent siteChanged, void *callbackData,
                                                         TSiteClassInformation *site)
    : TfrmDialogAncestor(ownerForm), InitialFolder(initialFolder) {
  // FormCreate: sizeable.
  setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
  // The grip sits in the status bar instead, which is added below the button row.
  setSizeGripEnabled(false);
  resize(473, 371);
  auto *client = new QVBoxLayout(ClientArea());
  client->setContentsMargins(0, 0, 0, 0);
  TopArea = new QVBoxLayout;
  TopArea->setContentsMargins(0, 0, 0, 0);
  client->addLayout(TopArea);
  frmBrowserFrame = new TfrmBrowserFrame(ClientArea());
  client->addWidget(frmBrowserFrame, 1);
  Bevel1 = new QFrame(ClientArea());
  Bevel1->setObjectName("Bevel1");
  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  client->addWidget(Bevel1);
  // Controls of a derived dialog go to the left of OK and Cancel.
  auto *row = static_cast<QHBoxLayout *>(ButtonRow()->layout());
  BottomArea = new QGridLayout;
  BottomArea->setContentsMargins(0, 0, 0, 0);
  // Index 0 puts the grid ahead of the stretch and the buttons that the base class placed in the
  // row.
  row->insertLayout(0, BottomArea, 1);
  // Keeps the buttons level with the first line of controls when a derived dialog makes the row
  // taller.
  row->setAlignment(btnOK, Qt::AlignTop);
  row->setAlignment(btnCancel, Qt::AlignTop);
  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName("StatusBar");
  StatusBar->setSizeGripEnabled(true);
  pnlStatus = new QWidget(StatusBar);
  pnlStatus->setObjectName("pnlStatus");
  pnlStatus->setMinimumWidth(81);
  auto *ps = new QVBoxLayout(pnlStatus);
  ps->setContentsMargins(0, 0, 0, 0);
  StatusPanel = new QLabel(StatusBar);
  StatusPanel->setObjectName("StatusPanel");
  StatusBar->addWidget(pnlStatus, 0);
  StatusBar->addWidget(StatusPanel, 1);
  layout()->addWidget(StatusBar);
  frmBrowserFrame->OnFolderChanged = [this] { FolderChanged(); };
  // Runs before siteChanged_ is set, so the initial site is referenced without a callback.
  SetSite(site);
  siteChanged_ = std::move(siteChanged);
  callbackData_ = callbackData;
}

TdlgBrowseForServerResource::~TdlgBrowseForServerResource() {
  // The browser goes before the site it shows.
  if (frmBrowserFrame) frmBrowserFrame->FreeBrowser();
  // Gives back the reference taken by SetSite. If a site was set, siteChanged_ is called here with
  // a null new site, at a time when the derived part of the dialog has already ended.
  SetSite(nullptr);
}

// False makes FormShow hide the list pane and leave the tree alone.
bool TdlgBrowseForServerResource::ShowFiles() { return false; }

std::string TdlgBrowseForServerResource::GetResult() { return Browser() ? Browser()->Folder() : std::string(); }

void TdlgBrowseForServerResource::FolderChanged() {}

// The callback runs first, while the old site is still referenced and site_ still names it. The
// early return for the same pointer matters too: releasing first could end the very object that
// AddRef then needs.
void TdlgBrowseForServerResource::SetSite(TSiteClassInformation *newSite) {
  if (newSite == site_) return;
  if (siteChanged_) siteChanged_(callbackData_, this, site_, newSite);
  if (site_) site_->Release();
  site_ = newSite;
  if (site_) site_->AddRef();
}

std::string TdlgBrowseForServerResource::StatusText() const {
  std::lock_guard<std::mutex> g(statusLock_);
  return statusText_;
}

void TdlgBrowseForServerResource::SetStatusText(const std::string &text) {
  {
    std::lock_guard<std::mutex> g(statusLock_);
    statusText_ = text;
  }
  // The event carries no text; StatusArrived reads whatever is stored by then. If "A" and "B" are
  // set before the event loop runs, both events show "B". Qt takes ownership of the event.
  QCoreApplication::postEvent(this, new QEvent(kStatusEvent));
}

void TdlgBrowseForServerResource::StatusArrived() { StatusPanel->setText(QString::fromStdString(StatusText())); }

bool TdlgBrowseForServerResource::event(QEvent *e) {
  if (e->type() == kStatusEvent) {
    StatusArrived();
    return true;
  }
  return TfrmDialogAncestor::event(e);
}

void TdlgBrowseForServerResource::FormShow() {
  TfrmDialogAncestor::FormShow();
  // The base step above runs at every show, but the browser is built and wired only at the first.
  if (shown_) return;
  shown_ = true;
  if (!ShowFiles()) frmBrowserFrame->ShowListPane(false);
  // site_ may be a plain site class, which has no profile to open; the browser then gets empty
  // names and InitialFolder is not used.
  auto *site = dynamic_cast<TSiteInformation *>(site_);
  if (site)
    frmBrowserFrame->CreateBrowser(site->FileName(), InitialFolder, true);
  else
    frmBrowserFrame->CreateBrowser("", "", true);
  TServerBrowser *browser = Browser();
  if (!browser) return;
  // CreateBrowser made the list widget visible, so the dialog's own choice is applied after it.
  if (browser->ListView()) browser->ListView()->Widget()->setVisible(ShowFiles());
  // Moves the browser's status bar into the dialog's first panel. setParent hides a widget, hence
  // the explicit setVisible.
  if (QStatusBar *own = browser->StatusBar()) {
    browser->SetShowOnlyLastStatusPanel(true);
    own->setParent(pnlStatus);
    pnlStatus->layout()->addWidget(own);
    own->setVisible(true);
  }
  // Listing progress and the server's errors reach the second panel; both
  // may come from a worker, so the text is posted.
  browser->OnListingProgress = [this](TFTPBrowserInterface *) {
    if (TServerBrowser *b = Browser()) SetStatusText(b->ListingProgressText());
  };
  // A failure shows with the server's last refusal, as "Unable to connect
  // ...: 530 Login incorrect.", so the user learns why.
  browser->SetLogHandler([this](TInternetServer *, TSocketConnection *, const std::string &text, TLogInfoType type) {
    if (type != liError || text.empty()) return;
    // A server's refusal is an error reply (its code first).
    if (text[0] >= '4' && text[0] <= '5') {
      {
        // The lock covers only the copy: SetStatusText takes the same non-recursive mutex, so
        // calling it inside this block would deadlock.
        std::lock_guard<std::mutex> g(statusLock_);
        lastRefusal_ = text;
      }
      SetStatusText(text);
      return;
    }
    std::string refusal;
    {
      std::lock_guard<std::mutex> g(statusLock_);
      // The swap empties the stored refusal, so it is appended once. "530 Login incorrect." is
      // shown and kept; a following "Unable to connect" takes it along, and the next error without
      // a reply code stands alone.
      refusal.swap(lastRefusal_);
    }
    SetStatusText(refusal.empty() ? text : text + ": " + refusal);
  });
}

// Undoes the wiring of FormShow while the browser lives on. The status bar returns to the list
// pane, and the two handlers, which capture this dialog, are cleared. The parent check makes a
// second call harmless to the status bar.
void TdlgBrowseForServerResource::FormClose() {
  TServerBrowser *browser = Browser();
  if (!browser) return;
  if (QStatusBar *own = browser->StatusBar(); own && own->parentWidget() == pnlStatus) {
    own->setParent(frmBrowserFrame->pnlListView);
    if (frmBrowserFrame->pnlListView->layout()) frmBrowserFrame->pnlListView->layout()->addWidget(own);
  }
  browser->SetLogHandler(nullptr);
  browser->OnListingProgress = nullptr;
}

// Accepting and rejecting both pass through here, so the handlers are detached however the dialog
// closes. The browser itself stays for GetResult.
void TdlgBrowseForServerResource::done(int r) {
  FormClose();
  TfrmDialogAncestor::done(r);
}

bool ExecuteBrowseDialog(const TBrowseDialogFactory &dialogClass, QWidget *ownerForm, TSiteClassInformation *site,
                         std::string &path, TdlgBrowseForServerResource::TSiteChangedEvent siteChanged,
                         void *callbackData) {
  // path serves both ways: it is the start folder on entry and is overwritten only on OK.
  std::unique_ptr<TdlgBrowseForServerResource> dialog(
      dialogClass(ownerForm, path, std::move(siteChanged), callbackData, site));
  if (!dialog) return false;
  const bool ok = dialog->exec() == mrOK && dialog->Browser() != nullptr;
  // Read while the dialog still exists, since the result comes from its widgets or its browser.
  if (ok) path = dialog->GetResult();
  return ok;
}

// ---------------------------------------------------------------- folder dialog

std::string TdlgBrowseForServerFolder::GetResult() { return edtFolder ? edtFolder->text().toStdString() : ""; }

// Each folder change overwrites the path box. Until then a typed path stands, and GetResult
// returns the box's text, not the browser's folder.
void TdlgBrowseForServerFolder::FolderChanged() {
  TdlgBrowseForServerResource::FolderChanged();
  if (edtFolder && Browser()) edtFolder->setText(QString::fromStdString(Browser()->Folder()));
}

void TdlgBrowseForServerFolder::FormShow() {
  // The box is made before the base FormShow, which creates the browser; a folder reported during
  // that step can then already be shown in it.
  if (!edtFolder) {
    edtFolder = new QLineEdit(ButtonRow());
    edtFolder->setObjectName("edtFolder");
    edtFolder->setMinimumWidth(297);
    BottomArea->addWidget(edtFolder, 0, 0);
    // Tab order: tree, path box, OK, Cancel.
    QWidget::setTabOrder(frmBrowserFrame->TreeView, edtFolder);
    QWidget::setTabOrder(edtFolder, btnOK);
    QWidget::setTabOrder(btnOK, btnCancel);
  }
  TdlgBrowseForServerResource::FormShow();
  setWindowTitle(QStringLiteral("Browse for Folder"));
}

bool BrowseForServerFolder(TSiteClassInformation *site, const std::string &initialFolder, bool keepOnCancel,
                           std::string &result, QWidget *ownerForm) {
  result = initialFolder;
  const bool ok = ExecuteBrowseDialog(
      [](QWidget *owner, const std::string &folder, TdlgBrowseForServerResource::TSiteChangedEvent changed, void *data,
         TSiteClassInformation *s) { return new TdlgBrowseForServerFolder(owner, folder, std::move(changed), data, s); },
      ownerForm, site, result, nullptr, nullptr);
  // For a start folder of "/pub", Cancel gives "/pub" with keepOnCancel and an empty string
  // without it.
  if (!ok) result = keepOnCancel ? initialFolder : std::string();
  return ok;
}

void InstallBrowseServerFolderHook() {
  SetBrowseServerFolderHook([](TServerBrowser &browser, std::string &folder) {
    TSiteInformation *site = browser.GetSite();
    std::string result;
    const bool ok = BrowseForServerFolder(site, folder, true, result, browser.Owner() ? browser.Owner()->window() : nullptr);
    // The caller's folder is written only on OK, so a cancelled dialog leaves it as it was.
    if (ok) folder = result;
    return ok;
  });
}

}  // namespace ferlo::ui
