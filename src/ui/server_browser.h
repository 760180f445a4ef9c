// The browser of a stored FTP site: its Target is the site profile's file,
// its SubTarget the server folder shown. It never talks to a connection: the
// folders come through a browser interface of the site's server, and every
// change on the server (create folder, rename, delete, attributes, transfers)
// is a queue item submitted to the site's transfer queue. Main thread only.
#pragma once
#include <QMimeData>
#include <QPoint>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/folder.h"
#include "net/internet_server.h"
#include "ui/browser.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace ferlo {
class TFolder;
class TFTPBrowserInterface;
class TSiteInformation;
class TStream;
class TTransferQueueItem;
class TTransferQueueManager;
enum TTransferOperation : uint8_t;
}  // namespace ferlo

namespace ferlo::ui {

class TServerBrowser;

// Column kinds after "Name", one byte each.
enum TServerColumnKind : uint8_t {
  ckNone,
  ckExt,
  ckInFolder,
  ckSize,
  ckType,
  ckModified,
  ckAttributes,
  ckDescription,
  ckUser,
  ckGroup
};
constexpr int kColumnKindCount = 9;
using TColumnKinds = std::array<uint8_t, kColumnKindCount>;
// "Ext", "In Folder", ...; empty for kind 0 and unknown kinds.
const char *ColumnKindCaption(uint8_t kind);
// Nine kind bytes from the stored option text (missing bytes are 0).
TColumnKinds ColumnKindsFromText(const std::string &bytes);
std::string ColumnKindsToText(const TColumnKinds &kinds);
// The extension of a name without its leading dots; empty for none.
std::string NameExtension(const std::string &name);
// The name without its extension (a name that is only an extension stays).
std::string NameWithoutExtension(const std::string &name);
// The folder-path form: trailing separators removed, one appended, one
// prepended unless the text starts with it or is a drive path.
std::string NormalizeFolderPath(const std::string &path, char separator);
// A name as the views show it: bytes that are not UTF-8 become \xNN, and a
// backslash is shown doubled, so the shown text maps back to the bytes.
QString DisplayName(const std::string &name);
// Whether a name is shown escaped (it is not UTF-8).
bool NameNeedsEscape(const std::string &name);
// The bytes of a shown name; escaped is whether \xNN and \\ stand for bytes
// (the name being edited was shown escaped).
std::string NameFromDisplay(const QString &text, bool escaped = true);

// What a drag or a clipboard copy of server items carries: copies of the
// entries, the folder they were shown in and the site's file.
class TFolderEntriesDataStore {
 public:
  TFolderEntriesDataStore() = default;
  // One copy of each selected item's entry, in list order.
  explicit TFolderEntriesDataStore(TServerBrowser &browser);
  std::vector<TFolderEntry> Entries;
  std::string Folder;
  std::string SiteFile;
  int Count() const { return static_cast<int>(Entries.size()); }
  TFolderEntry GetEntry(int index) const { return Entries.at(static_cast<size_t>(index)); }
  // The bytes carried under FolderEntriesMimeType between processes.
  std::string Encode() const;
  // False (and out left empty) for bytes that are not a whole store.
  static bool Decode(std::string_view data, TFolderEntriesDataStore &out);
};

// The MIME type of a TFolderEntriesDataStore.
extern const char *const FolderEntriesMimeType;

// A drag's or clipboard's data made by a server browser: the store and the
// source site travel in process; other receivers see the store's bytes,
// "text/uri-list" of the items' URLs and plain text. A local receiver asking
// for local files ("text/uri-list" after RequestLocalFiles) gets file URLs
// once the queue has fetched them.
class TServerMimeData : public QMimeData {
 public:
  std::shared_ptr<const TFolderEntriesDataStore> Store;
  // Not owned; null once the site went away.
  TSiteInformation *SourceSite = nullptr;
  Qt::DropAction PreferredAction = Qt::CopyAction;
  // The items' URLs (also offered as "text/x-ferlo-server-urls").
  std::vector<std::string> ItemURLs;
  // Downloads the entries into a temporary folder when a receiver asks for
  // file URLs; set by the browser that made the data.
  std::function<std::vector<std::string>(const TServerMimeData &)> FetchLocalFiles;
  bool RequestLocalFiles = false;

 protected:
  QVariant retrieveData(const QString &mimeType, QMetaType type) const override;

