/*
 * Shows and edits the name and Unix permissions of a selection through an IPropertiesView. Fill
 * reads the selected items and merges them into one set of values, after which Attributes and
 * MixedAttributes hold the edited permissions, and the check boxes and the CHMOD text are both
 * redrawn from those two fields. Edits only change the dialog's state until Apply or OK hands them
 * to the view. The server browser's view turns them into queue items and sends later server errors
 * back to the dialog on the main thread. Setup must supply a view before exec runs.
 */
#include "ui/properties_dialog.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPushButton>
#include <QTabWidget>
#include <algorithm>
#include <exception>
#include <map>
#include <mutex>

#include "ftp/folder.h"
#include "queue/queue_item.h"
#include "queue/queue_manager.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "storage/site_information.h"
#include "ui/icons.h"
#include "ui/server_browser.h"
#include "util/dates.h"
#include "util/sizes.h"

namespace ferlo::ui {

namespace {

// Rows are owner, group and everyone, columns read, write and execute. The value table in
// AttributesToChmod, the digit tests in ChmodToAttributes and the cbAttrib boxes use the same
// indices, so a change of order here must be made in all of them.
constexpr TItemAttribute kPermission[3][3] = {{iaOwnerRead, iaOwnerWrite, iaOwnerExecute},
                                              {iaGroupRead, iaGroupWrite, iaGroupExecute},
                                              {iaAllRead, iaAllWrite, iaAllExecute}};

QString Text(const std::string &s) { return QString::fromStdString(s); }

// A read-only display: no border, no tab stop, on the button face.
void MakeDisplay(QLineEdit *edit) {
  edit->setReadOnly(true);
  edit->setFrame(false);
  edit->setFocusPolicy(Qt::NoFocus);
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Button));
  edit->setPalette(palette);
}

// The image an item shows: folders share one, files one per MIME type.
QString ImageKey(const IPropertiesView::TItem &item) {
  // The key depends on the name alone, so two text files with the same extension share an image
  // and Fill keeps the icon. Different keys leave the selection without one.
  if (item.Attributes & ItemAttributeBit(iaFolder)) return QStringLiteral("folder");
  return QMimeDatabase().mimeTypeForFile(Text(item.Name), QMimeDatabase::MatchExtension).name();
}

QString DateText(double date) {
  try {
    // The formatter may throw on a date it cannot show. Catching that here lets the dialog still
    // open with the other values.
    return Text(FormatLongDateTime("< unknown date >", date));
  } catch (const std::exception &) {
    return QStringLiteral("< unknown date >");
  }
}

}  // namespace

// Every bit has its own decimal weight and is added at most once, so digits never carry. Owner
// read and write plus read for group and everyone gives 400 + 200 + 40 + 4 = 644. Bits other than
// permissions are ignored.
int32_t AttributesToChmod(TItemAttributes attributes) {
  static constexpr int32_t kValue[3][3] = {{400, 200, 100}, {40, 20, 10}, {4, 2, 1}};
  int32_t chmod = 0;
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column)
      if (attributes & ItemAttributeBit(kPermission[row][column])) chmod += kValue[row][column];
  return chmod;
}

TItemAttributes ChmodToAttributes(int32_t chmod) {
  TItemAttributes attributes = 0;
  // For 644 the digits are 6, 4 and 4: 6 sets owner read and write, each 4 sets one read bit. The
  // remainder drops anything above the hundreds. The result holds permission bits only, which
  // btnApplyClick depends on.
  const int32_t digits[3] = {chmod / 100 % 10, chmod / 10 % 10, chmod % 10};
  for (int row = 0; row < 3; ++row) {
    if (digits[row] & 4) attributes |= ItemAttributeBit(kPermission[row][0]);
    if (digits[row] & 2) attributes |= ItemAttributeBit(kPermission[row][1]);
    if (digits[row] & 1) attributes |= ItemAttributeBit(kPermission[row][2]);
  }
  return attributes;
}

