#include "ui/folder_model.h"

#include <algorithm>

#include "storage/global_options.h"
#include "ui/icons.h"
#include "util/dates.h"

namespace ferlo::ui {

std::string AttributesText(TItemAttributes a) {
  std::string text(10, '-');
  if (a & ItemAttributeBit(iaLink))
    text[0] = 'l';
  else if (a & ItemAttributeBit(iaFolder))
    text[0] = 'd';
  static constexpr struct {
    TItemAttribute bit;
    char letter;
  } kBits[] = {{iaOwnerRead, 'r'}, {iaOwnerWrite, 'w'}, {iaOwnerExecute, 'x'},
               {iaGroupRead, 'r'}, {iaGroupWrite, 'w'}, {iaGroupExecute, 'x'},
               {iaAllRead, 'r'},   {iaAllWrite, 'w'},   {iaAllExecute, 'x'}};
  for (size_t i = 0; i < 9; ++i)
    if (a & ItemAttributeBit(kBits[i].bit)) text[i + 1] = kBits[i].letter;
  return text;
}

TFolderEntriesModel::TFolderEntriesModel(QObject *parent) : QAbstractItemModel(parent) {}

bool TFolderEntriesModel::IsFolderEntry(const TFolderEntry &e) {
  return (e.Attributes & (ItemAttributeBit(iaFolder) | ItemAttributeBit(iaLink))) != 0;
}

void TFolderEntriesModel::SetEntries(std::vector<TFolderEntry> entries) {
  beginResetModel();
  entries_ = std::move(entries);
  SortEntries();
  endResetModel();
}

void TFolderEntriesModel::Clear() { SetEntries({}); }

void TFolderEntriesModel::SortEntries() {
  const int column = sortColumn_;
  const bool descending = sortOrder_ == Qt::DescendingOrder;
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
    return a.Name < b.Name;
  };
  // Folders stay before files whichever way the column sorts.
  std::stable_sort(entries_.begin(), entries_.end(), [&](const TFolderEntry &a, const TFolderEntry &b) {
    const bool fa = IsFolderEntry(a), fb = IsFolderEntry(b);
    if (fa != fb) return fa;
    return descending ? less(b, a) : less(a, b);
  });
}

void TFolderEntriesModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= fcCount) return;
  emit layoutAboutToBeChanged();
  sortColumn_ = column;
  sortOrder_ = order;
  SortEntries();
  emit layoutChanged();
}

QModelIndex TFolderEntriesModel::index(int row, int column, const QModelIndex &parent) const {
  if (parent.isValid() || row < 0 || row >= Count() || column < 0 || column >= fcCount) return {};
  return createIndex(row, column);
}

QModelIndex TFolderEntriesModel::parent(const QModelIndex &) const { return {}; }

int TFolderEntriesModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : Count(); }

int TFolderEntriesModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : fcCount; }

QIcon TFolderEntriesModel::IconFor(const TFolderEntry &e) const {
  if (e.Attributes & ItemAttributeBit(iaLink)) return LinkIcon();
  if (e.Attributes & ItemAttributeBit(iaFolder)) return FolderIcon();
  const QString name = QString::fromStdString(e.Name);
  const qsizetype dot = name.lastIndexOf('.');
  const QString key = dot > 0 ? name.mid(dot).toLower() : QString();
  auto it = icons_.find(key);
  if (it == icons_.end()) it = icons_.insert(key, FileIcon(name));
  return *it;
}

QVariant TFolderEntriesModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return {};
  const TFolderEntry &e = Entry(index.row());
  const bool folder = IsFolderEntry(e);
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
    switch (index.column()) {
      case fcName:
        return QString::fromStdString(e.Name);
      case fcSize:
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