 private:
  // A receiver may ask more than once: the files are fetched once.
  mutable bool fetched_ = false;
  mutable std::vector<std::string> files_;
};

// What a drop handler learns of a drag (moving over the view or dropped).
struct TDragInfo {
  Qt::DropAction Effect = Qt::IgnoreAction;
  Qt::DropActions Allowed = Qt::CopyAction | Qt::MoveAction;
  Qt::DropAction DefaultEffect = Qt::CopyAction;
  // The source's site, when the drag comes from a server browser in process.
  TSiteInformation *SourceSite = nullptr;
  std::shared_ptr<const TFolderEntriesDataStore> Store;
  std::vector<std::string> FileNames;
  std::vector<std::string> URLs;
  std::vector<std::string> Texts;
  bool Dropped = false;
  // The user chose the effect (keys held); otherwise the default applies.
  bool EffectChosen = false;
  // Client coordinates of the drop point; (-1, -1) for a paste.
  QPoint Position{-1, -1};
};
// The drag information of Qt's mime data (null gives an empty one).
TDragInfo DragInfoFromMimeData(const QMimeData *data);

// The properties dialog installs itself here; without one ShowProperties
// does nothing.
using TShowPropertiesHook = std::function<void(TServerBrowser &browser)>;
void SetServerPropertiesHook(TShowPropertiesHook hook);
// The server folder browse dialog: (browser, start folder, in/out folder) ->
// accepted. Without one BrowseForFolder does nothing.
using TBrowseServerFolderHook = std::function<bool(TServerBrowser &browser, std::string &folder)>;
void SetBrowseServerFolderHook(TBrowseServerFolderHook hook);

class TServerBrowser : public TBrowser {
 public:
  using TInterfaceEvent = std::function<void(TFTPBrowserInterface *intf)>;

  explicit TServerBrowser(QWidget *owner);
  ~TServerBrowser() override;

  // Fields.
  bool TransferToMemory = false;
  bool ExtColumnShown() const { return extColumnShown_; }
  const std::string &MaskText() const { return maskText_; }
  TFTPBrowserInterface *Interface() const { return interface_; }
  int32_t SortValue() const { return sortValue_; }
  bool Filling() const { return filling_; }
  bool ShowUncachedFolders = true;
  TServerLogEvent LogHandler() const { return logHandler_; }
  TInterfaceEvent OnListingProgress;
  const TColumnKinds &ColumnKinds() const { return columnKinds_; }
  // The memory streams of downloads made with TransferToMemory, in order;
  // the queue owns them until the items are freed.
  const std::vector<TStream *> &MemoryStreams() const { return memoryStreams_; }

  // TBrowser.
  bool Connected() override;
  bool Idle() override;
  std::string Folder() override;
  void SetFolder(const std::string &folder) override;
  std::string Mask() override { return maskText_; }
  TViewType ViewType() override { return vtServer; }
  void SetMask(const std::string &mask) override;
  void SetTarget(const std::string &target) override;
  void SetSubTarget(const std::string &subTarget) override;
  int32_t SortColumn() override { return sortValue_; }
  void SetSortColumn(int32_t column) override;
  std::string GetColumnWidths() override;
  void SetColumnWidths(const std::string &widths) override;
  void CreateListView(QWidget *parentPanel) override;
  void InitializeView() override;
  void StatusBarCreated(QStatusBar *statusBar) override;
  void ReleaseImages() override;
  void AssignImages() override;
  void TreeExpanding(QTreeWidget *sender, QTreeWidgetItem *node, bool &allowExpansion) override;
  int TreeGetImageIndex(QTreeWidget *sender, QTreeWidgetItem *node) override;
  int TreeGetSelectedIndex(QTreeWidget *sender, QTreeWidgetItem *node) override;
  int32_t GetFolderImageIndex() override;
  char Separator() override;
  std::string GetNodePath(QTreeWidgetItem *node) override;
  std::string MakeFolderPath(const std::string &path) override;
  void FillTree(QTreeWidget *tree) override;
  // The caller owns the data (null when nothing is selected).
  QMimeData *GetCutDataObject() override;
  QMimeData *GetCopyDataObject() override;
  void PasteDataObject(const QMimeData *data) override;
  bool CanPaste() override;
  void BrowseForFolder() override;
  void GoUp() override;
  void NewFolder() override;
  std::string GetActionFolder(TDoubleClickAction action) override;
  void OpenItem(int item, TDoubleClickAction action, const std::string &applicationName) override;
  void Reload() override;
  void CutToClipboard() override;
  void CopyToClipboard() override;
  void PasteFromClipboard() override;
  void Refresh() override;
  void DeleteSelection() override;
  void ShowProperties() override;
  std::string GetItemName(int item) override;
  bool IsFolder(int item) override;
  std::string GetItemPath(int item) override;
  int64_t GetItemSize(int item) override;
  double GetItemDate(int item) override;
  void GoToHistory(int32_t index) override;
  void ItemSelected(int item) override;

  // New virtual operations.
  virtual void FolderReady(TFTPBrowserInterface *intf, TFolder *folder);
  virtual void ItemEdited(int item, std::string &text);
  virtual void ItemEditing(int item, bool &allow);
  virtual void ItemEditCancelled(int item);
  virtual bool IsColumnAvailable(uint8_t kind);
  virtual void StoreColumnKinds();