int32_t ParseChmodText(const QString &text) {
  const QString t = text.trimmed();
  if (t.size() != 3) return -1;
  int32_t value = 0;
  for (QChar c : t) {
    // Each digit is a sum of 4, 2 and 1: an 8 or a 9 means nothing.
    if (c < QLatin1Char('0') || c > QLatin1Char('7')) return -1;
    // "644" builds up as 6, 64, 644. The result is a decimal number whose digits are the octal
    // ones, not the octal value itself.
    value = value * 10 + (c.unicode() - '0');
  }
  return value;
}

QString FileTypeName(const std::string &name, bool folder) {
  if (folder) return QStringLiteral("File Folder");
  const QMimeType type = QMimeDatabase().mimeTypeForFile(Text(name), QMimeDatabase::MatchExtension);
  // Fill compares these texts, so two MIME types with the same description count as one type. The
  // cut at 80 characters keeps a long description from growing without limit.
  return type.comment().left(80);
}

QString PropertiesSizeText(int64_t size) {
  const std::string bytes = FormatSize(true, true, false, size);
  if (size < 1024) return Text(bytes);
  return Text(Format("%s (%s)", FormatSize(false, false, false, size), bytes));
}

// Builds the controls at fixed positions and connects their signals. They are children of the page
// or the button row, so Qt deletes them with the dialog. No item data is read here, as the view is
// only known after Setup.
TdlgProperties::TdlgProperties() : TfrmDialogAncestor(nullptr) {
  setObjectName(QStringLiteral("dlgProperties"));
  resize(ClientWidth, ClientHeight);
  // The fixed positions are laid out for a small dialog font.
  QFont small = font();
  small.setPointSize(8);
  setFont(small);

  pgctrlMain = new QTabWidget(ClientArea());
  pgctrlMain->setObjectName(QStringLiteral("pgctrlMain"));
  auto *clientLayout = new QVBoxLayout(ClientArea());
  clientLayout->setContentsMargins(0, 0, 0, 0);
  clientLayout->addWidget(pgctrlMain);
  pgctrlMain->setMinimumSize(345, 305);
  pgctrlMain->setFocusPolicy(Qt::NoFocus);
  tshGeneral = new QWidget;
  tshGeneral->setObjectName(QStringLiteral("tshGeneral"));
  pgctrlMain->addTab(tshGeneral, QStringLiteral("General"));

  imgIcon = new QLabel(tshGeneral);
  imgIcon->setObjectName(QStringLiteral("imgIcon"));
  imgIcon->setGeometry(12, 16, 32, 32);

  const int bevelY[3] = {55, 135, 167};
  for (int i = 0; i < 3; ++i) {
    Bevels[i] = new QFrame(tshGeneral);
    Bevels[i]->setObjectName(QStringLiteral("Bevel%1").arg(i + 1));
    Bevels[i]->setFrameShape(QFrame::HLine);
    Bevels[i]->setFrameShadow(QFrame::Sunken);
    Bevels[i]->setGeometry(12, bevelY[i], 311, 2);
  }

  auto label = [this](const char *name, const char *caption, int x, int y) {
    auto *l = new QLabel(QString::fromLatin1(caption), tshGeneral);
    l->setObjectName(QString::fromLatin1(name));
    l->move(x, y);
    l->adjustSize();
    return l;
  };
  lblType = label("lblType", "Type:", 12, 65);
  lblLocation = label("lblLocation", "Location:", 12, 85);
  lblSize = label("lblSize", "Size:", 12, 105);
  lblDate = label("lblDate", "Modified:", 12, 145);
  lblAttributes = label("lblAttributes", "Attributes:", 12, 177);
  lblOwner = label("lblOwner", "Owner", 72, 177);
  lblGroup = label("lblGroup", "Group", 72, 201);
  lblEveryone = label("lblEveryone", "Everyone", 72, 225);
  lblCHMODValue = label("lblCHMODValue", "CHMOD Value:", 72, 249);

  auto display = [this](const char *name, int y) {
    auto *e = new QLineEdit(tshGeneral);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(72, y, 249, 17);
    MakeDisplay(e);
    return e;
  };
  edtType = display("edtType", 65);
  edtLocation = display("edtLocation", 85);
  edtSize = display("edtSize", 105);
  edtDate = display("edtDate", 145);

  edtName = new QLineEdit(tshGeneral);
  edtName->setObjectName(QStringLiteral("edtName"));
  edtName->setGeometry(72, 24, 249, 21);
  connect(edtName, &QLineEdit::textChanged, this, &TdlgProperties::edtNameChange);

  static const char *const kRow[3] = {"Owner", "Group", "Everyone"};
  static const char *const kColumn[3] = {"Read", "Write", "Execute"};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      auto *box = new QCheckBox(QString::fromLatin1(kColumn[column]), tshGeneral);
      box->setObjectName(QStringLiteral("cb%1%2").arg(kRow[row], kColumn[column]));
      // The last column has room to the page's edge for its longer caption.
      box->setGeometry(128 + 64 * column, 176 + 24 * row, column == 2 ? 80 : 62, 17);
      // The clicked signal comes from user clicks and not from setChecked, so redrawing the boxes
      // from the CHMOD text does not come back into cbAttribClick.
      connect(box, &QCheckBox::clicked, this, [this] { cbAttribClick(); });
      cbAttrib[row][column] = box;
    }
  }

  edtCHMOD = new QLineEdit(tshGeneral);
  edtCHMOD->setObjectName(QStringLiteral("edtCHMOD"));
  edtCHMOD->setGeometry(192, 248, 78, 21);
  // More than three characters are accepted because ParseChmodText trims spaces around the value
  // before it checks the length.
  edtCHMOD->setMaxLength(8);
  connect(edtCHMOD, &QLineEdit::textChanged, this, &TdlgProperties::edtCHMODChange);
  lblCHMODHint = new QLabel(QStringLiteral("Three digits from 0 to 7, such as 644"), tshGeneral);
  lblCHMODHint->setObjectName(QStringLiteral("lblCHMODHint"));
  lblCHMODHint->setGeometry(72, 272, 260, 15);
  QPalette hintPalette = lblCHMODHint->palette();
  hintPalette.setColor(QPalette::WindowText, Qt::red);
  lblCHMODHint->setPalette(hintPalette);
  lblCHMODHint->hide();
  lblServerError = new QLabel(tshGeneral);
  lblServerError->setObjectName(QStringLiteral("lblServerError"));
  // This line starts at the same height as the CHMOD hint and would overlap it, so code that shows
  // one of the two hides the other first.
  lblServerError->setGeometry(12, 272, 320, 15);
  lblServerError->setPalette(hintPalette);
  lblServerError->hide();

  btnApply = new QPushButton(QStringLiteral("&Apply"), ButtonRow());
  btnApply->setObjectName(QStringLiteral("btnApply"));
  btnApply->setMinimumSize(73, 25);
  // The cast is unchecked: the ancestor's button row must have a box layout.
  static_cast<QBoxLayout *>(ButtonRow()->layout())->addWidget(btnApply);
  btnApply->setProperty("helpContext", 320);
  connect(btnApply, &QPushButton::clicked, this, &TdlgProperties::btnApplyClick);
  // Without this, Apply would become the dialog's default button whenever it has the focus, and
  // Enter would press it.
  btnApply->setAutoDefault(false);
}

