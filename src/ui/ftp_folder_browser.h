// A browser over one FTP server's folders through a browser interface: the
// interface asks the cache or the queue, the folder arrives with the
// folder-ready message and fills the model. Nothing here touches a
// connection or a transaction.
#pragma once
#include <string>

#include "ui/browser.h"

namespace ferlo {
class TFolder;
class TFTPBrowserInterface;
class TFTPServer;
}  // namespace ferlo

namespace ferlo::ui {

class TFTPFolderBrowser : public TBrowser {
 public:
  // Binds to the server (main thread); CreateView then makes the views.
  TFTPFolderBrowser(QWidget *owner, TFTPServer *server);
  ~TFTPFolderBrowser() override;

  TFTPBrowserInterface *Interface() const { return interface_; }
  // Times a listing was queued or reported progress for this browser.
  int ListingProgressCount() const { return listingProgress_; }

  bool Connected() override;
  std::string Folder() override;
  void SetFolder(const std::string &folder) override;
  std::string Mask() override { return mask_; }
  void SetMask(const std::string &mask) override;
  TViewType ViewType() override { return vtServer; }
  int32_t SortColumn() override { return sortValue_; }
  void SetSortColumn(int32_t column) override;
  std::string GetColumnWidths() override;
  void SetColumnWidths(const std::string &widths) override;
  void CreateListView(QWidget *parentPanel) override;
  void InitializeView() override;
  void StatusBarCreated(QStatusBar *) override {}
  void TreeExpanding(QTreeWidget *, QTreeWidgetItem *, bool &allowExpansion) override { allowExpansion = false; }
  int TreeGetImageIndex(QTreeWidget *, QTreeWidgetItem *) override { return -1; }
  int TreeGetSelectedIndex(QTreeWidget *, QTreeWidgetItem *) override { return -1; }
  int32_t GetFolderImageIndex() override { return -1; }
  char Separator() override;
  std::string GetNodePath(QTreeWidgetItem *) override { return {}; }
  std::string MakeFolderPath(const std::string &path) override;
  void FillTree(QTreeWidget *) override {}
  QMimeData *GetCutDataObject() override { return nullptr; }
  QMimeData *GetCopyDataObject() override { return nullptr; }
  void PasteDataObject(const QMimeData *) override {}
  bool CanPaste() override { return false; }
  void BrowseForFolder() override {}
  void GoUp() override;
  void NewFolder() override {}
  void OpenItem(int item, TDoubleClickAction action, const std::string &applicationName) override;
  void Reload() override;
  void CutToClipboard() override {}
  void CopyToClipboard() override {}
  void PasteFromClipboard() override {}
  void Refresh() override;
  void DeleteSelection() override {}
  void ShowProperties() override { ++propertiesShown_; }
  bool IsFolder(int item) override;
  std::string GetItemPath(int item) override;
  int64_t GetItemSize(int item) override;
  double GetItemDate(int item) override;
  void GoToHistory(int32_t index) override;
  void ItemSelected(int) override {}

  int PropertiesShown() const { return propertiesShown_; }
  // Items the browser was asked to open that are not folders, in order.
  const std::vector<std::string> &OpenedFiles() const { return openedFiles_; }

 private:
  void FolderReady(TFolder *folder);
  void ServerDestroying();

  TFTPServer *server_;
  TFTPBrowserInterface *interface_ = nullptr;
  std::string mask_, shownPath_;
  int32_t sortValue_ = 1;
  int listingProgress_ = 0;
  int propertiesShown_ = 0;
  std::vector<std::string> openedFiles_;
};

}  // namespace ferlo::ui
