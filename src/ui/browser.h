// The base of every browser: one folder's contents in a list view with a
// status bar underneath, on a panel its container gives it; history, size
// totals, selection state and the "open" requests. What a folder is and what
// an item means is the concrete browser's.
#pragma once
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QStatusBar>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtl/string_list.h"
#include "storage/global_options.h"

class QAbstractItemView;
class QEvent;
class QItemSelectionModel;
class QLabel;
class QListView;
class QMimeData;
class QModelIndex;
class QStackedWidget;
class QStatusBar;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace ferlo::ui {

class TBrowser;
class TFolderEntriesModel;

enum TViewType : uint8_t { vtNone, vtLocal, vtServer };

// {49566D59-16FC-4E41-AB0F-B541842B9935}
class IBrowserContainer {
 public:
  virtual int32_t QueryInterface(const void *iid, void **obj) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual void BrowserDisconnected(TBrowser *browser) = 0;
  virtual TBrowser *GetActiveBrowser() = 0;
  virtual TBrowser *GetOppositeBrowser() = 0;
  virtual TBrowser *GetCurrentBrowser() = 0;
  virtual int32_t GetBrowserCount() = 0;
  virtual void BrowserChanged(TBrowser *browser) = 0;
  virtual void BrowserFolderChanged(const std::string &path) = 0;

 protected:
  ~IBrowserContainer() = default;
};
extern const char *const IID_IBrowserContainer;

// The list view: icon, small-icon and list styles are one QListView's modes,
// the details style a QTreeView; both show the browser's model and share one
// selection, so a style change keeps what is selected and focused.
class TBrowserListView {
 public:
  explicit TBrowserListView(QWidget *parent, TFolderEntriesModel *model);
  ~TBrowserListView();
  QStackedWidget *Widget() const { return stack_; }
  QListView *List() const { return list_; }
  QTreeView *Details() const { return details_; }
  QAbstractItemView *Current() const;
  QItemSelectionModel *Selection() const;
  TFolderEntriesModel *Model() const { return model_; }
  // Rows are items, in list order; -1 is none.
  int Count() const;
  int Focused() const;
  void SetFocused(int row);
  bool IsSelected(int row) const;
  void SetSelected(int row, bool selected);
  int SelectedCount() const;
  // The first selected item in list order, -1 when none.
  int FirstSelected() const;
  void MakeVisible(int row);
  void SetStyle(TViewStyleEx style);
  TViewStyleEx Style() const { return style_; }
  int ColumnCount() const;
  int ColumnWidth(int column) const;
  void SetColumnWidth(int column, int width);

 private:
  QPointer<QStackedWidget> stack_;
  QListView *list_;
  QTreeView *details_;
  TFolderEntriesModel *model_;
  QItemSelectionModel *selection_;
  TViewStyleEx style_ = vseDetails;
};

class TBrowser {
 public:
  using TNotifyEvent = std::function<void(TBrowser *sender)>;
  using TNavigateEvent = std::function<void(TBrowser *sender, int32_t kind, const std::string &name)>;
  using TItemEvent = std::function<void(TBrowser *sender, int item)>;

  // StateFlags bits.
  static constexpr uint8_t sfCreatingListView = 1, sfInitializing = 2, sfDestroying = 4;

  // Create: the component base (history empty, index -1).
  explicit TBrowser(QWidget *owner);
  virtual ~TBrowser();
  TBrowser(const TBrowser &) = delete;
  TBrowser &operator=(const TBrowser &) = delete;
  // CreateView: the list view and status bar on the container's panel. A
  // two-step construction because the steps call the concrete browser.
  void CreateView(IBrowserContainer *container, const std::string &target, QWidget *parentPanel);

  // Fields.
  uint8_t StateFlags = 0;
  bool SkipHistory = false;
  TBrowserListView *ListView() const { return listView_.get(); }
  IBrowserContainer *Container() const { return container_; }
  void SetContainer(IBrowserContainer *container) { container_ = container; }
  TStringList &History() { return history_; }
  int32_t HistoryIndex = -1;
  std::string PendingSelection;
  uint8_t SelectionState = 0;
  QStatusBar *StatusBar() const { return statusBar_; }
  TNavigateEvent OnNavigate;
  TNotifyEvent OnFileActivate;
  TNotifyEvent OnFolderShowing;
  TNotifyEvent OnFolderShown;
  TItemEvent OnItemDeleted;
  TItemEvent OnItemSelected;

  // Properties.
  bool Activated();
  std::string Caption() const;
  void SetCaption(const std::string &text);
  std::string Target() const { return target_; }
  std::string SubTarget() const { return subTarget_; }
  bool ShowOnlyLastStatusPanel() const { return showOnlyLastStatusPanel_; }
  void SetShowOnlyLastStatusPanel(bool value);
  int64_t SizeSelected() const { return static_cast<int64_t>(sizeSelected_); }
  int64_t SizeTotal() const { return static_cast<int64_t>(sizeTotal_); }
  TViewStyleEx ViewStyle() const { return viewStyle_; }
  QWidget *Owner() const { return owner_; }