TdlgProperties::~TdlgProperties() = default;

void TdlgProperties::Setup(IPropertiesView *view, int32_t index) {
  View = index < 0 ? nullptr : view;
  if (!View) return;
  // The callback is stored in the view, which may outlive the dialog when a caller supplied it.
  // The guarded pointer becomes null once the dialog is destroyed, and the error is then dropped.
  QPointer<TdlgProperties> self(this);
  View->OnQueueError = [self](const std::string &text) {
    if (!self) return;
    // The values stay as the user set them, so Apply can be tried again.
    self->lblCHMODHint->hide();
    self->lblServerError->setText(QString::fromStdString(text));
    self->lblServerError->show();
  };
}

// A null param means index 0, and a null target or a negative index leaves the dialog without a
// view, which exec refuses. The view made here belongs to the dialog, and the other Setup replaces
// the old View pointer directly after the previous owned view is freed.
void TdlgProperties::Setup(void *target, void *param) {
  const int32_t index = param ? *static_cast<const int32_t *>(param) : 0;
  ownView_.reset();
  if (target && index >= 0) ownView_ = std::make_unique<TServerBrowserPropertiesView>(static_cast<TServerBrowser *>(target));
  Setup(ownView_.get(), ownView_ ? 0 : -1);
}

// Answers null for an attribute that is not one of the nine permissions.
QCheckBox *TdlgProperties::CheckBoxFor(TItemAttribute attribute) const {
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column)
      if (kPermission[row][column] == attribute) return cbAttrib[row][column];
  return nullptr;
}

