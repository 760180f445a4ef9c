// A server as the library sees it: the pool of control connections to it, the
// running of transactions on them, and the log of everything that happens on
// them. A site server binds a server to one site; a process-wide registry
// makes every part of the library that works with a site use the same server
// and so the same connections.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtl/transfer_types.h"
#include "net/queues.h"
#include "net/socket_connection.h"
#include "platform/message_window.h"
#include "platform/sync.h"
#include "rtl/object.h"
#include "rtl/string_list.h"
#include "storage/site_information.h"

namespace ferlo {

class TTransaction;
class TTestURLTransaction;

std::string LogInfoTypeName(TLogInfoType type);

// What CheckForAvailableConnections does with the connection it hands out.
enum TIdleConnectionAction : int32_t { icaQueueForProcessing, icaReturn };
std::string IdleConnectionActionName(TIdleConnectionAction action);

class TInternetServer;
using TServerLogEvent = std::function<void(TInternetServer* sender, TSocketConnection* connection,
                                           const std::string& information, TLogInfoType type)>;
using TServerNotifyEvent = std::function<void(TInternetServer* sender)>;

class TInternetServer : public TObject, public TSiteServerLink {
  FERLO_CLASS(TInternetServer, TObject)
 public:
  // State bit: being destroyed; nothing is logged any more.
  static constexpr uint16_t StateDestroying = 8;

  // Constructs T(args...) and completes it (the window of NeedsWindow).
  template <class T, class... A>
  static T* Create(A&&... args) {
    T* s = new T(std::forward<A>(args)...);
    Complete(s);
    return s;
  }
  // Ends the connections, waits until no thread still works in the server,
  // then destroys it.
  static void Free(TInternetServer* server);

  ~TInternetServer() override;
  TInternetServer(const TInternetServer&) = delete;
  TInternetServer& operator=(const TInternetServer&) = delete;

  // Virtual operations, in slot order.
  virtual TSocketConnectionClass GetConnectionClass() = 0;
  virtual bool NeedsWindow();
  virtual void WndProc(platform::TMessage& message);
  virtual void SetSiteInformation(TSiteClassInformation* info);
  virtual void ClassifyLogInformation(const std::string& text, TLogInfoType& type);
  virtual void DoConnectionActionCompleted(TSocketConnection* connection);
  // Whether a peer's close drains the lines left in a connection's buffer into
  // the log; a server whose transactions read to the end of the connection
  // themselves (HTTP) answers false.
  virtual bool DrainsRepliesAtClose();
  // Runs before destruction: stops logging and ends every connection.
  virtual void BeforeDestruction();

  // An idle connection, marked Busy (and dispatched for icaQueueForProcessing),
  // or null; with mayCreate a new one when the site's limit allows.
  TSocketConnection* CheckForAvailableConnections(TIdleConnectionAction action, bool mayCreate);
  // A start of processing (icaQueueForProcessing). One that finds no
  // connection it may use (the last one is still ending its run) is
  // remembered: the next connection to come back idle, or the next one made
  // once the last is freed, is dispatched for it, so no start is lost.
  TSocketConnection* RequestProcessing(bool mayCreate);
  // A run is about to look at the queue: every start asked until now is served.
  void ProcessingRequestTaken() { startWanted_.store(false); }
  bool CreateConnection();
  bool AbortAllBusyConnections();
  // Ends and frees every connection; one still held by a pool thread is
  // detached and frees itself when the thread lets go of it.
  void ClearConnections();
  void ClearIdleConnections();
  void DoLogInformation(TSocketConnection* connection, const std::string& text, TLogInfoType type);
  // Runs the transaction on its connection and destroys it; the outcome is
  // left on the connection (LastSucceeded, LastFlags, LastErrorText).
  void ManageTransaction(std::unique_ptr<TTransaction> transaction);

  int32_t ConnectionCount();
  int32_t BusyConnectionCount();
  TSocketConnection* GetConnection(int32_t index);
  bool HasIdleConnection();
  std::string GetSiteName();
  void Enter() { lock_.Enter(); }
  void Leave() { lock_.Leave(); }
  platform::CriticalSection& Lock() { return lock_; }

  // The settings; a stored site when GetSiteInformation is not null.
  TSiteClassInformation* SiteInformation() const { return siteInformation_.load(); }
  TSiteInformation* GetSiteInformation() const;
  std::string GetAnonymousEmail();

  // TSiteServerLink: how the site reaches its server.
  TSiteInformation* GetSite() const override { return GetSiteInformation(); }
  void SetSite(TSiteInformation* site) override { SetSiteInformation(site); }

  // Under Lock.
  const std::vector<TSocketConnection*>& Connections() const { return connections_; }
  const std::vector<TSocketConnection*>& BusyConnections() const { return busyConnections_; }
  TQueue& IdleConnections() { return idleConnections_; }
  // Under Lock: one string per line; the object holds the TLogInfoType in the
  // low 16 bits and the connection's index in the high 16 bits.
  TStringList& Log() { return log_; }
  int32_t LogObject(int32_t index);
  uint32_t ConnectTick() const { return connectTick_.load(); }
  void SetConnectTick(uint32_t tick) { connectTick_.store(tick); }
  uint16_t State() const { return state_.load(); }
  platform::HWND Window() const { return window_; }

