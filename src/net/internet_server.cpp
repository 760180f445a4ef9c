/*
 * Keeps a pool of socket connections for a site, together with its log and listeners, and a
 * registry of the site servers. CheckForAvailableConnections takes an idle connection or creates
 * one, then returns it or dispatches it to the thread pool; DoConnectionActionCompleted makes it
 * idle again. A start that finds no connection is kept in startWanted_ for the next one that comes
 * back. lock_ guards the connection lists and the log, the idle queue has its own lock, and
 * eventsLock_ guards the handlers. A server is set up through Complete and ended through Free,
 * which stops the connections and waits for other threads' uses before it deletes.
 */
#include "net/internet_server.h"

#include <algorithm>

#include "net/thread_pool.h"
#include "net/transaction.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "rtl/debug_log.h"
#include "rtl/format_settings.h"
#include "storage/global_options.h"
#include "storage/site_store.h"

namespace ferlo {

using namespace platform;

namespace {

// The servers the calling thread holds uses of: a thread that destroys a
// server while it still works in it must not wait for itself.
thread_local std::vector<const TInternetServer*> t_usedServers;

// Stores the number itself in a log entry's object slot; LogObject casts it back, and nothing is
// pointed to or freed.
void* LogObjectValue(int32_t value) { return reinterpret_cast<void*>(static_cast<intptr_t>(value)); }

}  // namespace

std::string LogInfoTypeName(TLogInfoType type) {
  switch (type) {
    case liCommand: return "liCommand";
    case liReply: return "liReply";
    case liInformation: return "liInformation";
    case liError: return "liError";
  }
  return Format("%d", static_cast<int32_t>(type));
}

std::string IdleConnectionActionName(TIdleConnectionAction action) {
  switch (action) {
    case icaQueueForProcessing: return "icaQueueForProcessing";
    case icaReturn: return "icaReturn";
  }
  return Format("%d", static_cast<int32_t>(action));
}

// ---------------------------------------------------------------------------
// Construction and destruction

TInternetServer::TInternetServer() = default;

// Runs after the constructor, when virtual calls reach the derived class. An exception in the
// window procedure is logged here, so that it does not pass into the code that delivers messages.
void TInternetServer::AfterConstruction() {
  if (NeedsWindow())
    window_ = AllocateHWnd([this](TMessage& m) {
      try {
        WndProc(m);
      } catch (...) {
        DebugLogCurrentException(ClassName() + ".WndProc", 4);
      }
    });
}

// When AfterConstruction throws, the server is freed here before the exception goes on, so the
// caller must not touch the pointer again.
void TInternetServer::Complete(TInternetServer* server) {
  try {
    server->AfterConstruction();
  } catch (...) {
    Free(server);
    throw;
  }
}

// The steps run before the delete because virtual calls from the destructor no longer reach the
// derived class. The connections end first, then the other threads leave, and only then are the
// site and the window given up. The destructor finds the done flags set and repeats neither step.
void TInternetServer::Free(TInternetServer* server) {
  if (!server) return;
  server->BeforeDestruction();
  server->WaitForUses();
  server->Destroy();
  delete server;
}

void TInternetServer::BeforeDestruction() {
  if (beforeDestructionDone_) return;
  beforeDestructionDone_ = true;
  DebugLog("%s.BeforeDestruction", {ClassName()}, 4);
  // Set before the connections go: otherwise freeing the last one could make ServeRequestAfterFree
  // create a new one for a kept start.
  state_.fetch_or(StateDestroying);
  ClearConnections();
}

void TInternetServer::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  DebugLogText("TInternetServer.Destroy", 3);
  // The handler runs while the site is still set, so it can ask for the site's name.
  if (TServerNotifyEvent handler = OnDestroy()) handler(this);
  SetSiteInformation(nullptr);
  if (window_) {
    DeallocateHWnd(window_);
    window_ = 0;
  }
}

TInternetServer::~TInternetServer() {
  // Deleted without Free: still end what can be ended.
  if (!beforeDestructionDone_) {
    beforeDestructionDone_ = true;
    state_.fetch_or(StateDestroying);
    ClearConnections();
  }
  WaitForUses();
  Destroy();
}

// Must be paired with ReleaseUse on the same thread, since the thread's own list tells WaitForUses
// which uses it cannot wait for. Nested uses add one entry each.
void TInternetServer::AddUse() {
  uses_.fetch_add(1);
  t_usedServers.push_back(this);
}