int TdlgProperties::exec() {
  if (!View) throw Exception("A valid server view is required to display properties");
  btnApply->setText(QStringLiteral("&Apply"));
  // Nothing selected: closed at once with Cancel, never shown.
  if (!Fill()) return mrCancel;
  return TfrmDialogAncestor::exec();
}

void TdlgProperties::FormShow() { TfrmDialogAncestor::FormShow(); }

// Merges the selection into the shown values and returns false when it is empty. Each text starts
// from the first item and switches to its "multiple" form at the first difference. A later item
// cannot switch it back.
bool TdlgProperties::Fill() {
  items_ = View->SelectedItems();
  if (items_.empty()) return false;
  const std::string shownFolder = View->ShownFolder();
  auto folderOf = [&](const IPropertiesView::TItem &item) {
    return item.FolderPath.empty() ? shownFolder : item.FolderPath;
  };
  const IPropertiesView::TItem &first = items_.front();
  const bool firstIsFolder = first.Attributes & ItemAttributeBit(iaFolder);
  QString type = FileTypeName(first.Name, firstIsFolder);
  std::string folder = folderOf(first);
  QString image = ImageKey(first);
  double date = first.Date;
  int64_t size = 0;
  // One pass collects the bits set in at least one item and the permission bits set in all of
  // them. For items with 644 and 600 the first is 644 and the second 600, so group read and
  // everyone read come out as mixed.
  TItemAttributes attributes = 0, common = PermissionAttributes;
  int folders = 0;
  for (const IPropertiesView::TItem &item : items_) {
    const bool isFolder = item.Attributes & ItemAttributeBit(iaFolder);
    if (isFolder) ++folders;
    if (&item != &first) {
      if (FileTypeName(item.Name, isFolder) != type) type = QStringLiteral("Multiple Types");
      if (folderOf(item) != folder) folder = "Multiple Folders";
      if (ImageKey(item) != image) image.clear();
      // Zero marks dates that disagree. It stays zero, because a later item either differs and
      // sets it again or is zero itself.
      if (item.Date != date) date = 0;
    }
    attributes |= item.Attributes;
    common &= item.Attributes;
    size += item.Size;
  }

  if (items_.size() == 1) {
    NameBeforeEdit = first.Name;
    // Blocked signals keep edtNameChange from taking the filled-in text for typing by the user.
    edtName->blockSignals(true);
    edtName->setText(Text(first.Name));
    edtName->blockSignals(false);
    setWindowTitle(Text(first.Name + " Properties"));
  } else {
    setWindowTitle(Text(Format("%s, ... %s", first.Name, "Properties")));
    // The name box now shows a count, such as "3 Files, 2 Folders" for five items. An empty
    // NameBeforeEdit and the item count both keep NameChanged false, so this text cannot be sent
    // as a new name.
    NameBeforeEdit.clear();
    MakeDisplay(edtName);
    edtName->blockSignals(true);
    edtName->setText(Text(Format("%d Files, %d Folders", int32_t(items_.size()) - folders, folders)));
    edtName->blockSignals(false);
  }
  if (!image.isEmpty())
    imgIcon->setPixmap((image == QLatin1String("folder") ? FolderIcon() : FileIcon(Text(first.Name))).pixmap(32, 32));
  if (!type.isEmpty()) edtType->setText(type);
  edtLocation->setText(Text(folder.empty() ? shownFolder : folder));
  if (date > 0)
    edtDate->setText(DateText(date));
  else
    // One item without a date has no date to show; several disagree.
    edtDate->setText(items_.size() == 1 ? QStringLiteral("< unknown date >") : QStringLiteral("Multiple Dates"));
  edtSize->setText(PropertiesSizeText(size));

  Attributes = attributes;
  // Bits that differ among the items show as mixed and stay each item's own.
  MixedAttributes = (attributes & ~common) & PermissionAttributes;
  // Both calls read Attributes and MixedAttributes, so those must be set first. The change flag
  // and the Apply button are reset last, which makes the filled state the unchanged one.
  SetCheckBoxes();
  SetChmodText();
  AttributesChanged = false;
  btnApply->setEnabled(false);

  // Only the permission controls are switched off, so a single item can still be renamed. Without
  // a site they stay enabled.
  if (TSiteInformation *site = View->Site(); site && !site->SupportsChmod()) {
    for (QWidget *w : std::initializer_list<QWidget *>{lblAttributes, lblOwner, lblGroup, lblEveryone, lblCHMODValue,
                                                       edtCHMOD})
      w->setEnabled(false);
    for (auto &row : cbAttrib)
      for (QCheckBox *box : row) box->setEnabled(false);
  }
  return true;
}

