/*
 * Keeps the records of the shown folder and answers the views' questions about them: rows, texts,
 * icons, flags and drag data. A new list enters through SetEntries, which sorts it inside a model
 * reset; a later change of order goes through Resort, which also moves the persistent indexes.
 * Both hold the same ordering rules, so a change to one belongs in the other. While kinds_ is
 * empty the columns are the fixed ones, otherwise they are the name and one column for each kind,
 * with texts from the callbacks. A callback that is not set is skipped and a default used. A
 * placeholder row, if there is one, is the last row.
 */
#include "ui/folder_model.h"

#include <QColor>
#include <algorithm>

#include "storage/global_options.h"
#include "ui/icons.h"
#include "util/dates.h"

namespace ferlo::ui {

std::string PermissionText(TItemAttributes a) {
  // The order of kBits is the order of the letters, so the index of a bit is also its place in the
  // text. Owner read and write with group read gives "rw-r-----".
  std::string text(9, '-');
  static constexpr struct {
    TItemAttribute bit;
    char letter;
  } kBits[] = {{iaOwnerRead, 'r'}, {iaOwnerWrite, 'w'}, {iaOwnerExecute, 'x'},
               {iaGroupRead, 'r'}, {iaGroupWrite, 'w'}, {iaGroupExecute, 'x'},
               {iaAllRead, 'r'},   {iaAllWrite, 'w'},   {iaAllExecute, 'x'}};
  for (size_t i = 0; i < 9; ++i)
    if (a & ItemAttributeBit(kBits[i].bit)) text[i] = kBits[i].letter;
  return text;
}

std::string AttributesText(TItemAttributes a) {
  // The link bit is tested first, so a link that also carries the folder bit shows 'l'.
  const char kind = (a & ItemAttributeBit(iaLink)) ? 'l' : (a & ItemAttributeBit(iaFolder)) ? 'd' : '-';
  return kind + PermissionText(a);
}

TFolderEntriesModel::TFolderEntriesModel(QObject *parent) : QAbstractItemModel(parent) {}

// Links count as folders here, which decides their place in the sort, their blank size, whether
// they take drops and whether they keep their extension.
bool TFolderEntriesModel::IsFolderEntry(const TFolderEntry &e) {
  return (e.Attributes & (ItemAttributeBit(iaFolder) | ItemAttributeBit(iaLink))) != 0;
}

void TFolderEntriesModel::SetEntries(std::vector<TFolderEntry> entries) {
  beginResetModel();
  entries_ = std::move(entries);
  // Cleared before the sort: SortEntries leaves out the last row while the flag is set, and would
  // leave the last new record unsorted.
  placeholder_ = false;
  SortEntries();
  endResetModel();
}

void TFolderEntriesModel::Clear() { SetEntries({}); }

void TFolderEntriesModel::SortEntries() {
  const int column = sortColumn_;
  const bool descending = sortOrder_ == Qt::DescendingOrder;
  // The range ends before the placeholder, so that row stays at the bottom in either direction.
  const auto end = entries_.end() - (placeholder_ ? 1 : 0);
  // Compare decides the whole order, so folders come first only if it says so, and a descending
  // sort turns that round as well. Rows that compare as 0 keep their earlier order.
  if (Compare) {
    std::stable_sort(entries_.begin(), end, [&](const TFolderEntry &a, const TFolderEntry &b) {
      const int c = Compare(a, b, column);
      return descending ? c > 0 : c < 0;
    });
    return;
  }
  auto less = [column](const TFolderEntry &a, const TFolderEntry &b) {
    switch (column) {
      case fcSize:
        if (a.Size != b.Size) return a.Size < b.Size;
        break;
      case fcDate:
        if (a.Date != b.Date) return a.Date < b.Date;
        break;
      case fcAttributes:
        if (a.Attributes != b.Attributes) return a.Attributes < b.Attributes;
        break;
      case fcOwner:
        if (a.Owner != b.Owner) return a.Owner < b.Owner;
        break;
      case fcGroup:
        if (a.Group != b.Group) return a.Group < b.Group;
        break;
      default:
        break;
    }
    // Equal values fall back to the name. Descending swaps the arguments, which turns the names
    // round too: files "a" and "b" of the same size come as b, a.
    return a.Name < b.Name;
  };
  // Folders stay before files whichever way the column sorts.
  std::stable_sort(entries_.begin(), end, [&](const TFolderEntry &a, const TFolderEntry &b) {
    const bool fa = IsFolderEntry(a), fb = IsFolderEntry(b);
    if (fa != fb) return fa;
    return descending ? less(b, a) : less(a, b);
  });
}

void TFolderEntriesModel::sort(int column, Qt::SortOrder order) {
  // A column outside the current layout is ignored and the sort order stays as it was.
  if (column < 0 || column >= columnCount()) return;
  sortColumn_ = column;
  sortOrder_ = order;
  Resort();
}

void TFolderEntriesModel::Resort() {
  // This comes before the persistent indexes are read, because views may store their selection as
  // persistent indexes in answer to this signal.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Selection and focus follow their rows: remember each row's record by its
  // old position and map the persistent indexes afterwards.
  const QModelIndexList persistent = persistentIndexList();
  // The sort works on row numbers and leaves the records in place, so that old and new positions
  // are both known afterwards.
  std::vector<size_t> order(entries_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<TFolderEntry> copy;
  // Only the first n numbers are sorted; a placeholder keeps its own number and so its row.
  const size_t n = entries_.size() - (placeholder_ ? 1 : 0);
  {
    const int column = sortColumn_;
    const bool descending = sortOrder_ == Qt::DescendingOrder;
    auto cmp = [&](size_t x, size_t y) {
      const TFolderEntry &a = entries_[x], &b = entries_[y];
      if (Compare) {
        const int c = Compare(a, b, column);
        return descending ? c > 0 : c < 0;
      }
      const bool fa = IsFolderEntry(a), fb = IsFolderEntry(b);
      if (fa != fb) return fa;
      auto less = [column](const TFolderEntry &p, const TFolderEntry &q) {
        switch (column) {
          case fcSize:
            if (p.Size != q.Size) return p.Size < q.Size;
            break;
          case fcDate:
            if (p.Date != q.Date) return p.Date < q.Date;
            break;
          case fcAttributes:
            if (p.Attributes != q.Attributes) return p.Attributes < q.Attributes;
            break;
          case fcOwner:
            if (p.Owner != q.Owner) return p.Owner < q.Owner;
            break;
          case fcGroup:
            if (p.Group != q.Group) return p.Group < q.Group;
            break;
          default:
            break;
        }
        return p.Name < q.Name;
      };
      return descending ? less(b, a) : less(a, b);
    };
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), cmp);
  }
  // order gives the old row for each new one, and newRow is its inverse. Names c, a, b sort to
  // order {1, 2, 0} and newRow {2, 0, 1}: the record from row 0 is now in row 2.
  std::vector<int> newRow(order.size());
  copy.reserve(entries_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    newRow[order[i]] = static_cast<int>(i);
    // Moving empties the old record, so this must wait until the sort has made its last
    // comparison.
    copy.push_back(std::move(entries_[order[i]]));
  }
  entries_ = std::move(copy);
  QModelIndexList to;
  to.reserve(persistent.size());
  for (const QModelIndex &i : persistent)
    to.push_back(i.isValid() && static_cast<size_t>(i.row()) < newRow.size()
                     ? createIndex(newRow[static_cast<size_t>(i.row())], i.column())
                     : QModelIndex());
  changePersistentIndexList(persistent, to);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TFolderEntriesModel::SetColumnKinds(std::vector<uint8_t> kinds) {
  beginResetModel();
  kinds_ = std::move(kinds);
  // columnCount already counts the new kinds here. A sort column that no longer exists falls back
  // to the name; the rows themselves are not sorted again.
  if (sortColumn_ >= columnCount()) sortColumn_ = 0;
  endResetModel();
}

void TFolderEntriesModel::SetHideExtensions(bool hide) {
  if (hide == hideExtensions_) return;
  hideExtensions_ = hide;
  // Only the name column depends on the setting. Without rows there is no valid index to report.
  if (!entries_.empty()) emit dataChanged(index(0, 0), index(Count() - 1, 0));
}

int TFolderEntriesModel::AddPlaceholder(const std::string &caption) {
  // One placeholder at a time: a second call returns the row of the first and ignores the new
  // caption.
  if (placeholder_) return Count() - 1;
  const int row = Count();
  beginInsertRows({}, row, row);
  TFolderEntry e;
  e.Name = caption;
  // The folder bit gives the row a folder's icon.
  e.Attributes = ItemAttributeBit(iaFolder);
  entries_.push_back(std::move(e));
  placeholder_ = true;
  endInsertRows();
  return row;
}

bool TFolderEntriesModel::HasEntry(int row) const {
  return row >= 0 && row < Count() && !(placeholder_ && row == Count() - 1);
}

void TFolderEntriesModel::RemoveRow(int row) {
  if (row < 0 || row >= Count()) return;
  beginRemoveRows({}, row, row);
  // Tested before the erase, while Count still includes the row. With the placeholder in row 2,
  // removing row 2 clears the flag; removing row 0 keeps it, and the placeholder moves to row 1.
  if (placeholder_ && row == Count() - 1) placeholder_ = false;
  entries_.erase(entries_.begin() + row);
  endRemoveRows();
}

QString TFolderEntriesModel::Caption(int row) const {
  if (row < 0 || row >= Count()) return {};
  const TFolderEntry &e = Entry(row);
  std::string name = e.Name;
  if (hideExtensions_ && HasEntry(row) && !IsFolderEntry(e)) {
    // The extension after the last dot; a name that is only dots stays.
    const size_t dot = name.find_last_of('.');
    // The last dot counts only if some other character stands before it: "a.tar.gz" becomes
    // "a.tar", while ".profile" stays whole.
    if (dot != std::string::npos && name.find_first_not_of('.') < dot) name.erase(dot);
  }
  // KindText gets a record with just the name filled in, so for kind 0 it can't rely on the size,
  // date or attributes.
  return KindText ? KindText(TFolderEntry{name, 0, 0, {}, 0, {}, {}}, 0) : QString::fromStdString(name);
}

QMimeData *TFolderEntriesModel::mimeData(const QModelIndexList &indexes) const {
  return MakeMimeData ? MakeMimeData(indexes) : nullptr;
}

QStringList TFolderEntriesModel::mimeTypes() const {
  return {QStringLiteral("application/x-ferlo-folder-entries"), QStringLiteral("text/uri-list")};
}

Qt::DropActions TFolderEntriesModel::supportedDragActions() const {
  // Without MakeMimeData no drag action is offered, in step with flags, which then leaves out the
  // drag flag.
  return MakeMimeData ? Qt::CopyAction | Qt::MoveAction : Qt::IgnoreAction;
}

Qt::DropActions TFolderEntriesModel::supportedDropActions() const { return Qt::CopyAction | Qt::MoveAction; }

Qt::ItemFlags TFolderEntriesModel::flags(const QModelIndex &index) const {
  Qt::ItemFlags f = QAbstractItemModel::flags(index);
  // The invalid index stands for the view's empty area, which takes drops as well.
  if (!index.isValid()) return f | Qt::ItemIsDropEnabled;
  if (MakeMimeData) f |= Qt::ItemIsDragEnabled;
  if (IsFolderEntry(Entry(index.row()))) f |= Qt::ItemIsDropEnabled;
  if (index.column() == 0 && CanEdit && CanEdit(index.row())) f |= Qt::ItemIsEditable;
  return f;
}

bool TFolderEntriesModel::setData(const QModelIndex &index, const QVariant &value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.column() != 0 || !OnEdited) return false;
  // The edit is only passed on. This method neither changes the record nor emits dataChanged, so
  // showing the new name is up to the handler.
  OnEdited(index.row(), value.toString());
  return true;
}