  TServerNotifyEvent OnDestroy() const;
  void SetOnDestroy(TServerNotifyEvent handler);
  // Listeners chain the handler that was there before: read it, then set yours.
  TServerLogEvent OnLogInformation() const;
  void SetOnLogInformation(TServerLogEvent handler);
  TServerLogEvent OnViewLogInformation() const;
  void SetOnViewLogInformation(TServerLogEvent handler);

  // A thread works in the server (see TServerHold). Destruction waits for
  // every use to end.
  void AddUse();
  void ReleaseUse();

 protected:
  TInternetServer();
  // The second half of construction, once the whole object exists.
  virtual void AfterConstruction();
  static void Complete(TInternetServer* server);

 private:
  friend class TSocketConnection;
  // Under Lock: frees the connection, or detaches it when a pool thread holds it.
  void ReleaseConnectionLocked(TSocketConnection* connection);
  // Under the idle queue's lock, the connection idle and the server's: it is
  // dispatched when a start is remembered.
  bool DispatchForRequestLocked(TSocketConnection* connection);
  // After a connection was freed: a remembered start gets a new one.
  void ServeRequestAfterFree();
  void WaitForUses();
  // "TInternetServer.Destroy": OnDestroy, the site reference, the window.
  void Destroy();

  std::vector<TSocketConnection*> busyConnections_;
  std::vector<TSocketConnection*> connections_;
  std::atomic<uint32_t> connectTick_{0};
  TQueue idleConnections_;
  std::atomic<TSiteClassInformation*> siteInformation_{nullptr};
  platform::CriticalSection lock_;
  TStringList log_;
  std::string lastAdded_, lastText_;  // the last line added, with and without its stamp
  platform::HWND window_ = 0;
  mutable std::mutex eventsLock_;
  TServerNotifyEvent onDestroy_;
  TServerLogEvent onLogInformation_;
  TServerLogEvent onViewLogInformation_;
  std::atomic<uint16_t> state_{0};
  std::atomic<int32_t> uses_{0};
  std::atomic<bool> startWanted_{false};  // a start found no connection; written under the idle lock

  // Set as a use ends; WaitForUses (one caller, on the way out) waits on it.
  platform::Event usesReleased_{true, false};
  bool beforeDestructionDone_ = false;
  bool destroyed_ = false;
};

class TSiteServer;

// A class reference of a server class: its record and its virtual constructor.
struct TSiteServerClass {
  const TClassInfo* Info = nullptr;
  TSiteServer* (*Create)(TSiteClassInformation* info) = nullptr;
};

// The URL tester's transaction for a kind of server: made with a connection and
// a URL. Null when the server has none.
using TTestURLTransactionClass = TTestURLTransaction* (*)(TSocketConnection* connection, const std::string& url);

// The registry of live site servers.
class TSiteServerList {
 public:
  // Adds the server unless it is there already.
  void Add(TSiteServer* server);
  // Removes every occurrence.
  void Remove(TSiteServer* server);
  bool Contains(const TSiteServer* server);
  std::vector<TSiteServer*> Items();
  platform::CriticalSection& Lock() { return lock_; }

 private:
  platform::CriticalSection lock_;
  std::vector<TSiteServer*> items_;
};

class TSiteServer : public TInternetServer {
  FERLO_CLASS(TSiteServer, TInternetServer)
 public:
  // Constructs T(info), registers it in SiteServers and binds it to the site.
  template <class T>
  static T* Create(TSiteClassInformation* info) {
    T* s = new T(info);
    Complete(s);
    return s;
  }
  template <class T>
  static TSiteServerClass ClassOf() {
    return {T::StaticClass(), [](TSiteClassInformation* i) -> TSiteServer* { return Create<T>(i); }};
  }

  // Virtual operations added, in slot order.
  virtual void Register(TSiteServerList* list);
  virtual void Unregister(TSiteServerList* list);
  virtual TTestURLTransactionClass GetTestURLTransactionClass() = 0;

  void BeforeDestruction() override;
  // Deleted without Free, it still leaves the registry.
  ~TSiteServer() override;

 protected:
  // Descendants give a public constructor taking the site information and are
  // made through Create or their class reference.
  explicit TSiteServer(TSiteClassInformation* info);
  void AfterConstruction() override;

 private:
  TSiteClassInformation* initialInfo_;
};

// Every live site server, created on first use.
TSiteServerList& SiteServers();
// Library unload: destroys every server still registered, from the last to the first.
void FinalizeSiteServers();

// The server of the site (whatever its class), or a new one of serverClass.
TSiteServer* FindOrCreateSiteServer(TSiteClassInformation* info, const TSiteServerClass& serverClass);
// The same for the stored site of that name; null when there is none.
TSiteServer* FindOrCreateSiteServerByName(const std::string& name, const TSiteServerClass& serverClass);
// Appends every registered server of exactly that class.
void GetSiteServersOfClass(const TClassInfo* cls, std::vector<TSiteServer*>& list);

}  // namespace ferlo
