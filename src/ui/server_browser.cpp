/*
 * Shows a folder of an FTP server in a list and a tree and turns what the user does there into
 * items of the site's transfer queue. BindToTarget obtains an interface from the server; a folder
 * change is asked of that interface, and its answer comes back through FolderReady, which has
 * FillList copy the entries into the model. Renames, deletes, uploads, downloads and drops create
 * pending queue items, fill them in and hand them to SubmitAll. Drags and pastes are first brought
 * into one TDragInfo, which DropOnView judges and carries out. The folder tree is shared with
 * worker threads and is read under the server's TreeLock, while log lines from other threads reach
 * the browser through a relay that can outlive it.
 */
#include "ui/server_browser.h"

#include <QApplication>
#include <QClipboard>
#include <QCollator>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "ftp/folder.h"
#include "ftp/ftp_browser_interface.h"
#include "ftp/ftp_server.h"
#include "ftp/listing_parsers.h"
#include "platform/hooks.h"
#include "queue/progress.h"
#include "queue/queue_item.h"
#include "queue/queue_manager.h"
#include "rtl/debug_log.h"
#include "rtl/format.h"
#include "rtl/stream.h"
#include "storage/safe_file_stream.h"
#include "storage/site_information.h"
#include "storage/site_information_items.h"
#include "ui/confirm.h"
#include "ui/entries_codec.h"
#include "ui/folder_model.h"
#include "ui/icons.h"
#include "util/dates.h"
#include "util/masks.h"
#include "rtl/ascii.h"
#include "util/url.h"

namespace ferlo::ui {

// Two private formats travel with the items: the encoded entries, and their URLs as text with one
// on each line. DragInfoFromMimeData reads them when the data object is not a TServerMimeData of
// this process.
const char *const FolderEntriesMimeType = "application/x-ferlo-folder-entries";
static const char *const kServerURLsMimeType = "text/x-ferlo-server-urls";

// ---------------------------------------------------------------------------
// Names, kinds and texts

const char *ColumnKindCaption(uint8_t kind) {
  // Indexed by the kind's value, so the order must follow the ck constants. The bound below tests
  // ckGroup and not the table's size: a new kind needs its caption here as well.
  static const char *const kCaptions[] = {"",         "Ext",        "In Folder",   "Size", "Type",
                                          "Modified", "Attributes", "Description", "User", "Group"};
  return kind <= ckGroup ? kCaptions[kind] : "";
}

// Each byte of the option is a kind's value itself, not a digit. The bytes 3, 0, 200, 5 give the
// kinds 3 and 5 in the first two slots, and the slots left over stay zero.
TColumnKinds ColumnKindsFromText(const std::string &bytes) {
  TColumnKinds kinds{};
  size_t slot = 0;
  // A damaged option may hold unknown kinds or gaps: keep the known ones in order.
  for (size_t i = 0; i < bytes.size() && slot < kinds.size(); ++i) {
    const auto k = static_cast<uint8_t>(bytes[i]);
    if (k != ckNone && k <= ckGroup) kinds[slot++] = k;
  }
  return kinds;
}

// Every slot is written, the unused ones too, so the text has a fixed length and may hold zero
// bytes. It must be stored and read by length, not as a C string.
std::string ColumnKindsToText(const TColumnKinds &kinds) {
  std::string s;
  for (uint8_t k : kinds) s += static_cast<char>(k);
  return s;
}

// Takes what follows the last dot: "a.tar.gz" gives "gz", "README" and "name." give nothing.
// ".profile" gives "profile", although NameWithoutExtension leaves that name whole, so the two
// results do not always add up to the name.
std::string NameExtension(const std::string &name) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return {};
  return name.substr(dot + 1);
}

// Cuts at the last dot if some other character than a dot stands before it: "a.b.c" gives "a.b",
// while ".profile" and "..a" come back unchanged. ItemEdited compares the result with the full
// name to learn whether an extension was cut.
std::string NameWithoutExtension(const std::string &name) {
  const size_t dot = name.find_last_of('.');
  // ".profile" keeps its name: without it the caption would be empty.
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return name;
  return name.substr(0, dot);
}

// Gives a path one separator at its end and one at its start: "pub" and "pub///" become "/pub/",
// an empty path becomes "/". With a backslash as separator a drive path such as "C:\dir" gets the
// closing separator but none in front.
std::string NormalizeFolderPath(const std::string &path, char separator) {
  std::string s = path;
  while (!s.empty() && s.back() == separator) s.pop_back();
  // From here on the string holds at least one character, which the look at s[0] below relies on.
  s += separator;
  const bool drive = separator == '\\' && s.size() >= 2 && s[1] == ':';
  if (s[0] != separator && !drive) s.insert(s.begin(), separator);
  return s;
}