QVariant TFolderEntriesModel::KindData(const QModelIndex &index, int role) const {
  const TFolderEntry &e = Entry(index.row());
  const int column = index.column();
  // Column 0 is the name and has no element in kinds_, so column 3 reads kinds_[2]. The column
  // must come from index, which checks its range.
  const uint8_t kind = column == 0 ? 0 : kinds_[static_cast<size_t>(column - 1)];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      if (column == 0) return Caption(index.row());
      // A placeholder has no values to show, so its columns after the name stay blank.
      return HasEntry(index.row()) && KindText ? KindText(e, kind) : QString();
    case Qt::EditRole:
      return column == 0 ? Caption(index.row()) : QVariant();
    case Qt::DecorationRole:
      return column == 0 ? QVariant(IconFor(e)) : QVariant();
    case Qt::ForegroundRole:
      // A folder being named is shown dimmed, as cut.
      if (!HasEntry(index.row())) return QColor(Qt::gray);
      return {};
    case Qt::TextAlignmentRole:
      if (column > 0 && KindRightAligned && KindRightAligned(kind))
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
      return {};
  }
  return {};
}

QModelIndex TFolderEntriesModel::index(int row, int column, const QModelIndex &parent) const {
  // The list is flat: a valid parent has no children, and indexes need no pointer to their record.
  if (parent.isValid() || row < 0 || row >= Count() || column < 0 || column >= columnCount()) return {};
  return createIndex(row, column);
}