void TInternetServer::ReleaseUse() {
  auto it = std::find(t_usedServers.rbegin(), t_usedServers.rend(), this);
  // The base of a reverse iterator lies one past its element, so next(it).base() is the entry
  // itself. Of the entries A, B, A the last A is erased and the first stays.
  if (it != t_usedServers.rend()) t_usedServers.erase(std::next(it).base());
  // The server may be gone once the count drops: the event's core is ours.
  std::shared_ptr<detail::EventCore> released = usesReleased_.Core();
  // The count drops before the event is set, so a waiter that wakes up reads the new count.
  uses_.fetch_sub(1);
  released->Set();
}

void TInternetServer::WaitForUses() {
  // Connections that a pool thread still held were detached and told to stop;
  // their threads leave the server within their current wait.
  const bool main = IsMainThread();
  for (;;) {
    // Reset before the count is read: a release that comes between the look and the wait sets the
    // event again, and the wait returns at once.
    usesReleased_.Reset();
    // Uses held by this thread cannot end while it waits here. With 3 uses, 2 of them its own, it
    // waits until the count is 2.
    const auto own = static_cast<int32_t>(std::count(t_usedServers.begin(), t_usedServers.end(), this));
    if (uses_.load() <= own) break;
    if (!main) {
      usesReleased_.Wait(kInfinite);
      continue;
    }
    // A thread that still works in the server may be waiting for us.
    if (CheckSynchronize()) continue;
    Event& sync = SynchronizeEvent();
    // Calls for another thread's window: look again every 2 ms as before.
    if (sync.IsSet())
      usesReleased_.Wait(2);
    else if (WaitAny({&usesReleased_, &sync}, kInfinite) == 1)
      CheckSynchronize();
  }
}

// ---------------------------------------------------------------------------
// Virtual operations

bool TInternetServer::NeedsWindow() { return false; }

void TInternetServer::WndProc(TMessage& message) {
  try {
    message.Result = DefWindowProc(window_, message.Msg, message.WParam, message.LParam);
  } catch (...) {
    DebugLogCurrentException("TInternetServer.WndProc(DefWindowProc)", 4);
  }
}

// Only a TSiteInformation is referenced and gets the back pointer; for another kind of class
// information the bare pointer is kept. The new site is referenced before the old one is released.
void TInternetServer::SetSiteInformation(TSiteClassInformation* info) {
  TSiteClassInformation* old = siteInformation_.load();
  if (info == old) return;
  siteInformation_.store(info);
  if (auto* site = dynamic_cast<TSiteInformation*>(info)) {
    site->AddRef();
    site->Server = this;
  }
  if (auto* site = dynamic_cast<TSiteInformation*>(old)) {
    // Another server may have taken over the old site meanwhile; its back pointer must stay.
    if (site->Server == this) site->Server = nullptr;
    site->Release();
  }
}

void TInternetServer::ClassifyLogInformation(const std::string&, TLogInfoType&) {}

void TInternetServer::DoConnectionActionCompleted(TSocketConnection* connection) {
  DebugLogText("TInternetServer.DoConnectionActionCompleted", 5);
  if (!connection) return;
  TQueue& idle = IdleConnections();
  idle.Enter();
  // The abort state is cleared before the connection can be taken again, or its next job would
  // start out aborted.
  connection->AbortEvent().Reset();
  connection->aborted_.store(false);
  connection->SetBusy(false);
  // One a pool thread still holds becomes idle when the thread lets go of it.
  if (connection->InProcess()) {
    connection->pendingIdle_.store(true);
  } else {
    idle.PushUnique(connection);
    // The queue's lock is held across the push and this call, so a kept start gets the connection
    // before another thread can pop it.
    DispatchForRequestLocked(connection);
  }
  idle.Leave();
}

bool TInternetServer::DrainsRepliesAtClose() { return true; }

TSiteInformation* TInternetServer::GetSiteInformation() const {
  return dynamic_cast<TSiteInformation*>(siteInformation_.load());
}

// ---------------------------------------------------------------------------
// The pool

