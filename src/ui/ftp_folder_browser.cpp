/*
 * Shows a server's folders in the browser's list through a browser interface that it gets from the
 * server and deletes itself. Navigation only passes a request to that interface; the list, the
 * shown path and the history change when the interface reports the folder to FolderReady. Until
 * then Folder and the item methods answer for the folder still shown. Once the server goes away,
 * interface_ and server_ are null, so the methods that use them test them first.
 */
#include "ui/ftp_folder_browser.h"

#include <QHeaderView>
#include <QStackedWidget>
#include <QTreeView>
#include <mutex>

#include "ftp/folder.h"
#include "ftp/ftp_browser_interface.h"
#include "ftp/ftp_server.h"
#include "storage/site_information.h"
#include "ui/folder_model.h"
#include "util/masks.h"

namespace ferlo::ui {

TFTPFolderBrowser::TFTPFolderBrowser(QWidget *owner, TFTPServer *server) : TBrowser(owner), server_(server) {
  // The callbacks hold a plain pointer to this browser, so the interface must not outlive it; the
  // destructor deletes it.
  interface_ = server_->AddBrowserInterface();
  interface_->OnFolderReady = [this](TFTPBrowserInterface *, TFolder *folder) { FolderReady(folder); };
  interface_->OnServerDestroying = [this](TFTPBrowserInterface *) { ServerDestroying(); };
  interface_->OnListingProgress = [this](TFTPBrowserInterface *) { ++listingProgress_; };
}

TFTPFolderBrowser::~TFTPFolderBrowser() { delete interface_; }

void TFTPFolderBrowser::ServerDestroying() {
  delete interface_;
  // Both pointers are cleared before the notifications below, so a handler that asks Connected
  // gets false, and the destructor later deletes only a null pointer.
  interface_ = nullptr;
  server_ = nullptr;
  Model()->Clear();
  shownPath_.clear();
  SetSubTarget("");
  RecalcSizes(true);
  NotifyFolderChanged("");
  NotifyBrowserDisconnected();
}

bool TFTPFolderBrowser::Connected() { return TBrowser::Connected() && interface_ != nullptr; }

std::string TFTPFolderBrowser::Folder() { return shownPath_; }

void TFTPFolderBrowser::SetFolder(const std::string &folder) {
  // The path gets its closing separator here, as item paths are made by adding a name straight to
  // the shown path.
  if (interface_) interface_->ChangeToFolder(MakeFolderPath(folder));
}

void TFTPFolderBrowser::SetMask(const std::string &mask) {
  // The mask is applied when FolderReady next fills the list; the rows shown now are not filtered
  // again here.
  mask_ = mask;
  LayoutStatusPanels();
}

void TFTPFolderBrowser::SetSortColumn(int32_t column) {
  // The value is a column number from 1 whose sign gives the direction. 0 can't carry a sign, so
  // it becomes 1, the name ascending.
  if (column == 0) column = 1;
  sortValue_ = column;
  // -3 gives section 2, the date, in descending order. A section beyond the fixed columns sorts by
  // name instead.
  const int section = (column < 0 ? -column : column) - 1;
  if (ListView())
    ListView()->Details()->sortByColumn(section < fcCount ? section : fcName,
                                        column < 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
}

std::string TFTPFolderBrowser::GetColumnWidths() { return GlobalOptions().DefaultColumnWidthsServer; }

void TFTPFolderBrowser::SetColumnWidths(const std::string &widths) {
  // An empty text keeps the widths already stored in the global options.
  if (!widths.empty()) GlobalOptions().DefaultColumnWidthsServer = widths;
}

void TFTPFolderBrowser::CreateListView(QWidget *parentPanel) {
  SetListView(std::make_unique<TBrowserListView>(parentPanel, Model()));
  QObject::connect(ListView()->Details()->header(), &QHeaderView::sortIndicatorChanged, ListView()->Widget(),
                   [this](int section, Qt::SortOrder order) {
                     // The reverse of SetSortColumn, which keeps sortValue_ in step with clicks on
                     // the header: section 2 descending gives -3.
                     sortValue_ = (section + 1) * (order == Qt::DescendingOrder ? -1 : 1);
                   });
}

void TFTPFolderBrowser::InitializeView() {
  ListView()->Widget()->setVisible(true);
  UpdateStatus();
}

char TFTPFolderBrowser::Separator() {
  TSiteInformation *site = server_ ? server_->GetSiteInformation() : nullptr;
  return site ? site->PathSeparator : '/';
}

std::string TFTPFolderBrowser::MakeFolderPath(const std::string &path) {
  const char s = Separator();
  // An empty path stays empty and does not turn into the root. "pub" becomes "pub/", and "pub/"
  // stays as it is.
  if (path.empty() || path.back() == s) return path;
  return path + s;
}

void TFTPFolderBrowser::FolderReady(TFolder *folder) {
  // Without the server there is no tree lock to take, so a late report is dropped.
  if (!folder || !server_) return;
  std::vector<TFolderEntry> entries;
  std::string path;
  {
    // A worker reloading the folder replaces its entries under this lock.
    std::lock_guard<std::recursive_mutex> g(server_->TreeLock());
    // Path and entries are copied under the same lock, so they belong together. The lock ends with
    // this block, before the views are touched.
    path = folder->Path();
    entries.reserve(static_cast<size_t>(folder->EntryCount()));
    for (int i = 0; i < folder->EntryCount(); ++i) {
      const TFolderEntry &e = folder->Entry(i);
      // The mask filters files only; folders and links stay, so the user can still move through
      // them.
      if (!mask_.empty() && !TFolderEntriesModel::IsFolderEntry(e) && !MatchesMask(e.Name, mask_)) continue;
      entries.push_back(e);
    }
  }
  // The same folder again keeps the focused item.
  if (path == shownPath_ && PendingSelection.empty() && ListView() && ListView()->Focused() >= 0)
    PendingSelection = GetItemName(ListView()->Focused());
  FolderShowing();
  // The old rows had to last until here, because the focused item's name is read from them.
  Model()->SetEntries(std::move(entries));
  // A reload of the same path leaves the history alone. With A, B, C and HistoryIndex 0, opening D
  // drops C and B and leaves A, D with index 1. After GoToHistory the index is already set, so
  // nothing is cut or added.
  if (path != shownPath_) {
    if (!SkipHistory) {
      // A new folder cuts off what lay ahead.
      while (History().Count() > HistoryIndex + 1) History().Delete(History().Count() - 1);
      History().Add(path);
      HistoryIndex = History().Count() - 1;
    }
    SkipHistory = false;
  }
  // Set only after the comparisons above, which need the path shown before.
  shownPath_ = path;
  SetSubTarget(path);
  RecalcSizes(true);
  FinishFill();
  NotifyFolderChanged(path);
}

void TFTPFolderBrowser::GoUp() {
  if (!interface_) return;
  // The folder we leave is selected in its parent.
  const std::string left = HistoryShortName(shownPath_);
  // The name is taken from the path still shown. Being set, it also keeps FolderReady from
  // choosing the focused item.
  if (!left.empty()) PendingSelection = left;
  interface_->GoUp();
  DoNavigate(0, "");
}

void TFTPFolderBrowser::OpenItem(int item, TDoubleClickAction, const std::string &) {
  if (item < 0 || item >= Model()->Count()) return;
  const TFolderEntry &e = Model()->Entry(item);
  if (!TFolderEntriesModel::IsFolderEntry(e)) {
    // Opening a file only records its name; no folder change is asked for.
    openedFiles_.push_back(e.Name);
    return;
  }
  // Copied because e refers to a record in the model, and FolderReady replaces those records.
  const std::string name = e.Name;
  if (interface_) interface_->ChangeToFolder(MakeFolderPath(shownPath_ + name));
  DoNavigate(1, name);
}

void TFTPFolderBrowser::Reload() {
  if (interface_) interface_->ReloadFolder();
}

void TFTPFolderBrowser::Refresh() {
  if (interface_) interface_->Refresh();
}

bool TFTPFolderBrowser::IsFolder(int item) {
  // Any row outside the list, such as -1 for no item, is not a folder.
  return item >= 0 && item < Model()->Count() && TFolderEntriesModel::IsFolderEntry(Model()->Entry(item));
}

std::string TFTPFolderBrowser::GetItemPath(int item) {
  return item >= 0 && item < Model()->Count() ? shownPath_ + Model()->Entry(item).Name : std::string();
}

int64_t TFTPFolderBrowser::GetItemSize(int item) {
  return item >= 0 && item < Model()->Count() ? Model()->Entry(item).Size : 0;
}

double TFTPFolderBrowser::GetItemDate(int item) {
  return item >= 0 && item < Model()->Count() ? Model()->Entry(item).Date : 0;
}

void TFTPFolderBrowser::GoToHistory(int32_t index) {
  if (index < 0 || index >= History().Count() || !interface_) return;
  // Both are set before the request, so that FolderReady finds them however soon it is called. The
  // stored path came from FolderReady and is passed on unchanged.
  SkipHistory = true;
  HistoryIndex = index;
  interface_->ChangeToFolder(History().Get(index));
}

}  // namespace ferlo::ui
