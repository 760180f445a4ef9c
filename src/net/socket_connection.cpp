/*
 * Runs one connection of a server. A thread calls Process, which connects with retries, lets the
 * queue processor found for the site work over the connection, reports the end, and gives the
 * connection back to the server or has it freed. Beneath that, ProcessEvents waits and
 * HandleSocketEvents moves received bytes into recvQueue_ and queued commands out to the socket,
 * through a TLS layer when one is attached. owner_ and holds_ settle who may free the object.
 * serverLock_ guards the server pointer, eventsLock_ the event enumeration and reads, sendLock_
 * the sending.
 */
#include "net/socket_connection.h"

#include <algorithm>
#include <cstring>

#include "net/internet_server.h"
#include "net/tls_layer.h"
#include "net/intervals.h"
#include "net/transaction.h"
#include "net/winsock.h"
#include "platform/system.h"
#include "rtl/debug_log.h"
#include "rtl/exceptions.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "util/texts.h"

namespace ferlo {

using namespace platform;

namespace {

std::mutex g_lookupLock;
TQueueProcessorLookup g_lookup;

TConnectionQueueProcessor* LookUpProcessor(TSiteInformation& site) {
  TQueueProcessorLookup lookup;
  {
    // The function is copied under the lock and called after it is let go. A lookup may therefore
    // run long, or install another one, without blocking on this mutex, which is not recursive.
    std::lock_guard<std::mutex> g(g_lookupLock);
    lookup = g_lookup;
  }
  return lookup ? lookup(site) : nullptr;
}

// Receives are made in pieces of this size.
constexpr int kReceiveBuffer = 4096;
// One call takes at most this much before it lets the reader look at it; the
// rest stays in the socket and is reported again at once.
constexpr int32_t kReceiveBatch = 1 << 20;

// The member pointer picks which sound setting to play, so one helper serves both the reset and
// the failure event.
void PlayGlobalSound(std::string TSoundEventsOptions::*which) {
  TSoundEventsOptions& sounds = GlobalOptions().SoundEventsOptions();
  sounds.PlaySound(sounds.*which, false);
}

// The lines of a queued entry as the log shows them: a line ends at CR or
// LF, CR LF counting as one break; a final break adds no empty line.
std::vector<std::string> EntryLines(const std::string& entry) {
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  while (i < entry.size()) {
    char c = entry[i];
    if (c == '\r' || c == '\n') {
      out.push_back(entry.substr(start, i - start));
      // Steps over the LF of a CR LF pair, so the pair makes one break. "A\r\n\nB" gives "A", ""
      // and "B": the pair ends the first line, and the second LF ends an empty one.
      if (c == '\r' && i + 1 < entry.size() && entry[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Text after the last break is a line too. When the entry ends in a break, start equals the size
  // and nothing is added.
  if (start < entry.size()) out.push_back(entry.substr(start));
  return out;
}

bool IsPassCommand(const std::string& line) { return line.compare(0, 4, "PASS") == 0; }

// A line as the log shows it: passwords and HTTP credentials never appear.
std::string LoggedCommand(const std::string& line) {
  if (IsPassCommand(line)) return "PASS *****";
  // The prefix is 14 characters long including the colon. The size test comes first, so that
  // shorter lines skip the comparison.
  if (line.size() >= 14 && SameText(std::string_view(line).substr(0, 14), "Authorization:"))
    return "Authorization: *****";
  return line;
}

}  // namespace

std::string QueueCompletionFlagsName(TQueueCompletionFlags value) {
  switch (value) {
    case qcBusy: return "qcBusy";
    case qcAllDone: return "qcAllDone";
    case qcAborted: return "qcAborted";
    case qcFailed: return "qcFailed";
    case qcFXPClients: return "qcFXPClients";
  }
  // A value outside the enumeration is shown as its number, so a log line can still be written for
  // it.
  return Format("%d", static_cast<int32_t>(value));
}

TQueueProcessorLookup SetQueueProcessorLookup(TQueueProcessorLookup lookup) {
  std::lock_guard<std::mutex> g(g_lookupLock);
  // After the swap the parameter holds the former lookup, which goes back to the caller so that it
  // can be put back later.
  std::swap(g_lookup, lookup);
  return lookup;
}

void DoCloseSocket(SOCKET& socket) {
  if (socket == INVALID_SOCKET) return;
  DebugLogText("DoCloseSocket", 4);
  // The calls below may change the thread's last error. It is saved here and restored at the end,
  // because callers still read the reason for the failure after closing.
  const int saved = WSAGetLastError();
  // Ends the link between socket and event first, so that the shutdown and close below don't
  // signal an event which may already serve another socket.
  WSAEventSelect(socket, nullptr, 0);
  shutdown(socket, SD_SEND);
  closesocket(socket);
  // The caller's variable is cleared through the reference. A second call with it returns at once
  // and can't close a handle number the system has since given out again.
  socket = INVALID_SOCKET;
  WSASetLastError(saved);
}

// ---------------------------------------------------------------------------
// TServerHold

TServerHold::TServerHold(TInternetServer* server) : server_(server) {
  // Each hold on a server stands for one AddUse, matched by the ReleaseUse in Reset. A hold made
  // from null is empty and counts nothing.
  if (server_) server_->AddUse();
}

TServerHold& TServerHold::operator=(TServerHold&& o) noexcept {
  if (this != &o) {
    // Gives up the use held so far, then takes over the other hold's use without counting anew.
    // Without the self test above, moving a hold onto itself would drop its use.
    Reset();
    server_ = o.server_;
    o.server_ = nullptr;
  }
  return *this;
}

void TServerHold::Reset() {
  if (server_) {
    TInternetServer* s = server_;
    // Cleared before ReleaseUse, so that whatever that call sets off finds this hold already empty
    // and the use is given back once.
    server_ = nullptr;
    s->ReleaseUse();
  }
}

// ---------------------------------------------------------------------------
// Construction and destruction

TSocketConnection::TSocketConnection(TInternetServer* server) : server_(server) {}

// Enters the connection in the server's full list and in its idle queue under the server's lock.
// Both steps skip an entry that is already there, so a repeated call adds nothing.
void TSocketConnection::AfterConstruction() {
  DebugLog("Creating %s", {ClassName()}, 3);
  TInternetServer* s = Server();
  if (!s) return;
  Guard g(s->Lock());
  auto& list = s->connections_;
  if (std::find(list.begin(), list.end(), this) == list.end()) list.push_back(this);
  s->IdleConnections().PushUnique(this);
}

void TSocketConnection::Free(TSocketConnection* connection) {
  if (!connection) return;
  // Disconnects while the object is still complete. From inside the destructor, virtual calls
  // would no longer reach a derived class.
  connection->BeforeDestruction();
  // Out of the server's lists while the object is whole: a thread that found
  // it there is done with it once the server's lock is ours.
  connection->Detach();
  delete connection;
}

TSocketConnection::~TSocketConnection() {
  // After Free this finds no server and returns at once. It does its work when the object is
  // destroyed by another way.
  Detach();
  CloseControlSocket();
  ClearMessageQueues();
  // Comes after the detaching, closing and clearing above, so whoever waits for this signal finds
  // those steps done.
  if (destroyedSignal_) destroyedSignal_->Set();
}

void TSocketConnection::BeforeDestruction() { Disconnect(); }

// ---------------------------------------------------------------------------
// Virtual operations

bool TSocketConnection::GetConnected() { return connected_.load(); }

void TSocketConnection::DoConnected() { UpdateStatistics(); }

void TSocketConnection::Disconnect() {
  DebugLog("%s.Disconnect", {ClassName()}, 5);
  // Wakes a thread waiting in ProcessEvents, StartTLS or a pause. Only the event is set here, not
  // aborted_, and PauseAndCheckForAbortion uses that difference to tell a disconnect from a
  // requested abort.
  abortEvent_.Set();
  if (TTransaction* t = OwnTransaction()) t->Abort();
  CloseControlSocket();
  SetDisconnected();
  UpdateStatistics();
}

// ---------------------------------------------------------------------------
// IDispatchTask

HRESULT TSocketConnection::QueryInterface(const TGUID& iid, void** obj) {
  if (!obj) return E_NOINTERFACE;
  if (iid == IID_IDispatchTask || iid == IID_IUnknown) {
    *obj = static_cast<IDispatchTask*>(this);
    return S_OK;
  }
  *obj = nullptr;
  return E_NOINTERFACE;
}

uint32_t TSocketConnection::AddRef() {
  // The real count is kept in holds_. The return value 1 only says that the object is alive, so
  // callers can't use it as a count.
  holds_.fetch_add(1);
  return 1;
}

uint32_t TSocketConnection::Release() {
  int32_t left = holds_.fetch_sub(1) - 1;
  // A Release without a matching AddRef, as after a direct call of Process, is brought back to
  // zero and treated as the last one.
  if (left < 0) holds_.store(left = 0);
  if (left > 0) return 1;
  if (freeOnRelease_.load()) {
    // Free detaches the connection, and afterwards no member may be read. The server is therefore
    // held beforehand, so that it can still be told that a connection is gone.
    TServerHold s = HoldServer();
    try {
      Free(this);
      if (s) s->ServeRequestAfterFree();
    } catch (...) {
      DebugLogCurrentException("TSocketConnection.Release(Free)", 4);
    }
    return 0;
  }
  // Process sets this when it ends while a hold exists, leaving the return to the server to the
  // last Release. The flag is cleared before LetGo, since the object may no longer exist after
  // that call.
  if (processEnded_) {
    processEnded_ = false;
    // The last touch of the object: from here on the server may free it.
    LetGo();
  }
  return 1;
}

bool TSocketConnection::InProcess() const {
  // A pool run owns the connection, whether the server still counts on it (owPool) or has let go
  // of it (owOrphan).
  const int32_t o = owner_.load();
  return o == owPool || o == owOrphan;
}

bool TSocketConnection::MarkDispatched() {
  // Only a connection owned by the server can be dispatched. If two threads try at once, the
  // exchange succeeds for one and the other gets false.
  int32_t expected = owServer;
  return owner_.compare_exchange_strong(expected, owPool);
}

// Ends a pool run's ownership. Normally owner_ goes from owPool back to owServer, with the
// connection put in the idle queue first if that was pending. If the server has let go in the
// meantime, the exchange fails and the connection frees itself here. The caller may not touch the
// object afterwards.
void TSocketConnection::LetGo() {
  TServerHold s = HoldServer();
  if (s) {
    // Under the idle queue's lock nobody hands it out before it is the
    // server's again, and whoever sees it back with the server sees it idle.
    TQueue& idle = s->IdleConnections();
    idle.Enter();
    if (owner_.load() == owPool) {
      const bool idleAgain = pendingIdle_.exchange(false);
      if (idleAgain) idle.PushUnique(this);
      int32_t expected = owPool;
      if (owner_.compare_exchange_strong(expected, owServer)) {
        // A start asked while this run was ending found no connection: this one serves it.
        if (idleAgain) s->DispatchForRequestLocked(this);
        idle.Leave();
        return;
      }
      // The exchange failed after the connection was queued. It is taken out again while the queue
      // is still locked, so that nobody is handed an object about to be freed.
      if (idleAgain) idle.Remove(this);
    }
    idle.Leave();
  }
  // The server let go of it meanwhile (or it was detached): nobody else will
  // free it.
  try {
    Free(this);
    if (s) s->ServeRequestAfterFree();
  } catch (...) {
    DebugLogCurrentException("TSocketConnection.LetGo(Free)", 4);
  }
}

// ---------------------------------------------------------------------------
// Server

TInternetServer* TSocketConnection::Server() const {
  std::lock_guard<std::mutex> g(serverLock_);
  return server_;
}

TServerHold TSocketConnection::HoldServer() const {
  std::lock_guard<std::mutex> g(serverLock_);
  // The use is counted while serverLock_ is held. Detach needs the same lock to clear the pointer,
  // so it can't slip in between reading the pointer and counting the use.
  return TServerHold(server_);
}

// Cuts the tie to the server: clears the pointer under serverLock_, then leaves the server's lists
// under the server's own lock. The first lock is let go before the second is taken, so the two are
// not nested here. The local hold keeps the server in use until the lists are done, and a second
// call finds no pointer and returns.
void TSocketConnection::Detach() {
  TServerHold s;
  {
    std::lock_guard<std::mutex> g(serverLock_);
    if (!server_) return;
    s = TServerHold(server_);
    server_ = nullptr;
  }
  // Only the pointer value from here on: a pool thread may free the object as
  // soon as the server is gone.
  TSocketConnection* self = this;
  Guard g(s->Lock());
  auto& all = s->connections_;
  all.erase(std::remove(all.begin(), all.end(), self), all.end());
  auto& busy = s->busyConnections_;
  busy.erase(std::remove(busy.begin(), busy.end(), self), busy.end());
  s->IdleConnections().Remove(self);
}

// Gives the position in the server's list. The result is 0 for the first connection, but also when
// there is no server or the connection is not listed.
int32_t TSocketConnection::IndexInServer() {
  TServerHold s = HoldServer();
  if (!s) return 0;
  Guard g(s->Lock());
  const auto& all = s->connections_;
  auto it = std::find(all.begin(), all.end(), this);
  return it == all.end() ? 0 : static_cast<int32_t>(it - all.begin());
}

void TSocketConnection::SetBusyListed(bool value) {
  TServerHold s = HoldServer();
  if (!s) return;
  Guard g(s->Lock());
  auto& busy = s->busyConnections_;
  auto it = std::find(busy.begin(), busy.end(), this);
  if (value) {
    // Setting it twice adds one entry, and clearing an absent one does nothing, so callers need
    // not know the present state.
    if (it == busy.end()) busy.push_back(this);
  } else if (it != busy.end()) {
    busy.erase(it);
  }
}

void TSocketConnection::DoLogInformation(const std::string& text, TLogInfoType type) {
  if (TServerHold s = HoldServer()) s->DoLogInformation(this, text, type);
}

int32_t TSocketConnection::GetResponseTimeOut() {
  TServerHold s = HoldServer();
  // Thirty is used when no server or no site settings can be asked. The waits below compare the
  // value with the number of slices waited and take zero or less as no limit.
  if (!s) return 30;
  TSiteClassInformation* info = s->SiteInformation();
  return info ? info->ResponseTimeOut() : 30;
}

void TSocketConnection::UpdateStatistics() {
  TServerHold s = HoldServer();
  if (!s) return;
  TSiteInformation* site = s->GetSiteInformation();
  if (!site) return;
  // The statistics of a site are written by its connections under the server's lock.
  Guard g(s->Lock());
  TSiteStatistics& stats = site->Statistics();
  if (connected_.load()) {
    // With nothing idle and one connection busy, this is the one that starts a connection period.
    // Further connections join the period without counting it again.
    if (s->IdleConnections().GetEmpty() && s->busyConnections_.size() == 1) {
      ++stats.TimesConnected;
      stats.LastConnectTime = Now();
      s->SetConnectTick(GetTickCount());
    }
  } else {
    const uint32_t tick = s->ConnectTick();
    // The period ends with the last connection. A tick of zero means that none is running, so a
    // connection that never got through adds no time.
    if (tick != 0 && s->connections_.size() == 1) {
      // Unsigned subtraction stays right when the tick counter wraps once. Part seconds are
      // dropped: 12900 ms count as 12.
      const uint32_t seconds = (GetTickCount() - tick) / 1000;
      stats.LastConnectDuration = seconds;
      stats.TotalConnectDuration += seconds;
      // One connection period is counted once, however often it is disconnected.
      s->SetConnectTick(0);
    }
  }
}

// ---------------------------------------------------------------------------
// Transactions

void TSocketConnection::SetTransaction(TTransaction* t) {
  // The calling thread is recorded with the transaction, and OwnTransaction gives it out on that
  // thread alone. Clearing the transaction also wakes a waiter in AwaitStopped.
  transactionThread_.store(t ? CurrentThreadId() : 0);
  transaction_.store(t);
  if (!t) NoteStopped();
}

void TSocketConnection::SetDisconnected() {
  connected_.store(false);
  NoteStopped();
}

void TSocketConnection::NoteStopped() {
  if (stopWaited_.load()) stoppedEvent_.Set();
}

// Waits until the connection is neither connected nor in a transaction, for at most the given
// time, and returns whether that was reached. stopWaited_ is raised before the first look, so that
// SetDisconnected and SetTransaction signal from then on.
bool TSocketConnection::AwaitStopped(uint32_t milliseconds) {
  stopWaited_.store(true);
  const uint32_t start = GetTickCount();
  bool stopped;
  for (;;) {
    // Reset before looking, not after. A stop that comes after the look sets the event again and
    // the wait returns at once; the other order could wipe out that signal.
    stoppedEvent_.Reset();
    stopped = !Connected() && !Transaction();
    // Time is measured from the start, so signals that don't mean a full stop don't lengthen the
    // wait. It also keeps the subtraction in the wait below from going under zero.
    const uint32_t spent = GetTickCount() - start;
    if (stopped || spent >= milliseconds) break;
    stoppedEvent_.Wait(milliseconds - spent);
  }
  stopWaited_.store(false);
  return stopped;
}

TTransaction* TSocketConnection::OwnTransaction() const {
  TTransaction* t = transaction_.load();
  // A transaction belongs to the thread that set it. Other threads get null here, so a Disconnect
  // from outside leaves it alone and wakes its thread through abortEvent_ instead.
  if (!t || transactionThread_.load() != CurrentThreadId()) return nullptr;
  return t;
}

void TSocketConnection::SetLastOutcome(bool succeeded, TTransactionFlags flags, const std::string& errorText) {
  lastSucceeded_ = succeeded;
  lastFlags_ = flags;
  lastErrorText_ = errorText;
}

void TSocketConnection::Synchronize(const std::function<void()>& method) {
  // During a run the call goes through the processing thread. With no run under way the method is
  // executed directly on the caller's thread.
  if (Thread* t = processingThread_.load())
    Thread::Synchronize(t, method);
  else
    method();
}

// ---------------------------------------------------------------------------
// Sockets

bool TSocketConnection::CloseSocketIfTrue(bool condition, SOCKET& socket) {
  // Hands the condition back unchanged, so it can stand inside a test. The last error also
  // survives, because DoCloseSocket restores it.
  if (condition && socket != INVALID_SOCKET) {
    const int err = WSAGetLastError();
    DebugLog("TSocketConnection.CloseSocketIfTrue(True, WSAGetLastError = %d [%s])", {err, WinSockErrorText(err)},
             4);
    DoCloseSocket(socket);
  }
  return condition;
}

void TSocketConnection::CloseControlSocket() {
  // The exchange gives the handle to one caller. If two threads close at the same time, the other
  // receives INVALID_SOCKET and closes nothing.
  SOCKET s = socket_.exchange(INVALID_SOCKET);
  DoCloseSocket(s);
}

bool TSocketConnection::ConnectSocket(uint32_t address, int32_t port, int32_t& errorCode, SOCKET& socket,
                                      int32_t eventMask, Event* eventHandle) {
  if (DebugEnabled(4)) {
    // The address is in network byte order, so its bytes in memory are already the dotted parts
    // from left to right.
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    DebugLog("TSocketConnection.ConnectSocket(%d.%d.%d.%d:%d)", {b[0], b[1], b[2], b[3], port}, 4);
  }
  socket = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  errorCode = WSAGetLastError();
  if (socket == INVALID_SOCKET) return false;
  DebugLogText("TSocketConnection.ConnectSocket(Created socket)", 9);
  const int32_t on = -1;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  DebugLogText("TSocketConnection.ConnectSocket(Set KeepAlive)", 9);
  // Besides linking the event, this switches the socket to non-blocking mode. That is why the
  // connect below normally returns at once with WSAEWOULDBLOCK.
  if (WSAEventSelect(socket, eventHandle, eventMask) != 0) {
    errorCode = WSAGetLastError();
    CloseSocketIfTrue(true, socket);
    return false;
  }
  errorCode = 0;
  // The event is reused from one connection to the next. Enumerating here resets it, so that an
  // old signal is not taken for news about this connect.
  WSANETWORKEVENTS scratch{};
  WSAEnumNetworkEvents(socket, eventHandle, &scratch);
  DebugLogText("TSocketConnection.ConnectSocket(Associated Event)", 9);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = address;
  if (platform::connect(socket, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    errorCode = WSAGetLastError();
    // WSAEWOULDBLOCK means that the connect is under way. True is returned with that code left in
    // errorCode, and the caller tells a pending connection from a finished one by it.
    if (errorCode != WSAEWOULDBLOCK) {
      CloseSocketIfTrue(true, socket);
      return false;
    }
  } else {
    errorCode = 0;
  }
  // No pause here: a pending connect is awaited through the socket's
  // FD_CONNECT, which every caller waits for.
  DebugLog("TSocketConnection.ConnectSocket Succeeded (ErrorCode = %0.8x)", {errorCode}, 4);
  return true;
}

bool TSocketConnection::ConnectSocketTo(const TNetAddress& address, int32_t port, int32_t& errorCode, SOCKET& socket,
                                        int32_t eventMask, Event* eventHandle) {
  // IPv4 goes through ConnectSocket. The rest of this method takes the same steps with a sockaddr
  // of the address's own family and length.
  if (address.Family == AF_INET) return ConnectSocket(address.IPv4(), port, errorCode, socket, eventMask, eventHandle);
  DebugLog("TSocketConnection.ConnectSocket([%s]:%d)", {address.Text(), port}, 4);
  socket = platform::socket(address.Family, SOCK_STREAM, IPPROTO_TCP);
  errorCode = WSAGetLastError();
  if (socket == INVALID_SOCKET) return false;
  const int32_t on = -1;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  if (WSAEventSelect(socket, eventHandle, eventMask) != 0) {
    errorCode = WSAGetLastError();
    CloseSocketIfTrue(true, socket);
    return false;
  }
  WSANETWORKEVENTS scratch{};
  WSAEnumNetworkEvents(socket, eventHandle, &scratch);
  sockaddr_storage a{};
  const int length = address.ToSocketAddress(static_cast<uint16_t>(port), a);
  errorCode = 0;
  if (platform::connect(socket, reinterpret_cast<const sockaddr*>(&a), length) != 0) {
    errorCode = WSAGetLastError();
    if (errorCode != WSAEWOULDBLOCK) {
      CloseSocketIfTrue(true, socket);
      return false;
    }
  }
  return true;
}

bool TSocketConnection::ConnectControlSocket(const std::string& host, int32_t port) {
  DebugLog("TSocketConnection.ConnectControlSocket(%s:%d)", {host, port}, 2);
  // The old socket and the connected state go first, so a failure on the way out leaves the
  // connection plainly disconnected.
  CloseControlSocket();
  SetDisconnected();
  {
    // A new connection starts in the clear.
    Guard g(eventsLock_);
    tls_.reset();
  }
  if (host.empty()) return false;

  uint32_t address = inet_addr(host.c_str());
  // inet_addr returns INADDR_NONE for text that is no dotted address, and that value is also
  // 255.255.255.255. The text comparison separates the two.
  bool found = address != INADDR_NONE || host == "255.255.255.255";
  if (!found) {
    if (hostent* he = gethostbyname(host.c_str()); he && he->h_addr_list && he->h_addr_list[0]) {
      std::memcpy(&address, he->h_addr_list[0], sizeof address);
      found = true;
    }
  }
  // An IPv6 address, or a name with no IPv4 address: its IPv6 address.
  TNetAddress peer = TNetAddress::FromIPv4(address);
  if (!found || host.find(':') != std::string::npos) {
    std::vector<TNetAddress> all;
    if (ResolveHostAddresses(host, all) == 0)
      for (const TNetAddress& a : all)
        if (a.Family == AF_INET6) {
          peer = a;
          found = true;
          break;
        }
  }
  // Resolving a name can block for a long time. The server may have gone meanwhile, and then no
  // socket is opened.
  if (!HasServer()) return false;
  if (!found) {
    if (TTransaction* t = OwnTransaction()) {
      t->Flags |= tfHostNotFound;
      t->ErrorText = WinSockErrorText(WSAHOST_NOT_FOUND);
    }
    DebugLogText("TSocketConnection.ConnectControlSocket(Exiting: Host Not Found)", 2);
    return false;
  }
  hostAddress_.store(peer.Family == AF_INET ? address : 0);
  {
    std::lock_guard<std::mutex> g(peerLock_);
    peerAddress_ = peer;
  }

  int32_t errorCode = 0;
  SOCKET s = INVALID_SOCKET;
  const bool ok = peer.Family == AF_INET ? ConnectSocket(address, port, errorCode, s, ControlEventMask, &socketEvent_)
                                         : ConnectSocketTo(peer, port, errorCode, s, ControlEventMask, &socketEvent_);
  CloseSocketIfTrue(!ok, s);
  if (!ok) {
    if ((errorCode == WSAEHOSTUNREACH || errorCode == WSAENETUNREACH) && !SystemIsOnline())
      DoLogInformation(WinSockErrorText(errorCode), liError);
    // A connect refused at once says why, as one refused later does.
    if (TTransaction* t = OwnTransaction(); t && errorCode != 0) t->ErrorText = WinSockErrorText(errorCode);
    return false;
  }
  socket_.store(s);
  // Zero means that the connect finished at once. A pending one has WSAEWOULDBLOCK here and is
  // awaited by ProcessEvents below, where HandleSocketEvents sets connected_ from the FD_CONNECT
  // result.
  connected_.store(errorCode == 0);
  if (connected_.load()) {
    HandleSocketEvents();
  } else {
    ProcessEvents();
    // An abort, a time-out or a refused connect ends here. The half-open socket is closed, so that
    // a later attempt starts afresh.
    if (!connected_.load()) CloseControlSocket();
  }
  const bool connected = connected_.load();
  if (connected) DoConnected();
  DebugLog("TSocketConnection.ConnectControlSocket = %d", {connected}, 2);
  return connected;
}

// ---------------------------------------------------------------------------
// Events

bool TSocketConnection::ReadAvailable(SOCKET s, bool closing) {
  // Reads what the socket holds into recvQueue_ and returns true if a read succeeded, the end of
  // the stream included. HandleSocketEvents calls it with eventsLock_ held, which keeps tls_ and
  // the handle steady meanwhile.
  char buffer[kReceiveBuffer];
  bool handled = false;
  int32_t taken = 0;
  // The layer is used only if it was made for this very socket; otherwise the bytes are read as
  // plain data.
  TTLSLayer* tls = tls_ && tls_->Socket() == s ? tls_.get() : nullptr;
  for (;;) {
    const int n = tls ? tls->Read(buffer, sizeof buffer) : recv(s, buffer, sizeof buffer, 0);
    if (n < 0) {
      // A broken TLS stream is the connection's end: no socket event would
      // tell of it again.
      if (tls && WSAGetLastError() != WSAEWOULDBLOCK) {
        if (TTransaction* t = OwnTransaction()) t->ErrorText = tls->ErrorText();
        DoLogInformation(tls->ErrorText(), liError);
      }
      break;
    }
    handled = true;
    if (n == 0) break;
    recvQueue_.Write(buffer, n);
    taken += n;
    // Before a close everything is read, so the last lines are not lost with
    // the socket; otherwise the reader gets to look at a big arrival in parts.
    // Bytes the TLS layer already decrypted are taken now: no event brings them.
    if (!closing && taken >= kReceiveBatch && !(tls && tls->Pending())) break;
  }
  return handled;
}

TTLSLayer* TSocketConnection::TLS() const {
  const SOCKET s = socket_.load();
  return tls_ && s != INVALID_SOCKET && tls_->Socket() == s ? tls_.get() : nullptr;
}

std::string TSocketConnection::TLSFailure() const {
  // Gives the error text of a layer that broke, and an empty string when there is no layer or it
  // is intact.
  Guard g(eventsLock_);
  return tls_ && tls_->Broken() ? tls_->ErrorText() : std::string();
}

std::unique_ptr<TTLSLayer> TSocketConnection::TakeTLS() {
  Guard g(eventsLock_);
  // Ownership moves to the caller. From here on the connection has no layer and treats its bytes
  // as plain.
  return std::move(tls_);
}

bool TSocketConnection::StartTLS(const std::string& hostName) {
  const SOCKET s = socket_.load();
  TTransaction* t = OwnTransaction();
  // Every failure goes this way: it is logged, noted in this thread's transaction if there is one,
  // and the socket is closed, since a stream with half a handshake can't carry plain commands.
  auto fail = [&](const std::string& text) {
    DoLogInformation(text, liError);
    if (t) {
      t->ErrorText = text;
      t->Succeeded = false;
    }
    CloseControlSocket();
    SetDisconnected();
    return false;
  };
  if (s == INVALID_SOCKET) return fail("Not connected");
  {
    Guard g(eventsLock_);
    tls_ = TTLSLayer::CreateClient(s, hostName);
  }
  int32_t waited = 0;
  for (;;) {
    TTLSLayer::TStep step;
    {
      Guard g(eventsLock_);
      step = tls_->Handshake();
    }
    if (step == TTLSLayer::tsDone) break;
    if (step == TTLSLayer::tsFailed) return fail(tls_->ErrorText());
    // The handshake's bytes are awaited like a reply: in one-second slices,
    // with the abort and the response time-out.
    const uint32_t r = WaitAny({&abortEvent_, &socketEvent_}, kEventWaitMilliseconds);
    if (r == 0) {
      if (t) t->Abort();
      return fail("Aborted");
    }
    if (r == 1) {
      WSANETWORKEVENTS ne{};
      {
        Guard g(eventsLock_);
        // Enumerating resets the event. Without it the next wait would return at once and the loop
        // would spin.
        if (WSAEnumNetworkEvents(s, &socketEvent_, &ne) != 0) return fail(WinSockErrorText(WSAGetLastError()));
      }
      // A close is seen by the next step, which reads the end of the stream.
      continue;
    }
    if (r != kWaitTimeout || !HasServer()) return fail("Aborted");
    const int32_t timeOut = GetResponseTimeOut();
    // Only slices that pass without activity are counted. With a limit of 30 the handshake fails
    // at the thirtieth such slice.
    if (timeOut > 0 && ++waited >= timeOut) {
      if (t) t->Flags |= tfTimedOut;
      return fail("TLS handshake failed: timed out");
    }
  }
  DoLogInformation("TLS connection established (" + tls_->Description() + ")", liInformation);
  return true;
}

// Takes the events recorded for the control socket and acts on them without waiting: read, send,
// connect result, then close. Returns whether something was handled. The last error code found is
// left in WSAGetLastError and in this thread's transaction.
bool TSocketConnection::HandleSocketEvents() {
  const SOCKET s = socket_.load();
  if (s == INVALID_SOCKET) {
    DebugLogText("TSocketConnection.HandleSocketEvents(Invalid Socket)", 8);
    return false;
  }
  TTransaction* t = OwnTransaction();
  if (t && abortEvent_.IsSet()) t->Abort();

  WSANETWORKEVENTS ne{};
  bool result = false;
  int32_t errorCode = 0;
  {
    Guard g(eventsLock_);
    if (WSAEnumNetworkEvents(s, &socketEvent_, &ne) != 0) {
      SOCKET own = s;
      // The socket is closed here only if it is still the current one. If another thread has taken
      // it out meanwhile, closing it is that thread's business.
      if (socket_.compare_exchange_strong(own, INVALID_SOCKET)) CloseSocketIfTrue(true, own);
      return false;
    }
    // Assumed for the moment; a failed FD_CONNECT or an FD_CLOSE below takes it back.
    connected_.store(true);
    if (ne.lNetworkEvents & FD_READ) {
      errorCode = ne.iErrorCode[FD_READ_BIT];
      // If the close arrived together with data, everything is read now, since the lines are
      // drained further down.
      result = ReadAvailable(s, (ne.lNetworkEvents & FD_CLOSE) != 0);
    }
  }
  // Done after eventsLock_ is let go. Sending takes sendLock_ first and eventsLock_ inside it for
  // TLS, so sending under eventsLock_ would reverse that order and could deadlock.
  if (ne.lNetworkEvents & FD_WRITE) {
    errorCode = ne.iErrorCode[FD_WRITE_BIT];
    if (!result) result = FlushSendQueue();
  }
  if (ne.lNetworkEvents & FD_CONNECT) {
    errorCode = ne.iErrorCode[FD_CONNECT_BIT];
    result = true;
    connected_.store(errorCode == 0);
  }
  if (ne.lNetworkEvents & FD_CLOSE) {
    errorCode = ne.iErrorCode[FD_CLOSE_BIT];
    result = true;
    SetDisconnected();
    TServerHold server = HoldServer();
    if (!server || server->DrainsRepliesAtClose()) {
      std::string line;
      TStrings* replies = replyLines_.load();
      // Hands on the complete lines still held, to the reply list if one is set and to the log.
      // Empty lines are logged but not added to the replies.
      while (recvQueue_.ReadLine(line)) {
        if (replies && !line.empty()) replies->Add(line);
        DoLogInformation(line, liReply);
      }
      DoLogInformation("Disconnected", liInformation);
      TSiteInformation* site = server ? server->GetSiteInformation() : nullptr;
      if (!server || (site && site->SoundEventsEnabled)) PlayGlobalSound(&TSoundEventsOptions::ConnectionReset);
      server.Reset();
      Disconnect();
      // An orderly close carries code 0. It is turned into WSAECONNRESET (10054), so that the
      // transaction and the last error show a lost connection and not success.
      if (errorCode == 0) {
        if (t) t->Flags |= tfConnectionReset;
        errorCode = WSAECONNRESET;
      }
    }
  }
  if (errorCode != 0) {
    WSASetLastError(errorCode);
    if (t) t->ErrorText = WinSockErrorText(errorCode);
  }
  DebugLog("TSocketConnection.HandleSocketEvents = %d (Events = %d, ErrorCode = %d)",
           {result, ne.lNetworkEvents, errorCode}, 8);
  return result;
}

// Waits for one round of socket events. True means that a round was handled, not that the
// connection is up, so callers check connected_ themselves. False covers abort, time-out and the
// case where no wait was possible, which lastWaitUnavailable_ marks.
bool TSocketConnection::ProcessEvents() {
  DebugLogText("TSocketConnection.ProcessEvents", 8);
  lastWaitUnavailable_ = false;
  // The main thread is never made to wait here; it gets false at once.
  if (IsMainThread()) {
    lastWaitUnavailable_ = true;
    return false;
  }
  int32_t waited = 0;
  for (;;) {
    const uint32_t r = WaitAny({&abortEvent_, &socketEvent_}, kEventWaitMilliseconds);
    DebugLog("TSocketConnection.ProcessEvents, WaitResult = %d, TimeWaited = %d", {r, waited}, 8);
    if (r == 0) {
      if (TTransaction* t = OwnTransaction()) t->Abort();
      return false;
    }
    if (r == 1) {
      HandleSocketEvents();
      return true;
    }
    if (r != kWaitTimeout) {
      lastWaitUnavailable_ = true;
      return false;
    }
    // Read again each time: a changed setting applies at once.
    const int32_t timeOut = GetResponseTimeOut();
    if (timeOut > 0) {
      ++waited;
      // Each expired slice adds one. With a limit of 30, the transaction is marked as timed out at
      // the thirtieth.
      if (waited >= timeOut) {
        if (TTransaction* t = OwnTransaction()) {
          t->Flags |= tfTimedOut;
          t->Succeeded = false;
          t->Terminated = true;
          return false;
        }
      }
    }
    if (!HasServer()) {
      lastWaitUnavailable_ = true;
      return false;
    }
  }
}

// The queue stores bare pointers and does not own them. The string allocated here is freed by
// FlushSendQueueLocked after sending, or by ClearMessageQueues.
void TSocketConnection::QueueSendText(const std::string& text) { sendQueue_.Push(new std::string(text)); }

bool TSocketConnection::HandOverSocket(SOCKET socket) {
  if (socket == INVALID_SOCKET) return false;
  // Not in the middle of an enumeration and read on the same handle.
  Guard g(eventsLock_);
  SOCKET own = socket;
  // Works only while the given handle is still the control socket. On success it is taken out
  // without being closed, and closing it becomes the caller's task.
  if (!socket_.compare_exchange_strong(own, INVALID_SOCKET)) return false;
  SetDisconnected();
  // A signal left from the handle says nothing about the connection any more.
  socketEvent_.Reset();
  return true;
}

bool TSocketConnection::FlushSendQueue() {
  // The command is logged once the send lock is let go: the server's lock,
  // which logging takes, is held by whoever disconnects its connections.
  std::vector<std::string> logged;
  const bool result = FlushSendQueueLocked(logged);
  for (const std::string& line : logged) DoLogInformation(line, liCommand);
  return result;
}

// Sends what an earlier call left over, then at most one queued entry. Returns whether any byte
// went out. The lines to log are collected in logged, and FlushSendQueue writes them after
// sendLock_ is released.
bool TSocketConnection::FlushSendQueueLocked(std::vector<std::string>& logged) {
  const SOCKET s = socket_.load();
  if (s == INVALID_SOCKET) return false;
  Guard g(sendLock_);
  bool result = false;
  // Sends from data at pos; what would block is kept for the next call.
  auto sendAll = [&](const std::string& data, size_t pos) {
    while (pos < data.size()) {
      // Send lengths are int, so one piece is capped at 1 << 30 bytes and the cast can't overflow.
      // Longer data takes further rounds.
      const int want = static_cast<int>(std::min<size_t>(data.size() - pos, 1 << 30));
      TTLSLayer* tls = tls_ && tls_->Socket() == s ? tls_.get() : nullptr;
      int n;
      if (tls) {
        Guard eg(eventsLock_);
        n = tls->Write(data.data() + pos, want);
      } else {
        n = send(s, data.data() + pos, want, 0);
      }
      if (n == SOCKET_ERROR) {
        // If 4 of 10 bytes were taken, the last 6 are kept here. On another error the rest is
        // dropped.
        if (WSAGetLastError() == WSAEWOULDBLOCK) pendingSend_ = data.substr(pos);
        return false;
      }
      if (n == 0) return false;
      result = true;
      pos += static_cast<size_t>(n);
    }
    return true;
  };
  if (!pendingSend_.empty()) {
    std::string rest;
    rest.swap(pendingSend_);
    // While old bytes remain, no new entry is taken from the queue. Otherwise the new command
    // would be sent into the middle of the old one.
    if (!sendAll(rest, 0)) return result;
  }
  std::string* entry = nullptr;
  if (!sendQueue_.Pop(entry) || !entry) return result;
  // Takes ownership, so the entry is freed on every way out. Unsent bytes live on as a copy in
  // pendingSend_.
  std::unique_ptr<std::string> owned(entry);
  for (const std::string& line : EntryLines(*owned)) logged.push_back(LoggedCommand(line));
  std::string buffer;
  buffer.reserve(owned->size() + 2);
  // Queued entries carry no final line end. The CR LF is added here and sent in the same buffer.
  buffer.append(*owned).append("\r\n");
  sendAll(buffer, 0);
  return result;
}

void TSocketConnection::ClearMessageQueues() {
  DebugLogText("TSocketConnection.ClearMessageQueues starting", 3);
  std::string* entry = nullptr;
  while (sendQueue_.Pop(entry)) delete entry;
  recvQueue_.Clear();
  DebugLogText("TSocketConnection.ClearMessageQueues completed", 3);
}

// ---------------------------------------------------------------------------
// Aborts and pauses

void TSocketConnection::SetAborted(bool value) {
  // The flag is stored before the event is set. A pause that resets the event at the wrong moment
  // still finds the flag on its next round.
  aborted_.store(value);
  if (value)
    abortEvent_.Set();
  else
    abortEvent_.Reset();
}

void TSocketConnection::Abort() {
  DebugLogText("TSocketConnection.Abort", 5);
  if (TServerHold s = HoldServer()) s->DoLogInformation(this, "Aborting queue processing...", liInformation);
  SetAborted(true);
}

// Pauses in slices and returns true if the pause was cut short by an abort or the loss of the
// server. Zero milliseconds returns false at once, without looking at the abort flag.
bool TSocketConnection::PauseAndCheckForAbortion(uint32_t milliseconds, TPauseObserver* dataSocket) {
  // Disconnect, called just before by PauseForNextConnectionAttempt, leaves this event set.
  // Without the reset the first wait would end the pause immediately.
  abortEvent_.Reset();
  uint32_t waited = 0;
  bool result = false;
  const uint32_t slice = std::min<uint32_t>(milliseconds, kPauseSliceMilliseconds);
  for (;;) {
    if (waited >= milliseconds) break;
    // The event was reset on entry: an abort just before the pause is seen by its flag.
    if (!HasServer() || aborted_.load()) {
      result = true;
      break;
    }
    if (abortEvent_.Wait(slice)) {
      // A signal without the flag comes from a Disconnect. It ends the pause early but doesn't
      // count as an abort.
      result = aborted_.load() || !HasServer();
      break;
    }
    // Keeps the control connection served during long pauses.
    HandleSocketEvents();
    // Serving the socket may have disconnected it and thereby set the event. It is cleared unless
    // an abort was asked, so the pause runs on.
    if (!aborted_.load()) abortEvent_.Reset();
    // Whole slices are counted, so the pause can overrun. For example, 2500 ms in slices of 1000
    // would take three rounds.
    waited += slice;
    if (dataSocket) dataSocket->PauseProgress();
  }
  DebugLog("TSocketConnection.PauseAndCheckForAbortion(%d) = %d [TimeWaited = %d]", {milliseconds, result, waited},
           5);
  return result;
}

// Prepares the next connection attempt and returns true only if the run is to be aborted. False
// means go on, whether or not a pause took place; the loop in Process then checks the attempt
// limit itself.
bool TSocketConnection::PauseForNextConnectionAttempt(TSiteClassInformation* info) {
  DebugLog("TSocketConnection.PauseForNextConnectionAttempt, Aborted = %d", {aborted_.load()}, 3);
  if (aborted_.load()) return true;
  ++attemptNumber_;
  Disconnect();
  HandleSocketEvents();
  TServerHold s = HoldServer();
  if (!s || !info) return false;
  const int32_t maxAttempts = info->MaxConnectionAttempts();
  // The counter already stands at the next attempt. With a limit of 3, the third failure raises it
  // to 4, and no time is spent waiting for an attempt that won't be made.
  if (maxAttempts != 0 && maxAttempts < attemptNumber_.load()) return false;
  const int32_t seconds = info->SecondsBetweenConnectionAttempts();
  if (seconds <= 0) return false;
  s->DoLogInformation(this, Format("Delaying for %d seconds before next attempt...", seconds), liInformation);
  // The hold is given back before the long wait, so that the pause doesn't keep the server in use.
  s.Reset();
  // Listed as busy for the pause, so that aborting the busy connections reaches it.
  SetBusyListed(true);
  bool aborted;
  try {
    aborted = PauseAndCheckForAbortion(static_cast<uint32_t>(seconds) * 1000u, nullptr);
  } catch (...) {
    SetBusyListed(false);
    throw;
  }
  SetBusyListed(false);
  return aborted;
}

// ---------------------------------------------------------------------------
// The task

namespace {
std::mutex g_endHookLock;
std::shared_ptr<TProcessEndHook> g_endHook;
std::atomic<bool> g_endHookSet{false};

void CallProcessEndHook(TSocketConnection& c, TProcessEndPoint point) {
  // A quick look without the mutex, so that runs with no hook set don't contend for it.
  if (!g_endHookSet.load()) return;
  std::shared_ptr<TProcessEndHook> hook;
  {
    std::lock_guard<std::mutex> g(g_endHookLock);
    // The shared pointer keeps the hook alive through the call, even if SetProcessEndHook replaces
    // it meanwhile. The call is made without the lock, so the hook itself may set another.
    hook = g_endHook;
  }
  if (hook && *hook) (*hook)(c, point);
}
}  // namespace

TProcessEndHook SetProcessEndHook(TProcessEndHook hook) {
  std::lock_guard<std::mutex> g(g_endHookLock);
  // The former hook is copied out, not moved, because a run may be calling it through its own
  // shared pointer at this moment.
  TProcessEndHook previous = g_endHook ? *g_endHook : TProcessEndHook();
  g_endHookSet.store(static_cast<bool>(hook));
  g_endHook = hook ? std::make_shared<TProcessEndHook>(std::move(hook)) : nullptr;
  return previous;
}

// One run of the connection on a thread: find work, connect, let the processor do it, report the
// end, then decide whether the connection stays. Each stage catches its own exceptions, so a
// failure in one doesn't skip the steps that release what the run holds.
void TSocketConnection::Process(Thread* thread) {
  DebugLogText("TSocketConnection.Process(Enter)", 5);
  TConnectionQueueProcessor* manager = nullptr;
  bool isConnected = false;
  void* handOver = nullptr;
  TQueueCompletionFlags completion = qcBusy;
  TSiteInformation* info = nullptr;
  {
    int32_t expected = owServer;
    // Claims the connection when the run is started directly. After MarkDispatched it is already
    // owPool and the exchange changes nothing.
    owner_.compare_exchange_strong(expected, owPool);
  }
  // Held until the run's end is reported: the server (and what it sets in its
  // site) stays whole for the queue's last progress, even once it has
  // detached this connection on its way out.
  TServerHold processHold = HoldServer();
  try {
    isConnected = GetConnected();
    if (TServerHold s = HoldServer()) info = s->GetSiteInformation();
    // The run keeps its own reference to the site, given back at the very end, because the server
    // may drop this connection while the site is still needed.
    if (info) info->AddRef();
    processingThread_.store(thread);
    try {
      if (!info) {
        if (HasServer()) throw EInvalidOperation("The connection's server has no site");
      } else if (HasServer()) {
        // Counts the attempt about to be made, so it starts at 1.
        attemptNumber_.store(1);
        manager = LookUpProcessor(*info);
        for (;;) {
          const int32_t maxAttempts = info->MaxConnectionAttempts();
          if (!HasServer() || !(maxAttempts == 0 || maxAttempts >= attemptNumber_.load())) break;
          if (!manager) break;
          bool nothing = false;
          // This look at the queue serves every start asked until now.
          if (TServerHold s = HoldServer()) s->ProcessingRequestTaken();
          handOver = manager->TakeHandOver(nothing);
          // Ends the loop before connecting: there is either nothing to do or an item that
          // EndProcessing passes on below.
          if (handOver || nothing) break;
          if (!isConnected) {
            SetBusyListed(true);
            try {
              isConnected = Connect();
            } catch (...) {
              SetBusyListed(false);
              throw;
            }
            SetBusyListed(false);
          }
          if (isConnected) {
            attemptNumber_.store(0);
            completion = manager->Process(this, thread);
            break;
          }
          // A fatal outcome of the last transaction would only repeat itself, so no further
          // attempts are made.
          if (lastFlags_ & tfFatal) {
            completion = qcFailed;
            break;
          }
          if (PauseForNextConnectionAttempt(info)) {
            completion = qcAborted;
            break;
          }
          const int32_t maxCount = info->MaxConnectionCount();
          TServerHold s = HoldServer();
          // With a limit of 2 and 3 connections counted, this one stops trying and leaves the work
          // to the others.
          if (maxCount > 0 && s && maxCount < s->ConnectionCount()) {
            completion = qcBusy;  // a surplus connection gives up
            break;
          }
        }
        if (DebugEnabled(5))
          DebugLog("TSocketConnection.Process(CompletionFlags = %s)", {QueueCompletionFlagsName(completion)}, 5);
        const int32_t maxAttempts = info->MaxConnectionAttempts();
        // Reached when the attempts are used up: with a limit of 3 the counter stands at 4. A
        // limit of zero allows endless attempts and never gives this message.
        if (completion != qcFailed && !isConnected && maxAttempts > 0 && maxAttempts < attemptNumber_.load())
          DoLogInformation(Format("Unable to connect to %s within %d attempts", info->HostName(), maxAttempts),
                           liError);
        if (!isConnected && info->SoundEventsEnabled) PlayGlobalSound(&TSoundEventsOptions::ConnectionFailure);
      }
    } catch (...) {
      DebugLogCurrentException("TSocketConnection.Process(Exception)", 3);
    }
    CallProcessEndHook(*this, peRunDone);
    // The finishing steps run whatever happened above.
    try {
      TServerHold s = HoldServer();
      if (s && completion == qcAborted) s->DoLogInformation(this, "Queue processing aborted.", liInformation);
      if (s && isConnected) s->DoConnectionActionCompleted(this);
    } catch (...) {
      DebugLogCurrentException("TSocketConnection.Process(Exception)", 3);
    }
    // Cleared before the end is reported, so a later Synchronize runs its method directly instead
    // of going through a thread whose run is over.
    processingThread_.store(nullptr);
    try {
      if (manager) {
        // Items that came in after the processor's last look make "all done" untrue, so the run is
        // reported as busy instead.
        if ((isConnected || handOver) && completion == qcAllDone && manager->HasOpenItems()) completion = qcBusy;
        manager->EndProcessing(thread, completion, handOver);
      }
    } catch (...) {
      DebugLogCurrentException("TSocketConnection.Process(Exception)", 3);
    }
    processHold = TServerHold();
    bool stays = false;
    {
      TServerHold s = HoldServer();
      if (s && isConnected) {
        TSiteClassInformation* settings = s->SiteInformation();
        const int32_t maxCount = settings ? settings->MaxConnectionCount() : 0;
        // Only a connected one stays, and only within the limit. With a limit of 2 it stays while
        // 2 are counted and goes when there are 3; a limit of zero lets all stay.
        stays = !(maxCount > 0 && s->ConnectionCount() > maxCount);
      }
    }
    freeOnRelease_.store(!stays);
  } catch (...) {
    DebugLogCurrentException("TSocketConnection.Process(Exception)", 3);
    // If the ending itself failed, the state is uncertain, and the connection is marked to be
    // freed rather than used again.
    freeOnRelease_.store(true);
  }
  CallProcessEndHook(*this, peEndReported);
  // Read while the object surely still exists. After LetGo below, no member may be touched.
  const bool held = holds_.load() > 0;
  if (info) info->Release();
  DebugLogText("TSocketConnection.Process(Leave)", 5);
  // The dispatcher still holds the task: its Release lets go of it (or frees
  // it). Called directly, the connection goes back to the server here; a
  // FreeOnRelease one then goes away at its caller's Release.
  if (held)
    processEnded_ = true;
  else
    LetGo();
}

}  // namespace ferlo
