// The browser's data: a folder's entries as a flat Qt item model. The model
// keeps its own copy of the records, taken on the main thread when a folder
// is shown, so a worker that reloads the folder never changes what a view
// reads.
#pragma once
#include <QAbstractItemModel>
#include <QHash>
#include <QIcon>
#include <functional>
#include <vector>

#include "ftp/folder.h"

namespace ferlo::ui {

enum TFolderColumn : int { fcName, fcSize, fcDate, fcAttributes, fcOwner, fcGroup, fcCount };

// The text of an entry's attributes as a UNIX listing shows them
// ("drwxr-x---").
std::string AttributesText(TItemAttributes attributes);
// The permissions alone: "---------" with r, w, x where the entry has them.
std::string PermissionText(TItemAttributes attributes);

class TFolderEntriesModel : public QAbstractItemModel {
 public:
  explicit TFolderEntriesModel(QObject *parent = nullptr);

  // Replaces the records (folders first, then by the sort column).
  void SetEntries(std::vector<TFolderEntry> entries);
  void Clear();
  const TFolderEntry &Entry(int row) const { return entries_.at(static_cast<size_t>(row)); }
  int Count() const { return static_cast<int>(entries_.size()); }
  int SortColumn() const { return sortColumn_; }
  Qt::SortOrder SortOrder() const { return sortOrder_; }
  static bool IsFolderEntry(const TFolderEntry &e);

  // Columns by kind (a server browser's): "Name" and then one column for
  // each kind; an empty list gives the fixed columns above. Texts of a kind
  // come from KindText, the order of rows from Compare (ascending; the
  // model negates it for a descending sort).
  void SetColumnKinds(std::vector<uint8_t> kinds);
  const std::vector<uint8_t> &ColumnKinds() const { return kinds_; }
  std::function<QString(const TFolderEntry &e, uint8_t kind)> KindText;
  std::function<QString(uint8_t kind)> KindCaption;
  std::function<bool(uint8_t kind)> KindRightAligned;
  std::function<int(const TFolderEntry &a, const TFolderEntry &b, int column)> Compare;
  // Captions hide the extension (an "Ext" column shows it).
  void SetHideExtensions(bool hide);
  // Rows without an entry (a folder being named): Entry gives a record with
  // only the caption as Name. Added at the end, shown dimmed.
  int AddPlaceholder(const std::string &caption);
  bool HasEntry(int row) const;
  void RemoveRow(int row);
  // Rows that may be edited, and what an edit commits.
  std::function<bool(int row)> CanEdit;
  std::function<void(int row, const QString &text)> OnEdited;
  // Sorts again by the current column and order, keeping selection and focus.
  void Resort();
  // The column and order the next SetEntries sorts by, without sorting now.
  void SetSortOrder(int column, Qt::SortOrder order) {
    sortColumn_ = column;
    sortOrder_ = order;
  }
  // The entries' text of the name as shown and edited.
  QString Caption(int row) const;
  // What a drag of rows carries (none: rows are not dragged).
  std::function<QMimeData *(const QModelIndexList &rows)> MakeMimeData;
  QMimeData *mimeData(const QModelIndexList &indexes) const override;
  QStringList mimeTypes() const override;
  Qt::DropActions supportedDragActions() const override;
  Qt::DropActions supportedDropActions() const override;
  Qt::ItemFlags flags(const QModelIndex &index) const override;
  bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

  // QAbstractItemModel.
  QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex &child) const override;
  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  int columnCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 private:
  void SortEntries();
  QIcon IconFor(const TFolderEntry &e) const;
  QVariant KindData(const QModelIndex &index, int role) const;
  std::vector<TFolderEntry> entries_;
  std::vector<uint8_t> kinds_;
  // The last row is a placeholder (kept out of sorting).
  bool placeholder_ = false;
  bool hideExtensions_ = false;
  int sortColumn_ = fcName;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
  mutable QHash<QString, QIcon> icons_;
};

}  // namespace ferlo::ui
