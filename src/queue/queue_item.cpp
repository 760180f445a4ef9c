/*
 * Implements the tree of transfer items: each item has up to two sides, source and destination,
 * and a collection of sub-items, all created on first use. A side without its own folder or site
 * profile takes them from the same side of its ancestors, and the queue's own site is the last
 * resort. Workers change items while other threads read them, so collections under one manager
 * share its lock. Code that reports to views or aborts connections first collects what it needs
 * under that lock and then acts without it. Property tables decide what of an item is stored.
 */
#include "queue/queue_item.h"

#include <cmath>
#include <mutex>

#include "net/internet_server.h"
#include "net/transaction.h"
#include "platform/system.h"
#include "queue/queue_manager.h"
#include "rtl/debug_log.h"
#include "rtl/exceptions.h"
#include "rtl/stream.h"
#include "storage/safe_file_stream.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "util/paths.h"
#include "util/url.h"

namespace ferlo {

// Names stand in enumerator order here and in the tables below, so a new enumerator needs its name
// at the same position. For the attributes the position is also the bit number: iaLink is 1 and
// its bit has the value 2.
const TEnumNames ItemAttributeNames{{"iaFolder", "iaLink", "iaOwnerRead", "iaOwnerWrite", "iaOwnerExecute",
                                     "iaGroupRead", "iaGroupWrite", "iaGroupExecute", "iaAllRead", "iaAllWrite",
                                     "iaAllExecute", "iaSelectedForBackup"}};
const TEnumNames SiteTypeNames{{"stNone", "stLocalSystem", "stFTPServer", "stHTTPServer"}};
const TEnumNames TransferItemTypeNames{{"itNone", "itFile", "itFolder", "itLink"}};
const TEnumNames TransferOperationNames{{"toCopy", "toMove", "toDelete", "toRename", "toCreateFolder",
                                         "toListFolder", "toModifyAttribs", "toCustomCommand"}};
const TEnumNames PausedItemsNames{{"piNone", "piFiles", "piAll"}};
const TEnumNames TransferStageNames{{"tsUnresolved", "tsResolving", "tsPending", "tsPreProcessing", "tsProcessing",
                                     "tsPostProcessing", "tsCompleted"}};
const TEnumNames FolderListPurposeNames{{"lpIrrelevant", "lpUpdate", "lpCacheBranch", "lpSearch"}};

namespace {

// Days from 1601-01-01 to 1899-12-30, and 100 ns units in a day.
constexpr double kFileTimeEpochDays = 109205.0;
// 86,400 seconds a day times 10,000,000 units a second.
constexpr double kFileTimeUnitsPerDay = 864000000000.0;

// The mutex and the two hooks it guards are allocated once and not deleted, so they can still be
// used while other static objects are being built or destroyed.
std::mutex& HookMutex() {
  static auto* m = new std::mutex;
  return *m;
}
TSideServerFactory& ServerFactory() {
  static auto* f = new TSideServerFactory;
  return *f;
}
TListingChangedHook& ListingChanged() {
  static auto* h = new TListingChangedHook;
  return *h;
}

// Each part of a local path made a valid file name; the "/" between stay.
std::string LocalPathOf(const std::string& path) {
  // The path is cut at each "/", and an empty part counts too: "a/b/" is taken as "a", "b" and an
  // empty last part, which keeps the closing slash in the result.
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // "." and ".." are path steps, not names with trailing dots.
    std::string valid = (part == "." || part == "..") ? part : MakeValidFileName(part);
    // Only the first part can carry a drive colon.
    if (start > 0 && valid.size() > 1 && valid[1] == ':') valid[1] = '_';
    out += valid;
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

template <class T>
TPropInfo Prop(const char* name, TPropKind kind) {
  // Only name and kind are filled in. The caller adds the accessors and the Stored test for
  // properties whose getter, setter or condition is written by hand.
  TPropInfo p;
  p.Name = name;
  p.Kind = kind;
  return p;
}

// Copies the entries of a builder's table into the table under construction, in their order. With
// noDefault the copy forgets that it has a default, so a value equal to the default is not left
// out.
void Append(TPropertyTable& table, const TPropertyTable& part, bool noDefault = false) {
  for (const TPropInfo* p : part.All()) {
    TPropInfo copy = *p;
    if (noDefault) copy.HasDefault = false;
    table.Add(std::move(copy));
  }
}

}  // namespace

int64_t DateTimeToFileTime(double dateTime) {
  if (dateTime == 0) return 0;
  return std::llround((dateTime + kFileTimeEpochDays) * kFileTimeUnitsPerDay);
}

// A double cannot hold present-day file times to the last unit, so a value converted here and back
// may differ by some microseconds. Don't compare such values for equality.
double FileTimeToDateTime(int64_t fileTime) {
  if (fileTime == 0) return 0;
  return static_cast<double>(fileTime) / kFileTimeUnitsPerDay - kFileTimeEpochDays;
}

int64_t NowAsFileTime() { return DateTimeToFileTime(platform::Now()); }

// Swaps under the lock and returns the previous factory, so a caller can put it back later. Users
// of the factory copy it under the same lock and call the copy, so an exchange doesn't disturb a
// call already running.
TSideServerFactory SetSideServerFactory(TSideServerFactory factory) {
  std::lock_guard<std::mutex> l(HookMutex());
  std::swap(ServerFactory(), factory);
  return factory;
}

TListingChangedHook SetListingChangedHook(TListingChangedHook hook) {
  std::lock_guard<std::mutex> l(HookMutex());
  std::swap(ListingChanged(), hook);
  return hook;
}

// ---------------------------------------------------------------------------
// TSiteDescription

TSiteDescription::TSiteDescription(TTransferQueueItem* item, int side) : item_(item), side_(side) {}

// An external stream belongs to whoever passed it to SetStream and is left alone here.
TSiteDescription::~TSiteDescription() {
  if (!streamIsExternal_) delete stream_;
}

const TPropertyTable& TSiteDescription::PropertyTable() {
  using T = TSiteDescription;
  // Built once, on the first call; the initialisation of a local static is thread-safe. The
  // lambdas reach private fields because they are written inside a member function.
  static const TPropertyTable t = [] {
    TPropertyTable table(&TPersistent::PropertyTable());
    // Always stored, whatever its value.
    Append(table, TPropertyBuilder<T>(nullptr).Enum("SiteType", SiteTypeNames, &T::SiteType, stNone).Done(), true);
    // The Stored tests look at the raw fields, not at the getters. Folder() and URLBase() return
    // inherited or constructed text when the field is empty, and storing that would turn it into
    // the side's own value.
    Append(table, TPropertyBuilder<T>(nullptr)
                      .String("Name", &T::Name)
                      .StringProp("Folder", &T::Folder, &T::SetFolder)
                      .Stored([](const T& s) { return !s.folder_.empty(); })
                      .StringProp("DisplayFolder", &T::DisplayFolder, &T::SetDisplayFolder)
                      .Stored([](const T& s) { return !s.displayFolder_.empty(); })
                      .Boolean("IsRelative", &T::IsRelative, false)
                      .Boolean("IsTempFile", &T::IsTempFile, false)
                      .StringProp("URLBase", &T::URLBase, &T::SetURLBase)
                      .Stored([](const T& s) { return !s.urlBase_.empty(); })
                      .String("RefererURL", &T::RefererURL)
                      .Done());
    // A local file without a stream is looked up on the disk again instead.
    auto infoStored = [](const TPersistent& o) {
      const T& s = static_cast<const T&>(o);
      return s.infoValid_ && !(s.IsLocal() && !s.stream_);
    };
    TPropInfo size = Prop<T>("Size", pkInt64);
    // Size() looks the file up when the info isn't valid. infoStored is false in that case, so a
    // writer that asks it first causes no lookup here.
    size.GetOrd = [](const TPersistent& o) { return static_cast<const T&>(o).Size(); };
    size.SetOrd = [](TPersistent& o, int64_t v) { static_cast<T&>(o).SetSize(v); };
    size.Stored = infoStored;
    table.Add(size);
    TPropInfo valid = Prop<T>("InfoValid", pkBoolean);
    valid.HasDefault = true;
    valid.GetOrd = [](const TPersistent& o) { return static_cast<int64_t>(static_cast<const T&>(o).infoValid_); };
    // Setting false also clears size and date. infoStored lets this property through only while
    // the flag is true, so a stored value doesn't wipe the size loaded before it.
    valid.SetOrd = [](TPersistent& o, int64_t v) { static_cast<T&>(o).SetInfoValid(v != 0); };
    valid.Stored = infoStored;
    table.Add(valid);
    TPropInfo date = Prop<T>("Date", pkDateTime);
    date.GetFloat = [](const TPersistent& o) { return static_cast<const T&>(o).Date(); };
    date.SetFloat = [](TPersistent& o, double v) { static_cast<T&>(o).SetDate(v); };
    date.Stored = infoStored;
    table.Add(date);
    // The own path only: sub-items inherit theirs when they load.
    Append(table, TPropertyBuilder<T>(nullptr)
                      .String("SiteInfoPath", &T::siteInfoPath_)
                      .String("WildCard", &T::WildCard)
                      .Done());
    return table;
  }();
  return t;
}

// An empty folder means "inside the parent": the parent's full path on the same side is used. That
// path may itself depend on the parent's parent, so the lookup climbs until a side has its own
// folder. HasSource and HasDestination are asked first because Source() and Destination() would
// create a side that isn't there.
std::string TSiteDescription::Folder() const {
  std::string f = folder_;
  if (f.empty()) {
    if (TTransferQueueItem* parent = item_ ? item_->ParentItem() : nullptr) {
      bool has = side_ == 0 ? parent->HasSource() : parent->HasDestination();
      if (has) f = (side_ == 0 ? parent->Source() : parent->Destination()).FullPath();
    }
  }
  if (IsLocal()) f = LocalPathOf(f);
  TSiteInformation* site = IsLocal() ? nullptr : KnownSite();
  // For a site marked as not supporting PWD the folder is returned as it stands, without
  // separators being added.
  if (site && site->Unsupported(ufPWD)) return f;
  // Only what is known without loading another site: a getter must not reach
  // into the site store.
  char sep = '/';
  // The separator found earlier by PathSeparator() comes first, then that of a site already known,
  // then "/". Sides that aren't FTP use "/" throughout.
  if (SiteType == stFTPServer) sep = CachedPathSeparator ? CachedPathSeparator : site ? site->PathSeparator : '/';
  return IncludeSeparators(f, sep);
}

// A relative side's path ends at its folder and leaves the name out, so sub-items without a folder
// of their own inherit that folder directly.
std::string TSiteDescription::FullPath() const { return IsRelative ? Folder() : Folder() + Name; }

// Finds the site without loading or creating anything: the site of the server already attached, or
// the queue's own when the side's profile path is empty or names it. Null means the side belongs
// to some other site, so callers need a fallback.
TSiteInformation* TSiteDescription::KnownSite() const {
  if (TInternetServer* server = Server.load()) return server->GetSiteInformation();
  TTransferQueueManager* m = item_ ? item_->Manager() : nullptr;
  TSiteInformation* own = m ? m->SiteInfo() : nullptr;
  if (!own) return nullptr;
  std::string path = SiteInfoPath();
  return path.empty() || path == own->FileName() ? own : nullptr;
}

// Unlike Folder(), this may load a site that isn't known yet, so it can be slow. The answer is
// cached even when the lookup finds nothing or throws; "/" then stands for later calls too.
char TSiteDescription::PathSeparator() {
  if (SiteType != stFTPServer) return '/';  // local paths use "/" on this platform
  if (CachedPathSeparator) return CachedPathSeparator;
  char sep = '/';
  if (TSiteInformation* site = KnownSite()) {
    sep = site->PathSeparator;
  } else {
    try {
      if (TSiteInformation* other = FindSiteReferenced(EffectiveSiteInfoPath())) {
        sep = other->PathSeparator;
        // The lookup hands over a reference, which is given back as soon as the separator has been
        // copied.
        other->Release();
      }
    } catch (...) {
      DebugLogCurrentException("TSiteDescription.PathSeparator", 4);
      sep = '/';
    }
  }
  // Zero in the cache means "not looked up yet", so a site without a separator is stored as "/"
  // and not as zero.
  CachedPathSeparator = sep ? sep : '/';
  return CachedPathSeparator;
}

// The side's own path wins; otherwise the nearest ancestor with a path on the same side supplies
// it. An empty result means that nobody in the chain names a profile, which other methods here
// read as the queue's own site.
std::string TSiteDescription::SiteInfoPath() const {
  if (!siteInfoPath_.empty()) return siteInfoPath_;
  for (TTransferQueueItem* p = item_ ? item_->ParentItem() : nullptr; p; p = p->ParentItem()) {
    bool has = side_ == 0 ? p->HasSource() : p->HasDestination();
    if (!has) continue;
    const std::string& own = (side_ == 0 ? p->Source() : p->Destination()).OwnSiteInfoPath();
    if (!own.empty()) return own;
  }
  return "";
}

// Puts the file name of the queue's own site in place of the empty answer, for callers that need a
// real profile to look up. Still empty when there is no manager or it has no site.
std::string TSiteDescription::EffectiveSiteInfoPath() const {
  std::string path = SiteInfoPath();
  if (!path.empty()) return path;
  TTransferQueueManager* m = item_ ? item_->Manager() : nullptr;
  return m && m->SiteInfo() ? m->SiteInfo()->FileName() : "";
}

// A base set explicitly wins. Otherwise it is built from the site's data, which may create a
// server through GetServer(); use KnownURL() where that must not happen. The built form knows only
// "ftp" and "http", so an https address lives solely in urlBase_.
std::string TSiteDescription::URLBase() const {
  if (!urlBase_.empty()) return urlBase_;
  const char* scheme;
  int32_t port;
  if (SiteType == stFTPServer) {
    scheme = "ftp";
    port = 21;
  } else if (SiteType == stHTTPServer) {
    scheme = "http";
    port = 80;
  } else {
    return "";
  }
  TInternetServer* server = const_cast<TSiteDescription*>(this)->GetServer();
  TSiteInformation* site = server ? server->GetSiteInformation() : nullptr;
  if (!site) return "";
  return BuildURL(site->HostName(), site->Port, site->UserName(), site->Password(), scheme, port);
}

std::string TSiteDescription::URL() const {
  if (SiteType != stFTPServer && SiteType != stHTTPServer) return "";
  return URLBase() + Folder() + Name;
}

// Throws before any field has changed when the address can't be parsed or has no host. Every
// scheme other than http and https is treated as FTP. Except for https, the host, port and login
// aren't kept here; URLBase() later takes them from the side's site.
void TSiteDescription::SetURL(const std::string& url) {
  TURLParts parts;
  if (!ParseURL(url, "", parts) || parts.Host.empty()) throw Exception("Invalid URL");
  if (parts.Protocol == ipHTTP || parts.Protocol == ipHTTPS) {
    SiteType = stHTTPServer;
    // The site knows no scheme: built from it, an https address would be
    // asked for in the clear.
    if (parts.Protocol == ipHTTPS)
      SetURLBase(BuildURL(parts.Host, parts.Port, parts.UserName, parts.Password, "https",
                          InternetProtocolDefaultPorts[ipHTTPS]));
    folder_ = parts.Folder;
    Name = parts.FileName;
    if (item_) item_->ItemType = itLink;
    return;
  }
  SiteType = stFTPServer;
  // The test for masks comes after the HTTP branch has returned, because "?" starts a query in a
  // web address and is no wildcard there.
  if (parts.FileName.find_first_of("?*") == std::string::npos) {
    folder_ = parts.Folder;
    Name = parts.FileName;
    if (item_) item_->ItemType = itLink;
    return;
  }
  // A mask: the item is the folder that holds it.
  WildCard = parts.FileName;
  if (item_) item_->ItemType = itFolder;
  // The last step of the folder becomes the item's name: "/pub/docs" gives the folder "/pub" and
  // the name "docs", with the mask in WildCard. Without a slash the whole text is the name.
  size_t slash = parts.Folder.rfind('/');
  if (slash == std::string::npos) {
    folder_.clear();
    Name = parts.Folder;
  } else {
    folder_ = parts.Folder.substr(0, slash);
    Name = parts.Folder.substr(slash + 1);
  }
}

// Returns the attached server, else the queue's own, else one from the factory, and remembers the
// result for later calls. Null is possible: for a side that is neither FTP nor HTTP, without a
// factory, or when the factory returns none.
TInternetServer* TSiteDescription::GetServer() {
  if (TInternetServer* s = Server.load()) return s;
  TTransferQueueManager* m = item_ ? item_->Manager() : nullptr;
  TSiteInformation* own = m ? m->SiteInfo() : nullptr;
  std::string path = SiteInfoPath();
  // The queue's own server serves only the sides of the queue's own site.
  if (own && own->Server && (path.empty() || path == own->FileName())) {
    // If the site's server is of another class the cast gives null, and the factory below is tried
    // instead.
    Server = dynamic_cast<TInternetServer*>(own->Server);
    if (Server) return Server;
  }
  if (SiteType != stFTPServer && SiteType != stHTTPServer) return nullptr;
  // The factory is copied so that it runs without the hook lock; it may take long or exchange
  // hooks itself.
  TSideServerFactory factory;
  {
    std::lock_guard<std::mutex> l(HookMutex());
    factory = ServerFactory();
  }
  if (factory) Server = factory(*this, EffectiveSiteInfoPath());
  return Server;
}

// Applies the same ownership rule as GetServer() but neither creates a server nor stores one in
// the side, so it can be used for mere questions about an item.
TInternetServer* TSiteDescription::KnownServer() const {
  if (TInternetServer* server = Server.load()) return server;
  TTransferQueueManager* m = item_ ? item_->Manager() : nullptr;
  TSiteInformation* own = m ? m->SiteInfo() : nullptr;
  if (!own || !own->Server) return nullptr;
  std::string path = SiteInfoPath();
  return path.empty() || path == own->FileName() ? dynamic_cast<TInternetServer*>(own->Server) : nullptr;
}

// The counterpart of URL() for comparing and showing. It relies on what is already attached, so
// asking for the text doesn't bring a server into being.
std::string TSiteDescription::KnownURL() const {
  if (SiteType != stFTPServer && SiteType != stHTTPServer) return "";
  std::string base = urlBase_;
  if (base.empty()) {
    TInternetServer* server = KnownServer();
    TSiteInformation* site = server ? server->GetSiteInformation() : nullptr;
    if (site)
      base = BuildURL(site->HostName(), site->Port, site->UserName(), site->Password(),
                      SiteType == stFTPServer ? "ftp" : "http", SiteType == stFTPServer ? 21 : 80);
    else
      base = SiteInfoPath();  // a site not known yet is told apart by its profile
  }
  return base + Folder() + Name;
}

// Keeps a connection the side already has. Without wait there is one try; with it there are 11
// tries with 10 pauses of 500 ms, so the calling thread can sleep for 5 seconds before false comes
// back.
bool TSiteDescription::AcquireConnection(bool wait) {
  if (Connection) return true;
  TInternetServer* server = GetServer();
  if (!server) return false;
  for (int attempt = 0; attempt <= (wait ? 10 : 0); ++attempt) {
    if (attempt > 0) platform::Sleep(500);
    Connection = server->CheckForAvailableConnections(icaReturn, true);
    if (Connection) return true;
  }
  return false;
}

// Fills size and date for a local side, preferring an open stream to the disk. A missing file
// leaves zeros and the info invalid, so the next request looks again and notices when the file
// appears.
void TSiteDescription::RefreshInfo() {
  if (IsLocal()) {
    if (stream_) {
      infoValid_ = true;
      size_ = stream_->Size();
      // Only a file stream has a name to ask the date for; with other streams date_ keeps its
      // value.
      if (auto* f = dynamic_cast<TSafeFileStream*>(stream_)) date_ = platform::FileModifiedDateTime(f->FileName());
      return;
    }
    std::string name = Name;
    int64_t size = 0;
    bool isFolder = false;
    double modified = 0;
    if (GetLocalFileInfo(Folder(), name, size, isFolder, modified)) {
      size_ = size;
      date_ = modified;
      infoValid_ = true;
      // The lookup works on a copy of the name. What it leaves there is taken over for a file,
      // while a folder keeps its name.
      if (!isFolder) Name = name;
    } else {
      size_ = 0;
      date_ = 0;
      infoValid_ = false;
    }
    return;
  }
  // Nothing is fetched from the server: the values already held are declared valid, which stops
  // Size() and Date() from coming here again.
  if (SiteType == stFTPServer && Connection && item_ && item_->Operation != toListFolder &&
      item_->Operation != toCustomCommand)
    infoValid_ = true;
}

// Refreshing on demand changes the object behind a const getter. While a local file is missing,
// each call goes to the disk again.
int64_t TSiteDescription::Size() const {
  if (!infoValid_) const_cast<TSiteDescription*>(this)->RefreshInfo();
  return size_;
}

// Also marks the info as valid, so a later Date() returns the date held at that point and starts
// no lookup of its own.
void TSiteDescription::SetSize(int64_t value) {
  size_ = value;
  infoValid_ = true;
}

void TSiteDescription::SetInfoValid(bool value) {
  infoValid_ = value;
  if (!value) {
    size_ = 0;
    date_ = 0;
  }
}

double TSiteDescription::Date() const {
  if (!infoValid_) const_cast<TSiteDescription*>(this)->RefreshInfo();
  return date_;
}

// The old stream is freed if this side owned it. Passing the same stream again changes only who
// owns it; deleting it there would leave a dangling pointer. With external false, ownership moves
// to this side.
void TSiteDescription::SetStream(TStream* stream, bool external) {
  if (stream_ != stream && !streamIsExternal_) delete stream_;
  stream_ = stream;
  streamIsExternal_ = external;
}

// ---------------------------------------------------------------------------
// TTransferQueueItem

TTransferQueueItem::TTransferQueueItem(TCollection* collection) : TCollectionItem(collection) {}

TTransferQueueItem::~TTransferQueueItem() {
  delete progress_.exchange(nullptr);
  // Sub-items look at their parent while they go.
  subItems_.reset();
}

// Aborted, PermanentFailure and InProcess have no entry here, whereas AttemptsMade, Holding and
// Submitted do. After loading, an item's failure is therefore judged by its attempts.
const TPropertyTable& TTransferQueueItem::PropertyTable() {
  using T = TTransferQueueItem;
  static const TPropertyTable t = [] {
    TPropertyTable table(&TCollectionItem::PropertyTable());
    Append(table, TPropertyBuilder<T>(nullptr)
                      .Boolean("DidAbort", &T::DidAbort, false)
                      .Enum("ItemType", TransferItemTypeNames, &T::ItemType, itNone)
                      .Enum("Operation", TransferOperationNames, &T::Operation, toCopy)
                      .Done());
    TPropInfo source = Prop<T>("Source", pkObject);
    // The getter creates the side, which gives a loader an object to fill. The Stored test looks
    // at the raw pointer instead, so an item without a source isn't given one by being stored.
    // Destination and SubItems follow the same pattern.
    source.GetObject = [](const TPersistent& o) -> TPersistent* { return &static_cast<const T&>(o).Source(); };
    source.Stored = [](const TPersistent& o) { return static_cast<const T&>(o).source_ != nullptr; };
    table.Add(source);
    TPropInfo dest = Prop<T>("Destination", pkObject);
    dest.GetObject = [](const TPersistent& o) -> TPersistent* { return &static_cast<const T&>(o).Destination(); };
    dest.Stored = [](const TPersistent& o) { return static_cast<const T&>(o).destination_ != nullptr; };
    table.Add(dest);
    // CommandToPerform is stored only from the item's own field, because its getter also returns a
    // parent's command.
    Append(table, TPropertyBuilder<T>(nullptr)
                      .Integer("AttemptsMade", &T::AttemptsMade, 0)
                      .Enum("CollisionAction", CollisionActionNames, &T::CollisionAction, caUnknown)
                      .StringProp("CommandToPerform", &T::CommandToPerform, &T::SetCommandToPerform)
                      .Stored([](const T& i) { return !i.command_.empty(); })
                      .Integer("DataTransferRate", &T::DataTransferRate, 0)
                      .Integer("DateCompletedAsFileTime", &T::DateCompletedAsFileTime)
                      .Integer("DateStartedAsFileTime", &T::DateStartedAsFileTime)
                      .Integer("DateSubmittedAsFileTime", &T::DateSubmittedAsFileTime)
                      .Boolean("Holding", &T::Holding, false)
                      .Set("NewAttributes", ItemAttributeNames, &T::NewAttributes, TItemAttributes{0})
                      .Enum("TransferStage", TransferStageNames, &T::TransferStage, tsUnresolved)
                      .StringProp("Status", &T::Status, &T::SetStatus)
                      .Done());
    TPropInfo subs = Prop<T>("SubItems", pkCollection);
    subs.GetCollection = [](const TPersistent& o) -> TCollection* { return &static_cast<const T&>(o).SubItems(); };
    subs.Stored = [](const TPersistent& o) { return static_cast<const T&>(o).HasSubItems(); };
    table.Add(subs);
    Append(table, TPropertyBuilder<T>(nullptr)
                      .Boolean("Submitted", &T::Submitted, false)
                      .Boolean("ListParent", &T::ListParent, false)
                      .Enum("ListPurpose", FolderListPurposeNames, &T::ListPurpose, lpIrrelevant)
                      .Done());
    TPropInfo log = Prop<T>("Log", pkStringList);
    log.GetLines = [](const TPersistent& o) { return static_cast<const T&>(o).Log().ToVector(); };
    // Loading replaces the log; lines gathered before are dropped.
    log.SetLines = [](TPersistent& o, const std::vector<std::string>& lines) {
      TStringList& l = static_cast<T&>(o).Log();
      l.Clear();
      for (const std::string& s : lines) l.Add(s);
    };
    log.Stored = [](const TPersistent& o) {
      const T& i = static_cast<const T&>(o);
      return i.log_ && i.log_->Count() > 0;
    };
    table.Add(log);
    Append(table, TPropertyBuilder<T>(nullptr)
                      .Integer("MaxCacheNestingLevel", &T::MaxCacheNestingLevel, 0)
                      .Boolean("Expanded", &T::Expanded, false)
                      .Boolean("Selected", &T::Selected, false)
                      .Enum("ActionToPerform", DoubleClickActionNames, &T::ActionToPerform, daNone)
                      .String("ActionAppOverride", &T::ActionAppOverride)
                      .Done());
    return table;
  }();
  return t;
}

// Asking for a side creates it, and from then on HasSource() sees one. Code that only wants to
// look must ask HasSource() first. The number passed, 0 here and 1 for the destination, tells the
// side which side of its ancestors to inherit from.
TSiteDescription& TTransferQueueItem::Source() const {
  if (!source_) source_ = std::make_unique<TSiteDescription>(const_cast<TTransferQueueItem*>(this), 0);
  return *source_;
}

TSiteDescription& TTransferQueueItem::Destination() const {
  if (!destination_) destination_ = std::make_unique<TSiteDescription>(const_cast<TTransferQueueItem*>(this), 1);
  return *destination_;
}

// An item without a command uses the one of its nearest ancestor that has one; the result is empty
// if there is none.
std::string TTransferQueueItem::CommandToPerform() const {
  if (!command_.empty()) return command_;
  TTransferQueueItem* parent = ParentItem();
  return parent ? parent->CommandToPerform() : "";
}

// An unchanged status is not reported. Changed() runs after the guard has been released, because
// the hook may run on another thread that needs the tree's lock.
void TTransferQueueItem::SetStatus(const std::string& value) {
  {
    TTreeGuard g(*this);
    if (value == status_) return;
    status_ = value;
  }
  Changed();
}

// The manager is read when the collection is created, and the constructor then shares its lock. A
// collection made while the item has no manager doesn't join that lock here.
TTransferQueueItems& TTransferQueueItem::SubItems() const {
  if (!subItems_)
    subItems_ = std::make_unique<TTransferQueueItems>(Manager(), const_cast<TTransferQueueItem*>(this));
  return *subItems_;
}

bool TTransferQueueItem::HasSubItems() const {
  if (!subItems_) return false;
  // A resolution may be filling it on another worker.
  TCollectionLock l(*subItems_);
  return subItems_->Count() > 0;
}

TStringList& TTransferQueueItem::Log() const {
  if (!log_) log_ = std::make_unique<TStringList>();
  return *log_;
}

void TTransferQueueItem::FreeProgress() {
  // The progress sums read records under the tree's lock.
  TTreeGuard g(*this);
  delete progress_.exchange(nullptr);
}

// Destroys the sub-items without asking whether a worker still uses them. The caller must make
// sure of that first, as Purge() does with HoldsInProcess().
void TTransferQueueItem::FreeSubItems() { subItems_.reset(); }

TTransferQueueItems* TTransferQueueItem::Items() const { return static_cast<TTransferQueueItems*>(Collection()); }

TTransferQueueManager* TTransferQueueItem::Manager() const {
  TTransferQueueItems* items = Items();
  return items ? items->Manager() : nullptr;
}

TTransferQueueItem* TTransferQueueItem::ParentItem() const {
  TTransferQueueItems* items = Items();
  return items ? items->ParentItem() : nullptr;
}

TTransferQueueItem* TTransferQueueItem::RootItem() const {
  const TTransferQueueItem* item = this;
  while (TTransferQueueItem* parent = item->ParentItem()) item = parent;
  return const_cast<TTransferQueueItem*>(item);
}

// The two flags count even for a completed item, while the attempt limit doesn't. A remote source
// uses the download limit, anything else the upload limit. With a limit of 3 the item fails once
// AttemptsMade is 3; a limit below 1 means no limit.
bool TTransferQueueItem::IsFailed() const {
  if (PermanentFailure || Aborted) return true;
  if (!Items() || IsCompleted()) return false;
  TTransferQueueManager* m = Manager();
  TSiteInformation* site = m ? m->SiteInfo() : nullptr;
  if (!site) return false;
  int32_t limit = HasSource() && !source_->IsLocal() ? site->MaxDownloadAttempts() : site->MaxUploadAttempts();
  return limit >= 1 && AttemptsMade >= limit;
}

// Tells whether a worker may start the item now. ignoreHolding lifts only the hold: a paused
// operation, a failure or a worker already on the item still prevents it.
bool TTransferQueueItem::CanProcess(bool ignoreHolding) const {
  if (!Submitted || (Holding && !ignoreHolding) || InProcess || IsCompleted() || IsFailed()) return false;
  TTransferQueueManager* m = Manager();
  return !(m && (m->PausedOperations() & OperationBit(Operation)));
}

// True when both ends are FTP servers. Renaming and changing attributes are left out, though they
// may have two sides as well.
bool TTransferQueueItem::IsFXP() const {
  return Operation != toRename && Operation != toModifyAttribs && HasSource() && HasDestination() &&
         source_->SiteType == stFTPServer && destination_->SiteType == stFTPServer;
}

bool TTransferQueueItem::AllSubItemsCompleted() const {
  if (!subItems_) return true;
  TCollectionLock l(*subItems_);
  // A sub-item a worker still holds is not done with, even when completed.
  for (int i = 0; i < subItems_->Count(); ++i)
    if (subItems_->Item(i)->InProcess || !subItems_->Item(i)->IsCompleted()) return false;
  return true;
}

bool TTransferQueueItem::SubItemsHeld() const { return subItems_ && subItems_->HoldsInProcess(); }

bool TTransferQueueItem::HasFailedSubItems() const { return subItems_ && subItems_->HasFailed(); }

// Without a progress record, before the first report or after FreeProgress(), the answer is 0.
int32_t TTransferQueueItem::PercentDone() const {
  TTransferProgress* p = Progress();
  return p ? PercentDoneOf(p->Position.load(), p->Size.load()) : 0;
}

// A running item is measured up to now, even if an earlier attempt left a completion date. One
// millisecond is 10,000 units, so 25,000,000 units give 2500. A clock set back gives 0 and not a
// negative time.
int64_t TTransferQueueItem::DurationMs() const {
  if (DateStartedAsFileTime == 0) return 0;
  int64_t end = !InProcess && DateCompletedAsFileTime != 0 ? DateCompletedAsFileTime : NowAsFileTime();
  return std::max<int64_t>(end - DateStartedAsFileTime, 0) / 10000;
}

// Only folder listings from an FTP source are reported; for other items this does nothing. The
// hook is copied under its lock and called without it.
void TTransferQueueItem::Changed() {
  if (Operation != toListFolder || !HasSource() || source_->SiteType != stFTPServer) return;
  TListingChangedHook hook;
  {
    std::lock_guard<std::mutex> l(HookMutex());
    hook = ListingChanged();
  }
  if (!hook) return;
  // A report that cannot reach the main thread must not fail the listing.
  try {
    Synchronize([this, &hook] { hook(*this); });
  } catch (...) {
    DebugLogCurrentException("TTransferQueueItem.Changed", 4);
  }
}

void TTransferQueueItem::ExpandParents() {
  // Workers of one queue expand shared parents; the flags change under the
  // manager's lock and views hear of it without it.
  std::vector<TTransferQueueItem*> expanded;
  {
    TTransferQueueManager* m = Manager();
    if (m) m->Lock();
    for (TTransferQueueItem* item = this; item; item = item->ParentItem()) {
      if (item->Expanded) continue;
      // An item without sub-items stays closed, and only items opened by this call are remembered
      // for the report.
      item->Expanded = item->HasSubItems();
      if (item->Expanded) expanded.push_back(item);
    }
    if (m) m->Unlock();
  }
  // The list runs from this item up to the root, so going backwards announces each parent before
  // its children.
  for (auto it = expanded.rbegin(); it != expanded.rend(); ++it) (*it)->Changed();
}

// Runs the callback through the first side whose connection has a processing thread, trying the
// source first. Without such a connection it runs directly on the calling thread.
void TTransferQueueItem::Synchronize(const std::function<void()>& callback) {
  for (TSiteDescription* side : {source_.get(), destination_.get()}) {
    if (side && side->Connection && side->Connection.load()->ProcessingThread()) {
      side->Connection.load()->Synchronize(callback);
      return;
    }
  }
  callback();
}

// Takes over how the last transaction on the source's connection ended. Both flags are
// overwritten, so an old failure disappears after a good run. An abort that came with a connection
// reset doesn't count as one and keeps its attempts; a real abort sets them to 0, so a restarted
// item has its full number of tries again.
void TTransferQueueItem::UpdateFromConnection() {
  TSocketConnection* c = HasSource() ? source_->Connection.load() : nullptr;
  if (!c) return;
  TTransactionFlags flags = c->LastFlags();
  TTreeGuard g(*this);
  Aborted = (flags & tfAborted) && !(flags & tfConnectionReset);
  if (Aborted) AttemptsMade = 0;
  PermanentFailure = (flags & tfFatal) != 0;
}

// Only marks the item and collects its connections, since the caller holds the tree's lock. Both
// sides may share one connection, which is then listed once.
void TTransferQueueItem::MarkAborted(std::vector<TSocketConnection*>& toAbort) {
  Aborted = true;
  TSocketConnection* s = HasSource() ? source_->Connection.load() : nullptr;
  TSocketConnection* d = HasDestination() ? destination_->Connection.load() : nullptr;
  if (s) toAbort.push_back(s);
  if (d && d != s) toAbort.push_back(d);
}

// Works in two steps: the flag is set under the lock, and the connections are aborted after its
// release, so that Abort() isn't called while other threads wait for the tree.
void TTransferQueueItem::AbortItem() {
  std::vector<TSocketConnection*> toAbort;
  {
    TTreeGuard g(*this);
    MarkAborted(toAbort);
  }
  AbortConnections(toAbort);
}

void AbortConnections(const std::vector<TSocketConnection*>& connections) {
  // Connections belong to their server's pool and outlive the items they ran.
  for (TSocketConnection* c : connections) c->Abort();
}

// Takes the lock of the collection the item is in, which under a manager is the lock of the whole
// tree. An item outside any collection has nothing to lock, and the guard then does nothing here.
TTreeGuard::TTreeGuard(const TTransferQueueItem& item) {
  if (TTransferQueueItems* items = item.Items()) {
    lock_ = &items->LockRef();
    lock_->Enter();
  }
}

// Called with each report of a transfer. The record is created by the first one and stays until
// FreeProgress() or the destructor. Its fields are written one after another, so a reader on
// another thread may see a new position beside an old size.
void TTransferQueueItem::SetProgress(uint8_t stage, int64_t position, int64_t startPosition, int64_t size) {
  TTransferProgress* p = progress_.load();
  if (!p) {
    p = new TTransferProgress;
    progress_.store(p);
  }
  p->Position = position;
  p->StartPosition = startPosition;
  p->Size = size;
  p->Stage = stage;
  // Large listings show that they started; small ones do not flicker.
  if (Operation == toListFolder && (stage == 1 || (stage == 0 && size > 32768))) Changed();
  if (IsFileTransfer() && !Aborted) {
    if (TTransferQueueManager* m = Manager()) {
      TSocketConnection* c = HasSource() ? source_->Connection.load() : nullptr;
      const uint32_t now = platform::GetTickCount();
      m->UpdateProgress(false, c ? c->ProcessingThread() : nullptr, now);
      const uint32_t started = TransferStartTick.load();
      // Waiting at least 20 times as long as the last save took keeps saving a small share of the
      // work: after a save of 500 ms the wait is 10,000 ms or more. The unsigned difference below
      // survives the tick wrap, and a start tick of 0 means that none is set.
      const uint32_t due = std::max(TTransferQueueManager::kStoreStartedMilliseconds, 20 * m->LastSaveMilliseconds.load());
      if (started != 0 && !StartStored.load() && now - started >= due) {
        // Set before saving, so that further reports don't save again even if this save fails.
        // StartSaved records whether it succeeded.
        StartStored = true;
        if (m->SaveQueue(true, true, this)) StartSaved = true;
      }
    }
  }
  if (OnItemProgress) OnItemProgress(*this);
}

// ---------------------------------------------------------------------------
// TTransferQueueItems

TTransferQueueItems::TTransferQueueItems(TTransferQueueManager* manager, TTransferQueueItem* parentItem)
    : TLockableCollection([](TCollection* c) { return std::make_unique<TTransferQueueItem>(c); }),
      manager_(manager),
      parentItem_(parentItem) {
  // One lock for the manager's whole tree; see the lock order in the manager.
  if (manager) ShareLock(&manager->LockObject());
}

// The type is set under the same lock as the insertion, so a thread that locks the collection
// doesn't meet a half-made item. The collection owns the item returned.
TTransferQueueItem* TTransferQueueItems::AddItem(TTransferItemType type) {
  TCollectionLock l(*this);
  auto* item = static_cast<TTransferQueueItem*>(Add());
  item->ItemType = type;
  return item;
}

// The link test comes first: a link to a folder has both bits, 1 + 2 = 3, and must become a link.
// With neither bit set the entry is a file.
TTransferQueueItem* TTransferQueueItems::AddEntry(TItemAttributes attributes) {
  if (attributes & ItemAttributeBit(iaLink)) return AddLink();
  if (attributes & ItemAttributeBit(iaFolder)) return AddFolder();
  return AddFile();
}

// The lock is taken again at each level, and under a manager that is the same lock, so it has to
// be re-entrant. Other walks here depend on this too.
bool TTransferQueueItems::HasFailed() {
  TCollectionLock l(*this);
  for (int i = 0; i < Count(); ++i) {
    TTransferQueueItem* item = Item(i);
    if (item->IsFailed() || (item->HasSubItems() && item->SubItems().HasFailed())) return true;
  }
  return false;
}

// A parent that is held or finished doesn't hide its sub-items: each file transfer is judged by
// its own state, however deep it lies.
bool TTransferQueueItems::HasReadyFileTransfer() {
  TCollectionLock l(*this);
  for (int i = 0; i < Count(); ++i) {
    TTransferQueueItem* item = Item(i);
    if (item->IsFileTransfer() && item->CanProcess(false)) return true;
    if (item->HasSubItems() && item->SubItems().HasReadyFileTransfer()) return true;
  }
  return false;
}

namespace {

// A collection another thread is changing cannot be walked safely; whoever
// holds it is most likely working on it, so the answer is "yes".
template <class Pred>
bool ScanTry(TTransferQueueItems& items, Pred pred) {
  // False is a certain answer only for what was walked, and true may just mean "busy", so callers
  // should treat true as "perhaps".
  if (!items.TryLock()) return true;
  bool found = false;
  for (int i = 0; i < items.Count() && !found; ++i) {
    TTransferQueueItem* item = items.Item(i);
    // Branches under a completed or failed item aren't searched, so work still going on there is
    // not found. HoldsInProcess() does look there.
    if (pred(*item))
      found = true;
    else if (item->HasSubItems() && !item->IsCompleted() && !item->IsFailed())
      found = ScanTry(item->SubItems(), pred);
  }
  items.Unlock();
  return found;
}

}  // namespace

bool TTransferQueueItems::HasInProcessFileTransfer() {
  return ScanTry(*this, [](TTransferQueueItem& i) { return i.IsFileTransfer() && i.InProcess; });
}

bool TTransferQueueItems::HasInProcess() {
  return ScanTry(*this, [](TTransferQueueItem& i) { return i.InProcess.load(); });
}

// Walks backwards because Delete() moves the later items down by one. Sub-items are handled before
// their parent, so a folder that stays is cleared out as well.
void TTransferQueueItems::Purge(bool removeCompleted, bool removeUnsubmitted) {
  TCollectionLock l(*this);
  for (int i = Count() - 1; i >= 0; --i) {
    TTransferQueueItem* item = Item(i);
    if (item->subItems_) {
      TTransferQueueItems& sub = *item->subItems_;
      // A cancelled folder's contents go once no worker holds any of them.
      if (sub.Cancelled && !sub.HoldsInProcess())
        item->FreeSubItems();
      else
        sub.Purge(removeCompleted, removeUnsubmitted);
    }
    // An item a worker holds stays for now, whatever its marks say, because the worker still uses
    // it; a later purge can remove it.
    if (item->InProcess) continue;
    if (item->RemoveWhenDoneAborting || (removeUnsubmitted && !item->Submitted) ||
        (removeCompleted && item->IsCompleted()))
      Delete(i);
  }
}

// The exact form of the question: it waits for the lock where HasInProcess() would answer "yes",
// and it searches completed and failed branches too. Use it before freeing sub-items.
bool TTransferQueueItems::HoldsInProcess() {
  TCollectionLock l(*this);
  for (int i = 0; i < Count(); ++i) {
    TTransferQueueItem* item = Item(i);
    if (item->InProcess || (item->subItems_ && item->subItems_->HoldsInProcess())) return true;
  }
  return false;
}

// Counts items at all depths: two items, one of them with three sub-items, give 5. No lock is held
// over the walk, so the caller must keep the tree from changing.
int64_t TTransferQueueItems::TreeCount() const {
  int64_t n = Count();
  for (int i = 0; i < Count(); ++i)
    if (Item(i)->HasSubItems()) n += Item(i)->SubItems().TreeCount();
  return n;
}

}  // namespace ferlo
