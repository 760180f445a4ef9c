// The desktop theme's icons for server entries, with Qt's standard pixmaps
// where the theme has none, so the views look native on any Linux desktop.
#pragma once
#include <QIcon>
#include <QString>

namespace ferlo::ui {

QIcon FolderIcon();
QIcon LinkIcon();
// By the name's type (its MIME type's theme icon), else a plain file icon.
QIcon FileIcon(const QString &name);

}  // namespace ferlo::ui