namespace {

// The length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8SequenceLength(const std::string &s, size_t i) {
  // Works from the lead byte, which tells the length, and then folds the low six bits of each
  // following byte into cp. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC, the euro
  // sign, with length 3.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 could start nothing but overlong forms and are left out of the range, which is why
  // the test at the end needs no case for two bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid, so the loop below stays within
  // the text.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

// Decides how a name is shown and how an edited caption is read back. Ask it about the stored
// name: the text made by DisplayName is valid UTF-8 and would answer no.
bool NameNeedsEscape(const std::string &name) {
  for (size_t i = 0; i < name.size();) {
    const size_t n = Utf8SequenceLength(name, i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

// A name that is valid UTF-8 is shown as it stands, backslashes included. In any other name each
// stray byte becomes \x and two hex digits and each backslash is doubled: the bytes 61 E9 show as
// a\xE9. NameFromDisplay can then restore the exact bytes.
QString DisplayName(const std::string &name) {
  if (!NameNeedsEscape(name)) return QString::fromStdString(name);
  std::string out;
  out.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size();) {
    const size_t n = Utf8SequenceLength(name, i);
    if (n == 0) {
      static const char kHex[] = "0123456789ABCDEF";
      const auto c = static_cast<unsigned char>(name[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    } else if (name[i] == '\\') {
      out += "\\\\";
      ++i;
    } else {
      // The whole sequence is copied at once, so the readable characters of a partly broken name
      // stay readable.
      out.append(name, i, n);
      i += n;
    }
  }
  return QString::fromStdString(out);
}

// The way back from DisplayName. The caller passes NameNeedsEscape of the original name as
// escaped; with a wrong flag a plain name that contains \x41 would be turned into one with an A.
std::string NameFromDisplay(const QString &text, bool escaped) {
  const std::string s = text.toStdString();
  if (!escaped) return s;
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The doubled backslash is tried first: in \\x41 the first two characters give one backslash and
  // x41 stays text. A backslash that starts neither form, such as one at the end or before a bad
  // hex digit, is taken as it is.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
      out += static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The data store and the drag data

TFolderEntriesDataStore::TFolderEntriesDataStore(TServerBrowser &browser) {
  // Takes a copy of each selected entry, so the store stays valid when the list is filled anew. A
  // row without an entry, the placeholder of a new folder, is left out.
  for (int item : browser.SelectedItems()) {
    const TFolderEntry *e = browser.ItemEntry(item);
    if (!e) continue;
    TFolderEntry copy;
    copy.Name = e->Name;
    copy.Attributes = e->Attributes;
    copy.Size = e->Size;
    copy.Date = e->Date;
    copy.Owner = e->Owner;
    copy.Group = e->Group;
    copy.FolderPath = e->FolderPath;
    Entries.push_back(std::move(copy));
  }
  // Folder stands in for entries whose own FolderPath is empty, and SiteFile lets a receiver tell
  // a transfer within one site from one between two.
  Folder = browser.Folder();
  if (TSiteInformation *site = browser.GetSite()) SiteFile = site->FileName();
}

std::string TFolderEntriesDataStore::Encode() const { return EncodeFolderEntries(Entries, Folder, SiteFile); }

// The contents of out count only when the result is true; DragInfoFromMimeData drops the store
// otherwise.
bool TFolderEntriesDataStore::Decode(std::string_view data, TFolderEntriesDataStore &out) {
  return DecodeFolderEntries(data, out.Entries, out.Folder, out.SiteFile);
}

QVariant TServerMimeData::retrieveData(const QString &mimeType, QMetaType type) const {
  // A local receiver (a desktop file manager) gets the files themselves,
  // fetched by the queue when it asks for them.
  if (mimeType == QLatin1String("text/uri-list") && RequestLocalFiles && FetchLocalFiles) {
    // A receiver may ask for the list more than once, and the files are fetched the first time.
    // The flag is set before the call because FetchToTemp runs the event loop: a request that
    // comes in meanwhile gets the still empty list and starts no second fetch.
    if (!fetched_) {
      fetched_ = true;
      files_ = FetchLocalFiles(*this);
    }
    QList<QVariant> urls;
    for (const std::string &file : files_) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(file)));
    return urls;
  }
  return QMimeData::retrieveData(mimeType, type);
}

// Brings every kind of source into one form. An object made by this process gives its store, its
// site pointer and the unmasked URLs directly; data from elsewhere is decoded from its formats and
// has no SourceSite, even when it comes from the same server.
TDragInfo DragInfoFromMimeData(const QMimeData *data) {
  TDragInfo info;
  if (!data) return info;
  if (const auto *own = dynamic_cast<const TServerMimeData *>(data)) {
    info.Store = own->Store;
    info.SourceSite = own->SourceSite;
    info.URLs = own->ItemURLs;
    info.DefaultEffect = own->PreferredAction;
  } else {
    if (data->hasFormat(FolderEntriesMimeType)) {
      auto store = std::make_shared<TFolderEntriesDataStore>();
      const QByteArray bytes = data->data(FolderEntriesMimeType);
      if (TFolderEntriesDataStore::Decode(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                                          *store))
        info.Store = std::move(store);
    }
    // The private URL list is preferred, and the general one is read when it is absent. There
    // local files go to FileNames, ftp, http and https addresses go to URLs, and other schemes are
    // dropped.
    if (data->hasFormat(kServerURLsMimeType)) {
      const QString text = QString::fromUtf8(data->data(kServerURLsMimeType));
      for (const QString &line : text.split('\n', Qt::SkipEmptyParts)) info.URLs.push_back(line.trimmed().toStdString());
    } else if (data->hasUrls()) {
      for (const QUrl &url : data->urls()) {
        if (url.isLocalFile())
          info.FileNames.push_back(QDir::toNativeSeparators(url.toLocalFile()).toStdString());
        else if (url.scheme() == "ftp" || url.scheme() == "http" || url.scheme() == "https")
          info.URLs.push_back(url.toString(QUrl::FullyEncoded).toStdString());
      }
    }
  }
  if (data->hasText()) info.Texts.push_back(data->text().toStdString());
  return info;
}

namespace {
// Kept inside a function, so the hook exists as soon as someone sets it, whatever the order in
// which static objects are built. ShowProperties does nothing while it is empty; BrowseHook works
// alike for BrowseForFolder.
TShowPropertiesHook &PropertiesHook() {
  static TShowPropertiesHook hook;
  return hook;
}
TBrowseServerFolderHook &BrowseHook() {
  static TBrowseServerFolderHook hook;
  return hook;
}
}  // namespace

void SetServerPropertiesHook(TShowPropertiesHook hook) { PropertiesHook() = std::move(hook); }
void SetBrowseServerFolderHook(TBrowseServerFolderHook hook) { BrowseHook() = std::move(hook); }

// ---------------------------------------------------------------------------
// Events of the views: drops, the column header, the status bar, editing.

class TServerBrowser::TDropFilter : public QObject {
 public:
  explicit TDropFilter(TServerBrowser &b) : b_(b) {}
  bool eventFilter(QObject *watched, QEvent *event) override {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::Drop: {
        // Drag-enter and drag-move events derive from the drop event in Qt, so one cast serves all
        // three. The first two ask DropOnView for a verdict, and a Drop also has it carry the
        // action out.
        auto *e = static_cast<QDropEvent *>(event);
        TDragInfo info = DragInfoFromMimeData(e->mimeData());
        info.Dropped = event->type() == QEvent::Drop;
        // The position is relative to the viewport, on which the filter is installed; ItemAt
        // expects it so.
        info.Position = e->position().toPoint();
        info.Allowed = e->possibleActions();
        info.Effect = e->proposedAction();
        // No key held: the drag's own default decides.
        info.EffectChosen = e->modifiers() != Qt::NoModifier;
        if (!info.EffectChosen && (info.Allowed & info.DefaultEffect)) info.Effect = info.DefaultEffect;
        // DropOnView answers through info.Effect. Here the answer is handed to Qt, and
        // IgnoreAction becomes a refusal.
        b_.DropOnView(info);
        if (info.Effect == Qt::IgnoreAction) {
          e->ignore();
        } else {
          e->setDropAction(info.Effect);
          e->accept();
        }
        // Returning true keeps the view's own drop handling from running on the same event.
        return true;
      }
      case QEvent::MouseButtonDblClick:
        // The filter also watches the viewports of the lists, where a double click must go through
        // to the view.
        if (watched == b_.StatusBar()) {
          b_.ToggleOnLine();
          return true;
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  TServerBrowser &b_;
};

namespace {

// Folders first, then the name without regard to case in the user's locale.
QCollator &NameCollator() {
  // Built once and used for every comparison. With the numeric mode off digits compare as
  // characters, so "file10" comes before "file2".
  static QCollator c = [] {
    QCollator x;
    x.setCaseSensitivity(Qt::CaseInsensitive);
    x.setNumericMode(false);
    return x;
  }();
  return c;
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Identical bytes are settled without a conversion. A result of 0 does not prove equal names: two
// that differ in case alone compare as equal too.
int CompareText(const std::string &a, const std::string &b) {
  if (a == b) return 0;
  return Sign(NameCollator().compare(QString::fromStdString(a), QString::fromStdString(b)));
}

QString TypeName(const std::string &name) {
  static QHash<QString, QString> cache;
  const QString ext = QString::fromStdString(NameExtension(name)).toLower();
  auto it = cache.find(ext);
  if (it != cache.end()) return *it;
  QString type;
  // The type is found from the name alone, as the file is on the server and its contents cannot be
  // looked at here.
  const QMimeType mt = QMimeDatabase().mimeTypeForFile(QString::fromStdString(name), QMimeDatabase::MatchExtension);
  if (mt.isValid() && !mt.isDefault()) type = mt.comment();
  // An extension without a known type names itself: "data.xyz" gives "XYZ File".
  if (type.isEmpty()) type = ext.isEmpty() ? QStringLiteral("File") : ext.toUpper() + QStringLiteral(" File");
  type.truncate(80);
  cache.insert(ext, type);
  return type;
}

// Data kept on the tree nodes. kFolderRole holds the TFolder pointer as a number, and kDimmedRole
// repeats what the grey colour shows, so that SyncTree can ask for it.
constexpr int kFolderRole = Qt::UserRole + 1;
constexpr int kDimmedRole = Qt::UserRole + 2;
constexpr int kStateRole = Qt::UserRole + 3;

QIcon ServerIcon() {
  QIcon i = QIcon::fromTheme("network-server");
  return i.isNull() ? QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon) : i;
}

// The flag and the colour are set together and must agree. An empty brush gives the node back the
// tree's normal text colour.
void SetNodeDimmed(QTreeWidgetItem *node, bool dimmed) {
  node->setData(0, kDimmedRole, dimmed);
  node->setForeground(0, dimmed ? QBrush(Qt::gray) : QBrush());
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and binding

// Between the server's log, written on any thread, and the browser on the
// main thread: the handler is called where the line is written; an error
// line reaches the browser through Qt's queue, and only while it lives.
struct TServerBrowser::TLogRelay {
  // Guards Handler, which SetLogHandler may replace while another thread is taking a copy of it.
  std::mutex Lock;
  TServerLogEvent Handler;
  TServerBrowser *Browser = nullptr;  // main thread only
};


TServerBrowser::TServerBrowser(QWidget *owner) : TBrowser(owner) {
  columnKinds_ = ColumnKindsFromText(GlobalOptions().DefaultServerColumnIndexes());
  // The sign is the direction and the size is the column plus one: 1 is the name ascending, 3 the
  // second kind column ascending, -3 the same descending. Zero has no meaning, since it could
  // carry no sign.
  sortValue_ = 1;
  ShowUncachedFolders = true;
  dropFilter_ = std::make_unique<TDropFilter>(*this);
  TFolderEntriesModel *m = Model();
  m->KindText = [this](const TFolderEntry &e, uint8_t kind) -> QString {
    const bool folder = (e.Attributes & ItemAttributeBit(iaFolder)) != 0;
    switch (kind) {
      case ckNone:
        return DisplayName(e.Name);
      case ckExt:
        return folder ? QString() : DisplayName(NameExtension(e.Name));
      case ckInFolder:
        // An entry without a path of its own lies in the folder on show.
        return DisplayName(e.FolderPath.empty() ? Folder() : e.FolderPath);
      case ckSize:
        return folder ? QString() : QString::fromStdString(GlobalOptions().FormatListSize(e.Size));
      case ckType:
        return folder ? QStringLiteral("File Folder") : TypeName(e.Name);
      case ckModified:
        // A date of zero stands for an unknown one and shows as an empty cell.
        return e.Date == 0 ? QString() : QString::fromStdString(FormatShortDateTime("", e.Date));
      case ckAttributes:
        return QString::fromStdString(PermissionText(e.Attributes));
      case ckUser:
        return DisplayName(e.Owner);
      case ckGroup:
        return DisplayName(e.Group);
      default:
        return {};
    }
  };
  m->KindCaption = [](uint8_t kind) { return QString::fromUtf8(ColumnKindCaption(kind)); };
  m->KindRightAligned = [](uint8_t kind) { return kind == ckSize; };
  // The column the model passes is ignored because CompareEntries reads sortValue_. So sortValue_
  // must be set before the model is told to sort or gets new entries.
  m->Compare = [this](const TFolderEntry &a, const TFolderEntry &b, int) { return CompareEntries(a, b); };
  m->CanEdit = [this](int row) {
    bool allow = true;
    ItemEditing(row, allow);
    return allow;
  };
  m->OnEdited = [this](int row, const QString &text) {
    std::string t = text.toStdString();
    ItemEdited(row, t);
  };
}

TServerBrowser::~TServerBrowser() {
  // Must run on the main thread, as Browser in the relay is used there without a lock. Calls
  // already in Qt's queue keep the relay itself alive; they find Browser null and do nothing.
  StateFlags |= sfDestroying;
  if (relay_) {
    std::lock_guard<std::mutex> g(relay_->Lock);
    relay_->Browser = nullptr;
    relay_->Handler = {};
  }
  delete interface_;
  interface_ = nullptr;
}

// Null while the browser is not bound or the interface has no server. The callers take that as the
// disconnected state and do nothing or return an empty result.
TSiteInformation *TServerBrowser::GetSite() const {
  TFTPServer *server = interface_ ? interface_->Server() : nullptr;
  return server ? server->GetSiteInformation() : nullptr;
}

// The base class stores the target first, because BindToTarget reads it back through Target().
void TServerBrowser::SetTarget(const std::string &target) {
  TBrowser::SetTarget(target);
  BindToTarget();
}

// Stores the path and also asks for the folder. ShowFolder calls the base version instead, as it
// would otherwise request the folder it is just showing.
void TServerBrowser::SetSubTarget(const std::string &subTarget) {
  TBrowser::SetSubTarget(subTarget);
  SetFolder(subTarget);
}

// Can run more than once: the old interface goes first, then a new one is taken for the current
// target. An empty target and one without a site both end in the disconnected state at the bottom.
void TServerBrowser::BindToTarget() {
  delete interface_;
  interface_ = nullptr;
  if (!Target().empty()) {
    TFTPServer *server = TFTPServer::ServerForSite(Target());
    if (server) {
      interface_ = server->AddBrowserInterface();
      TFTPBrowserInterface *intf = interface_;
      intf->OnServerDestroying = [this](TFTPBrowserInterface *i) { ServerDestroying(i); };
      intf->OnSiteChanged = [this](TFTPBrowserInterface *) {
        UpdateOnlinePanel();
        if (StatusBar()) StatusBar()->update();
      };
      intf->OnFolderReady = [this](TFTPBrowserInterface *i, TFolder *folder) { FolderReady(i, folder); };
      // From the reloading thread: the view works on its own copies, so
      // nothing of the folder's entries is held here.
      intf->OnFolderChanged = [](TFTPBrowserInterface *, TFolder *) {};
      intf->OnListingProgress = [this](TFTPBrowserInterface *) { ListingProgress(); };
      intf->SetOnInterfacesChanged([this](TFTPBrowserInterface *) { UpdateCaption(); });
      // The handler belongs to the browser and not to the server, so it has to be attached to each
      // newly bound server.
      SetLogHandler(logHandler_);
      UpdateOnlinePanel();
      return;
    }
    DebugLog("TServerBrowser.BindToTarget: no site \"%s\"", {Target()}, 3);
  }
  if (StatusBar()) StatusBar()->clearMessage();
  progressText_.clear();
  // With another browser in the container the container is told of the disconnection, and the list
  // is not cleared here. A lone browser, or one whose list is still being created, stays and shows
  // itself empty.
  if (Container() && Container()->GetBrowserCount() >= 2 && !(StateFlags & sfCreatingListView)) {
    NotifyBrowserDisconnected();
    return;
  }
  SetCaption("Disconnected");
  Model()->Clear();
  SetSizes(0, 0);
  NotifyFolderChanged("");
}

void TServerBrowser::ServerDestroying(TFTPBrowserInterface *intf) {
  if (intf != interface_) return;
  SetTarget("");
}

// The index counts from zero and the caption from one: a single browser shows just the site's
// name, while with two of them the first shows the name followed by ":1".
void TServerBrowser::UpdateCaption() {
  if (!interface_ || !interface_->Server()) return;
  TFTPServer *server = interface_->Server();
  if (server->BrowserInterfaces().size() < 2)
    SetCaption(server->GetSiteName());
  else
    SetCaption(Format("%s:%d", server->GetSiteName(), interface_->Index() + 1));
}

bool TServerBrowser::Connected() { return ListView() != nullptr && !Target().empty(); }
bool TServerBrowser::Idle() { return !Target().empty(); }

// Returns a copy of the path, made under the lock because workers change the tree. The lock is
// recursive, so a caller that holds it already may call this as well. GetItemPath appends a name
// directly, which relies on the path ending in its separator.
std::string TServerBrowser::Folder() {
  if (!interface_) return {};
  TFolder *f = interface_->Folder();
  if (!f) return {};
  TFTPServer *server = interface_->Server();
  if (!server) return {};
  std::lock_guard<std::recursive_mutex> g(server->TreeLock());
  return f->Path();
}

// A request and no more: the list changes when the interface reports the folder through
// OnFolderReady. Until then Folder() answers from the interface.
void TServerBrowser::SetFolder(const std::string &folder) {
  if (interface_) interface_->ChangeToFolder(folder);
}

// The new mask is applied by showing the held folder again, without a new listing. HistoryAdd adds
// nothing for it, as the folder is the one already at HistoryIndex.
void TServerBrowser::SetMask(const std::string &mask) {
  if (mask == maskText_) return;
  maskText_ = mask;
  LayoutStatusPanels();
  if (interface_)
    if (TFolder *f = interface_->Folder()) FolderReady(interface_, f);
}

std::string TServerBrowser::GetColumnWidths() { return GlobalOptions().DefaultColumnWidthsServer; }
void TServerBrowser::SetColumnWidths(const std::string &widths) { GlobalOptions().DefaultColumnWidthsServer = widths; }

// Sets up both forms of the list alike, because either can be the current one. The model and the
// header must exist before BuildColumns at the end works on them.
void TServerBrowser::CreateListView(QWidget *parentPanel) {
  SetListView(std::make_unique<TBrowserListView>(parentPanel, Model()));
  TBrowserListView *lv = ListView();
  for (QAbstractItemView *v : {static_cast<QAbstractItemView *>(lv->List()), static_cast<QAbstractItemView *>(lv->Details())}) {
    v->setDragEnabled(true);
    v->setAcceptDrops(true);
    v->setDragDropMode(QAbstractItemView::DragDrop);
    v->setDefaultDropAction(Qt::CopyAction);
    v->viewport()->setAcceptDrops(true);
    // Drag events arrive at the viewport and not at the view around it, hence the filter there.
    v->viewport()->installEventFilter(dropFilter_.get());
    v->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    // Escape on the editor: the new-folder item without a name goes away.
    QObject::connect(v->itemDelegate(), &QAbstractItemDelegate::closeEditor, lv->Widget(),
                     [this](QWidget *, QAbstractItemDelegate::EndEditHint hint) {
                       // RevertModelCache is the hint Qt gives when editing is given up.
                       // ItemEditCancelled then removes the row if it is a placeholder and leaves
                       // a real entry alone.
                       if (hint == QAbstractItemDelegate::RevertModelCache && ListView()) {
                         const int row = ListView()->Focused();
                         if (row >= 0) ItemEditCancelled(row);
                       }
                     });
  }
  // A drag out: a desktop file manager that takes the items gets the files.
  Model()->MakeMimeData = [this](const QModelIndexList &) -> QMimeData * {
    // The cast holds because MakeDataObject creates a TServerMimeData. RequestLocalFiles is set
    // for drags alone, so a program that merely looks at the clipboard does not start a download.
    auto *data = static_cast<TServerMimeData *>(GetCopyDataObject());
    if (data) data->RequestLocalFiles = true;
    return data;
  };
  QTreeView *details = lv->Details();
  // Sorting is the browser's: a click on the sort column turns the order.
  details->setSortingEnabled(false);
  QHeaderView *header = details->header();
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(header, &QHeaderView::sectionClicked, lv->Widget(), [this](int section) { ColumnClicked(section); });
  QObject::connect(header, &QHeaderView::customContextMenuRequested, lv->Widget(),
                   [this](const QPoint &at) { ShowColumnMenu(at); });
  BuildColumns();
}

// The target is bound again now that the list exists: FillList returns at once without one, so a
// folder reported earlier would not have been shown.
void TServerBrowser::InitializeView() {
  ListView()->Widget()->setVisible(true);
  BindToTarget();
  UpdateStatus();
}

void TServerBrowser::StatusBarCreated(QStatusBar *statusBar) {
  statusBar->installEventFilter(dropFilter_.get());
  // A fourth panel at the platform's default width: the on-line state.
  onlinePanel_ = new QLabel(statusBar);
  onlinePanel_->setFixedWidth(50);
  onlinePanel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  statusBar->addPermanentWidget(onlinePanel_);
  UpdateOnlinePanel();
}

void TServerBrowser::UpdateOnlinePanel() {
  if (!onlinePanel_) return;
  TSiteInformation *site = GetSite();
  // The panel draws nothing; its tip tells the state a double click changes.
  onlinePanel_->setToolTip(site ? QString::fromUtf8(site->OnLine() ? "On-line" : "Off-line") : QString());
}

// Turns the site's state and not the browser's, so it affects whoever else uses the site. Without
// a site a double click does nothing.
void TServerBrowser::ToggleOnLine() {
  TSiteInformation *site = GetSite();
  if (!site) return;
  site->SetOnLine(!site->OnLine());
  UpdateOnlinePanel();
}

void TServerBrowser::ReleaseImages() {}
void TServerBrowser::AssignImages() {}

// ---------------------------------------------------------------------------
// Showing a folder

void TServerBrowser::FolderReady(TFTPBrowserInterface *, TFolder *folder) {
  // Runs when the interface has a folder to show, and again from SetMask for the folder already
  // held.
  if (!folder || !interface_) return;
  std::string path;
  {
    // The path is copied and the lock let go before the notifications below, so their receivers do
    // not run with the tree locked.
    std::lock_guard<std::recursive_mutex> g(interface_->Server()->TreeLock());
    path = folder->Path();
  }
  // The listing is over: ShowListingError ignores error lines that come after this point, and an
  // earlier error no longer keeps its place in the status bar.
  listingPending_ = false;
  listingError_.clear();
  NotifyFolderChanged(path);
  HistoryAdd();
  ShowFolder(folder);
}

void TServerBrowser::ShowFolder(TFolder *folder) {
  FolderShowing();
  int64_t total = 0, selected = 0;
  FillList(folder, total, selected);
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> g(interface_->Server()->TreeLock());
    path = folder->Path();
  }
  SetSizes(total, selected);
  // Must come after FillList, which compares the new path with the old SubTarget() to learn
  // whether the same folder is shown again. Set earlier, each folder would look like the same one.
  TBrowser::SetSubTarget(path);
  if (StatusBar() && progressText_.empty()) StatusBar()->clearMessage();
  FinishFill();
}

void TServerBrowser::HistoryAdd() {
  TSiteInformation *site = GetSite();
  // A server without PWD cannot tell where it is, so there is no path worth keeping. A step made
  // by GoToHistory is not recorded either; its flag holds for one folder and is cleared here.
  if (SkipHistory || (site && site->Unsupported(ufPWD))) {
    SkipHistory = false;
    return;
  }
  const std::string shown = Folder();
  // Reloading, or setting a mask on the folder on show, adds no second entry.
  if (HistoryIndex >= 0 && HistoryIndex < History().Count() && SameText(History().Get(HistoryIndex), shown)) return;
  while (History().Count() > HistoryIndex + 1) History().Delete(History().Count() - 1);
  while (History().Count() >= 20) History().Delete(0);
  // By now the entries after the current one are gone and at most 19 are left. Standing at index 2
  // of five entries, the new one becomes index 3 and the last two are lost; with 20 entries and
  // the last one current, the oldest makes room.
  History().Add(shown);
  HistoryIndex = History().Count() - 1;
}

// Moves within the list without changing it: the index is set here, and SkipHistory keeps
// HistoryAdd from cutting off the entries that follow. An index out of range does nothing.
void TServerBrowser::GoToHistory(int32_t index) {
  if (index < 0 || index >= History().Count()) return;
  SkipHistory = true;
  HistoryIndex = index;
  const std::string shown = Folder();
  // The folder being left is noted by its short name before the change, while Folder() still gives
  // the old path.
  if (!shown.empty()) PendingSelection = HistoryShortName(shown);
  SetFolder(History().Get(index));
}

// Fills the model in three steps: copy the wanted entries under the lock, note what was selected,
// then replace the rows and restore the selection by name. total sums the entries shown, and
// selected sums the restored ones.
void TServerBrowser::FillList(TFolder *folder, int64_t &total, int64_t &selected) {
  total = selected = 0;
  if (!ListView() || !folder || !interface_) return;
  TSiteInformation *site = GetSite();
  const bool hideDot = site && site->HideDotFiles();
  filling_ = true;
  // Clears filling_ on every way out of the function, an exception included.
  struct TDone {
    bool &f;
    ~TDone() { f = false; }
  } done{filling_};
  std::string path;
  std::vector<TFolderEntry> entries;
  TFTPServer *server = interface_->Server();
  // Masks: none when empty or when one of them is "*.*".
  std::vector<std::string> masks;
  {
    // Splits at semicolons and skips empty parts: "*.txt;;*.log" gives two masks.
    size_t start = 0;
    while (start <= maskText_.size() && !maskText_.empty()) {
      const size_t end = maskText_.find(';', start);
      std::string m = maskText_.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!m.empty()) masks.push_back(m);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Dropping the whole list lets everything through, names without a dot included.
    if (std::find(masks.begin(), masks.end(), "*.*") != masks.end()) masks.clear();
  }
  {
    // A worker reloading the folder replaces its entries under this lock.
    std::lock_guard<std::recursive_mutex> g(server->TreeLock());
    // Nothing but copying happens under the lock. The model works on these copies afterwards, so a
    // reload by a worker cannot pull an entry away from the view.
    path = folder->Path();
    entries.reserve(static_cast<size_t>(folder->EntryCount()));
    for (int i = 0; i < folder->EntryCount(); ++i) {
      const TFolderEntry &e = folder->Entry(i);
      // Entries without a name are left out, which also makes the look at Name[0] below valid.
      if (e.Name.empty()) continue;
      const bool isFolder = (e.Attributes & ItemAttributeBit(iaFolder)) != 0;
      // Folders pass whatever the masks say, so the user can still go into them. Hidden dot names
      // are treated differently: the test after this one drops folders too.
      if (!masks.empty() && !isFolder &&
          std::none_of(masks.begin(), masks.end(), [&](const std::string &m) { return MatchesMask(e.Name, m); }))
        continue;
      if (hideDot && e.Name[0] == '.') continue;
      entries.push_back(e);
    }
  }
  // The same folder again keeps the selected and focused items.
  std::vector<std::string> selectedNames;
  std::string focusedName;
  const bool same = path == SubTarget();
  if (same) {
    const int f = ListView()->Focused();
    // A placeholder row has no entry and so no name to remember.
    if (f >= 0 && Model()->HasEntry(f)) focusedName = Model()->Entry(f).Name;
    for (int i : SelectedItems())
      if (Model()->HasEntry(i)) selectedNames.push_back(Model()->Entry(i).Name);
    // Sorted for the binary_search below, which asks once for each row.
    std::sort(selectedNames.begin(), selectedNames.end());
  }
  Model()->SetHideExtensions(extColumnShown_);
  {
    QCursor wait(Qt::WaitCursor);
    QApplication::setOverrideCursor(wait);
  }
  // Summed before the entries are moved into the model, which leaves the vector without them.
  for (const TFolderEntry &e : entries) total += e.Size;
  // The sort column falls back to 0 when the model has fewer columns than sortValue_ asks for.
  Model()->SetSortOrder(std::abs(sortValue_) - 1 < Model()->columnCount() ? std::abs(sortValue_) - 1 : 0,
                        sortValue_ < 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
  Model()->SetEntries(std::move(entries));
  QApplication::restoreOverrideCursor();
  if (same && (!selectedNames.empty() || !focusedName.empty())) {
    // Row numbers mean nothing after the refill, so rows are found again by name; names that have
    // gone from the folder are simply not selected.
    ListView()->Selection()->clearSelection();
    QItemSelection sel;
    for (int i = 0; i < Model()->Count(); ++i) {
      const std::string &name = Model()->Entry(i).Name;
      if (std::binary_search(selectedNames.begin(), selectedNames.end(), name)) {
        // Whole rows are gathered into one selection and applied in a single step below, so the
        // selection changes once and not for each row.
        sel.select(Model()->index(i, 0), Model()->index(i, Model()->columnCount() - 1));
        selected += Model()->Entry(i).Size;
      }
      if (name == focusedName) ListView()->SetFocused(i);
    }
    ListView()->Selection()->select(sel, QItemSelectionModel::Select);
  }
}

// ---------------------------------------------------------------------------
// Columns and sorting

void TServerBrowser::BuildColumns() {
  if (!ListView()) return;
  QHeaderView *header = ListView()->Details()->header();
  // Widths by kind, kept across the rebuild.
  std::array<int, 10> widths;
  // A kind that was not shown before starts at 60. The widths are read here, before SetColumnKinds
  // changes the columns.
  widths.fill(60);
  int nameWidth = 60;
  const std::vector<uint8_t> &old = Model()->ColumnKinds();
  if (!old.empty()) {
    // A width below 10 is taken as none and replaced with the starting value.
    nameWidth = header->sectionSize(0) < 10 ? 60 : header->sectionSize(0);
    // Section 0 is the name, so kind c sits in section c + 1. With Size alone in section 1, its
    // width goes to the slot of ckSize; if Ext then comes before it, Size takes that width along
    // to section 2.
    for (size_t c = 0; c < old.size(); ++c)
      if (old[c] < widths.size()) widths[old[c]] = header->sectionSize(static_cast<int>(c) + 1);
  }
  std::vector<uint8_t> kinds;
  // Found out anew with each build. While the extension has a column of its own the model hides it
  // in the name, and ItemEdited relies on this flag to put it back.
  extColumnShown_ = false;
  for (uint8_t k : columnKinds_) {
    if (k == ckNone) continue;
    kinds.push_back(k);
    if (k == ckExt) extColumnShown_ = true;
  }
  Model()->SetColumnKinds(kinds);
  Model()->SetHideExtensions(extColumnShown_);
  header->resizeSection(0, nameWidth);
  for (size_t c = 0; c < kinds.size(); ++c)
    if (kinds[c] < widths.size()) header->resizeSection(static_cast<int>(c) + 1, widths[kinds[c]]);
  const int section = std::abs(sortValue_) - 1;
  // The indicator is left alone when the sort column is not among the columns.
  if (section < Model()->columnCount())
    header->setSortIndicator(section, sortValue_ < 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void TServerBrowser::RebuildColumns() {
  if (!ListView()) return;
  BuildColumns();
  AutoSizeColumns();
}

// Changes this browser alone. ToggleColumnKind also stores the choice in the global options, from
// which each new browser takes its columns.
void TServerBrowser::SetColumnKinds(const TColumnKinds &kinds) {
  if (kinds == columnKinds_) return;
  columnKinds_ = kinds;
  RebuildColumns();
}

// The name column has the kind ckNone and cannot be switched. ckInFolder is not offered in the
// menu, though the cell text and CompareEntries still handle it.
bool TServerBrowser::IsColumnAvailable(uint8_t kind) { return kind != ckNone && kind != ckInFolder && kind <= ckGroup; }

void TServerBrowser::StoreColumnKinds() { GlobalOptions().SetDefaultServerColumnIndexes(ColumnKindsToText(columnKinds_)); }

std::vector<std::pair<uint8_t, bool>> TServerBrowser::ColumnMenuKinds() {
  std::vector<std::pair<uint8_t, bool>> out;
  for (uint8_t k = 0; k <= ckGroup; ++k)
    if (IsColumnAvailable(k))
      out.emplace_back(k, std::find(columnKinds_.begin(), columnKinds_.end(), k) != columnKinds_.end());
  return out;
}

// Rebuilds the kinds from the menu's list, so the columns end up in the order of their kinds:
// switching Ext on beside Size gives Ext, Size. Kinds beyond the number of slots are dropped.
void TServerBrowser::ToggleColumnKind(uint8_t kind) {
  std::vector<std::pair<uint8_t, bool>> menu = ColumnMenuKinds();
  TColumnKinds kinds{};
  size_t slot = 0;
  for (auto &[k, checked] : menu) {
    if (k == kind) checked = !checked;
    if (checked && slot < kinds.size()) kinds[slot++] = k;
  }
  columnKinds_ = kinds;
  StoreColumnKinds();
  // A sort column past the columns goes back to the name.
  if (std::abs(sortValue_) - 1 > static_cast<int>(slot)) sortValue_ = 1;
  RebuildColumns();
  Model()->sort(std::abs(sortValue_) - 1, sortValue_ < 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void TServerBrowser::ShowColumnMenu(const QPoint &at) {
  if (!ListView()) return;
  QMenu menu;
  for (const auto &[kind, checked] : ColumnMenuKinds()) {
    QAction *a = menu.addAction(QString::fromUtf8(ColumnKindCaption(kind)));
    a->setCheckable(true);
    a->setChecked(checked);
    a->setData(kind);
  }
  // Returns null when the menu is closed without a choice, and the columns stay as they are.
  QAction *chosen = menu.exec(ListView()->Details()->header()->mapToGlobal(at));
  if (chosen) ToggleColumnKind(static_cast<uint8_t>(chosen->data().toInt()));
}

void TServerBrowser::ColumnClicked(int column) {
  // A click on a column that is sorted ascending turns it round; any other click sorts ascending.
  // For column 2 the values go 3, -3, 3.
  SetSortColumn(column + 1 == sortValue_ ? -(column + 1) : column + 1);
}

void TServerBrowser::SetSortColumn(int32_t value) {
  if (value == 0) return;
  if (!ListView()) return;
  if (value == sortValue_) {
    // The header may have turned its indicator by itself.
    ListView()->Details()->header()->setSortIndicator(std::abs(value) - 1,
                                                      value < 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
    return;
  }
  // A value beyond the columns is ignored, and the old order stays.
  if (std::abs(value) > Model()->columnCount()) return;
  // Set before sort() is called below, because CompareEntries reads the column from here.
  sortValue_ = value;
  const Qt::SortOrder order = value < 0 ? Qt::DescendingOrder : Qt::AscendingOrder;
  ListView()->Details()->header()->setSortIndicator(std::abs(value) - 1, order);
  Model()->sort(std::abs(value) - 1, order);
}

int TServerBrowser::CompareEntries(const TFolderEntry &a, const TFolderEntry &b) {
  const bool fa = (a.Attributes & ItemAttributeBit(iaFolder)) != 0;
  const bool fb = (b.Attributes & ItemAttributeBit(iaFolder)) != 0;
  // The model turns the result round for a descending sort, the folders' too.
  if (fa != fb) return fa ? -1 : 1;
  const int c = std::abs(sortValue_);
  // Column 0, the name, needs no kind.
  if (c <= 1) return CompareText(a.Name, b.Name);
  int r = 0;
  // Column 0 is the name, hence the 2: a sortValue_ of 3 means columnKinds_[1]. That matches the
  // visible columns only while the used slots stand at the front without gaps, as
  // ColumnKindsFromText and ToggleColumnKind leave them.
  const uint8_t k = static_cast<size_t>(c - 2) < columnKinds_.size() ? columnKinds_[static_cast<size_t>(c - 2)] : 0;
  auto folderOf = [this](const TFolderEntry &e) { return e.FolderPath.empty() ? std::string() : e.FolderPath; };
  switch (k) {
    case ckExt:
      r = CompareText(NameExtension(a.Name), NameExtension(b.Name));
      break;
    case ckInFolder:
      r = CompareText(folderOf(a), folderOf(b));
      break;
    case ckSize:
      r = a.Size < b.Size ? -1 : a.Size > b.Size ? 1 : 0;
      break;
    case ckType:
      // Compares the texts the user sees in the column. Equal types are ordered by extension, then
      // by folder.
      r = Sign(NameCollator().compare(fa ? QStringLiteral("File Folder") : TypeName(a.Name),
                                      fb ? QStringLiteral("File Folder") : TypeName(b.Name)));
      if (r == 0) r = CompareText(NameExtension(a.Name), NameExtension(b.Name));
      if (r == 0) r = CompareText(folderOf(a), folderOf(b));
      break;
    case ckModified:
      r = a.Date < b.Date ? -1 : a.Date > b.Date ? 1 : 0;
      break;
    case ckAttributes:
      // Compares the permission bits as a number and not as the text in the column.
      r = Sign(AttributesToMode(a.Attributes) - AttributesToMode(b.Attributes));
      break;
    case ckUser:
      r = CompareText(a.Owner, b.Owner);
      break;
    case ckGroup:
      r = CompareText(a.Group, b.Group);
      break;
    // A kind without an order of its own, such as the description, falls through to the name.
    default:
      r = 0;
  }
  // The name settles ties, so that entries of equal size or date stand in a steady order.
  if (r == 0) r = CompareText(a.Name, b.Name);
  return r;
}

// ---------------------------------------------------------------------------
// Items

const TFolderEntry *TServerBrowser::ItemEntry(int item) const {
  // Null for a row out of range and for a placeholder. The pointer leads into the model's own
  // data: copy what is needed before anything that may refill or change the list. The cast is
  // needed because Model() is not const.
  const TFolderEntriesModel *m = const_cast<TServerBrowser *>(this)->Model();
  return m->HasEntry(item) ? &m->Entry(item) : nullptr;
}

int TServerBrowser::ItemCount() const { return ListView() ? ListView()->Count() : 0; }

std::vector<int> TServerBrowser::SelectedItems() const {
  std::vector<int> rows;
  if (!ListView()) return rows;
  // Qt reports an index for each column of a selected row, so column 0 alone is counted. The rows
  // are then sorted, as Qt gives them in no useful order, and queue items are created from top to
  // bottom.
  for (const QModelIndex &i : ListView()->Selection()->selectedIndexes())
    if (i.column() == 0) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string TServerBrowser::GetItemName(int item) {
  if (item < 0 || item >= Model()->Count()) return {};
  if (const TFolderEntry *e = ItemEntry(item)) return e->Name;
  // A placeholder has a caption but no entry.
  return Model()->Caption(item).toStdString();
}

bool TServerBrowser::IsFolder(int item) {
  const TFolderEntry *e = ItemEntry(item);
  return e && (e->Attributes & ItemAttributeBit(iaFolder)) != 0;
}

// An entry may carry a folder of its own, which then goes before the one on show.
std::string TServerBrowser::GetItemFolder(int item) {
  const TFolderEntry *e = ItemEntry(item);
  if (e && !e->FolderPath.empty()) return e->FolderPath;
  return Folder();
}

std::string TServerBrowser::GetItemPath(int item) {
  TSiteInformation *site = GetSite();
  // Without PWD the folder's path is not known, and the bare name is what the server understands
  // from where it stands.
  if (site && site->Unsupported(ufPWD)) return GetItemName(item);
  // Folder and name are joined without a separator between them: "/pub/" and "a.txt" give
  // "/pub/a.txt".
  if (const TFolderEntry *e = ItemEntry(item)) return (e->FolderPath.empty() ? Folder() : e->FolderPath) + e->Name;
  return Folder() + GetItemName(item);
}

std::string TServerBrowser::GetItemURL(int item) {
  TSiteInformation *site = GetSite();
  if (!site) return {};
  // The unmasked address, kept within the process: ItemIsDropTarget compares it with a drag's URLs
  // to recognize an item. FillDropSource masks it before other programs see it.
  return site->GetURL() + GetItemPath(item);
}

int64_t TServerBrowser::GetItemSize(int item) {
  const TFolderEntry *e = ItemEntry(item);
  return e ? e->Size : 0;
}

double TServerBrowser::GetItemDate(int item) {
  const TFolderEntry *e = ItemEntry(item);
  return e ? e->Date : 0;
}

void TServerBrowser::ItemSelected(int) {}

char TServerBrowser::Separator() {
  TSiteInformation *site = GetSite();
  // Without a site the slash is assumed, so MakeFolderPath still works.
  return site ? site->PathSeparator : '/';
}

std::string TServerBrowser::MakeFolderPath(const std::string &path) { return NormalizeFolderPath(path, Separator()); }

// ---------------------------------------------------------------------------
// Navigation

void TServerBrowser::GoUp() {
  if (!interface_) return;
  const std::string shown = Folder();
  // Noted before the interface moves, as Folder() may give the parent afterwards.
  if (!shown.empty()) PendingSelection = HistoryShortName(shown);
  interface_->GoUp();
  DoNavigate(0, "");
}

void TServerBrowser::Reload() {
  if (interface_) interface_->ReloadFolder();
}

void TServerBrowser::Refresh() {
  if (interface_) interface_->Refresh();
}

void TServerBrowser::RefreshIfChanged() {
  if (!interface_ || !interface_->Server()) return;
  // Stays true when no folder is held, so the refresh is asked for then as well.
  bool changed = true;
  if (TFolder *f = interface_->Folder()) {
    std::lock_guard<std::recursive_mutex> g(interface_->Server()->TreeLock());
    // A folder that is cached and not marked dirty needs no new listing. The lock ends with this
    // block, before Refresh is called.
    changed = !f->IsCached() || f->Dirty.load();
  }
  if (changed) interface_->Refresh();
}

void TServerBrowser::BrowseForFolder() {
  if (!BrowseHook() || !interface_) return;
  std::string folder = Folder();
  // The hook gets the current folder and writes the chosen one into the same variable; false
  // leaves the browser where it is.
  if (BrowseHook()(*this, folder)) SetFolder(folder);
}

// Says where a file goes before it is opened, viewed or edited: the temp folder if the option asks
// for it, else the folder of a local browser on the opposite side, else the temp folder again.
std::string TServerBrowser::GetActionFolder(TDoubleClickAction action) {
  const TGlobalOptions &o = GlobalOptions();
  if (action == daDefault) action = o.ServerDoubleClickAction;
  // The option holds one bit for each action: an action with the value 3 uses the temp folder when
  // bit 3, worth 8, is set.
  const bool temp = (o.ActionsToUseTempFolderFor & (1u << action)) != 0;
  if (!temp && Container()) {
    TBrowser *opposite = Container()->GetOppositeBrowser();
    if (opposite && opposite->ViewType() == vtLocal) {
      std::string f = opposite->Folder();
      if (f.empty() || f.back() != '/') f += '/';
      return f;
    }
  }
  return o.GetTempFolder();
}

void TServerBrowser::OpenItem(int item, TDoubleClickAction action, const std::string &applicationName) {
  const TFolderEntry *e = ItemEntry(item);
  if (!e) return;
  if (e->Attributes & ItemAttributeBit(iaFolder)) {
    // A copy, because the folder change may replace the model's entries, and e would then point to
    // nothing.
    const std::string name = e->Name;
    SetFolder(MakeFolderPath(GetItemPath(item)));
    DoNavigate(1, name);
    return;
  }
  const TGlobalOptions &o = GlobalOptions();
  if (action == daDefault) action = o.ServerDoubleClickAction;
  switch (action) {
    case daNone:
      return;
    case daProperties:
      ShowProperties();
      return;
    case daTransfer: {
      TBrowser *opposite = Container() ? Container()->GetOppositeBrowser() : nullptr;
      if (!opposite || !opposite->FolderCanAcceptFiles()) return;
      // Takes the whole selection and not just this item, so a double click transfers everything
      // that is selected.
      std::unique_ptr<QMimeData> data(GetCopyDataObject());
      if (!data) return;
      if (opposite->ViewType() == vtLocal) {
        TDragInfo info = DragInfoFromMimeData(data.get());
        // A copy, whatever the drag data says, which also keeps ConfirmMove from asking.
        info.Effect = Qt::CopyAction;
        DownloadEntries(info, opposite->Folder());
      } else {
        opposite->PasteDataObject(data.get());
      }
      return;
    }
    default:
      break;
  }
  const std::string folder = GetActionFolder(action);
  // Checked before the queue is touched, so a missing folder leaves no item behind.
  if (!std::filesystem::is_directory(folder)) return;
  const TApplicationItem *app = nullptr;
  // An application named by the caller goes first. Otherwise viewing and editing look for one by
  // the file's name, and opening may go on with none.
  if (!applicationName.empty()) app = o.Applications().FindApplication(applicationName);
  if (!app && (action == daView || action == daEdit)) {
    const TMaskedAppItem *m =
        (action == daView ? o.AppsForViewing() : o.AppsForEditing()).FindAppForFile(e->Name);
    if (m) app = o.Applications().FindApplication(m->DisplayName());
  }
  if (!app && action != daOpen) return;
  auto *manager = GetSite() ? dynamic_cast<TTransferQueueManager *>(GetSite()->GetQueueManager()) : nullptr;
  if (!manager) return;
  TTransferQueueItem *q;
  {
    // The lock covers the adding alone. The item is filled in after it, before SubmitAll hands it
    // over.
    TCollectionLock l(manager->PendingItems());
    q = manager->PendingItems().AddEntry(e->Attributes);
  }
  q->Operation = toCopy;
  q->ActionToPerform = action;
  q->ActionAppOverride = applicationName;
  q->Source().SiteType = stFTPServer;
  q->Source().SetFolder(Folder());
  q->Source().Name = e->Name;
  q->Source().SetSize(e->Size);
  q->Source().SetDate(e->Date);
  q->Destination().SiteType = stLocalSystem;
  q->Destination().SetFolder(folder);
  q->Destination().Name = e->Name;
  q->Destination().IsTempFile = (o.ActionsToUseTempFolderFor & (1u << action)) != 0;
  std::vector<TTransferQueueItem *> items{q};
  SubmitAll(items, true);
}

// ---------------------------------------------------------------------------
// Editing

void TServerBrowser::ItemEditing(int item, bool &allow) { allow = !GetItemFolder(item).empty(); }

void TServerBrowser::ItemEditCancelled(int item) {
  // Rows with an entry stay: giving up a rename must not take the file out of the list.
  if (!Model()->HasEntry(item) && item >= 0 && item < Model()->Count()) Model()->RemoveRow(item);
}

// Adds a row without an entry and opens an editor on it. Nothing is created on the server until
// ItemEdited receives the name and queues the folder.
void TServerBrowser::NewFolder() {
  if (!ListView() || !interface_ || Folder().empty()) return;
  QAbstractItemView *v = ListView()->Current();
  // An open editor means that a name is being typed already. The test of the focused row after it
  // does the same for a placeholder still waiting, so there are not two.
  for (QLineEdit *e : v->viewport()->findChildren<QLineEdit *>())
    if (e->isVisible()) return;
  const int focused = ListView()->Focused();
  if (focused >= 0 && !Model()->HasEntry(focused)) return;
  std::string name = "New Folder";
  {
    auto holds = [this](const std::string &n) {
      TFolder *f = interface_->Folder();
      if (!f) return false;
      std::lock_guard<std::recursive_mutex> g(interface_->Server()->TreeLock());
      const int i = f->IndexOfEntry(n);
      // A file of that name does not count, only a folder does.
      return i >= 0 && (f->EntryAttributes(i) & ItemAttributeBit(iaFolder)) != 0;
    };
    // Tries "New Folder", then "New Folder (2)", "New Folder (3)" and so on, until the folder
    // holds none of that name.
    for (int n = 2; holds(name); ++n) name = Format("%s (%d)", "New Folder", n);
  }
  const int row = Model()->AddPlaceholder(name);
  ListView()->Selection()->clearSelection();
  // Selected, focused and scrolled into view before the editor opens on the row.
  ListView()->SetSelected(row, true);
  ListView()->SetFocused(row);
  ListView()->MakeVisible(row);
  const QModelIndex index = Model()->index(row, 0);
  v->edit(index);
  auto *editor = qobject_cast<QLineEdit *>(v->indexWidget(index));
  if (!editor) {
    // Without an editor no closing signal would come to remove the row.
    Model()->RemoveRow(row);
    return;
  }
  // The editor holds the whole name selected.
  editor->selectAll();
}

// Serves two cases: a placeholder gets its name and becomes a new folder, while a real entry is
// renamed. Either way the text goes to the queue, and the list keeps its old rows until the server
// has answered.
void TServerBrowser::ItemEdited(int item, std::string &text) {
  if (item < 0 || item >= Model()->Count()) return;
  if (!Model()->HasEntry(item)) {
    // The editor of the row is still closing: the row goes after it.
    const std::string name = NameFromDisplay(QString::fromStdString(text), false);
    // The name is captured by value because text is gone when the call runs. With the list's
    // widget as its context, Qt drops the call if the widget is destroyed first.
    QMetaObject::invokeMethod(
        ListView()->Widget(),
        [this, name] {
          // Goes backwards, so that removing a row does not shift those still to be looked at. An
          // empty name just takes the placeholder away.
          for (int row = Model()->Count(); row-- > 0;)
            if (!Model()->HasEntry(row)) Model()->RemoveRow(row);
          if (!name.empty()) QueueCreateFolder(name);
        },
        Qt::QueuedConnection);
    return;
  }
  const TFolderEntry &e = Model()->Entry(item);
  // The stored name tells whether the caption was escaped: a\xE9 goes back to the bytes 61 E9,
  // while in a valid name a backslash is just a backslash.
  std::string newName = NameFromDisplay(QString::fromStdString(text), NameNeedsEscape(e.Name));
  // The caption did not show the extension: it stays.
  const bool isFolder = (e.Attributes & ItemAttributeBit(iaFolder)) != 0;
  // With the extension in its own column "report.txt" is edited as "report"; typing "summary"
  // gives "summary.txt". A name such as ".profile" was shown whole and gets nothing added.
  if (extColumnShown_ && !isFolder && NameWithoutExtension(e.Name) != e.Name)
    newName += e.Name.substr(NameWithoutExtension(e.Name).size());
  if (newName.empty() || newName == e.Name) return;
  const std::string folder = GetItemFolder(item);
  QueueRename(folder, folder, item, newName, e.Name);
}

// The common last step of all queue operations. lastSubmitted_ holds the items of the latest call
// that the queue accepted; refused ones are left out.
void TServerBrowser::SubmitAll(std::vector<TTransferQueueItem *> &items, bool startNow) {
  lastSubmitted_.clear();
  for (TTransferQueueItem *q : items)
    if (q->SubmitItem(startNow)) lastSubmitted_.push_back(q);
}

// Creates a pending item for an entry of this server. With bothSides the destination starts as a
// copy of the source, which a rename or a change of attributes then alters; a delete has a source
// alone.
TTransferQueueItem *TServerBrowser::AddServerItem(TTransferQueueManager &manager, const TFolderEntry &e,
                                                  TTransferOperation operation, const std::string &folder,
                                                  bool bothSides) {
  TTransferQueueItem *q;
  {
    TCollectionLock l(manager.PendingItems());
    q = manager.PendingItems().AddEntry(e.Attributes);
  }
  q->Operation = operation;
  for (TSiteDescription *side : {&q->Source(), &q->Destination()}) {
    side->SiteType = stFTPServer;
    side->SetFolder(folder);
    side->Name = e.Name;
    side->SetSize(e.Size);
    side->SetDate(e.Date);
    // Source is first in the list, so the loop ends here with the destination untouched.
    if (!bothSides) break;
  }
  return q;
}

void TServerBrowser::QueueCreateFolder(const std::string &name) {
  auto *manager = GetSite() ? dynamic_cast<TTransferQueueManager *>(GetSite()->GetQueueManager()) : nullptr;
  if (!manager) return;
  TTransferQueueItem *q;
  {
    TCollectionLock l(manager->PendingItems());
    q = manager->PendingItems().AddFolder();
  }
  q->Operation = toCreateFolder;
  // A new folder has no source; the destination says where it goes and what it is called.
  q->Destination().SiteType = stFTPServer;
  q->Destination().SetFolder(Folder());
  q->Destination().Name = name;
  std::vector<TTransferQueueItem *> items{q};
  SubmitAll(items, true);
}

// Renames by way of an item whose two sides differ. Given another destFolder, the same item would
// also move the entry.
void TServerBrowser::QueueRename(const std::string &sourceFolder, const std::string &destFolder, int item,
                                 const std::string &newName, const std::string &oldName) {
  auto *manager = GetSite() ? dynamic_cast<TTransferQueueManager *>(GetSite()->GetQueueManager()) : nullptr;
  const TFolderEntry *e = ItemEntry(item);
  if (!manager || !e) return;
  TTransferQueueItem *q = AddServerItem(*manager, *e, toRename, sourceFolder, true);
  // AddServerItem has put the entry's name on both sides; here each side gets its own.
  q->Source().Name = oldName;
  q->Destination().SetFolder(destFolder);
  q->Destination().Name = newName;
  std::vector<TTransferQueueItem *> items{q};
  SubmitAll(items, true);
}

bool TServerBrowser::RenameItem(const std::string &oldName, const std::string &newName) {
  const int item = FindItem(oldName);
  if (item < 0) return false;
  const std::string folder = GetItemFolder(item);
  QueueRename(folder, folder, item, newName, oldName);
  // True means that the item was found. The rename itself is done later by the queue.
  return true;
}

// ---------------------------------------------------------------------------
// Deleting and attributes

void TServerBrowser::DeleteSelection() {
  if (!ListView()) return;
  auto *manager = GetSite() ? dynamic_cast<TTransferQueueManager *>(GetSite()->GetQueueManager()) : nullptr;
  if (!manager) return;
  std::vector<TTransferQueueItem *> items;
  const std::string folder = Folder();
  for (int i : SelectedItems()) {
    const TFolderEntry *e = ItemEntry(i);
    if (!e) continue;
    // Added before the question, whose wording needs the item's type and name. An unsubmitted item
    // does not run, so nothing is deleted until the answer is yes.
    items.push_back(AddServerItem(*manager, *e, toDelete, folder, false));
  }
  if (items.empty()) return;
  std::string caption, text;
  if (items.size() == 1 && items[0]->ItemType == itFolder) {
    caption = "Confirm Folder Delete";
    text = Format("Are you sure you want to delete the folder \"%s\" and all its contents?",
                  items[0]->Source().Name);
  } else if (items.size() == 1) {
    caption = "Confirm File Delete";
    text = Format("Are you sure you want to delete \"%s\"?", items[0]->Source().Name);
  } else {
    caption = "Confirm Multiple File Delete";
    text = Format("Are you sure you want to delete these %d items?", static_cast<int32_t>(items.size()));
  }
  const bool shift = (QApplication::queryKeyboardModifiers() & Qt::ShiftModifier) != 0;
  const int answer = Confirm(caption, text, {mrYes, mrNo}, 1, cmDelete, mrYes, shift ? mrYes : mrNo);
  if (answer == mrYes) {
    SubmitAll(items, true);
  } else if (answer == mrNo) {
    TCollectionLock l(manager->PendingItems());
    // Goes from the last item added to the first, so a removal does not shift the index of those
    // still to come.
    for (auto it = items.rbegin(); it != items.rend(); ++it) manager->PendingItems().Delete((*it)->Index());
    lastSubmitted_.clear();
  }
}

bool TServerBrowser::SetItemAttributes(TItemAttributes attributes) {
  auto *manager = GetSite() ? dynamic_cast<TTransferQueueManager *>(GetSite()->GetQueueManager()) : nullptr;
  if (!manager || !ListView()) return false;
  std::vector<TTransferQueueItem *> items;
  const std::string folder = Folder();
  for (int i : SelectedItems()) {
    const TFolderEntry *e = ItemEntry(i);
    if (!e) continue;
    TTransferQueueItem *q = AddServerItem(*manager, *e, toModifyAttribs, folder, true);
    q->NewAttributes = attributes;
    items.push_back(q);
  }
  // Submitted without starting, then started once: the whole batch is in the queue before the
  // first change is made. With nothing selected neither happens, and the result is false.
  SubmitAll(items, false);
  if (!items.empty()) manager->StartProcessing();
  return !items.empty();
}

void TServerBrowser::ShowProperties() {
  // SelectionState may lag behind the list, so it is brought up to date before it is tested.
  UpdateSelectionState();
  if (SelectionState == 0) return;
  if (PropertiesHook()) PropertiesHook()(*this);
}

// ---------------------------------------------------------------------------
// Clipboard and drag and drop

TServerMimeData *TServerBrowser::MakeDataObject(Qt::DropAction effect) {
  // Null when nothing is selected, which each caller has to test. The new object belongs to the
  // caller; the clipboard takes it over in setMimeData, and other callers hold it in a unique_ptr.
  if (SelectedItems().empty()) return nullptr;
  auto *data = new TServerMimeData;
  data->PreferredAction = effect;
  FillDropSource(*data);
  return data;
}

QMimeData *TServerBrowser::GetCutDataObject() { return MakeDataObject(Qt::MoveAction); }
QMimeData *TServerBrowser::GetCopyDataObject() { return MakeDataObject(Qt::CopyAction); }

void TServerBrowser::FillDropSource(TServerMimeData &data) {
  // A pointer that means something in this process alone. DropOnView compares it with its own site
  // to see a drag within one server.
  data.SourceSite = GetSite();
  auto store = std::make_shared<TFolderEntriesDataStore>(*this);
  data.setData(FolderEntriesMimeType, QByteArray::fromStdString(store->Encode()));
  data.Store = std::move(store);
  // Other programs see the URLs with the password masked while passwords
  // are hidden; views in this process take the store and the real URLs.
  const bool hide = GlobalOptions().HidePasswords;
  QList<QUrl> urls;
  std::string urlText;
  for (int item : SelectedItems()) {
    const std::string url = GetItemURL(item);
    // Real addresses for ItemIsDropTarget and TransferFromDrop; the masked copies below go into
    // the formats that other programs read.
    data.ItemURLs.push_back(url);
    const std::string shown = MaskURLPassword(url, hide);
    urlText += shown + "\n";
    urls.push_back(QUrl(QString::fromStdString(shown)));
  }
  data.setData(kServerURLsMimeType, QByteArray::fromStdString(urlText));
  data.setUrls(urls);
  data.setText(QString::fromStdString(urlText));
  data.FetchLocalFiles = [this](const TServerMimeData &d) { return FetchToTemp(d); };
}

// Downloads the dragged entries into a fresh folder and waits for them. Returns the paths that
// exist at the end, which can be fewer than the entries when a transfer fails or the queue runs
// empty.
std::vector<std::string> TServerBrowser::FetchToTemp(const TServerMimeData &data) {
  std::vector<std::string> files;
  if (!data.Store) return files;
  namespace fs = std::filesystem;
  std::string base = GlobalOptions().GetTempFolder();
  if (base.empty()) base = fs::temp_directory_path().string();
  std::error_code ec;
  fs::path dir;
  for (int n = 0;; ++n) {
    dir = fs::path(base) / Format("ferlo-drag-%d", n);
    // create_directories returns false without an error when the folder is there already, and then
    // the next number is tried: with ferlo-drag-0 present, ferlo-drag-1 is used. A real error ends
    // the search with no files.
    if (fs::create_directories(dir, ec)) break;
    if (ec || n > 10000) return files;
  }
  TDragInfo info;
  info.Store = data.Store;
  info.Effect = Qt::CopyAction;
  info.Dropped = true;
  const bool toMemory = TransferToMemory;
  // Switched off for this call, because a download into memory would leave no file to hand over.
  // The old setting is restored right after.
  TransferToMemory = false;
  DownloadEntries(info, dir.string() + "/");
  TransferToMemory = toMemory;
  std::vector<TTransferQueueItem *> items = lastSubmitted_;
  // The receiver waits for the files: served while the queue fetches them.
  QElapsedTimer t;
  t.start();
  // A file counts as complete when its size equals the listed one. For a folder its existence is
  // enough, as its contents are not checked here.
  auto done = [&] {
    for (const TFolderEntry &e : data.Store->Entries) {
      const fs::path p = dir / e.Name;
      if (!fs::exists(p, ec)) return false;
      if (!(e.Attributes & ItemAttributeBit(iaFolder)) && fs::file_size(p, ec) != static_cast<uintmax_t>(e.Size))
        return false;
    }
    return true;
  };
  auto *manager = GetSite() ? dynamic_cast<TTransferQueueManager *>(GetSite()->GetQueueManager()) : nullptr;
  while (!done() && manager) {
    {
      TCollectionLock l(manager->PendingItems());
      // An empty queue means that nothing more will arrive, even if some file is missing or has
      // another size than listed.
      if (manager->PendingItems().Count() == 0) break;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  for (const TFolderEntry &e : data.Store->Entries)
    if (fs::exists(dir / e.Name, ec)) files.push_back((dir / e.Name).string());
  return files;
}

void TServerBrowser::CutToClipboard() {
  if (QMimeData *d = GetCutDataObject()) QApplication::clipboard()->setMimeData(d);
}
void TServerBrowser::CopyToClipboard() {
  if (QMimeData *d = GetCopyDataObject()) QApplication::clipboard()->setMimeData(d);
}
void TServerBrowser::PasteFromClipboard() { PasteDataObject(QApplication::clipboard()->mimeData()); }

// Lets a paste act like a drop on the first selected item when that is a folder; otherwise the
// position stays as it is and the folder on show is the target. The callers have made sure that
// the list exists.
void TServerBrowser::AimAtFirstSelected(TDragInfo &info) {
  info.Effect = info.DefaultEffect;
  const int first = ListView()->FirstSelected();
  if (first >= 0 && ItemIsDropTarget(first, info)) {
    // Drop "at" the first selected item.
    ListView()->Current()->doItemsLayout();
    info.Position = ListView()->Current()->visualRect(Model()->index(first, 0)).center();
  }
}

// A paste is a drop without a mouse: it takes the effect the data object prefers, so cut items
// arrive as a move and copied ones as a copy, before DropOnView applies its own rules.
void TServerBrowser::PasteDataObject(const QMimeData *data) {
  if (!data || !ListView()) return;
  TDragInfo info = DragInfoFromMimeData(data);
  info.Dropped = true;
  AimAtFirstSelected(info);
  DropOnView(info);
}

bool TServerBrowser::CanPaste() {
  if (!ListView()) return false;
  TDragInfo info = DragInfoFromMimeData(QApplication::clipboard()->mimeData());
  AimAtFirstSelected(info);
  // Dropped has not been set, so DropOnView gives its verdict in info.Effect and starts nothing.
  DropOnView(info);
  return info.Effect != Qt::IgnoreAction;
}

bool TServerBrowser::ItemIsDropTarget(int item, const TDragInfo &info) {
  if (!IsFolder(item)) return false;
  const std::string url = GetItemURL(item);
  // A folder that is itself being dragged is no target, which keeps it from being dropped into
  // itself.
  return std::find(info.URLs.begin(), info.URLs.end(), url) == info.URLs.end();
}

int TServerBrowser::ItemAt(const QPoint &at) {
  if (!ListView()) return -1;
  const QModelIndex i = ListView()->Current()->indexAt(at);
  return i.isValid() ? i.row() : -1;
}

void TServerBrowser::DropOnView(TDragInfo &info) {
  TSiteInformation *site = GetSite();
  if (!site) {
    info.Effect = Qt::IgnoreAction;
    return;
  }
  std::string target = Folder();
  // A position above zero is needed in both directions before an item is looked up. Without one,
  // or over a file or empty space, the folder on show is the target.
  if (info.Position.x() > 0 && info.Position.y() > 0) {
    const int item = ItemAt(info.Position);
    if (item >= 0 && ItemIsDropTarget(item, info)) target = MakeFolderPath(GetItemPath(item));
  }
  info.Allowed = Qt::CopyAction | Qt::MoveAction;
  if (info.SourceSite == site) {
    info.DefaultEffect = Qt::MoveAction;
    // Within one site the default is a move, which the queue can do as a rename. A modifier key
    // held by the user goes before it.
    if (!info.EffectChosen && info.Effect != Qt::IgnoreAction) info.Effect = Qt::MoveAction;
    // Items dropped where they came from would change nothing: from "/pub/" to "/pub/" is refused,
    // to "/pub/sub/" is not.
    if (info.Store && info.Store->Folder == target) info.Effect = Qt::IgnoreAction;
  }
  if (info.Effect == Qt::IgnoreAction) return;
  const bool fromSite = info.SourceSite != nullptr || info.Store != nullptr;
  if (!info.Dropped) {
    if (info.FileNames.empty() && !fromSite) info.Effect = Qt::IgnoreAction;
    return;
  }
  // Asked on a real drop alone, after the refusals above, so that moving the mouse across the list
  // opens no box.
  if (!ConfirmMove(info)) return;
  if (fromSite)
    TransferFromDrop(info, target);
  else if (info.URLs.empty())
    UploadFiles(info.FileNames, target, info.Effect == Qt::MoveAction);
  else
    TransferFromDrop(info, target);
}

// Gives false when the transfer must not go on. A No turns the move into a copy by changing
// info.Effect, so callers have to read the effect after this call and not before.
bool TServerBrowser::ConfirmMove(TDragInfo &info) {
  if (info.Effect != Qt::MoveAction) return true;
  const int answer = Confirm("Confirm",
                             "Are you sure you wish to MOVE all the files? Select \"No\" to COPY instead of MOVE",
                             {mrYes, mrNo, mrCancel}, 0, cmMove, mrYes, mrNo);
  if (answer == mrYes) return true;
  if (answer == mrNo) {
    if (info.Allowed & Qt::CopyAction) {
      info.Effect = Qt::CopyAction;
      return true;
    }
    info.Effect = Qt::IgnoreAction;
    return false;
  }
  return false;
}

void TServerBrowser::TransferFromDrop(TDragInfo &info, const std::string &targetFolder) {
  TSiteInformation *site = GetSite();
  auto *manager = site ? dynamic_cast<TTransferQueueManager *>(site->GetQueueManager()) : nullptr;
  if (!manager) return;
  std::vector<TTransferQueueItem *> items;
  const bool move = info.Effect == Qt::MoveAction;
  if (info.Store) {
    const TFolderEntriesDataStore &store = *info.Store;
    // A copy within one server needs a second connection, one to read and one to write. A move
    // within the site becomes a rename and can do without it.
    if (!move && site->MaxConnectionCount() < 2 && SameText(store.SiteFile, site->FileName())) {
      const int answer = platform::MessageBox(
          Format("When transferring files to/from the same server using FXP,\r\nthe minimum number of connections "
                 "required is 2.\r\nWould you like to increase the maximum connection count\r\nfor \"%s\" and "
                 "continue the operation?",
                 site->GetName()),
          "Connection Count Too Low", platform::MB_YESNO | platform::MB_ICONQUESTION);
      if (answer != platform::IDYES) return;
      site->SetMaxConnectionCountOverRidden(true);
      site->SetMaxConnectionCount(2);
    }
    for (const TFolderEntry &e : store.Entries) {
      TTransferQueueItem *q;
      {
        TCollectionLock l(manager->PendingItems());
        q = manager->PendingItems().AddEntry(e.Attributes);
      }
      // The same site file on both ends makes a move a rename; between two sites it stays a real
      // move.
      q->Operation = move ? (store.SiteFile != site->FileName() ? toMove : toRename) : toCopy;
      q->Source().SiteType = stFTPServer;
      // Entries without a path of their own come from the folder that the store was taken from.
      q->Source().SetFolder(e.FolderPath.empty() ? store.Folder : e.FolderPath);
      q->Source().Name = e.Name;
      q->Source().SetSize(e.Size);
      q->Source().SetDate(e.Date);
      q->Source().SetSiteInfoPath(store.SiteFile);
      q->Destination().SiteType = stFTPServer;
      q->Destination().SetFolder(targetFolder);
      q->Destination().Name = e.Name;
      items.push_back(q);
    }
  } else {
    const std::string siteURL = site->GetURL();
    // Works on a copy of each address, from which closing slashes are cut: ".../pub/dir/" then
    // gives "dir" as the name and not an empty one.
    for (std::string text : info.URLs) {
      while (!text.empty() && text.back() == '/') text.pop_back();
      TURLParts parts;
      // An address that cannot be parsed or names no host is passed over, and the others still go
      // through.
      if (!ParseURL(text, GlobalOptions().AnonymousEmail, parts) || parts.Host.empty()) continue;
      const std::string folder = MakeFolderPath(parts.Folder);
      // Rebuilt from its parts in the form of a site's URL, so that the comparison with siteURL
      // can work. A missing port becomes 21.
      const std::string base = BuildURL(parts.Host, parts.Port ? parts.Port : 21, parts.UserName, parts.Password,
                                        parts.Protocol == ipHTTP ? "http" : parts.Protocol == ipHTTPS ? "https" : "ftp",
                                        parts.Protocol == ipFTP ? 21 : parts.Protocol == ipHTTPS ? 443 : 80);
      // The item is already in the target folder on this very site.
      if (base == siteURL && folder == targetFolder) continue;
      TTransferQueueItem *q;
      {
        TCollectionLock l(manager->PendingItems());
        q = manager->PendingItems().AddLink();
      }
      if (move) {
        q->Operation = base != siteURL ? toMove : toRename;
        if (base == siteURL) q->Source().SetSiteInfoPath(site->FileName());
      } else {
        q->Operation = toCopy;
      }
      q->Source().SiteType = (text[0] == 'h' || text[0] == 'H') ? stHTTPServer : stFTPServer;
      q->Source().SetFolder(folder);
      q->Source().Name = parts.FileName;
      q->Source().SetURLBase(base);
      q->Destination().SiteType = stFTPServer;
      q->Destination().SetFolder(targetFolder);
      q->Destination().Name = parts.FileName;
      items.push_back(q);
    }
  }
  SubmitAll(items, true);
}

void TServerBrowser::UploadFiles(const std::vector<std::string> &fileNames, const std::string &targetFolder,
                                 bool move) {
  auto *manager = GetSite() ? dynamic_cast<TTransferQueueManager *>(GetSite()->GetQueueManager()) : nullptr;
  if (!manager) return;
  std::vector<TTransferQueueItem *> items;
  for (const std::string &file : fileNames) {
    // Cuts at the last slash: "/home/u/a.txt" gives "/home/u/" and "a.txt", and a bare name gets
    // an empty folder.
    const size_t cut = file.find_last_of('/');
    const std::string folder = cut == std::string::npos ? std::string() : file.substr(0, cut + 1);
    std::string name = cut == std::string::npos ? file : file.substr(cut + 1);
    int64_t size = 0;
    bool isFolder = false;
    double date = 0;
    // Files that cannot be looked up are left out, and the rest are still sent.
    if (!GetLocalFileInfo(folder, name, size, isFolder, date)) continue;
    if (isFolder && name.size() <= 2 && name.front() == '.' && name.back() == '.') continue;
    TTransferQueueItem *q;
    {
      TCollectionLock l(manager->PendingItems());
      q = isFolder ? manager->PendingItems().AddFolder() : manager->PendingItems().AddFile();
    }
    q->Operation = move ? toMove : toCopy;
    q->Source().SiteType = stLocalSystem;
    q->Source().SetFolder(folder);
    q->Source().Name = name;
    q->Source().SetSize(size);
    q->Source().SetDate(date);
    q->Destination().SiteType = stFTPServer;
    q->Destination().SetFolder(targetFolder);
    q->Destination().Name = name;
    items.push_back(q);
  }
  SubmitAll(items, true);
}

void TServerBrowser::DownloadEntries(TDragInfo &info, const std::string &localFolder) {
  // ConfirmMove may turn the move into a copy, which is why info.Effect is read further down and
  // not kept from before.
  if (!info.Store || !ConfirmMove(info)) return;
  auto *manager = GetSite() ? dynamic_cast<TTransferQueueManager *>(GetSite()->GetQueueManager()) : nullptr;
  if (!manager) return;
  std::vector<TTransferQueueItem *> items;
  for (const TFolderEntry &e : info.Store->Entries) {
    TTransferQueueItem *q;
    {
      TCollectionLock l(manager->PendingItems());
      q = manager->PendingItems().AddEntry(e.Attributes);
    }
    q->Operation = info.Effect == Qt::MoveAction ? toMove : toCopy;
    q->Source().SiteType = stFTPServer;
    q->Source().SetFolder(e.FolderPath.empty() ? info.Store->Folder : e.FolderPath);
    q->Source().Name = e.Name;
    q->Source().SetSize(e.Size);
    q->Source().SetDate(e.Date);
    q->Destination().SiteType = stLocalSystem;
    if (TransferToMemory) {
      // In this mode the item gets a stream in place of a folder and a name, and localFolder is
      // not used. The browser notes the stream in memoryStreams_ to find the data later.
      auto *stream = new TMemoryStream;
      q->Destination().SetStream(stream, false);
      memoryStreams_.push_back(stream);
    } else {
      q->Destination().SetFolder(localFolder);
      q->Destination().Name = e.Name;
    }
    items.push_back(q);
  }
  SubmitAll(items, true);
}

void TServerBrowser::DownloadSelection(bool move, const std::string &localFolder) {
  // The folder matters only when files are written; for memory transfers it may be empty.
  if (!TransferToMemory && !std::filesystem::is_directory(localFolder)) return;
  std::unique_ptr<QMimeData> data(move ? GetCutDataObject() : GetCopyDataObject());
  if (!data) return;
  TDragInfo info = DragInfoFromMimeData(data.get());
  info.Effect = move ? Qt::MoveAction : Qt::CopyAction;
  info.Dropped = true;
  DownloadEntries(info, localFolder);
}

// ---------------------------------------------------------------------------
// Log and listing progress

void TServerBrowser::SetLogHandler(TServerLogEvent handler) {
  // Kept by the browser as well, so that BindToTarget can attach it to the next server.
  logHandler_ = std::move(handler);
  // One relay serves the browser for its whole life, and later calls merely exchange the handler
  // in it.
  if (!relay_) {
    relay_ = std::make_shared<TLogRelay>();
    relay_->Browser = this;
  }
  {
    std::lock_guard<std::mutex> g(relay_->Lock);
    relay_->Handler = logHandler_;
  }
  if (!interface_ || !interface_->Server()) return;
  // The server can outlive the browser. With a weak pointer its callback finds the relay gone and
  // returns, in place of calling into a destroyed object.
  std::weak_ptr<TLogRelay> weak = relay_;
  interface_->Server()->SetOnViewLogInformation(
      [weak](TInternetServer *sender, TSocketConnection *connection, const std::string &text, TLogInfoType type) {
        std::shared_ptr<TLogRelay> relay = weak.lock();
        if (!relay) return;
        TServerLogEvent handler;
        {
          // Copied under the lock and called without it, so a slow handler blocks nobody, and one
          // that calls SetLogHandler does not lock itself out.
          std::lock_guard<std::mutex> g(relay->Lock);
          handler = relay->Handler;
        }
        if (handler) handler(sender, connection, text, type);
        // The line may have been written on a worker thread, so the status bar is not touched
        // here. The queued call holds the relay strongly and tests Browser on the main thread,
        // where the destructor clears it.
        if (type == liError && QCoreApplication::instance())
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [relay, text] {
                if (relay->Browser) relay->Browser->ShowListingError(text);
              },
              Qt::QueuedConnection);
      });
}

void TServerBrowser::ShowListingError(const std::string &text) {
  // Errors that do not belong to a listing under way are left to the log.
  if (!listingPending_) return;
  listingError_ = text;
  // Cleared, so that the progress text of the failed listing does not count as still on show.
  progressText_.clear();
  if (StatusBar()) StatusBar()->showMessage(DisplayName(text));
}

void TServerBrowser::ListingProgress() {
  if (!interface_) return;
  if (OnListingProgress) OnListingProgress(interface_);
  int64_t position = -1;
  if (TFTPServer *server = interface_->Server()) {
    // The pending item belongs to the worker's side. Its position is copied out under the lock,
    // and the status bar is written after the lock has gone.
    std::lock_guard<std::recursive_mutex> g(server->BrowserLock());
    if (TTransferQueueItem *item = interface_->PendingListItem()) {
      // The first progress of a new listing removes the error of the one before.
      if (!listingPending_) listingError_.clear();
      listingPending_ = true;
      if (TTransferProgress *p = item->Progress()) position = p->Position.load();
    }
  }
  // The position stays -1 when there is no pending item or no progress yet, which is told apart
  // from a listing at 0 bytes. 1536 bytes are shown as 1.5 KB.
  if (position >= 0) {
    const double kb = static_cast<double>(position) / 1024;
    progressText_ = ShowOnlyLastStatusPanel() ? Format("%fKB", kb) : Format("Listing folder: %fKB", kb);
    if (StatusBar()) StatusBar()->showMessage(QString::fromStdString(progressText_));
  } else {
    progressText_.clear();
    // A listing that ended in an error keeps it on show.
    if (StatusBar() && listingError_.empty()) StatusBar()->clearMessage();
  }
}

// ---------------------------------------------------------------------------
// Folder tree

TFolder *TServerBrowser::NodeFolder(QTreeWidgetItem *node) {
  // The pointer may be out of date, as the server can drop folders while the tree still shows
  // them. Before it is followed, HoldsFolder has to confirm it under the TreeLock; comparing it
  // needs no such test.
  return node ? reinterpret_cast<TFolder *>(node->data(0, kFolderRole).value<quintptr>()) : nullptr;
}

std::string TServerBrowser::GetNodePath(QTreeWidgetItem *node) {
  TFolder *f = NodeFolder(node);
  TFTPServer *server = interface_ ? interface_->Server() : nullptr;
  if (!f || !server) return {};
  std::lock_guard<std::recursive_mutex> g(server->TreeLock());
  return server->HoldsFolder(f) ? f->Path() : std::string();
}

int TServerBrowser::TreeGetImageIndex(QTreeWidget *, QTreeWidgetItem *node) {
  // A node without a parent is the server itself and gets index 2, other nodes get 0. The icon is
  // set on the node here as well, so the call does more than return a number.
  const int index = node && !node->parent() ? 2 : 0;
  if (node) node->setIcon(0, index == 2 ? ServerIcon() : FolderIcon());
  return index;
}

int TServerBrowser::TreeGetSelectedIndex(QTreeWidget *, QTreeWidgetItem *node) {
  return node && !node->parent() ? 2 : 1;
}

int32_t TServerBrowser::GetFolderImageIndex() { return 1; }

void TServerBrowser::TreeExpanding(QTreeWidget *, QTreeWidgetItem *node, bool &allowExpansion) {
  // Children are filled in when a node is first opened, so a large server does not have to be
  // walked at once.
  if (node && node->childCount() == 0) FillTreeNode(node);
  allowExpansion = true;
}

void TServerBrowser::FillTree(QTreeWidget *tree) {
  if (!tree) return;
  tree->setUpdatesEnabled(false);
  tree->clear();
  if (interface_ && interface_->Server()) {
    auto *root = new QTreeWidgetItem(tree, QStringList(QStringLiteral("Server")));
    root->setData(0, kFolderRole, QVariant::fromValue(reinterpret_cast<quintptr>(interface_->Server()->RootFolder())));
    root->setIcon(0, ServerIcon());
    // The same tree can be filled many times, and without this mark each filling would add another
    // connection.
    if (!tree->property("ferloTreeHooked").toBool()) {
      tree->setProperty("ferloTreeHooked", true);
      QObject::connect(tree, &QTreeWidget::itemExpanded, tree, [this, tree](QTreeWidgetItem *node) {
        bool allow = true;
        TreeExpanding(tree, node, allow);
      });
    }
    tree->setUpdatesEnabled(true);
    SyncTree(tree);
    return;
  }
  tree->setUpdatesEnabled(true);
}

// Replaces the children of a node with the folders known to the server now. Existing child nodes
// are deleted, so a caller must not keep pointers to them across the call.
void TServerBrowser::FillTreeNode(QTreeWidgetItem *node) {
  TFolder *folder = NodeFolder(node);
  TFTPServer *server = interface_ ? interface_->Server() : nullptr;
  if (!node || !folder || !server) return;
  std::lock_guard<std::recursive_mutex> g(server->TreeLock());
  // Tested under the lock and before the first use of folder: the node may still hold the pointer
  // of a folder that is gone.
  if (!server->HoldsFolder(folder)) return;
  QHash<QString, QVariant> states;
  for (int i = 0; i < node->childCount(); ++i) states.insert(node->child(i)->text(0), node->child(i)->data(0, kStateRole));
  qDeleteAll(node->takeChildren());
  auto add = [&](TFolder *child, const std::string &name, bool dimmed) {
    auto *n = new QTreeWidgetItem(node, QStringList(DisplayName(name)));
    n->setData(0, kFolderRole, QVariant::fromValue(reinterpret_cast<quintptr>(child)));
    n->setIcon(0, FolderIcon());
    SetNodeDimmed(n, dimmed);
    // A child shows the sign for opening when the server knows folders below it; its own nodes are
    // made later, when it is opened.
    n->setChildIndicatorPolicy(child->ChildCount() > 0 ? QTreeWidgetItem::ShowIndicator
                                                       : QTreeWidgetItem::DontShowIndicatorWhenChildless);
    n->setData(0, kStateRole, states.value(n->text(0)));
  };
  for (int i = 0; i < folder->ChildCount(); ++i) {
    TFolder *child = folder->Child(i);
    // Grey marks a folder whose contents would have to be listed again.
    add(child, child->Name(), !child->IsCacheValid());
  }
  if (ShowUncachedFolders) {
    // Holds the folder while ForceFolder works on the tree, and Release below ends that. The
    // missing names are gathered first, so the loop over the entries is done before the tree
    // changes.
    folder->AddRef();
    std::vector<std::string> missing;
    for (int i = 0; i < folder->EntryCount(); ++i)
      if ((folder->EntryAttributes(i) & ItemAttributeBit(iaFolder)) && !folder->FindChild(folder->EntryName(i)))
        missing.push_back(folder->EntryName(i));
    const std::string path = folder->Path();
    for (const std::string &name : missing)
      if (TFolder *child = server->ForceFolder(path + name)) add(child, name, true);
    folder->Release();
  } else if (node->parent()) {
    // Goes backwards because taking out a child shifts those after it. The children of the root
    // stay, even those without a valid cache.
    for (int i = node->childCount() - 1; i >= 0; --i) {
      TFolder *child = NodeFolder(node->child(i));
      if (!child || !server->HoldsFolder(child) || !child->IsCacheValid()) delete node->takeChild(i);
    }
  }
  node->setChildIndicatorPolicy(node->childCount() > 0 ? QTreeWidgetItem::ShowIndicator
                                                       : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  node->sortChildren(0, Qt::AscendingOrder);
}

void TServerBrowser::SyncTree(QTreeWidget *tree) {
  if (!tree || !interface_ || !interface_->Server() || tree->topLevelItemCount() == 0) return;
  TFTPServer *server = interface_->Server();
  // Opening and selecting nodes below would otherwise send the tree's signals, and the handler of
  // itemExpanded would fill nodes in the middle of this walk.
  QSignalBlocker block(tree);
  QTreeWidgetItem *current = tree->topLevelItem(0);
  current->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  std::vector<TFolder *> chain;
  {
    std::lock_guard<std::recursive_mutex> g(server->TreeLock());
    // Collected from the folder on show upwards without the root, then walked from the other end:
    // for "/a/b/" the chain is b, a, and the walk goes to a and then to b.
    for (TFolder *f = interface_->Folder(); f && f != server->RootFolder(); f = f->Parent()) chain.push_back(f);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!current->isExpanded()) {
      if (current->childCount() == 0) FillTreeNode(current);
      current->setExpanded(true);
    }
    QTreeWidgetItem *found = nullptr;
    // The first pass looks among the nodes that are there. If the folder is missing the node is
    // filled anew, and the second pass looks again.
    for (int pass = 0; pass < 2 && !found; ++pass) {
      for (int i = 0; i < current->childCount() && !found; ++i)
        if (NodeFolder(current->child(i)) == *it) found = current->child(i);
      if (!found && pass == 0) {
        const int before = current->childCount();
        FillTreeNode(current);
        current->setExpanded(true);
        // The refill brought no more nodes, yet they are new ones with current pointers, so they
        // are searched once more here before the search ends.
        if (current->childCount() == before) {
          for (int i = 0; i < current->childCount() && !found; ++i)
            if (NodeFolder(current->child(i)) == *it) found = current->child(i);
          break;
        }
      }
    }
    // A folder that cannot be found ends the walk, and the deepest node reached is selected.
    if (!found) break;
    current = found;
  }
  // The folder is on show now, so its node loses the grey and gets its children from the fresh
  // listing.
  if (current->data(0, kDimmedRole).toBool()) {
    FillTreeNode(current);
    SetNodeDimmed(current, false);
  }
  if (current->childCount() == 0) FillTreeNode(current);
  current->setExpanded(true);
  tree->setCurrentItem(current);
  current->setSelected(true);
  tree->scrollToItem(current);
}

}  // namespace ferlo::ui
