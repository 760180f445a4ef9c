/*
 * Tests URLs on pool threads and reports the progress of each to a window. Add stores an item and
 * StartProcessing dispatches the engine itself as a task; Process then takes waiting items through
 * ProcessNext, which calls Test once per attempt. Test builds a temporary site and a server from
 * the class table, runs one transaction and turns its flags into a response. The collection's lock
 * guards the list, InProgress, Server and stopped_, while the counts are atomics that can be read
 * without it. Reports are sent outside that lock, because a synchronous message waits for the
 * receiver.
 */
#include "http/test_urls.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "http/http_server.h"
#include "net/test_url_transaction.h"
#include "platform/system.h"
#include "queue/queue_item.h"
#include "rtl/debug_log.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "util/texts.h"

namespace ferlo {

namespace {

std::mutex g_serverClassesLock;
// Indexed by protocol. The accessors below turn away values above ipHTTPS, the last index that
// fits. Test makes no attempt when an entry has no Create.
TSiteServerClass g_serverClasses[4] = {{}, {}, TSiteServer::ClassOf<THTTPServer>(),
                                        TSiteServer::ClassOf<THTTPServer>()};

// The lock of a collection for a scope.
using TLock = TCollectionLock;

std::string Masked(const std::string& url) { return MaskURLPassword(url, true); }

// A URL a test can be made of: ftp or http with a host and a port.
bool ParseTestURL(const std::string& url, TURLParts& parts) {
  if (!ParseURL(url, GlobalOptions().AnonymousEmail, parts)) return false;
  if (parts.Protocol != ipFTP && parts.Protocol != ipHTTP && parts.Protocol != ipHTTPS) return false;
  // Both protocols send text lines, so a line break within the URL could split one command into
  // two.
  return !parts.Host.empty() && parts.Port > 0 && parts.Port <= 65535 && !HasLineBreakOrNul(url);
}

}  // namespace

std::string TestResponseName(TTestResponse value) {
  // The name table ends at trAborted; a value past it is shown as its number instead of being read
  // beyond the table.
  return value <= trAborted ? TestResponseNames[value] : std::to_string(static_cast<int>(value));
}

// Success wins over the flags, and among the flags the first in this order decides: tfAborted
// together with tfTimedOut gives trAborted, which keeps ProcessNext from trying again.
TTestResponse ClassifyTestOutcome(bool succeeded, TTransactionFlags flags) {
  if (succeeded) return trOK;
  if (flags & tfAborted) return trAborted;
  if (flags & tfTimedOut) return trTimedOut;
  if (flags & tfConnectFailed) return trUnableToConnect;
  if (flags & tfHostNotFound) return trHostNotFound;
  if (flags & tfFileNotFound) return trFileNotFound;
  return trFailed;
}

TSiteServerClass SetTestURLServerClass(TInternetProtocol protocol, TSiteServerClass serverClass) {
  std::lock_guard<std::mutex> g(g_serverClassesLock);
  if (protocol > ipHTTPS) return {};
  TSiteServerClass old = g_serverClasses[protocol];
  g_serverClasses[protocol] = serverClass;
  return old;
}

TSiteServerClass TestURLServerClass(TInternetProtocol protocol) {
  std::lock_guard<std::mutex> g(g_serverClassesLock);
  return protocol > ipHTTPS ? TSiteServerClass{} : g_serverClasses[protocol];
}

// ---------------------------------------------------------------------------

TTestURLs::TTestURLs(platform::HWND window)
    : TLockableCollection([](TCollection* c) { return std::make_unique<TTestURL>(c); }), window_(window) {
  // Every test's site takes the default class as its ancestor. Held here, it
  // does not end and load again between two tests, and no test finds it while
  // another thread's last site lets go of it.
  {
    // One lock spans the look-up and the AddRef, so both are a single step for whoever else takes
    // the store's lock.
    platform::Guard g(SiteStoreLock());
    defaultClass_ = FindSiteClass("");
    if (defaultClass_) defaultClass_->AddRef();
  }
}

TTestURLs::~TTestURLs() {
  // Nobody is told any more: the receiver is going away too.
  window_.store(0);
  // The window is cleared already, so a Report that begins from here on sends nothing.
  Abort(true);
  // The tasks still use this object; a report sent before the window was
  // cleared is served here, so that its thread can go on.
  // A task has ended once the dispatcher released it: the end of Process
  // still uses this object.
  while ((processCount_.load() > 0 || holds_.load() > 0) && Dispatcher()) {
    platform::ProcessMessages();
    platform::WaitMessage(20);
  }
  if (defaultClass_) defaultClass_->Release();
}

HRESULT TTestURLs::QueryInterface(const TGUID& iid, void** obj) {
  if (iid == IID_IDispatchTask || iid == IID_IUnknown) {
    *obj = static_cast<IDispatchTask*>(this);
    return S_OK;
  }
  *obj = nullptr;
  return E_NOINTERFACE;
}

TServerLogEvent TTestURLs::OnLogInformation() const {
  // The caller gets its own copy, so the handler is called without this lock.
  std::lock_guard<std::mutex> g(eventsLock_);
  return onLogInformation_;
}

void TTestURLs::SetOnLogInformation(TServerLogEvent handler) {
  std::lock_guard<std::mutex> g(eventsLock_);
  onLogInformation_ = std::move(handler);
}

TTestURL* TTestURLs::Add(const std::string& url, void* data, int32_t attempts, int32_t timeOut) {
  TTestURL* item;
  {
    // The fields are filled before the lock is let go, as a running task may pick the item at
    // once.
    TLock l(*this);
    item = static_cast<TTestURL*>(TCollection::Add());
    item->URL = url;
    item->Data = data;
    item->MaxAttempts = attempts;
    item->TimeOut = timeOut;
    DebugLog("TTestURLs.Add(%s)", {Masked(url)}, 7);
  }
  StartProcessing();
  return item;
}

bool TTestURLs::StartProcessing() {
  {
    TLock l(*this);
    // Cleared even when no task is started below: the task that runs now then goes on with the new
    // URLs at its end.
    stopped_ = false;
    // Checked and counted under one lock, so two callers cannot both take the last place. With a
    // maximum of 1 and one task counted, 1 >= 1 answers false.
    if (processCount_.load() >= maxActiveCount_.load()) return false;
    ++processCount_;
  }
  DispatchTask(this);
  return true;
}

void TTestURLs::Process(platform::Thread*) {
  DebugLogText("TTestURLs.Process", 5);
  try {
    while (!aborting_.load() && ProcessNext()) {
    }
  } catch (...) {
    DebugLogCurrentException("TTestURLs.Process", 3);
  }
  int32_t more = 0;
  {
    TLock l(*this);
    --processCount_;
    // An abort leaves aborting_ set while its tests run; the task that finds none active clears
    // it, so that later URLs are tested.
    if (activeCount_.load() == 0) aborting_.store(false);
    // URLs added while the count still said this task ran (Add started no
    // task for them) would otherwise wait for the next Add.
    if (!aborting_.load() && !stopped_) {
      // With a maximum of 3, two URLs waiting and one active, wanted is min(3, 2 + 1) = 3. If one
      // task is still counted, two more are counted here and dispatched after the lock.
      const int32_t wanted = std::min(maxActiveCount_.load(), WaitingCount() + activeCount_.load());
      more = std::max(0, wanted - processCount_.load());
      processCount_ += more;
    }
  }
  for (int32_t i = 0; i < more; ++i) DispatchTask(this);
}

bool TTestURLs::ProcessNext() {
  // False ends the loop in Process: the allowed number of tests is running, or no URL waits.
  if (activeCount_.load() >= maxActiveCount_.load()) return false;
  TTestURL* item = nullptr;
  {
    TLock l(*this);
    for (int i = 0; i < Count() && !item; ++i) {
      auto* candidate = static_cast<TTestURL*>(Items(i));
      if (!candidate->InProgress) item = candidate;
    }
    if (!item) {
      DebugLogText("TTestURLs.ProcessNext(No URL found to test)", 7);
      return false;
    }
    // Marked under the same lock as the search, so no other task picks the item and neither
    // RemoveURL nor Abort deletes it.
    item->InProgress = true;
    ++activeCount_;
  }
  DebugLog("TTestURLs.ProcessNext(%s)", {Masked(item->URL)}, 7);
  // An attempt that throws early leaves the response as it was, so a first one of that kind counts
  // as failed.
  item->Response = trFailed;
  do {
    ++item->AttemptCount;
    // Attempt 2 is sent as 2 << 16 = 131072, which cannot be taken for the final report's 1.
    Report(item, static_cast<intptr_t>(static_cast<uint32_t>(item->AttemptCount) << 16));
    try {
      Test(item);
    } catch (...) {
      DebugLogCurrentException("TTestURLs.ProcessNext", 4);
    }
    // An aborted item is not tried again.
  } while (item->Response != trOK && item->Response != trAborted && item->AttemptCount < item->MaxAttempts &&
           !item->Aborted.load());

  // Keeps the item alive after it has left the collection, until the final report below has
  // returned.
  std::unique_ptr<TCollectionItem> owned;
  {
    TLock l(*this);
    owned = Extract(item);
    if (activeCount_.load() > 0) --activeCount_;
  }
  // An abort may come after the last attempt stored its result, so it overrides even trOK here.
  if (item->Aborted.load()) {
    item->InProgress = false;
    item->Response = trAborted;
    item->ResponseTime = 0;
  }
  Report(item, URLCheckedReport);
  return true;
}

void TTestURLs::Report(TTestURL* item, intptr_t lParam) {
  if (platform::HWND w = window_.load())
    platform::SendMessage(w, URLCheckEventMessage, reinterpret_cast<uintptr_t>(item), lParam);
}

void TTestURLs::Test(TTestURL* item) {
  item->ResponseTime = 0;
  // ProcessNext turns the flag into trAborted, so no response is set here.
  if (item->Aborted.load()) return;
  TURLParts parts;
  if (!ParseTestURL(item->URL, parts)) {
    item->Log = "Invalid URL";
    item->Response = trInvalidURL;
    return;
  }
  const TSiteServerClass serverClass = TestURLServerClass(parts.Protocol);
  if (!serverClass.Create) return;

  TSiteInformation* site = TInformationStorage::Create<TSiteInformation>("");
  // This reference keeps the site until the server, which refers to it, has been freed.
  site->AddRef();
  TSiteServer* server = nullptr;
  try {
    site->SetIsTemporary(true);
    // A single connection attempt without a pause leaves the retries to ProcessNext, which reports
    // each one.
    site->SetMaxConnectionAttemptsOverRidden(true);
    site->SetMaxConnectionAttempts(1);
    site->SetMaxConnectionCountOverRidden(true);
    site->SetMaxConnectionCount(1);
    site->SetResponseTimeOutOverRidden(true);
    site->SetResponseTimeOut(item->TimeOut);
    site->SetSecondsBetweenConnectionAttemptsOverRidden(true);
    site->SetSecondsBetweenConnectionAttempts(0);
    site->SoundEventsEnabled = false;
    site->SetFromURL(item->URL);
    if (site->UserNameIsBlank()) site->SetAnonymous(true);

    if (!item->Aborted.load()) {
      server = serverClass.Create(site);
      server->SetOnLogInformation(OnLogInformation());
      // Published after the log handler is set. From here on Abort can reach the server's
      // connections; an earlier abort is seen only through the flag, hence the repeated checks
      // below.
      TLock l(*this);
      item->Server = server;
    }
    TTestURLTransactionClass transactionClass = server ? server->GetTestURLTransactionClass() : nullptr;
    if (transactionClass && !item->Aborted.load()) {
      // icaReturn leaves the connection to this thread, so the transaction runs here and its
      // outcome can be read right after it.
      TSocketConnection* connection = server->CheckForAvailableConnections(icaReturn, true);
      if (connection && !item->Aborted.load()) {
        const uint32_t start = platform::GetTickCount();
        std::unique_ptr<TTestURLTransaction> transaction(transactionClass(connection, item->URL));
        transaction->Cancelled = &item->Aborted;
        server->ManageTransaction(std::move(transaction));
        // Unsigned subtraction stays right when the tick count wraps: a start of 4294967290 and an
        // end of 10 give 16.
        item->ResponseTime = platform::GetTickCount() - start;
        item->Response = ClassifyTestOutcome(connection->LastSucceeded(), connection->LastFlags());
        if (item->Response != trOK) item->ResponseTime = 0;
      }
    }
    if (server) {
      server->Enter();
      item->Log.clear();
      const TStringList& log = server->Log();
      for (int i = 0; i < log.Count(); ++i) {
        if (i > 0) item->Log += '\n';
        item->Log += log.Get(i);
      }
      server->Leave();
    }
  } catch (...) {
    DebugLogCurrentException("TTestURLs.Test", 4);
  }
  if (server) {
    {
      // Cleared before the server is freed, so Abort cannot pick it up any more. An Abort that
      // already has it holds a use, and Free waits for that.
      TLock l(*this);
      item->Server = nullptr;
    }
    TInternetServer::Free(server);
  }
  site->Release();
}

bool TTestURLs::Abort(bool freeWaiting) {
  aborting_.store(true);
  bool result = false;
  std::vector<TInternetServer*> servers;
  {
    TLock l(*this);
    stopped_ = true;
    // Backwards, so that a deletion does not shift the items still to be visited.
    for (int i = Count(); i-- > 0;) {
      auto* item = static_cast<TTestURL*>(Items(i));
      if (item->InProgress) {
        item->Aborted.store(true);
        if (item->Server) {
          // Held, so that the test cannot free it while it is cleared.
          item->Server->AddUse();
          servers.push_back(item->Server);
        }
        result = true;
      } else if (freeWaiting) {
        Delete(i);
      }
    }
    // Without a running test there may be no task left to clear the flag, so it stays set only
    // when one was found.
    aborting_.store(result);
  }
  // The test's connection is aborted rather than cleared: the test's own
  // thread holds it and frees it with its server. Its wait ends at once.
  for (TInternetServer* s : servers) {
    {
      platform::Guard g(s->Lock());
      for (TSocketConnection* c : s->Connections()) c->SetAborted(true);
    }
    s->ReleaseUse();
  }
  DebugLog("TTestURLs.Abort(%d) = %d", {freeWaiting, result}, 7);
  return result;
}

// Looks at the first item with exactly this URL only: if that one is under test the answer is
// false, even when a duplicate waits behind it.
bool TTestURLs::RemoveURL(const std::string& url) {
  bool result = false;
  {
    TLock l(*this);
    for (int i = 0; i < Count(); ++i) {
      auto* item = static_cast<TTestURL*>(Items(i));
      if (item->URL != url) continue;
      result = !item->InProgress;
      if (result) {
        DebugLog("TTestURLs.RemoveURL(%s) - Freeing Item", {Masked(url)}, 8);
        Delete(i);
      }
      break;
    }
  }
  DebugLog("TTestURLs.RemoveURL(%s) = %d", {Masked(url), result}, 7);
  return result;
}

TTestURL* TTestURLs::FindByServer(TInternetServer* server) {
  // Items not under test have a null Server, so a null argument would match one of them.
  if (!server) return nullptr;
  TLock l(*this);
  for (int i = 0; i < Count(); ++i) {
    auto* item = static_cast<TTestURL*>(Items(i));
    if (item->Server == server) return item;
  }
  return nullptr;
}

TTestURL* TTestURLs::GetItem(int32_t index) {
  TLock l(*this);
  return index >= 0 && index < Count() ? static_cast<TTestURL*>(Items(index)) : nullptr;
}

int32_t TTestURLs::URLCount() {
  TLock l(*this);
  return Count();
}

int32_t TTestURLs::WaitingCount() {
  // Process calls this while it holds the lock, so the lock must let the same thread enter twice.
  TLock l(*this);
  int32_t n = 0;
  for (int i = 0; i < Count(); ++i)
    if (!static_cast<TTestURL*>(Items(i))->InProgress) ++n;
  return n;
}

}  // namespace ferlo