void TdlgProperties::SetCheckBoxes() {
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      QCheckBox *box = cbAttrib[row][column];
      const TItemAttributes bit = ItemAttributeBit(kPermission[row][column]);
      box->blockSignals(true);
      if (MixedAttributes & bit) {
        // The third state is allowed only while the items disagree. A plain box that kept it would
        // pass through "partially checked" again when clicked.
        box->setTristate(true);
        box->setCheckState(Qt::PartiallyChecked);
      } else {
        box->setTristate(false);
        box->setChecked(Attributes & bit);
      }
      box->blockSignals(false);
    }
  }
}

void TdlgProperties::SetChmodText() {
  // Writing the text must not run edtCHMODChange, which would take the empty text of a mixed set
  // for a bad value and show the hint. Since the text now follows the boxes, an earlier bad entry
  // is forgotten as well.
  edtCHMOD->blockSignals(true);
  // A mixed set has no single value to show.
  edtCHMOD->setText(MixedAttributes ? QString()
                                    : Text(Format("%0.3d", AttributesToChmod(Attributes & PermissionAttributes))));
  edtCHMOD->blockSignals(false);
  chmodBad_ = false;
  lblCHMODHint->hide();
}

// Rebuilds both fields from all nine boxes rather than changing the clicked bit alone. Clicking a
// mixed box first makes it checked. The CHMOD text stays empty until no box is mixed.
void TdlgProperties::cbAttribClick() {
  TItemAttributes attributes = 0, mixed = 0;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      QCheckBox *box = cbAttrib[row][column];
      const TItemAttributes bit = ItemAttributeBit(kPermission[row][column]);
      // A mixed box the user clicked takes a plain state from then on.
      if (box->isTristate() && box->checkState() != Qt::PartiallyChecked) box->setTristate(false);
      if (box->checkState() == Qt::PartiallyChecked)
        mixed |= bit;
      else if (box->isChecked())
        attributes |= bit;
    }
  }
  Attributes = attributes;
  MixedAttributes = mixed;
  SetChmodText();
  AttributesChanged = true;
  btnApply->setEnabled(true);
}

void TdlgProperties::edtCHMODChange(const QString &text) {
  const int32_t value = ParseChmodText(text);
  // Half-typed values end here too: deleting a digit of 644 leaves "64", which shows the hint.
  // Attributes and the boxes keep the last usable value until the text parses again.
  if (value < 0) {
    chmodBad_ = true;
    lblServerError->hide();
    lblCHMODHint->show();
    return;
  }
  chmodBad_ = false;
  lblCHMODHint->hide();
  Attributes = ChmodToAttributes(value);
  // A typed value fixes all nine bits, so no item keeps its own and every selected item gets the
  // same mode.
  MixedAttributes = 0;
  SetCheckBoxes();
  AttributesChanged = true;
  btnApply->setEnabled(true);
}

// Holds only for a single item whose box has a non-empty text different from the name last filled
// in or applied.
bool TdlgProperties::NameChanged() const {
  if (items_.size() != 1) return false;
  const std::string name = edtName->text().toStdString();
  return !name.empty() && !NameBeforeEdit.empty() && name != NameBeforeEdit;
}