TSocketConnection* TInternetServer::CheckForAvailableConnections(TIdleConnectionAction action, bool mayCreate) {
  if (DebugEnabled(5))
    DebugLog("%s.CheckForAvailableConnections(Action = %s, CanCreate = %d)",
             {ClassName(), IdleConnectionActionName(action), mayCreate}, 5);
  // A second pass follows each creation, because the new connection is taken from the idle queue
  // like any other. If another thread was quicker, one more is created, until the limit makes
  // CreateConnection answer false.
  for (;;) {
    TQueue& idle = IdleConnections();
    idle.Enter();
    const int32_t n = idle.Count();
    for (int32_t i = 0; i < n; ++i) {
      TSocketConnection* c = nullptr;
      if (!idle.Pop(c) || !c) break;
      // One being freed is dropped; one a pool thread still holds comes back
      // when the thread lets go of it.
      const int32_t owner = c->owner_.load();
      if (owner == TSocketConnection::owDoomed) continue;
      if (owner != TSocketConnection::owServer) {
        c->pendingIdle_.store(true);
        continue;
      }
      if (action == icaQueueForProcessing) {
        if (!c->MarkDispatched()) continue;
        // Busy is set before the dispatch, as a pool thread may start on the connection at once.
        c->SetBusy(true);
        DispatchUniqueTask(c);
      } else {
        // The caller works with the connection on its own thread. The busy mark keeps
        // ClearIdleConnections from releasing it meanwhile.
        c->SetBusy(true);
      }
      idle.Leave();
      return c;
    }
    idle.Leave();
    if (!mayCreate || !CreateConnection()) return nullptr;
  }
}

// Looks, notes the start, then looks again. With a limit of one connection that is busy, both
// looks give null, and DoConnectionActionCompleted dispatches the connection anew when it comes
// back. Null can therefore mean that the start comes later.
TSocketConnection* TInternetServer::RequestProcessing(bool mayCreate) {
  if (TSocketConnection* c = CheckForAvailableConnections(icaQueueForProcessing, mayCreate)) return c;
  if (state_.load() & StateDestroying) return nullptr;
  {
    TQueue& idle = IdleConnections();
    idle.Enter();
    // Noted under the queue's lock, which DoConnectionActionCompleted holds while it looks at the
    // flag. It is a single flag, so several waiting requests become one start.
    startWanted_.store(true);
    idle.Leave();
  }
  DebugLog("%s.RequestProcessing: no connection yet, the start is kept", {ClassName()}, 5);
  // A connection let go between the look and the note is idle by now.
  return CheckForAvailableConnections(icaQueueForProcessing, mayCreate);
}

// The caller holds the idle queue's lock. The flag is cleared only after MarkDispatched has
// agreed, so a refused connection leaves the start kept for the next one.
bool TInternetServer::DispatchForRequestLocked(TSocketConnection* c) {
  if (!startWanted_.load() || (state_.load() & StateDestroying)) return false;
  if (!c->MarkDispatched()) return false;
  startWanted_.store(false);
  IdleConnections().Remove(c);
  c->SetBusy(true);
  DebugLog("%s.DispatchForRequest: a kept start takes the connection back", {ClassName()}, 5);
  DispatchUniqueTask(c);
  return true;
}

// A kept start waits for a connection to come back; once the last one is freed none will, so a new
// one is requested here. The flag is cleared first because RequestProcessing may set it again.
void TInternetServer::ServeRequestAfterFree() {
  if (!startWanted_.load() || (state_.load() & StateDestroying)) return;
  if (ConnectionCount() != 0) return;  // the others serve it when they come back
  startWanted_.store(false);
  RequestProcessing(true);
}

bool TInternetServer::CreateConnection() {
  TSiteClassInformation* info = SiteInformation();
  if (!info) return false;
  const int32_t max = info->MaxConnectionCount();
  // The count and the new connection under one lock: two callers never pass the limit together.
  Guard g(lock_);
  // A maximum of 0 means no limit. With a maximum of 2 and two connections held, the answer is
  // false.
  if (max != 0 && static_cast<int32_t>(connections_.size()) >= max) return false;
  TSocketConnectionClass cls = GetConnectionClass();
  if (!cls.Create) return false;
  cls.Create(this);
  return true;
}

bool TInternetServer::AbortAllBusyConnections() {
  const int32_t count = BusyConnectionCount();
  DebugLog("TInternetServer.AbortAllBusyConnections. Count = %d", {count}, 5);
  if (count > 0) {
    Guard g(lock_);
    // Goes from the end and checks the index again, in case an Abort has shortened the list.
    for (size_t i = busyConnections_.size(); i-- > 0;)
      if (i < busyConnections_.size()) busyConnections_[i]->Abort();
  }
  return count > 0;
}