  // For the other views and dialogs.
  TSiteInformation *GetSite() const;
  // The listing entry of an item; null for the new-folder item or a bad index.
  const TFolderEntry *ItemEntry(int item) const;
  int ItemCount() const;
  // The selected items in list order.
  std::vector<int> SelectedItems() const;
  std::string GetItemFolder(int item);
  std::string GetItemURL(int item);
  void DownloadSelection(bool move, const std::string &localFolder);
  bool RenameItem(const std::string &oldName, const std::string &newName);
  bool SetItemAttributes(TItemAttributes attributes);
  void SetColumnKinds(const TColumnKinds &kinds);
  void SetLogHandler(TServerLogEvent handler);
  void SyncTree(QTreeWidget *tree);
  void FillTreeNode(QTreeWidgetItem *node);
  // The folder of a tree node (null for none).
  static TFolder *NodeFolder(QTreeWidgetItem *node);
  // Column menu: the kinds offered with their check marks; choosing one.
  std::vector<std::pair<uint8_t, bool>> ColumnMenuKinds();
  void ToggleColumnKind(uint8_t kind);
  void ShowColumnMenu(const QPoint &at);
  // Sorting by a click on column i (from 0).
  void ColumnClicked(int column);
  // -1, 0 or 1 as the sort column orders two entries.
  int CompareEntries(const TFolderEntry &a, const TFolderEntry &b);

  // Drag and drop.
  void FillDropSource(TServerMimeData &data);
  bool ItemIsDropTarget(int item, const TDragInfo &info);
  // A paste takes its default effect and lands on the first selected item
  // when that item takes drops.
  void AimAtFirstSelected(TDragInfo &info);
  // The item under a point of the view's viewport, -1 for none.
  int ItemAt(const QPoint &at);
  void DropOnView(TDragInfo &info);
  bool ConfirmMove(TDragInfo &info);
  void TransferFromDrop(TDragInfo &info, const std::string &targetFolder);
  void UploadFiles(const std::vector<std::string> &fileNames, const std::string &targetFolder, bool move);
  void DownloadEntries(TDragInfo &info, const std::string &localFolder);
  // The queue's items this browser submitted last (one operation's), for
  // callers that wait for them.
  const std::vector<TTransferQueueItem *> &LastSubmitted() const { return lastSubmitted_; }
  // Lists the shown folder again when a command changed it (it is marked
  // dirty) or its cached listing is gone; what the dialogs' interface does
  // for every view when a queue run ends.
  void RefreshIfChanged();

  // Status bar: the listing-progress text, empty when none is shown.
  std::string ListingProgressText() const { return progressText_; }
  // The error that ended this browser's last listing, shown in the status
  // bar until a folder arrives; empty when none.
  std::string ListingError() const { return listingError_; }
  QLabel *OnlinePanel() const { return onlinePanel_; }
  void ToggleOnLine();

 private:
  void BindToTarget();
  void UpdateCaption();
  void ShowFolder(TFolder *folder);
  void FillList(TFolder *folder, int64_t &total, int64_t &selected);
  void HistoryAdd();
  void BuildColumns();
  void RebuildColumns();
  void ListingProgress();
  void ServerDestroying(TFTPBrowserInterface *intf);
  // A pending item for a server entry in folder; the destination names the
  // same place when bothSides, otherwise it stays empty.
  TTransferQueueItem *AddServerItem(TTransferQueueManager &manager, const TFolderEntry &e,
                                    TTransferOperation operation, const std::string &folder, bool bothSides);
  void QueueCreateFolder(const std::string &name);
  void QueueRename(const std::string &sourceFolder, const std::string &destFolder, int item,
                   const std::string &newName, const std::string &oldName);
  TServerMimeData *MakeDataObject(Qt::DropAction effect);
  std::vector<std::string> FetchToTemp(const TServerMimeData &data);
  void SubmitAll(std::vector<TTransferQueueItem *> &items, bool startNow);
  void UpdateOnlinePanel();
  void ShowListingError(const std::string &text);
  struct TLogRelay;
  class TDropFilter;
  friend class TDropFilter;

  TFTPBrowserInterface *interface_ = nullptr;
  std::string maskText_;
  int32_t sortValue_ = 1;
  bool filling_ = false;
  bool extColumnShown_ = false;
  TServerLogEvent logHandler_;
  TColumnKinds columnKinds_{};
  std::string progressText_;
  QPointer<QLabel> onlinePanel_;
  std::vector<TStream *> memoryStreams_;
  std::vector<TTransferQueueItem *> lastSubmitted_;
  std::unique_ptr<TDropFilter> dropFilter_;
  std::shared_ptr<TLogRelay> relay_;
  bool listingPending_ = false;
  std::string listingError_;
};

}  // namespace ferlo::ui
