/*
 * Runs a host's transfers and folder listings through the queue of a site. A request binds a site
 * and its server, adds one item to the pending items, submits it and returns. Workers report
 * through the queue hooks, which the single manager routes to the object named by the site's
 * UserData; window messages then carry the news to the host's event handlers. currentItem_,
 * listItem_ and listProc_ hold the state of the one request allowed at a time. Binding overrides
 * site settings, and ClearDependancies gives a stored profile its own values back before letting
 * go of it.
 */
#include "boundary/ferlo_transfer.h"

#include <algorithm>
#include <mutex>

#include "boundary/host/ferlo_components.h"
#include "ftp/folder.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_login.h"
#include "ftp/ftp_server.h"
#include "http/http_server.h"
#include "net/tls_layer.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "queue/queue_manager.h"
#include "rtl/debug_log.h"
#include "rtl/stream.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "util/numbers.h"
#include "util/paths.h"
#include "util/texts.h"
#include "util/url.h"

namespace ferlo {

namespace {

// Created by the first transfer object and deleted after the last one; it is set and cleared under
// g_managerLock.
TFerloTransferManager* g_manager = nullptr;
// The hooks read the list from workers while the host's thread changes it.
std::mutex g_managerLock;

// The host may pass null for a text; building a std::string from null is undefined, so null
// becomes empty.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// The folder part with its trailing separator, and the name after it.
std::string FolderPart(const std::string& path) {
  // Only '/' separates: "/tmp/a.txt" gives "/tmp/", and a plain "a.txt" gives an empty folder.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
std::string NamePart(const std::string& path) {
  // The other half of the same split: "/tmp/a.txt" gives "a.txt", and a path that ends in '/'
  // gives an empty name.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A published property's value from its text; false when it does not fit.
bool SetPropertyText(TPersistent& object, const TPropInfo& p, const std::string& value) {
  // Every refusal in this function comes before the setter is called, so false means that the
  // object is unchanged.
  if (!p.Writable) return false;
  switch (p.Kind) {
    case pkBoolean:
      if (!p.SetOrd) return false;
      if (SameText(value, "True") || value == "1")
        p.SetOrd(object, 1);
      else if (SameText(value, "False") || value == "0")
        p.SetOrd(object, 0);
      else
        return false;
      return true;
    case pkInteger:
    case pkInt64: {
      if (!p.SetOrd) return false;
      // The sign is taken off before parsing and put back after it: "-5" is parsed as "5" and then
      // negated.
      const bool negative = !value.empty() && value[0] == '-';
      int64_t v = 0;
      if (!ParseDecimal(std::string_view(value).substr(negative ? 1 : 0), v)) return false;
      if (negative) v = -v;
      // An Unsigned32 property has the bounds 0 to 0xFFFFFFFF in place of its MinValue and
      // MaxValue, so "-1" is refused. The bounds apply to pkInteger; a pkInt64 value passes once
      // it has parsed.
      const int64_t low = p.Unsigned32 ? 0 : p.MinValue;
      const int64_t high = p.Unsigned32 ? int64_t{0xFFFFFFFF} : p.MaxValue;
      if (p.Kind == pkInteger && (v < low || v > high)) return false;
      p.SetOrd(object, v);
      return true;
    }
    case pkEnum: {
      if (!p.SetOrd || !p.Enum) return false;
      // The index of the name is stored as the ordinal, so the name table must follow the order of
      // the enumerators.
      const int index = p.Enum->IndexOf(value);
      if (index < 0) return false;
      p.SetOrd(object, index);
      return true;
    }
    case pkString:
      if (!p.SetStr) return false;
      p.SetStr(object, value);
      return true;
    // The remaining kinds, such as objects, collections and string lists, cannot be set from a
    // text here.
    default:
      return false;
  }
}

}  // namespace

// Null while no transfer object exists.
TFerloTransferManager* FerloTransferManager() { return g_manager; }

namespace {

// A file URL stays a link until the queue resolves it; a copy of one is a
// file transfer about to start all the same.
bool HasFileLinkToTransfer(TTransferQueueItems& items) {
  // Held for the whole walk, so that the count and the items stay in step while other threads add
  // items under the same lock.
  TCollectionLock l(items);
  for (int i = 0; i < items.Count(); ++i) {
    TTransferQueueItem* item = items.Item(i);
    if (item->ItemType == itLink && item->IsCopyOrMove() && item->Submitted && !item->IsCompleted() &&
        !item->IsFailed())
      return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIntfFerloBaseTransfer

TIntfFerloBaseTransfer::TIntfFerloBaseTransfer(TComponent* aComponent) : TInterfacedFerloObject(aComponent) {
  // The lock covers the test, the creation and the registration together, so two objects made at
  // the same time share one manager. Creating the manager also installs the queue hooks.
  std::lock_guard<std::mutex> g(g_managerLock);
  if (!g_manager) g_manager = new TFerloTransferManager();
  g_manager->Add(this);
}

TIntfFerloBaseTransfer::~TIntfFerloBaseTransfer() {
  // The manager is taken out of g_manager under the lock but deleted after it. Its destructor
  // replaces the queue hooks, and a hook may itself be taking g_managerLock in
  // FindTransferForSiteInfo.
  TFerloTransferManager* gone = nullptr;
  {
    std::lock_guard<std::mutex> g(g_managerLock);
    if (g_manager && g_manager->Remove(this)) {
      gone = g_manager;
      g_manager = nullptr;
    }
  }
  delete gone;
}

uint32_t TIntfFerloBaseTransfer::Release() {
  // A count of 1 means that this call drops the last reference. The clean-up runs here and not in
  // the destructor, because ClearDependancies is overridden and the override needs the whole
  // derived object. cleared_ is set first, so that an AddRef and Release pair during the clean-up
  // does not start it again.
  if (RefCount() == 1 && !cleared_) {
    cleared_ = true;
    try {
      ClearDependancies();
    } catch (...) {
      DebugLogCurrentException("TIntfFerloBaseTransfer.BeforeDestruction", 4);
    }
  }
  return TInterfacedFerloObject::Release();
}

// The cast is unchecked: the component given to the constructor must be a TFerloBaseTransfer.
TFerloBaseTransfer* TIntfFerloBaseTransfer::Host() const { return static_cast<TFerloBaseTransfer*>(Component()); }

void TIntfFerloBaseTransfer::SetTimeOut(int32_t value) {
  if (value == timeOut_) return;
  // Kept even with no site bound; InitializeSiteInfoProperties applies it when one is.
  timeOut_ = value;
  ApplyTimeOut();
}

void TIntfFerloBaseTransfer::SetQueueResolving(TQueueResolving value) {
  queueResolving_ = value;
  ApplyQueueResolving();
}

// Binds the site and server for a request and reuses the bound site when it is the same one. A
// site path wins over the URL and counts as FTP. allowed is a mask of apFTP and apHTTP. An unfit
// path, URL or protocol returns false before the bound site is touched.
bool TIntfFerloBaseTransfer::SetupSiteInfo(const std::string& sitePath, const std::string& serverURL,
                                           uint8_t allowed) {
  DebugLog("%s.SetupSiteInfo(SitePath = %s, ServerURL = %s)",
           {ClassName(), sitePath, MaskURLPassword(serverURL, true)}, 5);
  TURLParts parts;
  uint8_t protocol = apFTP;
  if (!sitePath.empty()) {
    if (!platform::FileExists(sitePath)) return false;
  } else {
    if (!ParseURL(serverURL, GlobalOptions().AnonymousEmail, parts) || parts.Host.empty()) return false;
    if (parts.Protocol == ipFTP)
      protocol = apFTP;
    else if (parts.Protocol == ipHTTP || parts.Protocol == ipHTTPS)
      protocol = apHTTP;
    else
      return false;
  }
  if (!(allowed & protocol)) return false;

  if (siteInfo_) {
    // A profile is recognised by its file name, a URL's site by host, port, user name and password
    // together. A second URL that differs only in the port, 2121 instead of 21, therefore drops
    // the first site.
    bool keep;
    if (!sitePath.empty()) {
      keep = SameText(siteInfo_->FileName(), sitePath);
    } else {
      // The password exactly: another spelling is another log-in.
      keep = SameText(siteInfo_->HostName(), parts.Host) && siteInfo_->Port == parts.Port &&
             SameText(siteInfo_->UserName(), parts.UserName) && siteInfo_->Password() == parts.Password;
    }
    // Sets siteInfo_ to null, which sends the code into the binding block that follows.
    if (!keep) ClearDependancies();
  }

  if (!siteInfo_) {
    TSiteInformation* site = sitePath.empty()
                                 ? CreateQuickConnectSite(parts.Host, parts.Port, parts.UserName, parts.Password)
                                 : FindSite(sitePath);
    if (!site) return false;
    // This object's own reference; ClearDependancies or AdoptSiteInfo releases it.
    site->AddRef();
    siteInfo_ = site;
    InitializeSiteInfoProperties();
    // Runs only when a site is newly bound, so a later URL on the same site leaves the initial
    // folder alone. With a site path, parts was never filled and the profile keeps its own
    // folders.
    if (!parts.Folder.empty()) {
      siteInfo_->SetInitialServerFoldersOverRidden(true);
      siteInfo_->OwnInitialServerFolders().Clear();
      siteInfo_->OwnInitialServerFolders().Add(parts.Folder);
    }
  }

  // Chosen again on every request: a kept site may now be asked for the other protocol, and
  // SetServer then swaps the servers.
  TSiteServer* server =
      protocol == apHTTP ? FindOrCreateSiteServer(siteInfo_, TSiteServer::ClassOf<THTTPServer>())
                         : FindOrCreateSiteServer(siteInfo_, TSiteServer::ClassOf<TFTPServer>());
  SetServer(server);
  DebugLog("%s.SetupSiteInfo Completed. Server = %.8x, SiteInfo = %.8x",
           {ClassName(), static_cast<const void*>(boundServer_), static_cast<const void*>(siteInfo_)}, 5);
  return boundServer_ != nullptr;
}

// Adds no reference itself, so the caller hands its own over. The old site is released only after
// siteInfo_ points to the new one.
void TIntfFerloBaseTransfer::AdoptSiteInfo(TSiteInformation* site) {
  TSiteInformation* old = siteInfo_;
  siteInfo_ = site;
  if (old && old != site) old->Release();
}

void TIntfFerloBaseTransfer::InitializeSiteInfoProperties() {
  DebugLog("%s.InitializeSiteInfoProperties(Self = %.8x, SiteInfo = %.8x)",
           {ClassName(), static_cast<const void*>(this), static_cast<const void*>(siteInfo_)}, 5);
  // The mark by which FindTransferForSiteInfo leads the queue hooks back to this object.
  siteInfo_->UserData = this;
  // A temporary site is never written; a stored profile gets its own back.
  if (!siteInfo_->IsTemporary()) {
    // Saved before the overrides that follow are written. Each flag stands before its value, so
    // the backward walk in RestoreSite writes the value first and the original flag last.
    for (const char* name :
         {"MaxConnectionAttemptsOverRidden", "MaxConnectionAttempts", "MaxConnectionCountOverRidden",
          "MaxConnectionCount", "MaxDownloadAttemptsOverRidden", "MaxDownloadAttempts", "MaxUploadAttemptsOverRidden",
          "MaxUploadAttempts", "ResponseTimeOutOverRidden", "ResponseTimeOut"})
      Remember(name);
    // These three are plain fields and not saved through Remember; the flag tells RestoreSite that
    // the copies hold real values.
    savedFields_ = true;
    savedSoundEvents_ = siteInfo_->SoundEventsEnabled;
    savedQueueResolving_ = siteInfo_->QueueResolving;
    savedTransferMode_ = siteInfo_->TransferMode;
  }
  // One attempt and one connection, as the object runs one request at a time: a failure is
  // reported at once instead of being tried again. The host's own properties are applied further
  // down and can replace these values.
  siteInfo_->SetMaxConnectionAttemptsOverRidden(true);
  siteInfo_->SetMaxConnectionAttempts(1);
  siteInfo_->SetMaxConnectionCountOverRidden(true);
  siteInfo_->SetMaxConnectionCount(1);
  siteInfo_->SetMaxDownloadAttemptsOverRidden(true);
  siteInfo_->SetMaxDownloadAttempts(1);
  siteInfo_->SetMaxUploadAttemptsOverRidden(true);
  siteInfo_->SetMaxUploadAttempts(1);
  siteInfo_->SoundEventsEnabled = false;
  ApplyQueueResolving();
  ApplyTransferMode();
  ApplyTimeOut();
  // Last, so that what the host set wins over the values above. The result is not looked at: a
  // value the site refuses is skipped and the rest still apply.
  for (const auto& [name, value] : siteProperties_) ApplySiteProperty(name, value);
  DebugLog("%s.InitializeSiteInfoProperties(Done)", {ClassName()}, 5);
}

void TIntfFerloBaseTransfer::Remember(const std::string& name) {
  if (!siteInfo_ || siteInfo_->IsTemporary()) return;
  const TPropInfo* p = siteInfo_->Properties().Find(name);
  if (!p) return;
  // Only the first value seen is kept. When the host sets ResponseTimeOut after binding, the entry
  // made at binding stays; saving again would record this object's override as the profile's own
  // value.
  for (const TSavedProperty& s : saved_)
    if (s.Info == p) return;
  // A string property is saved as text and any other kind as an ordinal; RestoreSite uses the same
  // split. A property without a getter for its form is not saved.
  TSavedProperty s{p, 0, std::string()};
  if (p->Kind == pkString) {
    if (!p->GetStr) return;
    s.Text = p->GetStr(*siteInfo_);
  } else {
    if (!p->GetOrd) return;
    s.Ord = p->GetOrd(*siteInfo_);
  }
  saved_.push_back(std::move(s));
}

void TIntfFerloBaseTransfer::RestoreSite() {
  if (siteInfo_) {
    // Undone in the reverse order of saving, straight through the setters, so neither Remember nor
    // the override flags are involved again.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->Info->Kind == pkString) {
        if (it->Info->SetStr) it->Info->SetStr(*siteInfo_, it->Text);
      } else if (it->Info->SetOrd) {
        it->Info->SetOrd(*siteInfo_, it->Ord);
      }
    }
    if (savedFields_) {
      siteInfo_->SoundEventsEnabled = savedSoundEvents_;
      siteInfo_->QueueResolving = savedQueueResolving_;
      siteInfo_->TransferMode = savedTransferMode_;
    }
  }
  // Emptied even when no site is bound, so that the next site cannot receive this one's values.
  saved_.clear();
  savedFields_ = false;
}

// Sets one property on the bound site and raises its companion flag when there is one:
// "MaxDownloadSpeedInBPS" goes with "MaxDownloadSpeedInBPSOverRidden". Returns false with no site,
// for an unknown name or for a value that does not fit.
bool TIntfFerloBaseTransfer::ApplySiteProperty(const std::string& name, const std::string& value) {
  if (!siteInfo_) return false;
  const TPropInfo* p = siteInfo_->Properties().Find(name);
  if (!p) return false;
  const TPropInfo* flag = siteInfo_->Properties().Find(name + "OverRidden");
  // The old value and the old flag are both saved before the first write, so RestoreSite can undo
  // the change.
  Remember(name);
  if (flag) Remember(flag->Name);
  if (!SetPropertyText(*siteInfo_, *p, value)) return false;
  // Raised only once the value was accepted; a refused value leaves the flag as it was.
  if (flag && flag->SetOrd) flag->SetOrd(*siteInfo_, 1);
  return true;
}

bool TIntfFerloBaseTransfer::SetSiteProperty(const std::string& name, const std::string& value) {
  // A password never goes to the debug log.
  DebugLog("%s.SetSiteProperty(%s = %s)", {ClassName(), name, SameText(name, "Password") ? std::string("*****") : value}, 5);
  // Looks in the class's table, not in a site's, because a name must be checkable before any site
  // is bound.
  const TPropInfo* p = TSiteInformation::PropertyTable().Find(name);
  if (!p || p->Kind == pkObject || p->Kind == pkCollection || p->Kind == pkStringList) return false;
  {
    if (siteInfo_) {
      // A value the bound site refuses is not stored, so it is not tried again on later sites.
      if (!ApplySiteProperty(name, value)) return false;
    } else {
      // No site yet: the value's form is checked when the site is bound.
      switch (p->Kind) {
        case pkBoolean:
          if (!(SameText(value, "True") || SameText(value, "False") || value == "1" || value == "0")) return false;
          break;
        case pkEnum:
          if (!p->Enum || p->Enum->IndexOf(value) < 0) return false;
          break;
        case pkInteger:
        case pkInt64: {
          // Checks the digits and the unsigned bounds only: "-1" is refused for an Unsigned32
          // property. MinValue and MaxValue are compared in SetPropertyText when the site is
          // bound.
          int64_t v = 0;
          const bool negative = !value.empty() && value[0] == '-';
          if (!ParseDecimal(std::string_view(value).substr(negative ? 1 : 0), v)) return false;
          if (p->Unsigned32 && (negative || v > int64_t{0xFFFFFFFF})) return false;
          break;
        }
        case pkString: break;
        default: return false;
      }
    }
  }
  // One entry per name, compared without case; a repeated name replaces the value in place, so a
  // later site gets only the latest one.
  for (auto& kv : siteProperties_)
    if (SameText(kv.first, name)) {
      kv.second = value;
      return true;
    }
  siteProperties_.emplace_back(name, value);
  return true;
}

void TIntfFerloBaseTransfer::ApplyQueueResolving() {
  if (!siteInfo_) return;
  uint8_t value = 2;
  switch (queueResolving_) {
    // The default depends on the host: with an OnQueueProgress handler the site gets 0, without
    // one it gets 2 like qrDisabled. The handler is looked at now, so one added later counts from
    // the next call of this method.
    case qrDefault: value = Host()->OnQueueProgress() ? 0 : 2; break;
    case qrEnabled: value = 1; break;
    case qrDisabled: value = 2; break;
  }
  siteInfo_->QueueResolving = value;
}

void TIntfFerloBaseTransfer::SetTransferModeOverride(uint8_t mode) {
  // Back to the options: the site in use loses the mode set before.
  if (mode == 0 && transferMode_ != 0 && siteInfo_) siteInfo_->TransferMode = 0;
  // Assigned after the test above, which needs the mode that was set before.
  transferMode_ = mode;
  ApplyTransferMode();
}

void TIntfFerloBaseTransfer::ApplyTransferMode() {
  // A mode the host never set leaves the site's as it is.
  if (siteInfo_ && transferMode_ != 0) siteInfo_->TransferMode = transferMode_;
}

void TIntfFerloBaseTransfer::ApplyTimeOut() {
  // Before a site is bound the value simply waits in timeOut_.
  if (!siteInfo_) return;
  siteInfo_->SetResponseTimeOutOverRidden(true);
  siteInfo_->SetResponseTimeOut(timeOut_);
}

void TIntfFerloBaseTransfer::SetServer(TInternetServer* server) {
  if (server == boundServer_) return;
  DebugLog("%s.SetServer(Old = %.8x, New = %.8x)",
           {ClassName(), static_cast<const void*>(boundServer_), static_cast<const void*>(server)}, 5);
  if (boundServer_) {
    // Both hooks capture this object, so they come off before the old server is let go; its
    // earlier log hook is put back.
    boundServer_->SetOnDestroy(nullptr);
    boundServer_->SetOnLogInformation(previousLogHook_);
    previousLogHook_ = nullptr;
  }
  boundServer_ = server;
  if (server) {
    server->SetOnDestroy([this](TInternetServer* s) { ServerDestroy(s); });
    // Read before the new hook goes in. ServerLogInformation passes each line on to it; read
    // afterwards, it would be our own hook, calling itself without end.
    previousLogHook_ = server->OnLogInformation();
    server->SetOnLogInformation([this](TInternetServer* s, TSocketConnection* c, const std::string& text,
                                       TLogInfoType type) { ServerLogInformation(s, c, text, type); });
  }
}

void TIntfFerloBaseTransfer::ServerDestroy(TInternetServer* server) {
  DebugLog("%s.ServerDestroy(Self = %.8x, Server = %.8x)",
           {ClassName(), static_cast<const void*>(this), static_cast<const void*>(server)}, 5);
  // Called while the server is being destroyed; unbinding here keeps boundServer_ from pointing at
  // a freed object.
  SetServer(nullptr);
}

void TIntfFerloBaseTransfer::ServerLogInformation(TInternetServer* server, TSocketConnection* connection,
                                                  const std::string& text, TLogInfoType type) {
  DebugLog("%s.ServerLogInformation(%s)", {ClassName(), text}, 8);
  if (previousLogHook_) previousLogHook_(server, connection, text, type);
  // A prefix test, so this depends on the exact wording of the error text. QueueCompleted reads
  // the flag to tell a connection that gave up from a queue that is merely busy.
  if (type == liError && text.rfind("Unable to connect to ", 0) == 0) connectFailed_ = true;
  if (type == liCommand || type == liReply || type == liError) {
    // The lines and the listing code that reads them may run in different threads, so the three
    // texts are shared under logLock_.
    std::lock_guard<std::mutex> g(logLock_);
    if (type == liError) lastErrorLine_ = text;
    // Pairs a reply with the command before it: "CWD /pub/x" followed by "550 No such folder"
    // leaves "/pub/x" in refusedChange_. A first character of 4 or 5 marks the refusal.
    if (type == liCommand)
      lastCommand_ = text;
    else if (!text.empty() && (text[0] == '4' || text[0] == '5') &&
             (lastCommand_.rfind("CWD ", 0) == 0 || lastCommand_.rfind("XCWD ", 0) == 0))
      refusedChange_ = lastCommand_.substr(lastCommand_.find(' ') + 1);
  }
  // logLock_ is already released here, so a handler that calls back into this object cannot block
  // on it.
  const TTransferLogInfoEvent& handler = Host()->OnLogInformation();
  if (handler) handler(Host(), text, type);
}

void TIntfFerloBaseTransfer::ResetLogState() {
  std::lock_guard<std::mutex> g(logLock_);
  // Cleared before a listing starts, so that an earlier refusal or error is not given as its
  // reason.
  refusedChange_.clear();
  lastErrorLine_.clear();
}

std::string TIntfFerloBaseTransfer::LastErrorLine() {
  std::lock_guard<std::mutex> g(logLock_);
  return lastErrorLine_;
}

std::string TIntfFerloBaseTransfer::TakeRefusedFolderChange() {
  std::lock_guard<std::mutex> g(logLock_);
  std::string folder;
  // The swap empties the stored folder, so a refusal is reported once.
  folder.swap(refusedChange_);
  return folder;
}

void TIntfFerloBaseTransfer::WaitForWorkers(TInternetServer& server) {
  // A worker may still be ending the run it reported, and the queue reads the
  // server meanwhile: the server goes once no thread works with it. What the
  // workers send this thread meanwhile is served.
  auto busy = [&] {
    // Held only for the look at the connections and dropped before each wait, so that a worker can
    // take it and finish.
    platform::Guard g(server.Lock());
    for (TSocketConnection* c : server.Connections())
      if (c->InProcess()) return true;
    return false;
  };
  const uint32_t start = platform::GetTickCount();
  // Unsigned subtraction survives the wrap of the tick counter: from 0xFFFFFFF0 to 0x10 gives
  // 0x20, 32 ms. After kWorkerEndMilliseconds the caller goes on even if a connection is still in
  // process.
  while (busy() && platform::GetTickCount() - start < kWorkerEndMilliseconds) {
    platform::WaitMessage(10);
    platform::ProcessMessages();
  }
}

// The order matters: workers end, idle connections close, the server goes, messages already posted
// are handled, and only then is the site restored and released. Each risky step catches its own
// exceptions, so a failure in one does not leave the site bound.
void TIntfFerloBaseTransfer::ClearDependancies() {
  DebugLogText("TIntfFerloBaseTransfer.ClearDependancies", 5);
  bool destroyed = true;
  if (TInternetServer* server = boundServer_) {
    WaitForWorkers(*server);
    try {
      // Idle connections say goodbye before the server goes: its destruction
      // holds the server's lock, and a QUIT sent there would take a
      // connection's lock under it, the reverse of a worker's order.
      std::vector<TSocketConnection*> idle;
      while (TSocketConnection* c = server->CheckForAvailableConnections(icaReturn, false)) idle.push_back(c);
      for (TSocketConnection* c : idle) c->Disconnect();
    } catch (...) {
      DebugLogCurrentException("TIntfFerloBaseTransfer.ClearDependancies", 4);
    }
    try {
      // Its destruction closes the connections and unbinds it through ServerDestroy.
      TInternetServer::Free(server);
    } catch (...) {
      DebugLogCurrentException("TIntfFerloBaseTransfer.ClearDependancies", 4);
      // With the server perhaps still there, the posted messages are left for the normal message
      // loop.
      destroyed = false;
    }
    // ServerDestroy has usually cleared both by now; this covers a destruction that threw before
    // reaching it.
    boundServer_ = nullptr;
    previousLogHook_ = nullptr;
  }
  if (destroyed) {
    try {
      // Completions already posted are handled while the site is still held.
      ProcessAppMessages();
    } catch (...) {
      DebugLogCurrentException("TIntfFerloBaseTransfer.ClearDependancies", 4);
    }
  }
  if (siteInfo_) {
    // Another object may have bound the same site since and put its own mark there, which must
    // stay.
    if (siteInfo_->UserData == this) siteInfo_->UserData = nullptr;
    RestoreSite();
    TSiteInformation* site = siteInfo_;
    // Set to null before Release, so that code run by the release finds no bound site. RestoreSite
    // comes earlier because it still needs the pointer.
    siteInfo_ = nullptr;
    site->Release();
  }
}

void TIntfFerloBaseTransfer::ItemProgress(TTransferQueueItem& item) {
  if (!Host()->OnProgress() || !item.IsFileTransfer()) return;
  TTransferProgress* progress = item.Progress();
  if (!progress) return;
  // Read once, so the flag for the end and the message carry the same stage even if a worker moves
  // on in between.
  const uint8_t stage = progress->Stage.load();
  lastStageWasEnd_ = stage == psFinished;
  // Sent and not posted, because the message carries a bare item pointer that must stay valid
  // until DoItemProgress is done with it.
  platform::SendMessage(Window(), WM_ITEMPROGRESS, reinterpret_cast<uintptr_t>(&item), stage);
}

void TIntfFerloBaseTransfer::QueueItemCompleted(TTransferQueueItem& item) {
  // Makes sure that the host sees a final stage: sent only when the last progress report was not
  // already psFinished.
  if (!lastStageWasEnd_ && Host()->OnProgress() && item.IsFileTransfer())
    platform::SendMessage(Window(), WM_ITEMPROGRESS, reinterpret_cast<uintptr_t>(&item), psFinished);
}

void TIntfFerloBaseTransfer::DoItemProgress(TTransferQueueItem& item, int32_t stage) {
  const TTransferProgressEvent& handler = Host()->OnProgress();
  if (!handler) return;
  TTransferItem record;
  // The texts live until the handler returns.
  std::string texts[7];
  // Fills one side of the record and keeps its texts in three strings: 0 to 2 for the source, 3 to
  // 5 for the destination, and 6 for the status. The record holds only pointers into them.
  auto fill = [&](TSiteDescription& side, TTransferItemSide& out, std::string* t) {
    out.SiteType = side.SiteType;
    t[0] = side.Folder();
    t[1] = side.Name;
    t[2] = side.URL();
    out.Folder = t[0].c_str();
    out.Name = t[1].c_str();
    out.URL = t[2].c_str();
    out.Stream = side.Stream();
    out.Size = side.Size();
    out.Date = side.Date();
  };
  if (item.HasSource()) fill(item.Source(), record.Source, texts);
  if (item.HasDestination()) fill(item.Destination(), record.Destination, texts + 3);
  record.PercentDone = item.PercentDone();
  record.Completed = item.IsCompleted();
  record.Failed = item.IsFailed();
  record.Aborted = item.Aborted.load();
  texts[6] = item.Status();
  record.Status = texts[6].c_str();
  handler(Host(), static_cast<TProgressStage>(stage), record);
  // A handler that cleared a stream took it over.
  auto takeBack = [](TSiteDescription& side, TStream* stream) {
    if (stream == side.Stream()) return;
    // Read before the first SetStream, whose second argument changes this very setting.
    const bool external = side.StreamIsExternal();
    side.SetStream(side.Stream(), true);  // let go of the old one without freeing it
    side.SetStream(stream, external);
  };
  if (item.HasSource()) takeBack(item.Source(), record.Source.Stream);
  if (item.HasDestination()) takeBack(item.Destination(), record.Destination.Stream);
}

void TIntfFerloBaseTransfer::WndProc(platform::TMessage& msg) {
  try {
    switch (msg.Msg) {
      case WM_ITEMPROGRESS:
        DoItemProgress(*reinterpret_cast<TTransferQueueItem*>(msg.WParam), static_cast<int32_t>(msg.LParam));
        return;
      case WM_QUEUEPROGRESS: {
        auto* manager = reinterpret_cast<TTransferQueueManager*>(msg.WParam);
        const TQueueProgressEvent& handler = Host()->OnQueueProgress();
        const TQueueProgressData& data = manager->ProgressData();
        // The run may have ended by the time the message is handled; the host then hears nothing.
        if (!data.Active || !handler) return;
        TQueueProgressInfo info;
        info.BytesDone = data.BytesDone;
        info.BytesTotal = data.BytesTotal;
        info.FilesDone = data.FilesDone;
        info.FilesTotal = data.FilesTotal;
        info.TransferRate = data.TransferRate;
        info.ElapsedSeconds = data.ElapsedSeconds;
        info.RemainingSeconds = data.RemainingSeconds;
        handler(Host(), info);
        return;
      }
      case WM_QUEUESTARTING:
        if (const TNotifyEvent& handler = Host()->OnQueueStarting()) handler(Host());
        return;
      case WM_QUEUECOMPLETED:
        WMQueueCompleted(msg);
        return;
      case WM_CONNECTFAILED:
        // The exchange clears the flag as it reads it, so several queued messages for one failure
        // end the transfer only once.
        if (connectFailed_.exchange(false)) ConnectionGaveUp();
        return;
      default:
        break;
    }
  } catch (...) {
    // Nothing may cross the message dispatch.
    DebugLogCurrentException("TIntfFerloBaseTransfer.WndProc", 4);
    return;
  }
  TInterfacedFerloObject::WndProc(msg);
}

void TIntfFerloBaseTransfer::WMQueueCompleted(platform::TMessage& msg) {
  const auto flags = static_cast<TQueueCompletionFlags>(msg.LParam);
  DebugLog("%s.WMQueueCompleted. Flags = %d", {ClassName(), static_cast<int32_t>(flags)}, 7);
  const bool dataTransferred = msg.WParam != 0;
  // A run that neither failed nor was aborted is reported only if it moved data, so a plain
  // listing run stays silent towards OnQueueCompleted.
  if (flags != qcAborted && flags != qcFailed && !dataTransferred) return;
  if (const TNotifyEvent& handler = Host()->OnQueueCompleted()) handler(Host());
}

// ---------------------------------------------------------------------------
// TIntfFerloTransfer

void* TIntfFerloTransfer::GetInterface(const TGUID& iid) {
  // The result is an untyped pointer, so the cast must pick the right base part. The base transfer
  // interface goes through IFerloTransfer, which derives from it; the options interface is a
  // separate base.
  if (iid == IID_IFerloTransfer || iid == IID_IFerloBaseTransfer) return static_cast<IFerloTransfer*>(this);
  if (iid == IID_IFerloTransferOptions) return static_cast<IFerloTransferOptions*>(this);
  return TIntfFerloBaseTransfer::GetInterface(iid);
}

void TIntfFerloTransfer::WndProc(platform::TMessage& msg) {
  if (msg.Msg == WM_FOLDERLISTED) {
    try {
      // Answers a listing found in the cache, which has no queue item. If it was dropped in the
      // meantime, listProc_ is null and nothing happens.
      if (listItem_ == nullptr && listProc_) AnswerListing(cachedFolder_, true, "");
    } catch (...) {
      DebugLogCurrentException("TIntfFerloTransfer.WndProc", 4);
    }
    return;
  }
  TIntfFerloBaseTransfer::WndProc(msg);
}

bool TIntfFerloTransfer::SetSitePath(const char* sitePath) {
  const std::string path = Text(sitePath);
  DebugLog("%s.SetSitePath(%s)", {ClassName(), path}, 5);
  // An empty path is accepted and returns to the URL's server. The site already bound stays until
  // the next request compares it in SetupSiteInfo.
  if (!path.empty() && !platform::FileExists(path)) return false;
  sitePath_ = path;
  return true;
}

bool TIntfFerloTransfer::SetSiteProperty(const char* name, const char* value) {
  return TIntfFerloBaseTransfer::SetSiteProperty(Text(name), Text(value));
}

void TIntfFerloTransfer::SetVerifyCertificates(bool verify) {
  DebugLog("%s.SetVerifyCertificates(%d)", {ClassName(), verify}, 5);
  // The TLS layer's check is process-wide.
  SetTLSVerification(verify);
}

std::string TIntfFerloTransfer::SideURL(const std::string& url) const {
  if (sitePath_.empty() || url.find("://") != std::string::npos) return url;
  // The host part only has to parse: the item's sides belong to the queue's site.
  return "ftp://profile" + std::string(url.empty() || url[0] != '/' ? "/" : "") + url;
}

bool TIntfFerloTransfer::SetTransferMode(int32_t mode) {
  DebugLog("%s.SetTransferMode(%d)", {ClassName(), mode}, 5);
  if (mode < tmAuto || mode > tmLocal) return false;
  SetTransferModeOverride(static_cast<uint8_t>(mode));
  return true;
}

bool TIntfFerloTransfer::ListFolder(const char* url, TFolderListedProc proc, void* data) {
  const std::string u = SideURL(Text(url));
  DebugLog("%s.ListFolder(%s)", {ClassName(), MaskURLPassword(u, true)}, 5);
  if (!proc) return false;
  TURLParts parts;
  if (!ParseURL(u, "", parts) || parts.Protocol != ipFTP || parts.Host.empty()) return false;
  // Also refuses while a transfer or another listing is still open.
  if (!PrepareSite(u, apFTP)) return false;
  auto* server = dynamic_cast<TFTPServer*>(BoundServer());
  auto* manager = SiteInfo() ? dynamic_cast<TTransferQueueManager*>(SiteInfo()->GetQueueManager()) : nullptr;
  if (!server || !manager) return false;
  // A server path from the root, as the queue's sides take it; "/%2F..."
  // decodes to "//..." and means the same.
  std::string folder = parts.Folder + (parts.FileName.empty() ? "" : "/" + parts.FileName);
  // Brings the spellings to one form: "//pub" loses a slash, "pub" gains one, and "/pub/" loses
  // its last. The root "/" stays, because trailing slashes are cut only while more than one
  // character is left.
  if (folder.rfind("//", 0) == 0) folder.erase(0, 1);
  if (folder.empty() || folder[0] != '/') folder.insert(0, "/");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!IsSafeCommandArgument(folder)) return false;
  // From here until AnswerListing clears it, listProc_ makes PrepareSite refuse further requests,
  // so each later way out must either keep it for an answer or reset it.
  listProc_ = proc;
  listData_ = data;
  ResetLogState();
  {
    TFolder* cached = server->FindFolder(folder, false);
    if (cached && cached->IsCacheValid()) {
      DebugLog("%s.ListFolder: answered from the folder cache", {ClassName()}, 5);
      // The path is copied and the folder looked up again when answering, since the cache may
      // change before the message is handled. Posting lets ListFolder return true before the
      // host's procedure runs.
      cachedFolder_ = cached->Path();
      platform::PostMessage(Window(), WM_FOLDERLISTED, 0, 0);
      return true;
    }
  }
  TTransferQueueItem* item;
  {
    // The item is filled in under the collection's lock, so another thread that takes it does not
    // find the item half set up.
    TCollectionLock l(manager->PendingItems());
    item = manager->PendingItems().AddFolder();
    item->Operation = toListFolder;
    item->ListPurpose = lpUpdate;
    item->MaxCacheNestingLevel = 0;
    item->Source().SiteType = stFTPServer;
    item->Source().SetFolder(folder == "/" ? folder : folder + "/");
  }
  item->OnItemCompleted = [this](TTransferQueueItem& i) { QueueItemCompleted(i); };
  // Both are set before the submission, because the item may complete before SubmitItem returns
  // and QueueItemCompleted recognises it by these pointers.
  currentItem_ = item;
  listItem_ = item;
  if (!item->SubmitItem(true)) {
    DebugLog("%s.ListFolder: the queue refused the item", {ClassName()}, 3);
    // Clears what PrepareSite tests, so the next request is not refused as a second one.
    currentItem_ = listItem_ = nullptr;
    listProc_ = nullptr;
    return false;
  }
  return true;
}

void TIntfFerloTransfer::AnswerListing(const std::string& folderPath, bool succeeded, const std::string& status) {
  // Taken out before the call: the procedure may then start a new listing from inside its answer,
  // and a second answer for the same request finds null and returns.
  TFolderListedProc proc = listProc_;
  void* data = listData_;
  listProc_ = nullptr;
  listData_ = nullptr;
  if (!proc) return;
  auto* server = dynamic_cast<TFTPServer*>(BoundServer());
  TFolder* folder = succeeded && server && !folderPath.empty() ? server->FindFolder(folderPath, false) : nullptr;
  // The entries point into the folder's own strings, so the reference is held until the host's
  // procedure has returned.
  if (folder) folder->AddRef();
  std::vector<TListedFolderEntry> entries;
  std::string why = status;
  if (succeeded && folder && folder->Active()) {
    entries.reserve(static_cast<size_t>(folder->EntryCount()));
    for (int i = 0; i < folder->EntryCount(); ++i) {
      const TFolderEntry& e = folder->Entry(i);
      TListedFolderEntry out;
      out.Name = e.Name.c_str();
      out.Owner = e.Owner.c_str();
      out.Group = e.Group.c_str();
      out.Attributes = e.Attributes;
      out.Date = e.Date;
      out.Size = e.Size;
      entries.push_back(out);
    }
  } else if (succeeded) {
    // The listing itself went well, but no active folder is found for it; the host gets a failure
    // rather than an empty list.
    succeeded = false;
    why = "The listing could not be read back from the folder cache";
  }
  try {
    proc(data, succeeded, folderPath.c_str(), why.c_str(), entries.data(), static_cast<int32_t>(entries.size()));
  } catch (...) {
    DebugLogCurrentException("TIntfFerloTransfer.AnswerListing", 4);
  }
  if (folder) folder->Release();
}

bool TIntfFerloTransfer::IsBusy() { return currentItem_ && currentItem_->InProcess.load(); }

// The worker writes DidAbort before it lets go of the item (InProcess last).
bool TIntfFerloTransfer::IsPaused() { return currentItem_ && !currentItem_->InProcess && currentItem_->DidAbort; }

bool TIntfFerloTransfer::Pause() {
  if (!IsBusy() || IsPaused()) return false;
  // The item stays in currentItem_, so Resume can go on with it and new requests are refused
  // meanwhile.
  currentItem_->AbortItem();
  return true;
}

bool TIntfFerloTransfer::Resume() {
  if (!IsPaused()) return false;
  // IsPaused has already made sure that currentItem_ is set. The same item is taken up again by
  // its queue; no new one is made.
  if (TTransferQueueManager* manager = currentItem_->Manager()) manager->StartProcessing();
  return true;
}

bool TIntfFerloTransfer::Cancel() {
  const bool busy = IsBusy();
  // Acts only on an item in process; for a waiting or paused item nothing is cancelled and the
  // result is false.
  if (busy) currentItem_->CancelItem();
  return busy;
}

void TIntfFerloTransfer::ClearDependancies() {
  // Cancelling first shortens the base's wait for workers. The pointers are cleared only after the
  // base call, because completions handled during it still compare items with them.
  Cancel();
  TIntfFerloBaseTransfer::ClearDependancies();
  currentItem_ = nullptr;
  listItem_ = nullptr;
  listProc_ = nullptr;
}

void TIntfFerloTransfer::QueueItemCompleted(TTransferQueueItem& item) {
  if (&item == listItem_) {
    // The worker waits meanwhile: its connection stands in the folder it listed.
    std::string folder, why;
    bool ok = false;
    if (TInternetServer* server = BoundServer()) {
      // The lock keeps the connection list and the texts steady while they are copied; it is
      // released before the host is called.
      platform::Guard g(server->Lock());
      for (TSocketConnection* c : server->Connections())
        if (auto* ftp = dynamic_cast<TFTPConnection*>(c); ftp && ftp->InProcess()) {
          folder = ftp->CurrentFolder();
          ok = ftp->LastSucceeded() && !item.IsFailed();
          why = ftp->LastErrorText();
          break;
        }
    }
    // A refused CWD leaves the connection where it was, and that folder is listed.
    if (const std::string refused = TakeRefusedFolderChange(); !refused.empty()) {
      ok = false;
      why = "Cannot change to the folder " + refused;
    }
    // The reason is chosen in order: the refused folder, the connection's last error, the status
    // of a failed item, then a general text.
    if (why.empty()) why = item.IsFailed() ? item.Status() : "The listing failed";
    // Cleared before the answer, so that the host's procedure can start its next request at once.
    listItem_ = nullptr;
    currentItem_ = nullptr;
    AnswerListing(folder, ok && !folder.empty(), ok ? "" : why);
    return;
  }
  // The base call may still send the final progress stage, so the item stays current until it
  // returns.
  TIntfFerloBaseTransfer::QueueItemCompleted(item);
  // A folder's files complete one by one; the transfer ends with the folder.
  if (&item == currentItem_) currentItem_ = nullptr;
}

void TIntfFerloTransfer::WMQueueCompleted(platform::TMessage& msg) {
  // A run that failed before it reached the listing (a refused log-in or
  // TLS handshake) leaves the item waiting: the listing fails with the reason.
  const auto flags = static_cast<TQueueCompletionFlags>(msg.LParam);
  if (TTransferQueueItem* item = listItem_; item && !item->InProcess && flags != qcBusy && flags != qcAllDone) {
    std::string why = LastErrorLine();
    if (why.empty()) why = "The listing failed";
    // Cleared before CancelItem: a completion raised by the cancel is then not taken for the
    // listing's, and the host gets one answer.
    listItem_ = nullptr;
    currentItem_ = nullptr;
    item->CancelItem();
    AnswerListing("", false, why);
    return;
  }
  TIntfFerloBaseTransfer::WMQueueCompleted(msg);
}

void TIntfFerloTransfer::ConnectionGaveUp() {
  TTransferQueueItem* item = currentItem_;
  // An item already in process has a working connection, and an aborted one was paused by the
  // host; neither is ended as failed.
  if (!item || item->InProcess || item->DidAbort) return;
  DebugLog("%s.ConnectionGaveUp", {ClassName()}, 5);
  if (item == listItem_) {
    listItem_ = nullptr;
    currentItem_ = nullptr;
    item->CancelItem();
    const std::string why = LastErrorLine();
    AnswerListing("", false, why.empty() ? "Unable to connect" : why);
    return;
  }
  // The mark and the status are set before the progress message, so the record the host receives
  // already shows the failure.
  item->PermanentFailure = true;
  item->SetStatus("Failed [Unable to connect]");
  // Not resolved yet, it may still be a link: the host hears of it all the same.
  if (Host()->OnProgress()) platform::SendMessage(Window(), WM_ITEMPROGRESS, reinterpret_cast<uintptr_t>(item), psFinished);
  // Cleared before the cancel and the host's handler, so the handler can start a new transfer.
  currentItem_ = nullptr;
  item->CancelItem();
  // Called directly, because a busy run posts WM_CONNECTFAILED in place of WM_QUEUECOMPLETED.
  if (const TNotifyEvent& handler = Host()->OnQueueCompleted()) handler(Host());
}

bool TIntfFerloTransfer::PrepareSite(const std::string& url, uint8_t allowed) {
  // listProc_ is tested too, since a listing answered from the cache has no current item.
  if (currentItem_ || listProc_) return false;  // one transfer at a time
  // A connection failure left over from an earlier run must not end this one.
  ResetConnectFailed();
  if (!SetupSiteInfo(sitePath_, url, allowed)) return false;
  // The last run's worker may still be ending after its completion was
  // reported; a request for work made meanwhile would find no idle
  // connection, and nothing would pick the new item up.
  if (BoundServer()) WaitForWorkers(*BoundServer());
  return true;
}

TTransferQueueItem* TIntfFerloTransfer::NewItem() {
  auto* manager = dynamic_cast<TTransferQueueManager*>(SiteInfo()->GetQueueManager());
  if (!manager) {
    DebugLog("%s.NewItem: the site has no transfer queue", {ClassName()}, 3);
    return nullptr;
  }
  TTransferQueueItem* item;
  {
    TCollectionLock l(manager->PendingItems());
    item = manager->PendingItems().AddFile();
  }
  // Set before SetLocalSide submits the item, so no progress or completion is missed.
  item->OnItemCompleted = [this](TTransferQueueItem& i) { QueueItemCompleted(i); };
  item->OnItemProgress = [this](TTransferQueueItem& i) { ItemProgress(i); };
  currentItem_ = item;
  return item;
}

bool TIntfFerloTransfer::SetLocalSide(bool destination, const std::string& localFile, TStream* stream) {
  TTransferQueueItem* item = currentItem_;
  // Transfer has set the remote side already; this fills the other one and then submits the item.
  TSiteDescription& side = destination ? item->Destination() : item->Source();
  side.SiteType = stLocalSystem;
  if (stream) {
    side.SetStream(stream, false);
    // From here the item owns the stream, even if the queue refuses it; DownloadToStream reads the
    // flag to decide about freeing.
    streamTaken_ = true;
  } else {
    side.SetFolder(FolderPart(localFile));
    side.Name = NamePart(localFile);
  }
  const bool submitted = item->SubmitItem(true);
  if (!submitted) {
    DebugLog("%s.SetLocalSide: the queue refused the item", {ClassName()}, 3);
    currentItem_ = nullptr;
  }
  return submitted;
}

bool TIntfFerloTransfer::Transfer(bool upload, const char* localFile, const char* url, const char* refererURL,
                                  TStream* stream) {
  const std::string u = SideURL(Text(url));
  if (!PrepareSite(u, apFTP | apHTTP)) return false;
  TTransferQueueItem* item = NewItem();
  if (!item) return false;
  try {
    if (upload) {
      item->Destination().SetURL(u);
      item->ItemType = itFile;
      if (resumeUploads_) {
        // Both settings are needed together: the action says to resume, and the flag takes the
        // starting point from the size of the server's file.
        item->CollisionAction = caResume;
        item->ResumeFromServerSize = true;
      }
    } else {
      item->Source().SetURL(u);
      if (item->Source().SiteType == stHTTPServer) item->Source().RefererURL = Text(refererURL);
      if (resumeDownloads_) item->CollisionAction = caResume;
    }
  } catch (const std::exception& e) {
    DebugLog("%s.Transfer: %s", {ClassName(), std::string(e.what())}, 4);
    // Fetched while the item still exists. The item was never submitted, so it is simply deleted
    // from the pending items under their lock.
    TTransferQueueManager* manager = item->Manager();
    currentItem_ = nullptr;
    TCollectionLock l(manager->PendingItems());
    manager->PendingItems().Delete(manager->PendingItems().IndexOf(item));
    return false;
  }
  // The local file or stream is the destination of a download and the source of an upload, hence
  // the negation.
  return SetLocalSide(!upload, Text(localFile), stream);
}

bool TIntfFerloTransfer::DownloadFile(const char* localFile, const char* url, const char* refererURL) {
  return Transfer(false, localFile, url, refererURL, nullptr);
}

bool TIntfFerloTransfer::DownloadToStream(const char* url, const char* refererURL, TStream* stream) {
  // Without a stream from the host the download goes into memory. That stream is freed here only
  // when the request failed before an item took it.
  TStream* own = stream ? nullptr : new TMemoryStream();
  streamTaken_ = false;
  const bool ok = Transfer(false, nullptr, url, refererURL, stream ? stream : own);
  // Once a side holds it, the stream goes with the item.
  if (!ok && own && !streamTaken_) delete own;
  return ok;
}

bool TIntfFerloTransfer::UploadFile(const char* localFile, const char* url) {
  return Transfer(true, localFile, url, nullptr, nullptr);
}

bool TIntfFerloTransfer::UploadFromStream(const char* url, TStream* stream) {
  return Transfer(true, nullptr, url, nullptr, stream);
}

// ---------------------------------------------------------------------------
// TFerloTransferManager

TFerloTransferManager::TFerloTransferManager() {
  TQueueHooks hooks;
  hooks.QueueStarting = [this](TTransferQueueManager& m) { QueueStarting(m); };
  hooks.QueueProcessItem = [this](TTransferQueueManager& m, TTransferQueueItem& i) { QueueProcessItem(m, i); };
  hooks.QueueProgress = [this](TTransferQueueManager& m) { QueueProgress(m); };
  hooks.QueueCompleted = [this](TTransferQueueItems& p, TQueueCompletionFlags f) { QueueCompleted(p, f); };
  // The hooks are process-wide and capture this manager, which is why a single one serves every
  // transfer object.
  SetQueueHooks(hooks);
}

// Empty hooks replace those that captured this manager, so no queue calls into it after its end.
TFerloTransferManager::~TFerloTransferManager() { SetQueueHooks(TQueueHooks{}); }

void TFerloTransferManager::Add(TIntfFerloBaseTransfer* obj) { items_.push_back(obj); }

bool TFerloTransferManager::Remove(TIntfFerloBaseTransfer* obj) {
  // The caller holds g_managerLock. True means that the last object has gone and the caller must
  // delete the manager.
  items_.erase(std::remove(items_.begin(), items_.end(), obj), items_.end());
  return items_.empty();
}

TIntfFerloBaseTransfer* TFerloTransferManager::FindTransferForSiteInfo(TSiteInformation* siteInfo) {
  TIntfFerloBaseTransfer* found = nullptr;
  if (siteInfo) {
    std::lock_guard<std::mutex> g(g_managerLock);
    for (TIntfFerloBaseTransfer* obj : items_)
      if (siteInfo->UserData == obj) {
        found = obj;
        break;
      }
  }
  if (found)
    DebugLog("TFerloTransferManager.FindTransferForSiteInfo(SiteInfo = %.8x) = %.8x",
             {static_cast<const void*>(siteInfo), static_cast<const void*>(found)}, 5);
  else
    DebugLog("TFerloTransferManager.FindTransferForSiteInfo(SiteInfo = %.8x) = nil",
             {static_cast<const void*>(siteInfo)}, 5);
  return found;
}

void TFerloTransferManager::QueueStarting(TTransferQueueManager& manager) {
  DebugLogText("TFerloTransferManager.QueueStarting", 5);
  TTransferQueueItems& pending = manager.PendingItems();
  // A run with only listings does not count as a start for the host; a file link not yet resolved
  // does.
  if (!pending.HasReadyFileTransfer() && !pending.HasInProcessFileTransfer() && !HasFileLinkToTransfer(pending))
    return;
  TIntfFerloBaseTransfer* obj = FindTransferForSiteInfo(manager.SiteInfo());
  if (obj && obj->Host()->OnQueueStarting())
    platform::SendMessage(obj->Window(), WM_QUEUESTARTING, reinterpret_cast<uintptr_t>(&manager), 0);
}

void TFerloTransferManager::QueueProcessItem(TTransferQueueManager& manager, TTransferQueueItem& item) {
  DebugLogText("TFerloTransferManager.QueueProcessItem", 5);
  TIntfFerloBaseTransfer* obj = FindTransferForSiteInfo(manager.SiteInfo());
  if (!obj) return;
  // Gives the handlers to items that NewItem did not make as well, so files the queue adds for
  // itself also report to the host.
  item.OnItemCompleted = [obj](TTransferQueueItem& i) { obj->QueueItemCompleted(i); };
  item.OnItemProgress = [obj](TTransferQueueItem& i) { obj->ItemProgress(i); };
}

void TFerloTransferManager::QueueProgress(TTransferQueueManager& manager) {
  DebugLogText("TFerloTransferManager.QueueProgress", 8);
  // Without any file in the totals there is no progress worth a message.
  if (manager.ProgressData().FilesTotal == 0) return;
  TIntfFerloBaseTransfer* obj = FindTransferForSiteInfo(manager.SiteInfo());
  if (obj && obj->Host()->OnQueueProgress())
    platform::SendMessage(obj->Window(), WM_QUEUEPROGRESS, reinterpret_cast<uintptr_t>(&manager), 0);
}

void TFerloTransferManager::QueueCompleted(TTransferQueueItems& pendingItems, TQueueCompletionFlags flags) {
  DebugLogText("TFerloTransferManager.QueueCompleted", 5);
  TTransferQueueManager* manager = pendingItems.Manager();
  TIntfFerloBaseTransfer* obj = FindTransferForSiteInfo(manager ? manager->SiteInfo() : nullptr);
  if (!obj) return;
  // The message carries whether the run moved data, not the collection: the
  // queue may be gone with its server by the time the message is handled.
  if (flags != qcBusy)
    platform::PostMessage(obj->Window(), WM_QUEUECOMPLETED, pendingItems.DataTransferred.exchange(false) ? 1 : 0,
                          flags);
  else if (obj->ConnectFailed())
    // A connection that gave up leaves the queue's items waiting and reports
    // a busy queue; the object ends its transfer as failed.
    platform::PostMessage(obj->Window(), WM_CONNECTFAILED, reinterpret_cast<uintptr_t>(&pendingItems), flags);
}

void RegisterFerloTransferClasses() {
  // The interface kind leads to this factory, which builds a TIntfFerloTransfer around the given
  // component.
  RegisterFerloInterfaceClass(fikTransfer, [](TComponent* c) -> TInterfacedFerloObject* {
    return TInterfacedFerloObject::Construct<TIntfFerloTransfer>(c);
  });
}

}  // namespace ferlo
