/*
 * Keeps a tree of server folders whose entries are parsed from listings in the site's folder
 * cache. The first AddRef activates a folder: its cached listing runs through the parser for the
 * server type, and AcceptListingEntry filters each entry before it is stored. The last Release
 * drops the entries again. A finished load is announced through NotifyLoaded, and subscribers hear
 * before entries or the folder itself go away. Parent and child links change under the server's
 * TreeLock, when there is a server.
 */
#include "ftp/folder.h"

#include <algorithm>
#include <mutex>

#include "ftp/browser_link.h"
#include "ftp/ftp_server.h"
#include "ftp/listing_parsers.h"
#include "rtl/debug_log.h"
#include "rtl/exception_report.h"
#include "rtl/stream.h"
#include "storage/folder_cache.h"
#include "storage/site_information.h"

namespace ferlo {

namespace {

// A name as the debug log may show it: a line break in it would forge lines.
std::string Printable(std::string_view name) {
  std::string s(name.substr(0, 200));
  // The cast keeps bytes above 127: as signed chars they would count as less than a space and turn
  // into '?'.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < ' ') c = '?';
  return s;
}

}  // namespace

// Changes name and attributes in place, so callers must go on with the changed values.
bool AcceptListingEntry(std::string_view& name, TItemAttributes& attributes, char separator) {
  if (name.empty()) return false;
  if ((attributes & ItemAttributeBit(iaFolder)) && name.size() < 3 && name.front() == '.' && name.back() == '.')
    return false;
  if (attributes & ItemAttributeBit(iaLink)) {
    // "docs -> /pub/docs" is kept as "docs". The cut comes before the checks below, as the slashes
    // of a link target would otherwise get the entry dropped.
    if (const size_t arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
    attributes |= ItemAttributeBit(iaFolder);
  }
  // A later download of the folder would write outside its destination, or
  // a command naming the entry would end early and start another.
  // "/" separates folders on the local side whatever the server uses.
  const bool hostile = name.empty() || name == "." || name == ".." ||
                       name.find_first_of(std::string_view("\0\r\n/", 4)) != std::string_view::npos ||
                       (separator && name.find(separator) != std::string_view::npos);
  if (hostile) {
    DebugLog("TFolder.AddEntry: entry \"%s\" dropped, its name could leave the folder", {Printable(name)}, 4);
    return false;
  }
  return true;
}

void ParseListing(const char* buffer, TServerType type, TListingEntryCallback callback, void* data) {
  TListingParser parser = GetParser(type);
  if (!parser || !buffer) return;
  const char* cursor = buffer;
  // An MVS listing begins with its column headings.
  if (type == stIBM_MVS) {
    while (*cursor && *cursor != '\r' && *cursor != '\n') ++cursor;
    while (*cursor == '\r' || *cursor == '\n') ++cursor;
  }
  while (*cursor) {
    const char* before = cursor;
    try {
      parser(cursor, callback, data);
    } catch (...) {
      // A line that throws is reported and the pass goes on; if the parser had not moved the
      // cursor, the check below skips the line.
      ReportCurrentException();
    }
    // Every call consumes a line; one that did not must not stop the pass.
    if (cursor == before) {
      while (*cursor && *cursor != '\r' && *cursor != '\n') ++cursor;
      while (*cursor == '\r' || *cursor == '\n') ++cursor;
    }
  }
}

void ParseListingBuffer(const char* buffer, TServerType type, char separator, const TAcceptedEntryCallback& onEntry) {
  struct Context {
    const TAcceptedEntryCallback* OnEntry;
    char Separator;
  } context{&onEntry, separator};
  // The lambda captures nothing, so it can serve as a plain callback; its state travels in
  // context, which has to live only until ParseListing returns.
  auto callback = [](void* data, std::string_view name, TItemAttributes attributes, std::string_view group,
                     std::string_view owner, double date, int64_t size) {
    auto* c = static_cast<Context*>(data);
    if (AcceptListingEntry(name, attributes, c->Separator)) (*c->OnEntry)(name, attributes, group, owner, date, size);
  };
  ParseListing(buffer, type, callback, &context);
}

TFolder::TFolder(TFTPServer* server, const std::string& name, TFolder* parent) : name_(name), server_(server) {
  SetParent(parent);
}

TFolder::~TFolder() {
  // Subscribers get kind 0 while entries and children still exist, and can read Destroying() by
  // then. ClearEntries may follow with kind 1 for those still subscribed.
  destroying_ = true;
  Notify(0);
  ClearEntries();
  FreeChildren();
  SetParent(nullptr);
}

TSiteInformation* TFolder::Site() const { return server_ ? server_->GetSiteInformation() : nullptr; }

bool TFolder::AddRef() {
  DebugLog("TFolder(%s).AddRef(%d)", {Path(), refCount_.load()}, 9);
  // After more Releases than AddRefs the count can still be 0 or less here, for example going from
  // -1 to 0; then nothing is activated.
  if (refCount_.fetch_add(1) + 1 <= 0) return false;
  if (!active_) {
    SetActive(true);
    return true;
  }
  return false;
}

void TFolder::Release() {
  DebugLog("TFolder(%s).Release(%d)", {Path(), refCount_.load()}, 9);
  if (refCount_.fetch_sub(1) - 1 == 0) SetActive(false);
}

void TFolder::SetActive(bool active) {
  if (active == active_) return;
  if (active) {
    // Set before loading, so that the nested call works: SetActive(true) returns at once, while
    // SetActive(false) undoes the activation.
    active_ = true;
    // Stays active only when its cached listing could be read.
    SetActive(LoadFromCache());
    return;
  }
  active_ = false;
  ClearEntries();
  TSiteInformation* site = Site();
  if (site && site->Unsupported(ufPWD)) {
    // Without PWD the path is only the name: the cache cannot tell folders apart.
    RemoveCachedFolder(*site, Path());
    Dirty = true;
  }
}

// Without a site or a cached listing it returns false with no notification. A cached listing that
// cannot be read still ends in NotifyLoaded.
bool TFolder::LoadFromCache() {
  TSiteInformation* site = Site();
  if (!site || !IsCached()) return false;
  TMemoryStream m;
  const bool read = LoadCachedFolder(*site, Path(), m, true);
  if (read) {
    m.SetPosition(0);
    LoadFromStream(m);
  } else {
    NotifyLoaded();
  }
  return read;
}

void TFolder::LoadFromStream(TStream& stream) {
  auto* m = dynamic_cast<TMemoryStream*>(&stream);
  if (!m) return;
  DebugLog("TFolder.LoadFromStream(%s)", {Path()}, 2);
  Dirty = false;
  ClearEntries();
  TSiteInformation* site = Site();
  const TServerType type = site ? site->ServerType() : stAutoDetect;
  // The added NUL changes size and position, so both are saved here and put back after parsing.
  // The parse starts at the beginning of the buffer, wherever the position stood.
  const int64_t size = m->Size();
  const int64_t position = m->Position();
  // The parsers run over one buffer that ends with a NUL.
  m->Seek(0, soFromEnd);
  const char zero = 0;
  m->Write(&zero, 1);
  ParseListing(
      static_cast<const char*>(m->Memory()), type,
      [](void* data, std::string_view name, TItemAttributes attributes, std::string_view group,
         std::string_view owner, double date, int64_t entrySize) {
        static_cast<TFolder*>(data)->AddEntry(name, attributes, group, owner, date, entrySize);
      },
      this);
  m->SetSize(size);
  m->SetPosition(position);
  NotifyLoaded();
}

void TFolder::NotifyLoaded() {
  if (OnLoaded) OnLoaded(this);
  if (server_)
    if (TFTPBrowserLink* link = server_->BrowserLink()) link->FolderLoaded(*this);
}

void TFolder::AddEntry(std::string_view name, TItemAttributes attributes, std::string_view group,
                       std::string_view owner, double date, int64_t size) {
  TSiteInformation* site = Site();
  if (!AcceptListingEntry(name, attributes, site ? site->PathSeparator : '/')) return;
  if (entryCount_ >= static_cast<int32_t>(entries_.size())) {
    const size_t capacity = entries_.size();
    // The vector's size is the capacity and entryCount_ the part in use; slots beyond it are null.
    // Capacity grows by 4 while below 9, by 16 up to 64, then by a quarter: 0, 4, 8, 12, 28, 44,
    // 60, 76, 95.
    const size_t grow = capacity > 64 ? capacity / 4 : capacity < 9 ? 4 : 16;
    entries_.resize(capacity + grow, nullptr);
  }
  auto* e = new TFolderEntry;
  e->Name.assign(name);
  e->Size = size;
  e->Date = date;
  e->Attributes = attributes;
  e->Owner.assign(owner);
  e->Group.assign(group);
  entries_[static_cast<size_t>(entryCount_++)] = e;
}

void TFolder::ClearEntries() {
  // No entries, no notification. The swap gives the memory back, which clear() would not do.
  if (entryCount_ == 0) {
    std::vector<TFolderEntry*>().swap(entries_);
    return;
  }
  // Sent before the deletion, so that subscribers can still read the entries they are about to
  // lose.
  Notify(1);
  for (int32_t i = 0; i < entryCount_; ++i) delete entries_[static_cast<size_t>(i)];
  entryCount_ = 0;
  std::vector<TFolderEntry*>().swap(entries_);
}

void TFolder::FreeChildren() {
  std::vector<TFolder*> children;
  {
    std::unique_lock<std::recursive_mutex> g;
    if (server_) g = std::unique_lock<std::recursive_mutex>(server_->TreeLock());
    // The list is taken out under the lock, but the folders are deleted after this hold on it
    // ends, as their destructors call subscribers.
    children.swap(children_);
  }
  for (TFolder* c : children) {
    c->parent_ = nullptr;  // already out of the list
    delete c;
  }
}

TFolder* TFolder::FindChild(const std::string& name) const {
  for (TFolder* c : children_)
    if (c->name_ == name) return c;
  return nullptr;
}

void TFolder::SetParent(TFolder* parent) {
  std::unique_lock<std::recursive_mutex> g;
  if (server_) g = std::unique_lock<std::recursive_mutex>(server_->TreeLock());
  if (parent_) {
    auto& siblings = parent_->children_;
    auto it = std::find(siblings.begin(), siblings.end(), this);
    if (it != siblings.end()) siblings.erase(it);
  }
  parent_ = parent;
  if (parent_) parent_->children_.push_back(this);
}

std::string TFolder::Path() const {
  TSiteInformation* site = Site();
  if (!site || site->Unsupported(ufPWD)) return name_;
  const char s = site->PathSeparator;
  std::vector<const TFolder*> chain;
  // The topmost folder has no parent and adds no name: "docs" in "pub" below it gives
  // "/pub/docs/", and the topmost folder itself gives "/".
  for (const TFolder* f = this; f && f->parent_; f = f->parent_) chain.push_back(f);
  std::string path(1, s);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += (*it)->name_;
    path += s;
  }
  // Drive paths carry no leading backslash: "\C:\data\" becomes "C:\data\".
  if (s == '\\' && path.size() >= 3 && path[2] == ':') path.erase(0, 1);
  return path;
}

std::string TFolder::FullPath(const std::string& name) const {
  TSiteInformation* site = Site();
  if (!site) return Path() + name;
  std::string text = site->PathPrefix + Path() + name + site->PathSuffix;
  if (const char q = site->PathQuoteChar) {
    // Quote characters inside the text are doubled: with a double quote as the quote character,
    // /pub/a"b becomes "/pub/a""b".
    std::string quoted(1, q);
    for (char c : text) {
      quoted += c;
      if (c == q) quoted += q;
    }
    quoted += q;
    return quoted;
  }
  return text;
}

int TFolder::IndexOfEntry(const std::string& name) const {
  for (int32_t i = 0; i < entryCount_; ++i)
    if (entries_[static_cast<size_t>(i)]->Name == name) return i;
  return -1;
}

bool TFolder::IsCached() const {
  TSiteInformation* site = Site();
  return site && HasCachedFolder(*site, Path());
}

bool TFolder::IsCacheValid() const {
  TSiteInformation* site = Site();
  return site && IsFolderCacheValid(*site, Path());
}

void TFolder::RemoveFromCache() {
  DebugLog("TFolder.RemoveFromCache(%s)", {Path()}, 8);
  if (TSiteInformation* site = Site()) RemoveCachedFolder(*site, Path());
  // A folder without a parent stays, even when it is idle and has no children.
  if (!active_ && parent_ && children_.empty()) delete this;
}

void TFolder::Subscribe(TSubscriber callback, void* data) { subscribers_.emplace_back(callback, data); }

void TFolder::Unsubscribe(TSubscriber callback, void* data) {
  // Searched from the end, so of several equal pairs only the latest goes.
  for (size_t i = subscribers_.size(); i-- > 0;)
    if (subscribers_[i].first == callback && subscribers_[i].second == data) {
      subscribers_.erase(subscribers_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

void TFolder::Notify(int kind) {
  // Walking backwards lets a callback unsubscribe itself without another being skipped; the bounds
  // check covers one that removes several. The pair is copied because such a change can move the
  // vector's contents. A callback that throws is unsubscribed and the pass goes on.
  for (size_t i = subscribers_.size(); i-- > 0;) {
    if (i >= subscribers_.size()) continue;
    const auto pair = subscribers_[i];
    try {
      pair.first(pair.second, this, kind);
    } catch (...) {
      ReportCurrentException();
      Unsubscribe(pair.first, pair.second);
    }
  }
}

}  // namespace ferlo