// The caller holds lock_. The owner decides who frees the connection: one of the server is doomed
// and freed here, one of the pool becomes an orphan that its thread frees. Each change is a
// compare-exchange, so only one side wins; when it fails, the loop looks at the new owner.
void TInternetServer::ReleaseConnectionLocked(TSocketConnection* c) {
  for (;;) {
    int32_t owner = c->owner_.load();
    if (owner == TSocketConnection::owServer) {
      if (!c->owner_.compare_exchange_strong(owner, TSocketConnection::owDoomed)) continue;
      TSocketConnection::Free(c);
      break;
    }
    if (owner == TSocketConnection::owPool) {
      // Outlives the object: up to 50 ms for its pool thread to end and free it.
      auto destroyed = std::make_shared<platform::Event>(true, false);
      // Stored before the owner changes, so that the pool thread finds it as soon as the
      // connection is its own to free.
      c->destroyedSignal_ = destroyed;
      if (!c->owner_.compare_exchange_strong(owner, TSocketConnection::owOrphan)) continue;
      // The last touches of the object: once detached, its pool thread may free it.
      c->AbortEvent().Set();
      c->Detach();
      destroyed->Wait(50);
      break;
    }
    // Someone else is ending it already.
    break;
  }
  // Whatever happened, it is no longer one of ours.
  connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
  // The connection may be freed by now, so only its address is compared here.
  busyConnections_.erase(std::remove(busyConnections_.begin(), busyConnections_.end(), c), busyConnections_.end());
}

void TInternetServer::ClearConnections() {
  DebugLog("%s.ClearConnections(%d)", {ClassName(), ConnectionCount()}, 3);
  Guard g(lock_);
  while (!connections_.empty()) {
    TSocketConnection* c = connections_.back();
    // At most one second for a busy connection to stop.
    for (int i = 0; i < 20 && (c->Connected() || c->Transaction()); ++i) {
      // Repeated on each of the 20 turns of 50 ms, since DoConnectionActionCompleted may clear the
      // abort state in between.
      c->aborted_.store(true);
      c->Disconnect();
      c->AbortEvent().Set();
      c->AwaitStopped(50);
    }
    // Taken away before the release, as an orphaned connection may live on for a while after the
    // item's log is gone.
    c->SetItemLog(nullptr);
    // This takes the connection off the list in each case, so the outer loop comes to an end.
    ReleaseConnectionLocked(c);
  }
}

void TInternetServer::ClearIdleConnections() {
  DebugLogText("TInternetServer.ClearIdleConnections", 5);
  Guard g(lock_);
  TQueue& idle = IdleConnections();
  // The order is lock_ first, then the queue's lock. CheckForAvailableConnections leaves the queue
  // before CreateConnection takes lock_; the reverse nesting could deadlock with this method.
  idle.Enter();
  for (size_t i = connections_.size(); i-- > 0;) {
    if (i >= connections_.size()) continue;
    TSocketConnection* c = connections_[i];
    if (!c->Busy()) ReleaseConnectionLocked(c);
  }
  TSocketConnection* c = nullptr;
  // Empties the queue as well. An entry that is no longer in connections_ may point to a freed
  // object, so it is only compared and dropped.
  while (idle.Pop(c)) {
    if (c && std::find(connections_.begin(), connections_.end(), c) != connections_.end())
      ReleaseConnectionLocked(c);
  }
  idle.Leave();
}

int32_t TInternetServer::ConnectionCount() {
  Guard g(lock_);
  return static_cast<int32_t>(connections_.size());
}

int32_t TInternetServer::BusyConnectionCount() {
  Guard g(lock_);
  return static_cast<int32_t>(busyConnections_.size());
}

TSocketConnection* TInternetServer::GetConnection(int32_t index) {
  Guard g(lock_);
  if (index < 0 || index >= static_cast<int32_t>(connections_.size()))
    throw EListError(Format("List index out of bounds (%d)", index));
  return connections_[static_cast<size_t>(index)];
}

bool TInternetServer::HasIdleConnection() { return !idleConnections_.GetEmpty(); }