// Typing the old name back disables Apply again, unless a permission change is still waiting.
void TdlgProperties::edtNameChange(const QString &) { btnApply->setEnabled(AttributesChanged || NameChanged()); }

bool TdlgProperties::ChmodUsable() {
  if (!chmodBad_) return true;
  lblServerError->hide();
  lblCHMODHint->show();
  edtCHMOD->setFocus();
  edtCHMOD->selectAll();
  return false;
}

// Sends permissions before the rename, because the attribute change finds its items by the names
// they have now. An unusable CHMOD text stops both.
void TdlgProperties::btnApplyClick() {
  if (!View) return;
  if (!ChmodUsable()) return;
  lblServerError->hide();
  if (AttributesChanged) {
    // Items that end with the same permissions are changed together; bits
    // still mixed keep each item's own value.
    std::map<TItemAttributes, std::vector<std::string>> groups;
    for (IPropertiesView::TItem &item : items_) {
      // Mixed bits come from the item, the rest from the dialog. With items 644 and 600, ticking
      // owner execute makes Attributes 700 while the two read bits stay mixed, so the results are
      // 744 and 700, two groups. Attributes holds only permission bits here, since a user edit has
      // replaced what Fill stored.
      const TItemAttributes result =
          static_cast<TItemAttributes>((item.Attributes & MixedAttributes) | (Attributes & ~MixedAttributes));
      groups[result].push_back(item.Name);
      // The local copy takes the requested permissions and keeps its other bits, so a second Apply
      // in the same dialog starts from them.
      item.Attributes = static_cast<TItemAttributes>((item.Attributes & ~PermissionAttributes) | result);
    }
    std::vector<IPropertiesView::TAttributeChange> changes;
    for (auto &[result, names] : groups) changes.push_back({std::move(names), result});
    View->SetItemAttributes(changes);
  }
  if (NameChanged()) {
    const std::string name = edtName->text().toStdString();
    if (View->RenameItem(NameBeforeEdit, name)) {
      NameBeforeEdit = name;
      // Later changes must look the item up by its new name.
      items_.front().Name = name;
    }
  }
  AttributesChanged = false;
  btnApply->setEnabled(false);
}

void TdlgProperties::done(int result) {
  // Escape and the window's close box answer Cancel.
  if (result == QDialog::Rejected) result = mrCancel;
  // OK first applies what is pending, and an enabled Apply button is the sign that something is.
  // Cancel drops pending edits but does not take back what an earlier Apply sent.
  if (result == 1) {
    // What the box holds cannot be applied: the dialog stays.
    if (!ChmodUsable()) return;
    if (btnApply->isEnabled()) btnApplyClick();
  }
  TfrmDialogAncestor::done(result);
}

// Shared by the view, the installed log handler and the calls queued to the main thread, so it
// lives as long as the last of them. The lock guards Previous, which connection threads read.
struct TServerBrowserPropertiesView::TErrorRelay {
  std::mutex Lock;
  TServerLogEvent Previous;
  // Main thread only; cleared when the view goes.
  TServerBrowserPropertiesView *View = nullptr;
};

TServerBrowserPropertiesView::~TServerBrowserPropertiesView() {
  if (!relay_) return;
  // Calls already queued to the main thread find no view and do nothing. The browser must still
  // exist here, because its former handler is put back.
  relay_->View = nullptr;
  TServerLogEvent previous;
  {
    std::lock_guard<std::mutex> g(relay_->Lock);
    previous = relay_->Previous;
  }
  browser_->SetLogHandler(previous);
}

// Takes effect once per view, so repeated changes do not stack handlers. The former handler is
// saved before the new one is installed; read afterwards, it would be the new one, calling itself.
void TServerBrowserPropertiesView::WatchErrors() {
  if (relay_) return;
  relay_ = std::make_shared<TErrorRelay>();
  relay_->View = this;
  relay_->Previous = browser_->LogHandler();
  std::shared_ptr<TErrorRelay> relay = relay_;
  // Log lines come from the connections' threads; the dialog hears them on
  // the main thread, and not at all once it is gone.
  browser_->SetLogHandler([relay](TInternetServer *sender, TSocketConnection *connection, const std::string &text,
                                  TLogInfoType type) {
    TServerLogEvent previous;
    {
      std::lock_guard<std::mutex> g(relay->Lock);
      // Copied under the lock and called outside it, so a slow handler does not hold up other
      // connection threads.
      previous = relay->Previous;
    }
    if (previous) previous(sender, connection, text, type);
    if (type != liError || !QCoreApplication::instance()) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [relay, text] {
          if (relay->View && relay->View->OnQueueError) relay->View->OnQueueError(text);
        },
        Qt::QueuedConnection);
  });
}