QModelIndex TFolderEntriesModel::parent(const QModelIndex &) const { return {}; }

int TFolderEntriesModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : Count(); }

int TFolderEntriesModel::columnCount(const QModelIndex &parent) const {
  if (parent.isValid()) return 0;
  // The name column is added to the kinds, so three kinds make four columns.
  return kinds_.empty() ? fcCount : static_cast<int>(kinds_.size()) + 1;
}

QIcon TFolderEntriesModel::IconFor(const TFolderEntry &e) const {
  if (e.Attributes & ItemAttributeBit(iaLink)) return LinkIcon();
  if (e.Attributes & ItemAttributeBit(iaFolder)) return FolderIcon();
  const QString name = QString::fromStdString(e.Name);
  const qsizetype dot = name.lastIndexOf('.');
  // Icons are cached by lower-case extension, so "A.JPG" and "b.jpg" share one. Names without a
  // dot, or with only a leading one, share the empty key and get the icon made for the first of
  // them.
  const QString key = dot > 0 ? name.mid(dot).toLower() : QString();
  auto it = icons_.find(key);
  if (it == icons_.end()) it = icons_.insert(key, FileIcon(name));
  return *it;
}

QVariant TFolderEntriesModel::data(const QModelIndex &index, int role) const {
  // A row beyond the end yields nothing, as Entry would throw for it.
  if (!index.isValid() || index.row() >= Count()) return {};
  if (!kinds_.empty()) return KindData(index, role);
  const TFolderEntry &e = Entry(index.row());
  const bool folder = IsFolderEntry(e);
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
    switch (index.column()) {
      case fcName:
        return QString::fromStdString(e.Name);
      case fcSize:
        // A folder's size is left blank, and so is a link's.
        return folder ? QString() : QString::fromStdString(GlobalOptions().FormatListSize(e.Size));
      case fcDate:
        return QString::fromStdString(FormatShortDateTime("", e.Date));
      case fcAttributes:
        return QString::fromStdString(AttributesText(e.Attributes));
      case fcOwner:
        return QString::fromStdString(e.Owner);
      case fcGroup:
        return QString::fromStdString(e.Group);
    }
  }
  if (role == Qt::DecorationRole && index.column() == fcName) return IconFor(e);
  if (role == Qt::TextAlignmentRole && index.column() == fcSize)
    return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
  return {};
}

QVariant TFolderEntriesModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (!kinds_.empty()) {
    // The upper bound is inclusive because section 0 is the name: three kinds have sections 0 to
    // 3.
    if (section < 0 || section > static_cast<int>(kinds_.size())) return {};
    const uint8_t kind = section == 0 ? 0 : kinds_[static_cast<size_t>(section - 1)];
    if (role == Qt::TextAlignmentRole && section > 0 && KindRightAligned && KindRightAligned(kind))
      return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    if (role != Qt::DisplayRole) return {};
    if (section == 0) return QStringLiteral("Name");
    return KindCaption ? KindCaption(kind) : QString();
  }
  if (role == Qt::TextAlignmentRole && section == fcSize)
    return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
  if (role != Qt::DisplayRole) return {};
  switch (section) {
    case fcName:
      return QStringLiteral("Name");
    case fcSize:
      return QStringLiteral("Size");
    case fcDate:
      return QStringLiteral("Modified");
    case fcAttributes:
      return QStringLiteral("Attributes");
    case fcOwner:
      return QStringLiteral("Owner");
    case fcGroup:
      return QStringLiteral("Group");
  }
  return {};
}

}  // namespace ferlo::ui