  // Virtual operations, in slot order.
  virtual bool Connected();
  virtual std::string DisplayFolder();
  virtual bool FolderCanAcceptFiles();
  virtual bool FolderCanSupplyFiles();
  virtual std::string Hint();
  virtual bool Idle();
  virtual std::string Folder() = 0;
  virtual void SetFolder(const std::string &folder) = 0;
  virtual std::string Mask() = 0;
  virtual TViewType ViewType();
  virtual void SetMask(const std::string &mask) = 0;
  virtual void SetTarget(const std::string &target);
  virtual void SetSubTarget(const std::string &subTarget);
  virtual int32_t SortColumn() = 0;
  virtual void SetSortColumn(int32_t column) = 0;
  virtual void ViewStyleChanged();
  virtual std::string GetColumnWidths() = 0;
  virtual void SetColumnWidths(const std::string &widths) = 0;
  virtual void ItemDeleted(int item);
  virtual void CreateListView(QWidget *parentPanel) = 0;
  virtual void InitializeView() = 0;
  virtual void StatusBarCreated(QStatusBar *statusBar) = 0;
  virtual void NotifyContainer();
  virtual void ReleaseImages();
  virtual void AssignImages();
  virtual void TreeExpanding(QTreeWidget *sender, QTreeWidgetItem *node, bool &allowExpansion) = 0;
  virtual int TreeGetImageIndex(QTreeWidget *sender, QTreeWidgetItem *node) = 0;
  virtual int TreeGetSelectedIndex(QTreeWidget *sender, QTreeWidgetItem *node) = 0;
  virtual int32_t GetFolderImageIndex() = 0;
  virtual char Separator() = 0;
  virtual std::string GetNodePath(QTreeWidgetItem *node) = 0;
  virtual std::string MakeFolderPath(const std::string &path) = 0;
  virtual void UpdateStatus();
  virtual void FillTree(QTreeWidget *tree) = 0;
  virtual QMimeData *GetCutDataObject() = 0;
  virtual QMimeData *GetCopyDataObject() = 0;
  virtual void PasteDataObject(const QMimeData *data) = 0;
  virtual bool CanPaste() = 0;
  virtual void BrowseForFolder() = 0;
  virtual void GoUp() = 0;
  virtual void NewFolder() = 0;
  virtual std::string GetActionFolder(TDoubleClickAction action);
  virtual void OpenItem(int item, TDoubleClickAction action, const std::string &applicationName) = 0;
  virtual void Reload() = 0;
  virtual void CutToClipboard() = 0;
  virtual void CopyToClipboard() = 0;
  virtual void PasteFromClipboard() = 0;
  virtual void Refresh() = 0;
  virtual void DeleteSelection() = 0;
  virtual void ShowProperties() = 0;
  virtual std::string GetItemName(int item);
  virtual bool IsFolder(int item) = 0;
  virtual std::string GetItemPath(int item) = 0;
  virtual int64_t GetItemSize(int item) = 0;
  virtual double GetItemDate(int item) = 0;
  virtual void GoToHistory(int32_t index) = 0;
  virtual void ItemSelected(int item) = 0;

  // Non-virtual operations.
  void GoBack();
  void GoForward();
  bool CanGoBack() const;
  bool CanGoForward() const;
  std::string GetBackHint() const;
  std::string GetForwardHint() const;
  void CycleViewStyle();
  void RenameFocused();
  void OpenSelection(TDoubleClickAction action, const std::string &applicationName);
  void DoubleClickItem(int item);
  uint8_t GetSelectionState() const;
  void UpdateSelectionState();
  int FindItem(const std::string &name) const;
  void EnsureSelection();
  void FinishFill();
  void FolderShowing();
  void SetSizes(int64_t total, int64_t selected);
  void RecalcSizes(bool all);
  void NotifyFolderChanged(const std::string &path);
  void DoNavigate(int32_t kind, const std::string &name);
  void NotifyBrowserDisconnected();
  void SetListView(std::unique_ptr<TBrowserListView> listView);
  void SetViewStyle(int style);
  void LayoutStatusPanels();
  void AutoSizeColumns();
  // Column widths as text: applied to the columns, read from them.
  void ApplyColumnWidths(const std::string &widths);
  std::string ReadColumnWidths() const;
  // The status bar's panels (0 the mask, 1 the totals, 2 the selection).
  int PanelCount() const { return 3; }
  QLabel *Panel(int i) const;
  bool SimplePanel() const { return simplePanel_; }

 protected:
  TFolderEntriesModel *Model() const;
  // The Alt key is down (a double click then shows properties).
  virtual bool AltKeyDown() const;

 private:
  void HookListView();
  void OnCurrentChanged(int row);
  void OnSelectionChanged();
  bool HandleViewEvent(QAbstractItemView *view, QEvent *event);
  friend class TBrowserEventFilter;

  QWidget *owner_;
  IBrowserContainer *container_ = nullptr;
  TStringList history_;
  bool showOnlyLastStatusPanel_ = false;
  uint64_t sizeSelected_ = 0, sizeTotal_ = 0;
  // Before the list view, which shows it.
  std::unique_ptr<TFolderEntriesModel> model_;
  std::unique_ptr<TBrowserListView> listView_;
  QPointer<QStatusBar> statusBar_;
  QPointer<QLabel> panels_[3];
  bool simplePanel_ = false;
  // The keys held with the input event being handled.
  int eventModifiers_ = 0;
  bool selectionHooked_ = false;
  std::string subTarget_, target_;
  TViewStyleEx viewStyle_ = vseLargeIcons;
  std::unique_ptr<class TBrowserEventFilter> filter_;
};

// The short name of a history entry: the text after its last "\" or "/",
// trailing separators dropped.
std::string HistoryShortName(const std::string &entry);

}  // namespace ferlo::ui