std::string TInternetServer::GetSiteName() {
  TSiteClassInformation* info = SiteInformation();
  return info ? info->GetName() : std::string();
}

std::string TInternetServer::GetAnonymousEmail() { return GlobalOptions().AnonymousEmail; }

// ---------------------------------------------------------------------------
// The log

int32_t TInternetServer::LogObject(int32_t index) {
  Guard g(lock_);
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(log_.Objects(index)));
}

void TInternetServer::DoLogInformation(TSocketConnection* connection, const std::string& text, TLogInfoType type) {
  if (state_.load() & StateDestroying) return;
  std::string line;
  {
    Guard g(lock_);
    const std::string lastLine = log_.Empty() ? std::string() : log_.Get(log_.Count() - 1);
    // May change the type, so it comes before the StatusOnly filter and before the type is stored
    // or passed on.
    ClassifyLogInformation(text, type);
    if (DebugEnabled(4)) DebugLog("TInternetServer.DoLogInformation(\"%s\", %s)", {text, LogInfoTypeName(type)}, 4);
    const TLogOptions& options = GlobalOptions().LogOptions();
    if (options.StatusOnly && type != liInformation && type != liError) return;
    line = options.AddTimeStamps ? Format("%s - %s", FormatShortDateTime(Now()), text) : text;
    // A repeated line is logged once; with time stamps a repeat is the same
    // text right after itself, whatever its stamp.
    const bool repeat = options.AddTimeStamps
                            ? !log_.Empty() && lastLine == lastAdded_ && text == lastText_
                            : line == lastLine;
    // A repeat reaches neither the item's log nor the listeners. When the same text comes twice
    // with different stamps, the lines differ, but the text equals lastText_ and the log still
    // ends with lastAdded_, so the second is dropped.
    if (repeat) return;
    int32_t object = type;
    if (connection) {
      if (TStrings* itemLog = connection->ItemLog())
        itemLog->AddObject(Format("#%d%s", static_cast<int32_t>(type), line), LogObjectValue(type));
      auto it = std::find(connections_.begin(), connections_.end(), connection);
      const int32_t index = it == connections_.end() ? 0 : static_cast<int32_t>(it - connections_.begin());
      // The type goes in the low word and the connection's index in the high word: a type of value
      // 2 on index 2 gives 2 + 2 * 65536 = 131074. A connection not in the list counts as index 0.
      object = type + index * 65536;
    }
    log_.AddObject(line, LogObjectValue(object));
    lastAdded_ = line;
    lastText_ = text;
    options.TrimLog(log_);
  }
  // The listeners run outside the lock: they may wait for the main thread.
  for (TServerLogEvent handler : {OnLogInformation(), OnViewLogInformation()}) {
    if (!handler) continue;
    // Each listener has its own try, so one that throws does not keep the other from being told.
    try {
      handler(this, connection, line, type);
    } catch (...) {
      // The line stays in the log whatever a listener did with it.
      DebugLogCurrentException("TInternetServer.DoLogInformation(Listener)", 4);
    }
  }
}

// Hands out a copy, so the handler runs without eventsLock_ and may itself install another one.
TServerNotifyEvent TInternetServer::OnDestroy() const {
  std::lock_guard<std::mutex> g(eventsLock_);
  return onDestroy_;
}

void TInternetServer::SetOnDestroy(TServerNotifyEvent handler) {
  std::lock_guard<std::mutex> g(eventsLock_);
  onDestroy_ = std::move(handler);
}

TServerLogEvent TInternetServer::OnLogInformation() const {
  std::lock_guard<std::mutex> g(eventsLock_);
  return onLogInformation_;
}

void TInternetServer::SetOnLogInformation(TServerLogEvent handler) {
  std::lock_guard<std::mutex> g(eventsLock_);
  onLogInformation_ = std::move(handler);
}

TServerLogEvent TInternetServer::OnViewLogInformation() const {
  std::lock_guard<std::mutex> g(eventsLock_);
  return onViewLogInformation_;
}

void TInternetServer::SetOnViewLogInformation(TServerLogEvent handler) {
  std::lock_guard<std::mutex> g(eventsLock_);
  onViewLogInformation_ = std::move(handler);
}

// ---------------------------------------------------------------------------
// Site servers and their registry

void TSiteServerList::Add(TSiteServer* server) {
  Guard g(lock_);
  // A server added twice keeps one entry, so Items does not name it twice.
  if (std::find(items_.begin(), items_.end(), server) == items_.end()) items_.push_back(server);
}