std::vector<IPropertiesView::TItem> TServerBrowserPropertiesView::SelectedItems() {
  std::vector<TItem> items;
  for (int row : browser_->SelectedItems()) {
    const TFolderEntry *e = browser_->ItemEntry(row);
    // Rows without a listing entry have no properties to show and are left out.
    if (!e) continue;
    items.push_back({e->Name, e->FolderPath, e->Size, e->Date, e->Attributes});
  }
  return items;
}

std::string TServerBrowserPropertiesView::ShownFolder() { return browser_->Folder(); }

TSiteInformation *TServerBrowserPropertiesView::Site() { return browser_->GetSite(); }

bool TServerBrowserPropertiesView::RenameItem(const std::string &oldName, const std::string &newName) {
  // Watching starts before the rename is queued, so an early refusal from the server is heard too.
  WatchErrors();
  return browser_->RenameItem(oldName, newName);
}

bool TServerBrowserPropertiesView::SetItemAttributes(const std::vector<TAttributeChange> &changes) {
  if (changes.empty()) return false;
  WatchErrors();
  const std::vector<int> selected = browser_->SelectedItems();
  // One mode for the whole selection: the browser's own operation.
  if (changes.size() == 1) {
    size_t withEntry = 0;
    for (int row : selected) withEntry += browser_->ItemEntry(row) != nullptr;
    // Names were collected only from rows with an entry, so rows without one must not count. With
    // three selected rows, one lacking an entry, a change naming two items covers the whole
    // selection and goes to the browser.
    if (changes[0].Names.size() == withEntry) return browser_->SetItemAttributes(changes[0].Attributes);
  }
  // Several modes: every item is queued as the browser queues one, and the
  // queue is started once they are all in, so that none can be left behind
  // by a run that ends while the next one is submitted.
  TSiteInformation *site = browser_->GetSite();
  auto *manager = site ? dynamic_cast<TTransferQueueManager *>(site->GetQueueManager()) : nullptr;
  // False here means nothing was queued.
  if (!manager) return false;
  const std::string folder = browser_->Folder();
  std::vector<TTransferQueueItem *> items;
  for (const TAttributeChange &change : changes) {
    for (int row : selected) {
      const TFolderEntry *e = browser_->ItemEntry(row);
      if (!e || std::find(change.Names.begin(), change.Names.end(), e->Name) == change.Names.end()) continue;
      TTransferQueueItem *q;
      {
        // The collection is locked only while the entry is added. The item's fields are filled in
        // afterwards, before SubmitItem is called on it.
        TCollectionLock l(manager->PendingItems());
        q = manager->PendingItems().AddEntry(e->Attributes);
      }
      q->Operation = toModifyAttribs;
      q->NewAttributes = change.Attributes;
      // An attribute change moves nothing, so both sides describe the same server entry.
      for (TSiteDescription *side : {&q->Source(), &q->Destination()}) {
        side->SiteType = stFTPServer;
        side->SetFolder(folder);
        side->Name = e->Name;
        side->SetSize(e->Size);
        side->SetDate(e->Date);
      }
      items.push_back(q);
    }
  }
  for (TTransferQueueItem *q : items) q->SubmitItem(false);
  if (!items.empty()) manager->StartProcessing();
  return !items.empty();
}

void InstallPropertiesDialog() {
  SetServerPropertiesHook([](TServerBrowser &browser) {
    // The null param selects index 0 in Setup, and the browser passed as target gets a new
    // properties view for each dialog.
    ShowDialog([] { return new TdlgProperties; }, &browser, nullptr);
  });
}

}  // namespace ferlo::ui
