// The browser's data: a folder's entries as a flat Qt item model. The model
// keeps its own copy of the records, taken on the main thread when a folder
// is shown, so a worker that reloads the folder never changes what a view
// reads.
#pragma once
#include <QAbstractItemModel>
#include <QHash>
#include <QIcon>
#include <vector>

#include "ftp/folder.h"

namespace ferlo::ui {

enum TFolderColumn : int { fcName, fcSize, fcDate, fcAttributes, fcOwner, fcGroup, fcCount };

// The text of an entry's attributes as a UNIX listing shows them
// ("drwxr-x---").
std::string AttributesText(TItemAttributes attributes);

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
  std::vector<TFolderEntry> entries_;
  int sortColumn_ = fcName;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
  mutable QHash<QString, QIcon> icons_;
};

}  // namespace ferlo::ui