void TSiteServerList::Remove(TSiteServer* server) {
  Guard g(lock_);
  items_.erase(std::remove(items_.begin(), items_.end(), server), items_.end());
}

bool TSiteServerList::Contains(const TSiteServer* server) {
  Guard g(lock_);
  return std::find(items_.begin(), items_.end(), server) != items_.end();
}

// The caller gets a copy and can walk it while servers come and go. The copy does not hold the
// servers in it.
std::vector<TSiteServer*> TSiteServerList::Items() {
  Guard g(lock_);
  return items_;
}

namespace {

std::mutex g_registryLock;
TSiteServerList* g_siteServers = nullptr;

}  // namespace

TSiteServerList& SiteServers() {
  std::lock_guard<std::mutex> g(g_registryLock);
  if (!g_siteServers) g_siteServers = new TSiteServerList;
  return *g_siteServers;
}

void FinalizeSiteServers() {
  TSiteServerList* list;
  {
    std::lock_guard<std::mutex> g(g_registryLock);
    // The lock is let go before servers are freed: their BeforeDestruction takes it too, and a
    // std::mutex cannot be taken twice by one thread.
    list = g_siteServers;
  }
  if (!list) return;
  for (;;) {
    // Copied afresh on each turn, since freeing one server may change the list. The last one added
    // goes first.
    std::vector<TSiteServer*> items = list->Items();
    if (items.empty()) break;
    TSiteServer* last = items.back();
    TInternetServer::Free(last);
    list->Remove(last);  // in case it did not unregister itself
  }
  std::lock_guard<std::mutex> g(g_registryLock);
  delete g_siteServers;
  g_siteServers = nullptr;
}

// The site is only noted here and set in AfterConstruction, so the caller must keep it alive until
// then.
TSiteServer::TSiteServer(TSiteClassInformation* info) : initialInfo_(info) {}

void TSiteServer::AfterConstruction() {
  Register(&SiteServers());
  TInternetServer::AfterConstruction();
  SetSiteInformation(initialInfo_);
  initialInfo_ = nullptr;
}

void TSiteServer::Register(TSiteServerList* list) {
  if (list) list->Add(this);
}

void TSiteServer::Unregister(TSiteServerList* list) {
  if (list) list->Remove(this);
}

void TSiteServer::BeforeDestruction() {
  TInternetServer::BeforeDestruction();
  TSiteServerList* list;
  {
    std::lock_guard<std::mutex> g(g_registryLock);
    // Read directly, because SiteServers() would make a new list after FinalizeSiteServers has
    // deleted the old one.
    list = g_siteServers;
  }
  Unregister(list);
}

// Covers a server deleted without Free. After BeforeDestruction this removal finds nothing to do.
TSiteServer::~TSiteServer() {
  TSiteServerList* list;
  {
    std::lock_guard<std::mutex> g(g_registryLock);
    list = g_siteServers;
  }
  Unregister(list);
}

TSiteServer* FindOrCreateSiteServer(TSiteClassInformation* info, const TSiteServerClass& serverClass) {
  TSiteServerList& list = SiteServers();
  // Look-up and creation under one lock: two threads asking for one site get one server.
  Guard g(list.Lock());
  for (TSiteServer* s : list.Items())
    if (s->SiteInformation() == info) return s;
  return serverClass.Create ? serverClass.Create(info) : nullptr;
}

TSiteServer* FindOrCreateSiteServerByName(const std::string& name, const TSiteServerClass& serverClass) {
  // Referenced at once: another holder's last Release must not end it meanwhile.
  TSiteInformation* site = FindSiteReferenced(name);
  if (!site) return nullptr;
  TSiteServer* server = nullptr;
  try {
    server = FindOrCreateSiteServer(site, serverClass);
  } catch (...) {
    site->Release();
    throw;
  }
  // The server took its own reference in SetSiteInformation, so ours can go.
  site->Release();
  return server;
}

void GetSiteServersOfClass(const TClassInfo* cls, std::vector<TSiteServer*>& list) {
  // Compares the exact class, so servers of derived classes are left out. Matches are appended to
  // what the list already holds.
  for (TSiteServer* s : SiteServers().Items())
    if (s->ClassType() == cls) list.push_back(s);
}

}  // namespace ferlo
