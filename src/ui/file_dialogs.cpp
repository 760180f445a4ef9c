/*
 * Implements the dialogs that pick files on a server to open or save, the functions that run them,
 * and a chooser for local folders. The shared base builds its actions and toolbar at construction
 * and its quick connect bar at the first FormShow; from then on the state of btnConnect decides
 * whether QuickConnect opens a site or drops it, and EnableControls brings the widgets into line.
 * Selection and folder changes in the browser flow back into the file name, the folder box and the
 * actions. The wrapper functions run a dialog modally, then start the download or let
 * SaveFilesToServer fill the transfer queue.
 */
#include "ui/file_dialogs.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <set>

#include "ftp/folder.h"
#include "ftp/ftp_browser_interface.h"
#include "queue/queue_item.h"
#include "queue/queue_manager.h"
#include "rtl/ascii.h"
#include "rtl/debug_log.h"
#include "rtl/format.h"
#include "rtl/stream.h"
#include "rtl/string_list.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "ui/server_browser.h"
#include "util/paths.h"
#include "util/texts.h"
#include "util/url.h"

namespace ferlo::ui {

namespace {

// Qt leaves the numbers from QEvent::User upwards to applications, so the message number is added
// to that base.
const QEvent::Type kHistoryEvent = static_cast<QEvent::Type>(QEvent::User + kQuickConnectHistoryMessage);

// Carries a choice from the host box's list through the event queue to
// TdlgBrowseForServerFileBase::event. Qt deletes a posted event after delivery.
class THistoryEvent : public QEvent {
 public:
  explicit THistoryEvent(int index) : QEvent(kHistoryEvent), Index(index) {}
  int Index;
};

// Q and S convert by way of UTF-8, the encoding Qt assumes for std::string.
QString Q(const std::string &s) { return QString::fromStdString(s); }
std::string S(const QString &s) { return s.toStdString(); }

// The last component of a local path.
std::string LocalName(const std::string &path) {
  // "/a/b.txt" gives "b.txt", a path without a slash comes back whole, and "/a/" gives an empty
  // name.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
// The part of a local path before the name, with its slash: "/a/b.txt" gives "/a/", and a bare
// name gives an empty string. Joined with LocalName it gives the path again.
std::string LocalFolder(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

QIcon StdIcon(QStyle::StandardPixmap p) { return QApplication::style()->standardIcon(p); }

TLocalFolderBrowser &LocalFolderBrowserHook() {
  static TLocalFolderBrowser hook;
  return hook;
}

}  // namespace

// Hands back the previous browser, so that a caller can put it in again afterwards. An empty one
// brings back the Qt dialog in BrowseForLocalFolder.
TLocalFolderBrowser SetLocalFolderBrowser(TLocalFolderBrowser browser) {
  TLocalFolderBrowser old = std::move(LocalFolderBrowserHook());
  LocalFolderBrowserHook() = std::move(browser);
  return old;
}

// ---------------------------------------------------------------- host box

TQuickConnectComboBox::TQuickConnectComboBox(QWidget *parent, TdlgBrowseForServerFileBase *owner)
    : QComboBox(parent), owner_(owner) {
  setEditable(true);
  // Text the user enters must not become a list item: the list mirrors the stored history and is
  // filled by FillHistoryList alone.
  setInsertPolicy(QComboBox::NoInsert);
  lineEdit()->installEventFilter(this);
}

bool TQuickConnectComboBox::eventFilter(QObject *watched, QEvent *event) {
  if (watched == lineEdit() && event->type() == QEvent::KeyPress) {
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->matches(QKeySequence::Paste)) {
      // The paste is done here, ahead of the normal handling, so that the text is in place when
      // the owner splits it as a URL. Returning true keeps it from being pasted a second time.
      lineEdit()->paste();
      if (owner_) owner_->ParseQuickConnectText();
      return true;
    }
  }
  return QComboBox::eventFilter(watched, event);
}

// ---------------------------------------------------------------- file dialog base

TdlgBrowseForServerFileBase::TdlgBrowseForServerFileBase(QWidget *ownerForm, const std::string &initialFolder,
                                                         TSiteChangedEvent siteChanged, void *callbackData,
                                                         TSiteClassInformation *site)
    : TdlgBrowseForServerResource(ownerForm, initialFolder, std::move(siteChanged), callbackData, site) {
  resize(473, 420);
  // The actions and the view style menu must exist before the toolbar, whose buttons are bound to
  // them.
  BuildActions();
  BuildToolbar();
  lblFileName = new QLabel(QStringLiteral("File &name:"), ButtonRow());
  lblFileName->setObjectName("lblFileName");
  edtFileName = new QLineEdit(ButtonRow());
  edtFileName->setObjectName("edtFileName");
  edtFileName->setMinimumWidth(281);
  lblFileName->setBuddy(edtFileName);
  BottomArea->addWidget(lblFileName, 0, 0);
  BottomArea->addWidget(edtFileName, 0, 1);
  BottomArea->setColumnStretch(1, 1);
  // textEdited fires for typing but not for setText, so names filled in by SelectionChanged do not
  // run edtFileNameChange.
  QObject::connect(edtFileName, &QLineEdit::textEdited, this, [this] { edtFileNameChange(); });
  setFocusProxy(nullptr);
}

TdlgBrowseForServerFileBase::~TdlgBrowseForServerFileBase() {
  // Closing keeps the Save Password choice.
  if (btnSavePassword) GlobalOptions().SaveQuickConnectPasswords = btnSavePassword->isChecked();
}

QList<QAction *> TdlgBrowseForServerFileBase::Actions() const {
  return {actnRefresh,          actnRename,           actnProperties,          actnBrowseBack,
          actnBrowseForward,    actnUpOneLevel,       actnCreateFolder,        actnViewStyleChange,
          actnViewStyleLargeIcons, actnViewStyleSmallIcons, actnViewStyleList, actnViewStyleDetails,
          actnViewStyleThumbnails, actnDelete};
}

void TdlgBrowseForServerFileBase::BuildActions() {
  // Makes one action and adds it to the dialog itself. Without that an action that sits in no menu
  // or button would have no working shortcut, since Qt listens only for actions that belong to a
  // widget.
  auto make = [this](const char *name, const char *caption, QKeySequence key, int help, QIcon icon) {
    auto *a = new QAction(icon, QString::fromUtf8(caption), this);
    a->setObjectName(name);
    if (!key.isEmpty()) a->setShortcut(key);
    a->setProperty("helpContext", help);
    a->setShortcutContext(Qt::WindowShortcut);
    addAction(a);
    return a;
  };
  actnRefresh = make("actnRefresh", "Refres&h", QKeySequence(Qt::Key_F5), 24, StdIcon(QStyle::SP_BrowserReload));
  actnRename = make("actnRename", "Rena&me", QKeySequence(Qt::Key_F2), 88, StdIcon(QStyle::SP_FileDialogDetailedView));
  actnProperties = make("actnProperties", "P&roperties", QKeySequence(Qt::ALT | Qt::Key_Return), 91,
                        StdIcon(QStyle::SP_FileDialogInfoView));
  // Return and the Enter of the numeric keypad are different keys to Qt, so both are listed.
  actnProperties->setShortcuts({QKeySequence(Qt::ALT | Qt::Key_Return), QKeySequence(Qt::ALT | Qt::Key_Enter)});
  actnBrowseBack = make("actnBrowseBack", "Back", QKeySequence(Qt::ALT | Qt::Key_Left), 25, StdIcon(QStyle::SP_ArrowBack));
  actnBrowseForward =
      make("actnBrowseForward", "Forward", QKeySequence(Qt::ALT | Qt::Key_Right), 26, StdIcon(QStyle::SP_ArrowForward));
  actnBrowseForward->setText(QString());
  // With its text cleared the action would have no tooltip to fall back on, so one is set here;
  // UpdateActions later replaces it with the browser's hint.
  actnBrowseForward->setToolTip(QStringLiteral("Forward"));
  // Backspace and Del act only in the views (eventFilter); the menus show them.
  actnUpOneLevel = make("actnUpOneLevel", "Up One Level", QKeySequence(), 31, StdIcon(QStyle::SP_FileDialogToParent));
  actnUpOneLevel->setShortcut(QKeySequence(Qt::Key_Backspace));
  actnUpOneLevel->setShortcutContext(Qt::WidgetShortcut);
  actnCreateFolder = make("actnCreateFolder", "Create &New Folder", QKeySequence(Qt::CTRL | Qt::Key_N), 87,
                          StdIcon(QStyle::SP_FileDialogNewFolder));
  actnViewStyleChange =
      make("actnViewStyleChange", "Change ViewStyle", QKeySequence(), 33, StdIcon(QStyle::SP_FileDialogListView));
  actnViewStyleLargeIcons = make("actnViewStyleLargeIcons", "Large Icons", QKeySequence(), 0, StdIcon(QStyle::SP_FileIcon));
  actnViewStyleSmallIcons = make("actnViewStyleSmallIcons", "Small Icons", QKeySequence(), 0, StdIcon(QStyle::SP_FileIcon));
  actnViewStyleList = make("actnViewStyleList", "List", QKeySequence(), 0, StdIcon(QStyle::SP_FileDialogListView));
  actnViewStyleDetails =
      make("actnViewStyleDetails", "Details", QKeySequence(), 0, StdIcon(QStyle::SP_FileDialogDetailedView));
  actnViewStyleThumbnails = make("actnViewStyleThumbnails", "Thumbnails", QKeySequence(), 0, StdIcon(QStyle::SP_FileIcon));
  actnViewStyleThumbnails->setVisible(false);
  actnDelete = make("actnDelete", "&Delete", QKeySequence(), 0, StdIcon(QStyle::SP_TrashIcon));
  actnDelete->setShortcut(QKeySequence(Qt::Key_Delete));
  actnDelete->setShortcutContext(Qt::WidgetShortcut);
  // The tags run from 0 for Large Icons to 4 for Thumbnails. They are passed to SetViewStyle and
  // compared with ViewStyle in UpdateActions, so the order of this list must match the browser's
  // numbering, and the hidden Thumbnails action keeps its place in it.
  int tag = 0;
  for (QAction *a : {actnViewStyleLargeIcons, actnViewStyleSmallIcons, actnViewStyleList, actnViewStyleDetails,
                     actnViewStyleThumbnails}) {
    a->setCheckable(true);
    a->setData(tag);
    // The tag is captured by value, as the variable goes on counting. UpdateActions then moves the
    // check mark, because these actions are not in an exclusive group and Qt would only toggle the
    // one clicked.
    QObject::connect(a, &QAction::triggered, this, [this, tag] {
      if (TServerBrowser *b = Browser()) b->SetViewStyle(tag);
      UpdateActions();
    });
    ++tag;
  }

  QObject::connect(actnRefresh, &QAction::triggered, this, [this] {
    if (TServerBrowser *b = Browser()) b->Refresh();
  });
  QObject::connect(actnRename, &QAction::triggered, this, [this] {
    if (TServerBrowser *b = Browser()) b->RenameFocused();
  });
  QObject::connect(actnProperties, &QAction::triggered, this, [this] {
    if (TServerBrowser *b = Browser()) b->ShowProperties();
  });
  QObject::connect(actnBrowseBack, &QAction::triggered, this, [this] {
    if (TServerBrowser *b = Browser()) b->GoBack();
  });
  QObject::connect(actnBrowseForward, &QAction::triggered, this, [this] {
    if (TServerBrowser *b = Browser()) b->GoForward();
  });
  QObject::connect(actnUpOneLevel, &QAction::triggered, this, [this] {
    if (TServerBrowser *b = Browser()) b->GoUp();
  });
  QObject::connect(actnCreateFolder, &QAction::triggered, this, [this] { actnCreateFolderExecute(); });
  QObject::connect(actnViewStyleChange, &QAction::triggered, this, [this] {
    if (TServerBrowser *b = Browser()) b->CycleViewStyle();
    UpdateActions();
  });
  QObject::connect(actnDelete, &QAction::triggered, this, [this] {
    if (TServerBrowser *b = Browser()) b->DeleteSelection();
  });

  mnuViewStyles = new QMenu(this);
  mnuViewStyles->setObjectName("mnuViewStyles");
  mnuViewStyles->addActions({actnViewStyleLargeIcons, actnViewStyleSmallIcons, actnViewStyleList,
                             actnViewStyleDetails, actnViewStyleThumbnails});
  mnuContextListView = new QMenu(this);
  mnuContextListView->setObjectName("mnuContextListView");
  mnuContextListView->addAction(actnRefresh);
  mnuContextListView->addSeparator();
  mnuContextListView->addAction(actnBrowseBack);
  mnuContextListView->addAction(actnUpOneLevel);
  mnuContextListView->addSeparator();
  QMenu *styles = mnuContextListView->addMenu(QStringLiteral("Change ViewStyle"));
  styles->addActions(mnuViewStyles->actions());
  mnuContextListView->addSeparator();
  mnuContextListView->addAction(actnCreateFolder);
  mnuContextListView->addSeparator();
  mnuContextListView->addAction(actnDelete);
  mnuContextListView->addAction(actnRename);
  mnuContextListView->addAction(actnProperties);
  // The state is worked out again as the menu opens, so it fits the selection of that moment.
  QObject::connect(mnuContextListView, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
}

void TdlgBrowseForServerFileBase::BuildToolbar() {
  pnlToolbar = new QWidget(ClientArea());
  pnlToolbar->setObjectName("pnlToolbar");
  auto *row = new QHBoxLayout(pnlToolbar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  lblFolder = new QLabel(QStringLiteral("&Folder:"), pnlToolbar);
  lblFolder->setObjectName("lblFolder");
  Combo = new QComboBox(pnlToolbar);
  Combo->setObjectName("Combo");
  Combo->setMinimumWidth(249);
  lblFolder->setBuddy(Combo);
  row->addWidget(lblFolder);
  row->addWidget(Combo, 1);
  auto button = [this, row](const char *name, QAction *action) {
    auto *b = new QToolButton(pnlToolbar);
    b->setObjectName(name);
    // The button takes icon, tooltip and enabled state from the action and follows later changes,
    // so UpdateActions has no need to touch the buttons.
    b->setDefaultAction(action);
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b->setAutoRaise(true);
    // A click on the toolbar leaves the keyboard focus in the view, where Backspace and Del are
    // handled.
    b->setFocusPolicy(Qt::NoFocus);
    row->addWidget(b);
    return b;
  };
  btnUpOneLevel = button("btnUpOneLevel", actnUpOneLevel);
  btnBrowseBack = button("btnBrowseBack", actnBrowseBack);
  btnBrowseForward = button("btnBrowseForward", actnBrowseForward);
  btnRefresh = button("btnRefresh", actnRefresh);
  btnCreateFolder = button("btnCreateFolder", actnCreateFolder);
  btnViewStyle = button("btnViewStyle", actnViewStyleChange);
  // The button itself steps to the next view style; the arrow beside it opens the menu of styles.
  btnViewStyle->setPopupMode(QToolButton::MenuButtonPopup);
  btnViewStyle->setMenu(mnuViewStyles);
  btnViewStyle->setMinimumWidth(32);
  // activated is sent for a choice by the user and not for setCurrentIndex, so FillFolderCombo can
  // set the index without starting another folder change.
  QObject::connect(Combo, &QComboBox::activated, this, [this](int index) { ComboChange(index); });
}

// Builds the bar with host, port, user, password and the two buttons. FormShow calls it once;
// until then cbHost, btnConnect and the other widgets made here do not exist, which is why
// EnableControls and UpdateConnectButton test for them.
void TdlgBrowseForServerFileBase::BuildQuickConnect() {
  pnlQuickConnect = new QWidget(ClientArea());
  pnlQuickConnect->setObjectName("pnlQuickConnect");
  auto *row = new QHBoxLayout(pnlQuickConnect);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(3);
  auto bevel = [this] {
    auto *f = new QFrame(pnlQuickConnect);
    f->setFrameShape(QFrame::VLine);
    f->setFrameShadow(QFrame::Sunken);
    return f;
  };
  auto *lblHost = new QLabel(QStringLiteral("Host:"), pnlQuickConnect);
  cbHost = new TQuickConnectComboBox(pnlQuickConnect, this);
  cbHost->setObjectName("cbHost");
  cbHost->setMinimumWidth(129);
  lblHost->setBuddy(cbHost);
  edtPort = new QSpinBox(pnlQuickConnect);
  edtPort->setObjectName("edtPort");
  edtPort->setRange(0, 32767);
  edtPort->setValue(21);
  edtPort->setGroupSeparatorShown(false);
  edtPort->setWrapping(false);
  edtPort->setMinimumWidth(57);
  auto *lblUser = new QLabel(QStringLiteral("ID:"), pnlQuickConnect);
  edtUserName = new QLineEdit(pnlQuickConnect);
  edtUserName->setObjectName("edtUserName");
  edtUserName->setMinimumWidth(63);
  lblUser->setBuddy(edtUserName);
  auto *lblPassword = new QLabel(QStringLiteral("P/W:"), pnlQuickConnect);
  edtPassword = new QLineEdit(pnlQuickConnect);
  edtPassword->setObjectName("edtPassword");
  edtPassword->setEchoMode(QLineEdit::Password);
  edtPassword->setMinimumWidth(67);
  lblPassword->setBuddy(edtPassword);
  btnConnect = new QToolButton(pnlQuickConnect);
  btnConnect->setObjectName("btnConnect");
  btnConnect->setCheckable(true);
  // Off until UpdateConnectButton finds enough in the fields to connect with.
  btnConnect->setEnabled(false);
  btnConnect->setIcon(StdIcon(QStyle::SP_DriveNetIcon));
  btnConnect->setToolTip(QStringLiteral("Connect"));
  btnConnect->setStatusTip(QStringLiteral("Connects to a server using the properties provided on the Quick Connect toolbar"));
  btnConnect->setMinimumSize(23, 25);
  btnSavePassword = new QToolButton(pnlQuickConnect);
  btnSavePassword->setObjectName("btnSavePassword");
  btnSavePassword->setCheckable(true);
  btnSavePassword->setChecked(GlobalOptions().SaveQuickConnectPasswords);
  btnSavePassword->setIcon(StdIcon(QStyle::SP_DialogSaveButton));
  btnSavePassword->setToolTip(QStringLiteral("Save Password"));
  btnSavePassword->setMinimumSize(23, 25);
  row->addWidget(lblHost);
  row->addWidget(cbHost, 1);
  row->addWidget(edtPort);
  row->addWidget(bevel());
  row->addWidget(lblUser);
  row->addWidget(edtUserName);
  row->addWidget(lblPassword);
  row->addWidget(edtPassword);
  row->addWidget(bevel());
  row->addWidget(btnConnect);
  row->addWidget(btnSavePassword);

  // Enter in a field acts like a click. setChecked does not send clicked, so QuickConnect is
  // called by hand after the button is put down, the state it reads as a wish to connect.
  auto pressConnect = [this] {
    if (!btnConnect->isEnabled()) return;
    btnConnect->setChecked(true);
    QuickConnect();
  };
  QObject::connect(cbHost, &QComboBox::editTextChanged, this, [this] { UpdateConnectButton(); });
  QObject::connect(cbHost, &QComboBox::activated, this, [this](int index) {
    // Posted instead of handled at once: the box first finishes its own handling of the choice,
    // then event() replaces the masked text with the stored entry.
    QCoreApplication::postEvent(this, new THistoryEvent(index));
  });
  QObject::connect(cbHost->lineEdit(), &QLineEdit::returnPressed, this, pressConnect);
  QObject::connect(edtPort, &QSpinBox::valueChanged, this, [this] { UpdateConnectButton(); });
  QObject::connect(edtUserName, &QLineEdit::textChanged, this, [this] { UpdateConnectButton(); });
  QObject::connect(edtPassword, &QLineEdit::textChanged, this, [this] { UpdateConnectButton(); });
  QObject::connect(edtPort, &QSpinBox::editingFinished, this, [] {});
  // The spin box offers no direct access to its editor, so it is looked up among its children, and
  // the loop allows for it not being found.
  for (QLineEdit *e : {edtPort->findChild<QLineEdit *>(), edtUserName, edtPassword})
    if (e) QObject::connect(e, &QLineEdit::returnPressed, this, pressConnect);
  // Qt toggles a checkable button before it sends clicked, so QuickConnect already sees the new
  // state: down means connect, up means disconnect.
  QObject::connect(btnConnect, &QToolButton::clicked, this, [this] { QuickConnect(); });
}

void TdlgBrowseForServerFileBase::FillHistoryList() {
  const std::string kept = S(cbHost->currentText());
  // Refilling changes the edit text several times over; with the signals blocked
  // UpdateConnectButton does not run for each of these steps.
  QSignalBlocker block(cbHost);
  cbHost->clear();
  const TStringList &history = GlobalOptions().QuickConnectHistory();
  // The item's text is what the user sees, with the password masked if the option asks for it; the
  // item's data keeps the entry as stored, which event() reads.
  for (int i = 0; i < history.Count(); ++i)
    cbHost->addItem(Q(MaskURLPassword(history[i], GlobalOptions().HidePasswords)), Q(history[i]));
  // Adding items to an empty box selects the first one and puts it in the edit field. The
  // selection is removed and the text from before the refill restored.
  cbHost->setCurrentIndex(-1);
  cbHost->setEditText(Q(kept));
}

bool TdlgBrowseForServerFileBase::event(QEvent *e) {
  if (e->type() == kHistoryEvent) {
    const int index = static_cast<THistoryEvent *>(e)->Index;
    // The index is checked on arrival because the list may have been refilled while the event
    // waited in the queue.
    if (index >= 0 && index < cbHost->count()) {
      // The stored entry, with its password, is what is parsed.
      cbHost->setEditText(cbHost->itemData(index).toString());
      ParseQuickConnectText();
    }
    return true;
  }
  return TdlgBrowseForServerResource::event(e);
}

// The first show builds the bar, lets the base do its part, then hooks up the browser and fills
// the fields. Later shows go straight to the base, as a second pass would add another bar and
// connect the signals twice.
void TdlgBrowseForServerFileBase::FormShow() {
  if (built_) {
    TdlgBrowseForServerResource::FormShow();
    return;
  }
  built_ = true;
  // The bar goes above the toolbar, a bevel between them.
  BuildQuickConnect();
  ToolbarBevel = new QFrame(ClientArea());
  ToolbarBevel->setFrameShape(QFrame::HLine);
  ToolbarBevel->setFrameShadow(QFrame::Sunken);
  TopArea->addWidget(pnlQuickConnect);
  TopArea->addWidget(ToolbarBevel);
  TopArea->addWidget(pnlToolbar);
  TdlgBrowseForServerResource::FormShow();
  FillHistoryList();
  // Comes after the base's FormShow because it works on the browser's views; it does nothing when
  // there is no browser or list.
  HookBrowser();
  // Tab order: the bar, the toolbar, the tree, the list, the name, OK, Cancel.
  QWidget *order[] = {cbHost, edtPort, edtUserName, edtPassword, Combo, frmBrowserFrame->TreeView};
  for (size_t i = 0; i + 1 < std::size(order); ++i) QWidget::setTabOrder(order[i], order[i + 1]);
  QWidget *last = frmBrowserFrame->TreeView;
  if (TServerBrowser *b = Browser(); b && b->ListView()) {
    QWidget::setTabOrder(last, b->ListView()->Details());
    QWidget::setTabOrder(b->ListView()->Details(), b->ListView()->List());
    last = b->ListView()->List();
  }
  QWidget::setTabOrder(last, edtFileName);
  QWidget::setTabOrder(edtFileName, btnOK);
  QWidget::setTabOrder(btnOK, btnCancel);
  if (auto *site = dynamic_cast<TSiteInformation *>(Site())) {
    // A dialog opened with a site starts in the connected state. setChecked sends no clicked, so
    // this does not run QuickConnect; the fields below are filled from the site instead.
    btnConnect->setChecked(true);
    cbHost->setEditText(Q(site->HostName()));
    edtPort->setValue(site->Port);
    edtUserName->setText(Q(site->UserName()));
    edtPassword->setText(Q(site->Password()));
  }
  EnableControls();
  // These lines follow EnableControls because that also moves the focus. The file name gets it, or
  // the host box when there is no site to browse yet.
  edtFileName->setFocus();
  if (!SiteShown()) cbHost->setFocus();
}

// Connects the browser's two list views, its tree and its selection to the dialog. The event
// filter set here is what brings Backspace and Del to eventFilter.
void TdlgBrowseForServerFileBase::HookBrowser() {
  TServerBrowser *b = Browser();
  if (!b || !b->ListView()) return;
  TBrowserListView *lv = b->ListView();
  // Both views get the same treatment, since the user can switch between them by changing the view
  // style.
  for (QAbstractItemView *v : {static_cast<QAbstractItemView *>(lv->List()), static_cast<QAbstractItemView *>(lv->Details())}) {
    v->setContextMenuPolicy(Qt::CustomContextMenu);
    // The position comes in viewport coordinates, so it is the viewport, not the view with its
    // headers, that maps it to the screen.
    QObject::connect(v, &QWidget::customContextMenuRequested, this,
                     [this, v](const QPoint &at) { mnuContextListView->popup(v->viewport()->mapToGlobal(at)); });
    v->installEventFilter(this);
  }
  frmBrowserFrame->TreeView->installEventFilter(this);
  b->OnFileActivate = [this](TBrowser *) {
    // An opened file is the choice: OK, when OK may be pressed.
    if (btnOK->isEnabled()) btnOK->click();
  };
  // Two signals are needed: the focused row can move without the selection changing, and only a
  // changed selection rewrites the file name.
  QObject::connect(lv->Selection(), &QItemSelectionModel::selectionChanged, this, [this] { SelectionChanged(); });
  QObject::connect(lv->Selection(), &QItemSelectionModel::currentChanged, this, [this] { UpdateActions(); });
}

bool TdlgBrowseForServerFileBase::EditingLabel() const {
  TServerBrowser *b = Browser();
  if (!b || !b->ListView()) return false;
  // A label being edited has its editor, a line edit inside the view, focused.
  auto *current = b->ListView()->Current();
  QWidget *focus = QApplication::focusWidget();
  return current && focus && qobject_cast<QLineEdit *>(focus) && current->isAncestorOf(focus);
}

// Handles Backspace in the list and the tree, and Del in the list only, both without modifiers.
// While a label is being edited the keys are left alone, so that they delete characters and not
// files.
bool TdlgBrowseForServerFileBase::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress) {
    auto *key = static_cast<QKeyEvent *>(event);
    TServerBrowser *b = Browser();
    const bool inList = b && b->ListView() &&
                        (watched == b->ListView()->List() || watched == b->ListView()->Details());
    const bool inTree = watched == frmBrowserFrame->TreeView;
    if (key->key() == Qt::Key_Backspace && key->modifiers() == Qt::NoModifier && (inList || inTree) &&
        !EditingLabel()) {
      // The enabled state may be out of date, so it is refreshed before it is tested. The key is
      // used up even if the action is disabled and does not reach the view.
      UpdateActions();
      if (actnUpOneLevel->isEnabled()) actnUpOneLevel->trigger();
      return true;
    }
    if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier && inList && !EditingLabel()) {
      UpdateActions();
      if (actnDelete->isEnabled()) actnDelete->trigger();
      return true;
    }
  }
  return TdlgBrowseForServerResource::eventFilter(watched, event);
}

// Derives the state of the actions from the browser alone, so it can be called at any time and any
// number of times. Without a browser everything is disabled; without a site only the view styles
// stay available; renaming, properties and deleting need a selection.
void TdlgBrowseForServerFileBase::UpdateActions() {
  TServerBrowser *b = Browser();
  const bool hasSite = b && b->GetSite() != nullptr;
  const bool selected = b && b->ListView() && b->ListView()->SelectedCount() > 0;
  actnRefresh->setEnabled(hasSite);
  actnRename->setEnabled(selected);
  actnProperties->setEnabled(selected);
  const bool back = b && b->CanGoBack(), forward = b && b->CanGoForward();
  actnBrowseBack->setEnabled(back);
  actnBrowseForward->setEnabled(forward);
  actnBrowseBack->setToolTip(back ? Q(b->GetBackHint()) : QStringLiteral("Back"));
  actnBrowseForward->setToolTip(forward ? Q(b->GetForwardHint()) : QStringLiteral("Forward"));
  actnUpOneLevel->setEnabled(hasSite);
  actnCreateFolder->setEnabled(hasSite);
  actnViewStyleChange->setEnabled(hasSite);
  for (QAction *a : {actnViewStyleLargeIcons, actnViewStyleSmallIcons, actnViewStyleList, actnViewStyleDetails,
                     actnViewStyleThumbnails}) {
    a->setEnabled(b != nullptr);
    a->setChecked(b && static_cast<int>(b->ViewStyle()) == a->data().toInt());
  }
  actnDelete->setEnabled(selected);
}

void TdlgBrowseForServerFileBase::FolderChanged() {
  TdlgBrowseForServerResource::FolderChanged();
  FillFolderCombo(Browser() ? Browser()->Folder() : std::string());
  UpdateActions();
}

// Fills the box with the root, then the children of every folder met on the way down the path. For
// "/pub/docs" that is the root, all children of the root, then all children of pub, with docs
// selected. Each item keeps its full path as data, which ComboChange reads.
void TdlgBrowseForServerFileBase::FillFolderCombo(const std::string &folder) {
  Combo->clear();
  TServerBrowser *b = Browser();
  if (!b || !b->Interface()) return;
  TFolder *shown = b->Interface()->Folder();
  if (!shown) return;
  // The interface gives the folder on show; its parents are followed up to the root, where the
  // walk down begins.
  TFolder *root = shown;
  while (root->Parent()) root = root->Parent();
  const char sep = b->Separator();
  auto add = [this](TFolder *f, int level, const std::string &name) {
    Combo->addItem(StdIcon(level == 0 ? QStyle::SP_DriveNetIcon : QStyle::SP_DirIcon),
                   QString(level * 4, QLatin1Char(' ')) + Q(name), Q(f->Path()));
    Combo->setItemData(Combo->count() - 1, level, Qt::UserRole + 1);
  };
  // A root without a name is shown as the separator.
  add(root, 0, root->Name().empty() ? std::string(1, sep) : root->Name());
  int selectedIndex = 0;
  TFolder *current = root;
  int level = 1;
  size_t pos = 0;
  while (current && pos < folder.size()) {
    size_t next = folder.find(sep, pos);
    // The last component has no separator after it, so it ends with the string. pos then lies past
    // the end and the loop finishes.
    if (next == std::string::npos) next = folder.size();
    const std::string component = folder.substr(pos, next - pos);
    pos = next + 1;
    // Leading and doubled separators give empty components, which are skipped without going a
    // level deeper.
    if (component.empty()) continue;
    TFolder *found = nullptr;
    for (int i = 0; i < current->ChildCount(); ++i) {
      TFolder *child = current->Child(i);
      add(child, level, child->Name());
      // Names are compared without regard to case and the first match counts; the remaining
      // children are still added.
      if (!found && SameText(child->Name(), component)) {
        found = child;
        selectedIndex = Combo->count() - 1;
      }
    }
    // A component with no matching child leaves null here. The loop then ends, and the deepest
    // folder found so far stays selected.
    current = found;
    ++level;
  }
  Combo->setCurrentIndex(selectedIndex);
}

void TdlgBrowseForServerFileBase::ComboChange(int index) {
  TServerBrowser *b = Browser();
  if (!b || index < 0) return;
  b->SetFolder(S(Combo->itemData(index).toString()));
}

// Carries the selected files into the file name field. One file gives its plain name, which stays
// editable; a.txt and b.txt give both names in quotes, and the field is disabled. Folders are only
// counted, so selecting nothing but folders keeps the name already there, and a read-only field is
// never changed.
void TdlgBrowseForServerFileBase::SelectionChanged() {
  TServerBrowser *b = Browser();
  UpdateActions();
  if (!b || !b->ListView()) return;
  int folders = 0, files = 0;
  std::string text, single;
  for (int row : b->SelectedItems()) {
    if (b->IsFolder(row)) {
      ++folders;
      continue;
    }
    ++files;
    single = b->GetItemName(row);
    text = Format("%s \"%s\" ", text, single);
  }
  if (!edtFileName->isReadOnly() && files > 0) {
    if (files == 1) {
      edtFileName->setText(Q(single));
      edtFileName->setEnabled(true);
    } else {
      edtFileName->setText(Q(Trim(text)));
      edtFileName->setEnabled(false);
    }
  }
  const bool editing = EditingLabel();
  btnOK->setEnabled(!edtFileName->text().isEmpty());
  // With exactly one folder selected, or a label being edited, OK is not the default button, so
  // Enter is left to the view or the editor.
  btnOK->setDefault(!editing && !(folders == 1 && files == 0));
  // Follows the default state, because an auto-default button would otherwise take Enter again
  // once it has the focus.
  btnOK->setAutoDefault(btnOK->isDefault());
  btnCancel->setProperty("isCancel", !editing);
}

void TdlgBrowseForServerFileBase::edtFileNameChange() {
  btnOK->setEnabled(SiteShown() && !edtFileName->text().isEmpty());
  // Typing a name makes OK the default again after SelectionChanged or a new folder has taken that
  // away.
  btnOK->setDefault(true);
}

void TdlgBrowseForServerFileBase::actnCreateFolderExecute() {
  TServerBrowser *b = Browser();
  if (!b) return;
  b->NewFolder();
  // Enter and Escape go to the name editor.
  btnOK->setDefault(false);
  btnOK->setAutoDefault(false);
}

// Brings the widgets into line with the connection. While btnConnect is down the login fields are
// locked, so they keep showing the values in use; the browser, the toolbar and the file name are
// usable only while a site is shown. QuickConnect ends with this call on every path.
void TdlgBrowseForServerFileBase::EnableControls() {
  const bool down = btnConnect && btnConnect->isChecked();
  if (pnlQuickConnect) {
    pnlQuickConnect->setEnabled(true);
    for (QWidget *w : {static_cast<QWidget *>(cbHost), static_cast<QWidget *>(edtPort),
                       static_cast<QWidget *>(edtUserName), static_cast<QWidget *>(edtPassword)})
      w->setEnabled(!down);
  }
  const bool shown = SiteShown();
  pnlToolbar->setEnabled(shown);
  frmBrowserFrame->setEnabled(shown);
  lblFileName->setEnabled(shown);
  // Disabling and enabling again must not open up a read-only name, such as a list of several
  // files to save.
  edtFileName->setEnabled(shown && !edtFileName->isReadOnly());
  UpdateConnectButton();
  btnOK->setEnabled(shown && !edtFileName->text().isEmpty());
  UpdateActions();
  // The focus goes where the next step is: the host box without a site, the current list view with
  // one.
  if (!shown) {
    if (cbHost) cbHost->setFocus();
  } else if (TServerBrowser *b = Browser(); b && b->ListView() && b->ListView()->Current()) {
    b->ListView()->Current()->setFocus();
  }
}

void TdlgBrowseForServerFileBase::UpdateConnectButton() {
  if (!btnConnect) return;
  const std::string host = Trim(S(cbHost->currentText()));
  const bool url = host.find("://") != std::string::npos && IsValidURL(host);
  // A pressed button stays enabled whatever the fields hold, as it is also the way to disconnect.
  // Otherwise a host is enough, or a user name together with a password.
  btnConnect->setEnabled(btnConnect->isChecked() || url || !host.empty() ||
                         (!edtUserName->text().isEmpty() && !edtPassword->text().isEmpty()));
}

// Splits a URL in the host box over the separate fields. Text without "://" is taken as a plain
// host name and, like a URL that cannot be parsed or has no host, changes nothing.
void TdlgBrowseForServerFileBase::ParseQuickConnectText() {
  const std::string text = Trim(S(cbHost->currentText()));
  if (text.find("://") == std::string::npos) return;
  TURLParts parts;
  if (!ParseURL(text, GlobalOptions().AnonymousEmail, parts) || parts.Host.empty()) return;
  // After this the box holds the bare host, so a second call, as QuickConnect makes after a paste,
  // returns early and leaves the fields alone.
  cbHost->setEditText(Q(parts.Host));
  edtPort->setValue(parts.Port);
  edtUserName->setText(Q(parts.UserName));
  edtPassword->setText(Q(parts.Password));
  // No widget shows the folder or the file name, so they are kept in members; QuickConnect uses
  // the folder as the place to start.
  QuickFolder = parts.Folder;
  QuickFileName = parts.FileName;
}

// Acts on the new state of btnConnect. Down, it reads the fields, drops a site that does not match
// them and creates a new one if none is left; a site that does match is kept as it is. Up, it
// disconnects. A failed attempt lets the button up again, so that EnableControls unlocks the
// fields for another try.
void TdlgBrowseForServerFileBase::QuickConnect() {
  if (btnConnect->isChecked()) {
    ParseQuickConnectText();
    // Events already in the queue, such as a history choice waiting for event(), are handled
    // before the fields are read.
    QCoreApplication::processEvents();
    const std::string host = Trim(S(cbHost->currentText()));
    const int32_t port = static_cast<uint16_t>(edtPort->value());
    const std::string user = S(edtUserName->text());
    const std::string password = S(edtPassword->text());
    if (auto *site = dynamic_cast<TSiteInformation *>(Site())) {
      // The password exactly: another spelling is another log-in.
      const bool same = SameText(site->HostName(), host) && site->Port == port && SameText(site->UserName(), user) &&
                        site->Password() == password;
      if (!same) Disconnect();
    } else if (Site()) {
      Disconnect();
    }
    // Also reached after Disconnect, which leaves no site. An empty host creates nothing.
    if (!Site() && !host.empty()) {
      DebugLogText("TdlgBrowseForServerFileBase.btnConnectClick(Need to create SiteInfo)", 5);
      TSiteInformation *site = CreateQuickConnectSite(host, port, user, password);
      DebugLogText("TdlgBrowseForServerFileBase.btnConnectClick(Created SiteInfo)", 5);
      if (site) {
        // A site made from the bar gets one connection and one attempt, and plays no sounds.
        site->SetMaxConnectionAttemptsOverRidden(true);
        site->SetMaxConnectionAttempts(1);
        site->SetMaxConnectionCountOverRidden(true);
        site->SetMaxConnectionCount(1);
        site->SoundEventsEnabled = false;
        DebugLogText("TdlgBrowseForServerFileBase.btnConnectClick(Initialized new SiteInfo)", 5);
        // Held while the browser binds to it.
        site->AddRef();
        if (!Browser()) frmBrowserFrame->CreateBrowser("", "", true);
        if (TServerBrowser *b = Browser()) {
          // Target and start folder are both set before FillTree, so the tree is filled for the
          // new site from the start.
          b->SetTarget(site->FileName());
          b->SetSubTarget(QuickFolder);
          b->FillTree(frmBrowserFrame->TreeView);
        }
        DebugLogText("TdlgBrowseForServerFileBase.btnConnectClick(Updated Browser with new SiteInfo)", 5);
        SetSite(site);
        DebugLogText("TdlgBrowseForServerFileBase.btnConnectClick(Assigned new SiteInfo)", 5);
        // With Save Password down the site's own URL is stored; otherwise the URL is built anew
        // with an empty password, which keeps the password out of this history entry.
        std::string entry = btnSavePassword->isChecked() ? site->GetURL()
                                                         : BuildURL(site->HostName(), site->Port, site->UserName(),
                                                                    "", "ftp", 21);
        if (!QuickFolder.empty()) entry += IncludeSeparators(QuickFolder, site->PathSeparator);
        TStringList &history = GlobalOptions().QuickConnectHistory();
        // An entry already in the list is removed first, so connecting again moves it to the top
        // instead of listing it twice.
        if (const int at = history.IndexOf(entry); at >= 0) history.Delete(at);
        history.Insert(0, entry);
        // With a limit of 10 and 11 entries the oldest goes. A negative limit counts as 0 and
        // empties the list, the new entry included.
        while (history.Count() > std::max<int32_t>(GlobalOptions().MaxURLHistoryLength, 0))
          history.Delete(history.Count() - 1);
        FillHistoryList();
        // Gives up the reference taken above, once SetSite and the history no longer need it held
        // here.
        site->Release();
      } else {
        btnConnect->setChecked(false);
      }
    } else if (!Site()) {
      btnConnect->setChecked(false);
    }
  } else {
    Disconnect();
  }
  EnableControls();
}

// The browser is turned to an empty target and its tree refilled, and waiting events are handled,
// before the dialog lets go of the site.
void TdlgBrowseForServerFileBase::Disconnect() {
  if (TServerBrowser *b = Browser()) {
    b->SetTarget("");
    b->FillTree(frmBrowserFrame->TreeView);
  }
  Combo->clear();
  QCoreApplication::processEvents();
  SetSite(nullptr);
}

// ---------------------------------------------------------------- Open

TdlgOpenFromServer::TdlgOpenFromServer(QWidget *ownerForm, const std::string &initialFolder,
                                       TSiteChangedEvent siteChanged, void *callbackData, TSiteClassInformation *site)
    : TdlgBrowseForServerFileBase(ownerForm, initialFolder, std::move(siteChanged), callbackData, site) {
  setWindowTitle(QStringLiteral("Open"));
  lblDstFolder = new QLabel(QStringLiteral("Destination Folder:"), ButtonRow());
  lblDstFolder->setObjectName("lblDstFolder");
  edtDstFolder = new QLineEdit(ButtonRow());
  edtDstFolder->setObjectName("edtDstFolder");
  lblDstFolder->setBuddy(edtDstFolder);
  edtDstFolderButton = edtDstFolder->addAction(StdIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
  edtDstFolderButton->setObjectName("edtDstFolderButton");
  QObject::connect(edtDstFolderButton, &QAction::triggered, this, [this] {
    std::string chosen;
    // Cancelling returns the folder passed in, because keepOnCancel is true, so the text can be
    // set without looking at the result.
    BrowseForLocalFolder(S(edtDstFolder->text()), true, chosen);
    edtDstFolder->setText(Q(chosen));
  });
  BottomArea->addWidget(lblDstFolder, 1, 0);
  BottomArea->addWidget(edtDstFolder, 1, 1);
  QWidget::setTabOrder(edtFileName, edtDstFolder);
  QWidget::setTabOrder(edtDstFolder, btnOK);
}

void TdlgOpenFromServer::FormShow() {
  // Asked before the base's FormShow runs, so that the steps below are done for the first show
  // only.
  const bool first = !Shown();
  TdlgBrowseForServerFileBase::FormShow();
  if (!first) return;
  // A destination that is not an existing folder counts as none, and the field for it is hidden.
  if (!DestFolder.empty() && !QFileInfo(Q(DestFolder)).isDir()) DestFolder.clear();
  if (DestFolder.empty()) {
    lblDstFolder->setVisible(false);
    edtDstFolder->setVisible(false);
  } else {
    std::string shown = DestFolder;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    // Shown without trailing slashes: "/home/x/" becomes "/home/x", while "/" alone stays.
    // OpenFromServer adds the slash again before the download.
    edtDstFolder->setText(Q(shown));
  }
  // Comes after the base's FormShow, as the views belong to the browser. Both are set, since
  // either can be the one on show.
  if (SingleSelect && Browser() && Browser()->ListView()) {
    Browser()->ListView()->List()->setSelectionMode(QAbstractItemView::SingleSelection);
    Browser()->ListView()->Details()->setSelectionMode(QAbstractItemView::SingleSelection);
  }
}

void TdlgOpenFromServer::EnableControls() {
  TdlgBrowseForServerFileBase::EnableControls();
  lblDstFolder->setEnabled(SiteShown());
  edtDstFolder->setEnabled(SiteShown());
}

void TdlgOpenFromServer::done(int r) {
  // Read for Cancel as well as OK; OpenFromServer passes the value on to its caller only after OK.
  DestFolder = S(edtDstFolder->text());
  TdlgBrowseForServerFileBase::done(r);
}

// ---------------------------------------------------------------- Save

TdlgSaveToServer::TdlgSaveToServer(QWidget *ownerForm, const std::string &initialFolder,
                                   TSiteChangedEvent siteChanged, void *callbackData, TSiteClassInformation *site)
    : TdlgBrowseForServerFileBase(ownerForm, initialFolder, std::move(siteChanged), callbackData, site),
      FileList(new TStringList) {
  setWindowTitle(QStringLiteral("Save"));
  cbPreserveStructure = new QCheckBox(QStringLiteral("&Preserve file structure"), ButtonRow());
  cbPreserveStructure->setObjectName("cbPreserveStructure");
  BottomArea->addWidget(cbPreserveStructure, 1, 1);
  QObject::connect(cbPreserveStructure, &QCheckBox::clicked, this, [this] { cbPreserveStructureClick(); });
  QWidget::setTabOrder(edtFileName, cbPreserveStructure);
  QWidget::setTabOrder(cbPreserveStructure, btnOK);
}

// The list is the dialog's own copy, filled by SaveToServer through Assign, so deleting it leaves
// the caller's list alone.
TdlgSaveToServer::~TdlgSaveToServer() { delete FileList; }

void TdlgSaveToServer::cbPreserveStructureClick() {
  // A local copy, because FileListText writes its verdict back through the argument; the check box
  // keeps the state the user gave it.
  bool preserve = cbPreserveStructure->isChecked();
  edtFileName->setText(Q(FileListText(*FileList, preserve)));
}

// ---------------------------------------------------------------- entries

std::string FileListText(const TStringList &files, bool &preserve) {
  std::string base;
  if (preserve) {
    base = CommonFolder(&files);
    preserve = !base.empty();
  }
  std::string text;
  bool subSeen = false;
  for (int i = 0; i < files.Count(); ++i) {
    const std::string &path = files[i];
    std::string rel = path;
    if (preserve && rel.size() >= base.size() && SameText(rel.substr(0, base.size()), base)) rel = rel.substr(base.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.find('/') != std::string::npos) subSeen = true;
    // Until a subfolder has been seen, the relative path is just the name, so LocalName gives the
    // same text for the files that come first.
    text = Format("%s \"%s\" ", text, preserve && subSeen ? rel : LocalName(path));
  }
  preserve = preserve && subSeen;
  text = Trim(text);
  // The quotes are needed only to keep several names apart, so a single name loses them and can be
  // edited as it is.
  if (files.Count() == 1 && text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return text;
}

// Runs the Open dialog and, after OK, starts the download of the selection. On cancel folder and
// destFolder keep the caller's values, while fileList is emptied either way.
bool OpenFromServer(std::string &folder, std::string &destFolder, const char *caption, TSiteChangedEvent siteChanged,
                    void *callbackData, bool hideDestFolder, bool singleSelect, TStringList *fileList,
                    TSiteClassInformation *site, QWidget *ownerForm, const std::string &mask) {
  auto dialog = std::make_unique<TdlgOpenFromServer>(ownerForm, folder, std::move(siteChanged), callbackData, site);
  if (caption) dialog->setWindowTitle(QString::fromUtf8(caption));
  dialog->SingleSelect = singleSelect;
  dialog->DestFolder = destFolder;
  if (hideDestFolder) {
    dialog->lblDstFolder->setVisible(false);
    dialog->edtDstFolder->setVisible(false);
  }
  // The mask is given once the browser exists.
  QObject::connect(dialog.get(), &QDialog::finished, dialog.get(), [] {});
  const int result = dialog->exec();
  TServerBrowser *browser = dialog->Browser();
  if (browser && !mask.empty()) browser->SetMask(mask);
  // Without a browser there is no selection to fetch, so even OK counts as a cancel.
  const bool ok = result == mrOK && browser;
  if (ok) {
    folder = browser->Folder();
    destFolder = dialog->DestFolder;
    if (fileList) fileList->Clear();
    // A folder that is not there gets nothing; memory needs none.
    if (hideDestFolder || (!destFolder.empty() && QFileInfo(Q(destFolder)).isDir())) {
      // The flag is set for this one call and put back afterwards, as the browser has it for its
      // other transfers too. A hidden destination means a transfer to memory.
      const bool old = browser->TransferToMemory;
      browser->TransferToMemory = hideDestFolder;
      std::string into = destFolder;
      // "/tmp/in" becomes "/tmp/in/", but an empty path stays empty, as a slash would turn it into
      // the root.
      if (!into.empty() && into.back() != '/') into += '/';
      browser->DownloadSelection(false, into);
      browser->TransferToMemory = old;
    }
  } else if (fileList) {
    fileList->Clear();
  }
  return ok;
}

// Runs the Save dialog for the given files. After OK it hands back the folder, the site and the
// structure choice, and for a single editable file the typed name in entry 0. On cancel the list
// is emptied, so a caller that still needs its paths must pass a copy. An empty or null list
// returns false without showing anything.
bool SaveToServer(std::string &folder, const char *caption, const std::string &mask, bool &preserveStructure,
                  TSiteChangedEvent siteChanged, void *callbackData, bool fixedName, TStringList *files,
                  TSiteClassInformation *&site, QWidget *ownerForm) {
  if (!files || files->Count() == 0) return false;
  const bool editable = files->Count() == 1 && !fixedName;
  std::string nameText;
  bool namesRepeat = false;
  if (files->Count() == 1) {
    preserveStructure = false;
    nameText = LocalName((*files)[0]);
  } else {
    // FileListText takes this as a request and clears it when the files share no folder or none of
    // them lies in a subfolder.
    preserveStructure = true;
    nameText = FileListText(*files, preserveStructure);
    if (preserveStructure) {
      std::set<std::string> seen;
      // Names are compared in lower case, so a/Read.txt and b/read.txt count as repeated.
      for (int i = 0; i < files->Count(); ++i)
        if (!seen.insert(LowerCase(LocalName((*files)[i]))).second) namesRepeat = true;
    }
  }
  auto dialog = std::make_unique<TdlgSaveToServer>(ownerForm, folder, std::move(siteChanged), callbackData, site);
  if (caption) dialog->setWindowTitle(QString::fromUtf8(caption));
  dialog->FileList->Assign(*files);
  dialog->edtFileName->setText(Q(nameText));
  dialog->edtFileName->setReadOnly(!editable);
  dialog->cbPreserveStructure->setChecked(preserveStructure);
  // With repeated names the structure cannot be switched off, as two files would then land on the
  // same name in one folder.
  dialog->cbPreserveStructure->setEnabled(!namesRepeat);
  dialog->cbPreserveStructure->setVisible(preserveStructure);
  const int result = dialog->exec();
  TServerBrowser *browser = dialog->Browser();
  if (browser && !mask.empty()) browser->SetMask(mask);
  const bool ok = result == mrOK && browser;
  if (ok) {
    if (editable) files->Put(0, S(dialog->edtFileName->text()));
    folder = browser->Folder();
    preserveStructure = dialog->cbPreserveStructure->isChecked();
    // The site may have changed through the quick connect bar, so the caller gets the one the
    // browser ended with.
    site = browser->GetSite();
  } else {
    files->Clear();
  }
  return ok;
}

// Asks for a folder with SaveToServer, then queues one copy item for each file, preceded by items
// that create the folders it needs. The result is the dialog's answer: with a site of another
// class, or without a transfer queue, it is still true although nothing is queued.
bool SaveFilesToServer(std::string &folder, TSiteChangedEvent siteChanged, void *callbackData, bool fixedName,
                       TStringList *files, TSiteClassInformation *site, QWidget *ownerForm) {
  if (!files || files->Count() == 0) return false;
  // The dialog works on a copy, since SaveToServer overwrites the name of a single file and clears
  // the list on cancel, while the original local paths are needed below as sources.
  TStringList copy;
  copy.Assign(*files);
  bool preserve = false;
  TSiteClassInformation *shown = site;
  const bool ok =
      SaveToServer(folder, nullptr, "", preserve, std::move(siteChanged), callbackData, fixedName, &copy, shown, ownerForm);
  auto *target = dynamic_cast<TSiteInformation *>(shown);
  if (!ok || !target) return ok;
  const char sep = target->PathSeparator;
  folder = IncludeSeparators(folder, sep);
  const std::string base = preserve ? CommonFolder(files) : std::string();
  auto *manager = dynamic_cast<TTransferQueueManager *>(target->GetQueueManager());
  if (!manager) return ok;
  // Hold the site while its items are made: the dialog's reference is gone.
  target->AddRef();
  // Holds two kinds of keys in lower case: whole destination folders, and single folder levels
  // marked with a final \x01. Without the mark the deepest level would look finished as soon as
  // its destination was entered, and would not be created.
  std::set<std::string> prepared;
  for (int i = 0; i < files->Count(); ++i) {
    const std::string &local = (*files)[i];
    std::string dest = folder;
    // The new name the user typed (one file) or the file's own.
    std::string name = LocalName(copy[i]);
    if (preserve) {
      // The path below the common folder gives both the subfolder on the server and the name, as
      // in FileListText.
      std::string rel = local;
      if (rel.size() >= base.size() && SameText(rel.substr(0, base.size()), base)) rel = rel.substr(base.size());
      while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      std::string relFolder = LocalFolder(rel);
      name = LocalName(rel);
      // The local slashes become the server's separator before the path is joined and split again
      // below.
      for (char &c : relFolder)
        if (c == '/') c = sep;
      dest = JoinPath(folder, relFolder, sep);
      // The levels are walked once per destination. For a/b/ items are queued for a, then for b
      // inside a; a later file in a/c/ finds a done and adds only c.
      if (!relFolder.empty() && prepared.insert(LowerCase(dest)).second) {
        std::string sofar = folder;
        size_t pos = 0;
        while (pos < relFolder.size()) {
          size_t next = relFolder.find(sep, pos);
          if (next == std::string::npos) next = relFolder.size();
          const std::string component = relFolder.substr(pos, next - pos);
          pos = next + 1;
          if (component.empty()) continue;
          const std::string path = JoinPath(sofar, component, sep);
          if (prepared.insert(LowerCase(path) + "\x01").second) {
            TTransferQueueItem *item;
            {
              // The lock covers only the adding of the item; the inner block releases it before
              // the item is filled in and submitted.
              TCollectionLock l(manager->PendingItems());
              item = manager->PendingItems().AddFolder();
            }
            item->Operation = toCreateFolder;
            item->Destination().SiteType = stFTPServer;
            // The item names the parent as its folder and the new level as its name. sofar then
            // moves down, so parents are submitted before their children and before the file
            // itself.
            item->Destination().SetFolder(sofar);
            item->Destination().Name = component;
            item->SubmitItem(true);
          }
          sofar = path;
        }
      }
    }
    TTransferQueueItem *item;
    {
      // Locked just for the insertion, as for the folders above.
      TCollectionLock l(manager->PendingItems());
      item = manager->PendingItems().AddFile();
    }
    item->Operation = toCopy;
    item->Source().SiteType = stLocalSystem;
    // The source comes from the original list, so a name typed in the dialog changes only the
    // destination.
    item->Source().SetFolder(LocalFolder(local));
    item->Source().Name = LocalName(local);
    auto *object = static_cast<TObject *>(files->Objects(i));
    // The host's stream stays the host's.
    if (object && ClassMatches(object, TStream::StaticClass())) item->Source().SetStream(static_cast<TStream *>(object), true);
    item->Destination().SiteType = stFTPServer;
    item->Destination().SetFolder(dest);
    item->Destination().Name = name;
    item->SubmitItem(true);
  }
  // Pairs with the AddRef before the loop, once the last item has been submitted.
  target->Release();
  return ok;
}

// Asks for a local folder, through the hook if one is set and otherwise with the Qt dialog, and
// returns whether one was chosen. An empty initialFolder starts at the folder chosen last time.
bool BrowseForLocalFolder(const std::string &initialFolder, bool keepOnCancel, std::string &result) {
  TGlobalOptions &options = GlobalOptions();
  const std::string start = initialFolder.empty() ? options.LastBrowsedFolder : initialFolder;
  std::string chosen;
  bool ok;
  if (LocalFolderBrowserHook()) {
    ok = LocalFolderBrowserHook()(start, chosen);
  } else {
    QFileDialog dialog(QApplication::activeWindow(), QStringLiteral("Browse for Folder"), Q(start));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // Until a size has been stored the dialog opens at Qt's own size.
    if (options.BrowseFolderDlgWidth > 0 && options.BrowseFolderDlgHeight > 0)
      dialog.resize(options.BrowseFolderDlgWidth, options.BrowseFolderDlgHeight);
    // Runs once exec has started its loop, when the dialog is on screen. With the dialog as
    // context the call is dropped if it is destroyed first.
    QTimer::singleShot(0, &dialog, [&dialog] { BringToFront(&dialog); });
    ok = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    if (ok) chosen = S(dialog.selectedFiles().first());
    // The size is kept after a cancel too.
    options.BrowseFolderDlgWidth = dialog.width();
    options.BrowseFolderDlgHeight = dialog.height();
  }
  if (ok) {
    result = chosen;
    options.LastBrowsedFolder = chosen;
  } else {
    // This is the caller's own value, not the start folder: with an empty initialFolder the result
    // stays empty even if the dialog opened at LastBrowsedFolder.
    result = keepOnCancel ? initialFolder : std::string();
  }
  return ok;
}

}  // namespace ferlo::ui
