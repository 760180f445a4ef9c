#include "ui/browser.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QListView>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "rtl/debug_log.h"
#include "rtl/format.h"
#include "ui/folder_model.h"
#include "util/numbers.h"

namespace ferlo::ui {

// Wider is no column width but a damaged options file.
constexpr int64_t kMaxColumnWidth = 100000;

const char *const IID_IBrowserContainer = "{49566D59-16FC-4E41-AB0F-B541842B9935}";

std::string HistoryShortName(const std::string &entry) {
  std::string s = entry;
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  const size_t cut = s.find_last_of("/\\");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

// ---------------------------------------------------------------------------
// The list view

TBrowserListView::TBrowserListView(QWidget *parent, TFolderEntriesModel *model)
    : stack_(new QStackedWidget(parent)), list_(new QListView), details_(new QTreeView), model_(model) {
  list_->setModel(model);
  details_->setModel(model);
  selection_ = new QItemSelectionModel(model, stack_);
  list_->setSelectionModel(selection_);
  details_->setSelectionModel(selection_);
  for (QAbstractItemView *v : {static_cast<QAbstractItemView *>(list_), static_cast<QAbstractItemView *>(details_)}) {
    v->setSelectionMode(QAbstractItemView::ExtendedSelection);
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
  }
  list_->setResizeMode(QListView::Adjust);
  list_->setWrapping(true);
  list_->setUniformItemSizes(true);
  details_->setRootIsDecorated(false);
  details_->setItemsExpandable(false);
  details_->setUniformRowHeights(true);
  details_->setAllColumnsShowFocus(true);
  details_->setSelectionBehavior(QAbstractItemView::SelectRows);
  details_->setSortingEnabled(true);
  details_->header()->setSortIndicator(fcName, Qt::AscendingOrder);
  details_->header()->setStretchLastSection(false);
  stack_->addWidget(list_);
  stack_->addWidget(details_);
  style_ = vseDetails;
  SetStyle(vseLargeIcons);
}

TBrowserListView::~TBrowserListView() { delete stack_.data(); }

QAbstractItemView *TBrowserListView::Current() const {
  return style_ == vseDetails ? static_cast<QAbstractItemView *>(details_) : list_;
}

QItemSelectionModel *TBrowserListView::Selection() const { return selection_; }

int TBrowserListView::Count() const { return model_->Count(); }

int TBrowserListView::Focused() const {
  const QModelIndex i = selection_->currentIndex();
  return i.isValid() ? i.row() : -1;
}

void TBrowserListView::SetFocused(int row) {
  selection_->setCurrentIndex(model_->index(row, 0), QItemSelectionModel::NoUpdate);
}

bool TBrowserListView::IsSelected(int row) const { return selection_->isSelected(model_->index(row, 0)); }

void TBrowserListView::SetSelected(int row, bool selected) {
  selection_->select(model_->index(row, 0), (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                                                QItemSelectionModel::Rows);
}

int TBrowserListView::SelectedCount() const {
  int n = 0;
  for (const QModelIndex &i : selection_->selectedIndexes()) n += i.column() == 0;
  return n;
}

int TBrowserListView::FirstSelected() const {
  int first = -1;
  for (const QModelIndex &i : selection_->selectedIndexes())
    if (i.column() == 0 && (first < 0 || i.row() < first)) first = i.row();
  return first;
}

void TBrowserListView::MakeVisible(int row) { Current()->scrollTo(model_->index(row, 0)); }

void TBrowserListView::SetStyle(TViewStyleEx style) {
  if (style == style_) return;
  style_ = style;
  switch (style) {
    case vseLargeIcons:
      list_->setViewMode(QListView::IconMode);
      list_->setFlow(QListView::LeftToRight);
      list_->setIconSize(QSize(32, 32));
      list_->setGridSize(QSize(96, 64));
      list_->setWordWrap(true);
      break;
    case vseSmallIcons:
    case vseList:
      list_->setViewMode(QListView::ListMode);
      list_->setFlow(style == vseList ? QListView::TopToBottom : QListView::LeftToRight);
      list_->setIconSize(QSize(16, 16));
      list_->setGridSize(QSize());
      list_->setWordWrap(false);
      break;
    case vseDetails:
      break;
  }
  // Icon and list views mark only the name; the details mark the whole row.
  if (style == vseDetails)
    selection_->select(selection_->selection(), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  list_->setWrapping(true);
  stack_->setCurrentWidget(style == vseDetails ? static_cast<QWidget *>(details_) : list_);
}

int TBrowserListView::ColumnCount() const { return model_->columnCount(); }

int TBrowserListView::ColumnWidth(int column) const { return details_->header()->sectionSize(column); }

void TBrowserListView::SetColumnWidth(int column, int width) { details_->header()->resizeSection(column, width); }

// ---------------------------------------------------------------------------
// Events of the list view's two views

class TBrowserEventFilter : public QObject {
 public:
  explicit TBrowserEventFilter(TBrowser *browser) : browser_(browser) {}
  bool eventFilter(QObject *watched, QEvent *event) override {
    auto *view = qobject_cast<QAbstractItemView *>(watched);
    if (!view && watched) view = qobject_cast<QAbstractItemView *>(watched->parent());
    return view && browser_->HandleViewEvent(view, event);
  }

 private:
  TBrowser *browser_;
};

// ---------------------------------------------------------------------------
// The browser

TBrowser::TBrowser(QWidget *owner) : owner_(owner), filter_(std::make_unique<TBrowserEventFilter>(this)) {
  model_ = std::make_unique<TFolderEntriesModel>();
}

TBrowser::~TBrowser() {
  StateFlags |= sfDestroying;
  try {
    history_.Clear();
  } catch (...) {
    DebugLogCurrentException("TBrowser.Destroy", 4);
  }
  listView_.reset();
  delete statusBar_.data();
}

TFolderEntriesModel *TBrowser::Model() const { return model_.get(); }

void TBrowser::CreateView(IBrowserContainer *container, const std::string &target, QWidget *parentPanel) {
  DebugLogText("TBrowser.CreateView(Entering)", 8);
  owner_ = parentPanel;
  container_ = container;
  target_ = target;
  DebugLogText("TBrowser.CreateView(Created)", 8);
  StateFlags |= sfCreatingListView;
  try {
    CreateListView(parentPanel);
  } catch (...) {
    StateFlags &= static_cast<uint8_t>(~sfCreatingListView);
    throw;
  }
  StateFlags &= static_cast<uint8_t>(~sfCreatingListView);
  DebugLogText("TBrowser.CreateView(Created ListView)", 8);
  if (!listView_) return;
  QStackedWidget *w = listView_->Widget();
  w->setParent(parentPanel);
  auto *layout = qobject_cast<QVBoxLayout *>(parentPanel->layout());
  if (!layout) {
    delete parentPanel->layout();
    layout = new QVBoxLayout(parentPanel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
  DebugLogText("TBrowser.CreateView(Set ListView Parent)", 8);
  w->setProperty("helpContext", 37);
  w->setVisible(false);
  layout->addWidget(w, 1);
  DebugLogText("TBrowser.CreateView(Set ListView Properties)", 8);
  HookListView();
  const TListViewOptions &options = GlobalOptions().ListViewOptions();
  listView_->Details()->setSelectionBehavior(options.FullRowSelect ? QAbstractItemView::SelectRows
                                                                   : QAbstractItemView::SelectItems);
  DebugLogText("TBrowser.CreateView(Assigned ListView Options)", 8);
  SetSortColumn(1);
  SetViewStyle(options.DefaultViewStyle);
  ApplyColumnWidths(GetColumnWidths());
  DebugLogText("TBrowser.CreateView(Loaded ListView Column Sizes)", 8);
  statusBar_ = new QStatusBar(parentPanel);
  statusBar_->setSizeGripEnabled(false);
  const int widths[3] = {40, 120, 160};
  for (int i = 0; i < 3; ++i) {
    panels_[i] = new QLabel(statusBar_);
    panels_[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panels_[i]->setMinimumWidth(widths[i]);
    statusBar_->addWidget(panels_[i], i == 2 ? 1 : 0);
  }
  panels_[0]->setText("*.*");
  layout->addWidget(statusBar_);
  StatusBarCreated(statusBar_);
  DebugLogText("TBrowser.CreateView(Created StatusBar)", 8);
  StateFlags |= sfInitializing;
  try {
    InitializeView();
  } catch (...) {
    StateFlags &= static_cast<uint8_t>(~sfInitializing);
    throw;
  }
  StateFlags &= static_cast<uint8_t>(~sfInitializing);
  DebugLogText("TBrowser.CreateView(Finished Initialization)", 8);
}

void TBrowser::HookListView() {
  TBrowserListView *lv = listView_.get();
  // A list view destroyed on its own is forgotten; what needs it then does
  // nothing.
  QObject::connect(lv->Widget(), &QObject::destroyed, filter_.get(), [this] { listView_.reset(); });
  for (QAbstractItemView *v :
       {static_cast<QAbstractItemView *>(lv->List()), static_cast<QAbstractItemView *>(lv->Details())}) {
    v->installEventFilter(filter_.get());
    v->viewport()->installEventFilter(filter_.get());
    QObject::connect(v, &QAbstractItemView::doubleClicked, v, [this](const QModelIndex &) {
      if (listView_) DoubleClickItem(listView_->FirstSelected());
    });
  }
  QObject::connect(lv->Details()->header(), &QHeaderView::sectionResized, lv->Details(), [this](int, int, int) {
    if (!(StateFlags & sfCreatingListView) && listView_ && listView_->Style() == vseDetails)
      SetColumnWidths(ReadColumnWidths());
  });
  QObject::connect(lv->Selection(), &QItemSelectionModel::currentChanged, lv->Widget(),
                   [this](const QModelIndex &current, const QModelIndex &) {
                     if (current.isValid()) OnCurrentChanged(current.row());
                   });
  // The item's own selection change counts as a state change too.
  QObject::connect(lv->Selection(), &QItemSelectionModel::selectionChanged, lv->Widget(),
                   [this](const QItemSelection &selected, const QItemSelection &) {
                     if (!listView_) return;
                     const int focused = listView_->Focused();
                     if (focused >= 0 && selected.contains(listView_->Model()->index(focused, 0)))
                       OnCurrentChanged(focused);
                   });
  QObject::connect(lv->Model(), &QAbstractItemModel::modelAboutToBeReset, lv->Widget(), [this] {
    if (!listView_) return;
    for (int i = 0; i < listView_->Count(); ++i) ItemDeleted(i);
  });
}

void TBrowser::OnCurrentChanged(int row) {
  if (!listView_ || !listView_->IsSelected(row) || listView_->Focused() != row) return;
  ItemSelected(row);
  if (OnItemSelected) OnItemSelected(this, row);
}

void TBrowser::OnSelectionChanged() {
  RecalcSizes(false);
  UpdateSelectionState();
}

bool TBrowser::AltKeyDown() const {
  return ((QApplication::keyboardModifiers().toInt() | eventModifiers_) & Qt::AltModifier) != 0;
}

bool TBrowser::HandleViewEvent(QAbstractItemView *view, QEvent *event) {
  if (!listView_ || view != listView_->Current()) return false;
  if (event->type() == QEvent::KeyPress) {
    auto *key = static_cast<QKeyEvent *>(event);
    eventModifiers_ = key->modifiers().toInt();
    // An editor of its own takes its keys before the view sees them.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      DoubleClickItem(listView_->FirstSelected());
      return true;
    }
  } else if (event->type() == QEvent::MouseButtonDblClick) {
    // The keys held with the click, as the double-click message carried them.
    eventModifiers_ = static_cast<QMouseEvent *>(event)->modifiers().toInt();
  } else if (event->type() == QEvent::MouseButtonRelease) {
    auto *mouse = static_cast<QMouseEvent *>(event);
    // A single click acts as a double click in single-click mode; queued, as
    // the posted double-click message would be.
    if (mouse->button() == Qt::LeftButton && GlobalOptions().ListViewOptions().ClickMode == cmSingle &&
        view->indexAt(mouse->position().toPoint()).isValid()) {
      QTimer::singleShot(0, view, [this] {
        if (listView_) DoubleClickItem(listView_->FirstSelected());
      });
    }
  }
  return false;
}

// --- Properties ------------------------------------------------------------

bool TBrowser::Activated() { return container_ && container_->GetActiveBrowser() == this; }

std::string TBrowser::Caption() const { return owner_ ? owner_->windowTitle().toStdString() : std::string(); }

void TBrowser::SetCaption(const std::string &text) {
  if (owner_) owner_->setWindowTitle(QString::fromStdString(text));
}

void TBrowser::SetShowOnlyLastStatusPanel(bool value) {
  if (value == showOnlyLastStatusPanel_) return;
  showOnlyLastStatusPanel_ = value;
  LayoutStatusPanels();
}

// --- Virtual operations with a base behaviour ------------------------------

bool TBrowser::Connected() { return listView_ != nullptr && listView_->Widget() != nullptr; }
std::string TBrowser::DisplayFolder() { return Hint(); }
bool TBrowser::FolderCanAcceptFiles() { return Connected(); }
bool TBrowser::FolderCanSupplyFiles() { return Connected(); }
std::string TBrowser::Hint() { return Folder(); }
bool TBrowser::Idle() { return false; }
TViewType TBrowser::ViewType() { return vtNone; }
void TBrowser::SetTarget(const std::string &target) { target_ = target; }
void TBrowser::SetSubTarget(const std::string &subTarget) { subTarget_ = subTarget; }
void TBrowser::ViewStyleChanged() {}
void TBrowser::ItemDeleted(int item) {
  if (OnItemDeleted) OnItemDeleted(this, item);
}
void TBrowser::NotifyContainer() {
  if (container_) container_->BrowserChanged(this);
}
void TBrowser::ReleaseImages() {}
void TBrowser::AssignImages() {}
std::string TBrowser::GetActionFolder(TDoubleClickAction) { return {}; }
std::string TBrowser::GetItemName(int item) {
  const TFolderEntriesModel *m = Model();
  return item >= 0 && item < m->Count() ? m->Entry(item).Name : std::string();
}

// --- History -----------------------------------------------------------------

void TBrowser::GoBack() {
  GoToHistory(HistoryIndex - 1);
  if (OnNavigate) OnNavigate(this, 2, "");
}

void TBrowser::GoForward() {
  GoToHistory(HistoryIndex + 1);
  if (OnNavigate) OnNavigate(this, 3, "");
}

bool TBrowser::CanGoBack() const { return HistoryIndex > 0; }
bool TBrowser::CanGoForward() const { return HistoryIndex < history_.Count() - 1; }

std::string TBrowser::GetBackHint() const {
  const int i = HistoryIndex - 1;
  if (i < 0 || i >= history_.Count()) return {};
  const std::string &entry = history_.Get(i);
  return Format("Backward to %s|Backward to %s", HistoryShortName(entry), entry);
}

std::string TBrowser::GetForwardHint() const {
  const int i = HistoryIndex + 1;
  if (i < 0 || i >= history_.Count()) return {};
  const std::string &entry = history_.Get(i);
  return Format("Forward to %s|Forward to %s", HistoryShortName(entry), entry);
}

// --- View style
// ----------------------------------------------------------------

void TBrowser::CycleViewStyle() { SetViewStyle(viewStyle_ > vseList ? 0 : viewStyle_ + 1); }

void TBrowser::SetViewStyle(int value) {
  const TViewStyleEx style = value > vseDetails || value < 0 ? vseList : static_cast<TViewStyleEx>(value);
  if (style == viewStyle_) return;
  if (!listView_ || !listView_->Widget()) return;
  listView_->Current()->setUpdatesEnabled(false);
  listView_->SetStyle(style);
  listView_->Current()->setUpdatesEnabled(true);
  if (style == vseDetails) AutoSizeColumns();
  viewStyle_ = style;
  ViewStyleChanged();
}

void TBrowser::AutoSizeColumns() {
  if (!GlobalOptions().ListViewOptions().AutoSizeColumns || !listView_ || !listView_->Widget()) return;
  for (int c = 0; c < listView_->ColumnCount(); ++c) listView_->Details()->resizeColumnToContents(c);
}

void TBrowser::ApplyColumnWidths(const std::string &widths) {
  if (!listView_ || !listView_->Widget()) return;
  try {
    // A value that is no number keeps the column's width.
    const std::vector<int64_t> values = ParseDecimalList(widths, kMaxColumnWidth);
    const int n = std::min<int>(static_cast<int>(values.size()), listView_->ColumnCount());
    for (int c = 0; c < n; ++c)
      if (values[static_cast<size_t>(c)] >= 0)
        listView_->SetColumnWidth(c, static_cast<int>(values[static_cast<size_t>(c)]));
  } catch (...) {
    DebugLogCurrentException("TBrowser.SetColumnWidths", 4);
  }
}

std::string TBrowser::ReadColumnWidths() const {
  if (!listView_ || !listView_->Widget() || listView_->Style() != vseDetails) return {};
  std::string text;
  for (int c = 0; c < listView_->ColumnCount(); ++c) text += std::to_string(listView_->ColumnWidth(c)) + ",";
  while (!text.empty() && text.back() == ',') text.pop_back();
  return text;
}

// --- Selection and opening
// -----------------------------------------------------

void TBrowser::RenameFocused() {
  if (!listView_) return;
  const int f = listView_->Focused();
  if (f >= 0) listView_->Current()->edit(listView_->Model()->index(f, 0));
}

void TBrowser::DoubleClickItem(int item) {
  if (AltKeyDown()) {
    ShowProperties();
    return;
  }
  if (item < 0 || !listView_ || item >= listView_->Count()) return;
  if (OnFileActivate && !IsFolder(item)) OnFileActivate(this);
  OpenItem(item, daDefault, "");
}

void TBrowser::OpenSelection(TDoubleClickAction action, const std::string &applicationName) {
  if (!listView_) return;
  int folder = -1;
  std::vector<int> collected;
  const int focused = listView_->Focused();
  if (focused >= 0 && IsFolder(focused)) {
    folder = focused;
  } else {
    for (int i = 0; i < listView_->Count(); ++i) {
      if (!listView_->IsSelected(i)) continue;
      if (!IsFolder(i))
        collected.push_back(i);
      else if (folder < 0)
        folder = i;
    }
  }
  if (folder < 0 || !collected.empty()) {
    for (int i : collected) OpenItem(i, action, applicationName);
  } else {
    DoubleClickItem(folder);
  }
}

uint8_t TBrowser::GetSelectionState() const {
  if (!listView_ || !listView_->Widget()) return 0;
  const int n = listView_->SelectedCount();
  return n == 0 ? 0 : n == 1 ? 1 : 2;
}

void TBrowser::UpdateSelectionState() { SelectionState = GetSelectionState(); }

int TBrowser::FindItem(const std::string &name) const {
  if (!listView_) return -1;
  auto *self = const_cast<TBrowser *>(this);
  for (int i = 0; i < listView_->Count(); ++i)
    if (self->GetItemName(i) == name) return i;
  return -1;
}

void TBrowser::EnsureSelection() {
  if (!listView_ || listView_->Count() == 0) return;
  if (listView_->Focused() < 0) listView_->SetFocused(0);
  if (listView_->SelectedCount() == 0) listView_->SetSelected(listView_->Focused(), true);
}

void TBrowser::FinishFill() {
  if (!listView_) return;
  if (!PendingSelection.empty()) {
    const int item = FindItem(PendingSelection);
    PendingSelection.clear();
    if (item >= 0) {
      listView_->MakeVisible(item);
      listView_->Selection()->clearSelection();
      listView_->SetSelected(item, true);
      listView_->SetFocused(item);
    }
  }
  EnsureSelection();
  if (!selectionHooked_) {
    selectionHooked_ = true;
    QObject::connect(listView_->Selection(), &QItemSelectionModel::selectionChanged, listView_->Widget(),
                     [this] { OnSelectionChanged(); });
  }
  if (viewStyle_ == vseDetails) AutoSizeColumns();
  UpdateSelectionState();
  if (OnFolderShown) OnFolderShown(this);
}

void TBrowser::FolderShowing() {
  if (listView_ && OnFolderShowing) OnFolderShowing(this);
}

// --- Status bar
// ------------------------------------------------------------------

void TBrowser::SetSizes(int64_t total, int64_t selected) {
  sizeTotal_ = static_cast<uint64_t>(total);
  sizeSelected_ = static_cast<uint64_t>(selected);
  UpdateStatus();
}

void TBrowser::RecalcSizes(bool all) {
  sizeSelected_ = 0;
  const int count = listView_ ? listView_->Count() : 0;
  if (all) sizeTotal_ = 0;
  for (int i = 0; i < count; ++i) {
    const bool selected = listView_->IsSelected(i);
    if (!all && !selected) continue;
    const auto size = static_cast<uint64_t>(GetItemSize(i));
    if (all) sizeTotal_ += size;
    if (selected) sizeSelected_ += size;
  }
  UpdateStatus();
}

void TBrowser::UpdateStatus() {
  if (!statusBar_) return;
  simplePanel_ = !Connected();
  for (auto &p : panels_)
    if (p) p->setVisible(!simplePanel_);
  if (simplePanel_) return;
  const int count = listView_ ? listView_->Count() : 0;
  const TGlobalOptions &options = GlobalOptions();
  panels_[1]->setText(QString::fromStdString(
      Format("%d %s, %s", count, count == 1 ? "entry" : "entries", options.FormatStatusSize(SizeTotal()))));
  const int selected = listView_ && listView_->Widget() ? listView_->SelectedCount() : 0;
  panels_[2]->setText(QString::fromStdString(Format("%d %s %s, %s", selected, selected == 1 ? "entry" : "entries",
                                                    "selected", options.FormatStatusSize(SizeSelected()))));
  LayoutStatusPanels();
}

QLabel *TBrowser::Panel(int i) const { return i >= 0 && i < 3 ? panels_[i].data() : nullptr; }

void TBrowser::LayoutStatusPanels() {
  if (!statusBar_ || !panels_[0]) return;
  const std::string mask = Mask();
  panels_[0]->setText(QString::fromStdString(mask.empty() ? "*.*" : mask));
  for (int i = 0; i < 2; ++i) {
    QLabel *p = panels_[i];
    if (showOnlyLastStatusPanel_) {
      p->setFrameStyle(QFrame::NoFrame);
      p->setMinimumWidth(0);
      p->setFixedWidth(0);
    } else {
      p->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      p->setFixedWidth(p->fontMetrics().horizontalAdvance(p->text()) + 16);
    }
  }
  // A text the panel cuts off is shown whole as the panel's tip.
  for (auto &p : panels_)
    p->setToolTip(p->fontMetrics().horizontalAdvance(p->text()) > p->width() - 10 ? p->text() : QString());
}

// --- Container
// -------------------------------------------------------------------

void TBrowser::NotifyFolderChanged(const std::string &path) {
  if (Activated()) container_->BrowserFolderChanged(path);
}

void TBrowser::DoNavigate(int32_t kind, const std::string &name) {
  if (OnNavigate) OnNavigate(this, kind, name);
}

void TBrowser::NotifyBrowserDisconnected() {
  if (container_) container_->BrowserDisconnected(this);
}

void TBrowser::SetListView(std::unique_ptr<TBrowserListView> listView) {
  if (listView.get() == listView_.get()) return;
  listView_ = std::move(listView);
}

}  // namespace ferlo::ui
