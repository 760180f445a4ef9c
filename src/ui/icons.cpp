/*
 * Looks up an icon in the desktop's icon set and falls back to the application style's standard
 * pixmap, so a QApplication must exist before the first call. The folder, link and plain file
 * icons are built once and then shared.
 */
#include "ui/icons.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QMimeDatabase>
#include <QStyle>

namespace ferlo::ui {

namespace {

QIcon Themed(const QString &name, QStyle::StandardPixmap fallback) {
  QIcon icon = QIcon::fromTheme(name);
  if (!icon.isNull()) return icon;
  return QApplication::style()->standardIcon(fallback);
}

}  // namespace

QIcon FolderIcon() {
  static const QIcon icon = [] {
    QIcon i = QFileIconProvider().icon(QFileIconProvider::Folder);
    return i.isNull() ? Themed("folder", QStyle::SP_DirIcon) : i;
  }();
  return icon;
}

QIcon LinkIcon() {
  static const QIcon icon = Themed("inode-symlink", QStyle::SP_DirLinkIcon);
  return icon;
}

QIcon FileIcon(const QString &name) {
  static const QIcon plain = [] {
    QIcon i = QFileIconProvider().icon(QFileIconProvider::File);
    return i.isNull() ? Themed("text-x-generic", QStyle::SP_FileIcon) : i;
  }();
  // Only the name is known: the type comes from its extension.
  const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  // An unknown extension yields the default type, which says nothing about the file, so it gets
  // the plain icon. A known type tries its own icon, then its broader generic one.
  if (type.isValid() && !type.isDefault()) {
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    if (!icon.isNull()) return icon;
  }
  return plain;
}

}  // namespace ferlo::ui
