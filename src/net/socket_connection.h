// A control connection: one TCP connection to one host, owned by the server
// object that pools the connections of a site. It owns the socket, the event
// tied to the socket's network events, an abort event, the queue of command
// lines to send and the bytes received and not yet read. Every wait of the
// engine on the network happens here, in one-second slices, so that an abort
// or a detach is noticed within a second and the site's response time-out holds.
//
// A connection is also a task for the dispatcher: a pool thread runs Process,
// which connects (with the site's attempts and pauses) and then lets the site's
// queue process items on the connection.
//
// Threads. The thread that runs a transaction on the connection owns it: only
// that thread aborts the transaction or writes its outcome. Other threads (the
// host's main thread, the server's clearing) only set flags, close the socket
// and signal AbortEvent; the owner notices within its current wait.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/queues.h"
#include "net/thread_pool.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "rtl/interfaces.h"
#include "rtl/object.h"
#include "rtl/string_list.h"

namespace ferlo {

class TInternetServer;
class TSocketConnection;
class TTLSLayer;
class TTransaction;
class TTransferSocket;
class TSiteClassInformation;
class TSiteInformation;

// The outcome bits of a transaction (the flags themselves are in transaction.h).
using TTransactionFlags = uint16_t;
// The kind of a line of a server's log (the members are in internet_server.h).
enum TLogInfoType : int32_t;

// The outcome of one run of a site's queue on a connection; sent as 0 to 4.
enum TQueueCompletionFlags : int32_t { qcBusy, qcAllDone, qcAborted, qcFailed, qcFXPClients };
std::string QueueCompletionFlagsName(TQueueCompletionFlags value);

// The site's transfer queue as a connection's processing drives it. The queue
// layer implements it and installs the look-up (SetQueueProcessorLookup).
class TConnectionQueueProcessor {
 public:
  // Under the lock of the pending items: takes a request waiting in the
  // hand-over queue and answers it, or answers null and tells whether the
  // pending items hold nothing to process.
  virtual void* TakeHandOver(bool& nothingToProcess) = 0;
  // Processes items on the connection, in its worker thread, until none is left.
  virtual TQueueCompletionFlags Process(TSocketConnection* connection, platform::Thread* thread) = 0;
  // The pending items still hold items to process or items in progress.
  virtual bool HasOpenItems() = 0;
  // The end of a processing run; handOver is what TakeHandOver answered, if anything.
  virtual void EndProcessing(platform::Thread* thread, TQueueCompletionFlags completion, void* handOver) = 0;

 protected:
  ~TConnectionQueueProcessor() = default;
};

// The queue processor of a site, made on demand; null when the site has none.
using TQueueProcessorLookup = std::function<TConnectionQueueProcessor*(TSiteInformation& site)>;
// Returns the previous look-up. Without one, connections find nothing to process.
TQueueProcessorLookup SetQueueProcessorLookup(TQueueProcessorLookup lookup);

// Where a test may hold a processing thread at the end of its run: the queue
// has been looked at for the last time (peRunDone), or the run's end has been
// reported and the connection is about to go back to its server
// (peEndReported). No hook in normal use.
enum TProcessEndPoint : int32_t { peRunDone, peEndReported };
using TProcessEndHook = std::function<void(TSocketConnection& connection, TProcessEndPoint point)>;
// Returns the previous hook.
TProcessEndHook SetProcessEndHook(TProcessEndHook hook);

// What a pause tells the data socket of a transfer held back by a speed limit,
// so that its display stays alive ("transferring" progress). Data sockets
// implement it.
class TPauseObserver {
 public:
  virtual void PauseProgress() = 0;

 protected:
  ~TPauseObserver() = default;
};

// Closes a socket and makes the handle invalid, keeping the thread's last
// socket error (callers still see the error that made them close it).
void DoCloseSocket(platform::SOCKET& socket);

// A class reference of a connection class: its record and its constructor.
struct TSocketConnectionClass {
  const TClassInfo* Info = nullptr;
  TSocketConnection* (*Create)(TInternetServer* server) = nullptr;
};

// A use of a connection's server: while held, the server is not destroyed
// (its destruction waits for every use to end). Empty once the connection is
// detached.
class TServerHold {
 public:
  TServerHold() = default;
  ~TServerHold() { Reset(); }
  TServerHold(TServerHold&& o) noexcept : server_(o.server_) { o.server_ = nullptr; }
  TServerHold& operator=(TServerHold&& o) noexcept;
  TServerHold(const TServerHold&) = delete;
  TServerHold& operator=(const TServerHold&) = delete;

  TInternetServer* get() const { return server_; }
  TInternetServer* operator->() const { return server_; }
  explicit operator bool() const { return server_ != nullptr; }
  void Reset();

 private:
  friend class TSocketConnection;
  explicit TServerHold(TInternetServer* server);  // the caller made sure the server is alive
  TInternetServer* server_ = nullptr;
};

class TSocketConnection : public TObject, public IDispatchTask {
  FERLO_CLASS(TSocketConnection, TObject)
 public:
  // The control connection's network events.
  static constexpr int32_t ControlEventMask = 0x33;  // FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE
  // Bytes held without a line end beyond which a line read gives up: nothing
  // the protocols send comes near it, and the buffer must not grow without end.
  static constexpr int32_t MaxLineLength = 1 << 20;

  // Constructs and registers in the server (idle at once). Use this (or the
  // class reference) rather than new, so that the registration sees the whole
  // object; descendants give a public constructor taking the server.
  template <class T>
  static T* Create(TInternetServer* server) {
    T* c = new T(server);
    static_cast<TSocketConnection*>(c)->AfterConstruction();
    return c;
  }
  template <class T>
  static TSocketConnectionClass ClassOf() {
    return {T::StaticClass(), [](TInternetServer* s) -> TSocketConnection* { return Create<T>(s); }};
  }
  // Disconnects (through the most derived Disconnect), then destroys.
  static void Free(TSocketConnection* connection);

  ~TSocketConnection() override;
  TSocketConnection(const TSocketConnection&) = delete;
  TSocketConnection& operator=(const TSocketConnection&) = delete;

  // Virtual operations, in slot order.
  virtual bool GetConnected();
  // Establishes the protocol connection (FTP: logs in).
  virtual bool Connect() = 0;
  // After a successful TCP connect.
  virtual void DoConnected();
  virtual void Disconnect();
  // Runs before destruction: disconnects.
  virtual void BeforeDestruction();

  // IDispatchTask. AddRef and Release count the dispatcher's holds but always
  // answer 1, unless Release destroys a FreeOnRelease connection (answer 0).
  HRESULT QueryInterface(const TGUID& iid, void** obj) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  void Process(platform::Thread* thread) override;

  bool ConnectControlSocket(const std::string& host, int32_t port);
  // Creates a TCP socket, switches keep-alive on, ties it to eventHandle for
  // eventMask (non-blocking) and starts connecting. errorCode is 10035 while
  // the connect is pending, else 0; on failure the socket is closed.
  static bool ConnectSocket(uint32_t address, int32_t port, int32_t& errorCode, platform::SOCKET& socket,
                            int32_t eventMask, platform::Event* eventHandle);
  // The same for an address of either family (IPv4 goes to ConnectSocket).
  static bool ConnectSocketTo(const platform::TNetAddress& address, int32_t port, int32_t& errorCode,
                              platform::SOCKET& socket, int32_t eventMask, platform::Event* eventHandle);
  static bool CloseSocketIfTrue(bool condition, platform::SOCKET& socket);

  // Non-blocking: handles the pending network events. True when something was handled.
  bool HandleSocketEvents();
  // Waits for a network event, an abort, the response time-out or a detach.
  // True when socket events were handled. Never waits on the main thread.
  bool ProcessEvents();
  // Sends one queued entry with CR LF appended. True when a send succeeded.
  bool FlushSendQueue();
  void ClearMessageQueues();
  // A user's abort, from any thread.
  void Abort();
  void SetAborted(bool value);
  // An interruptible pause in 200 ms slices; true when aborted (or detached).
  bool PauseAndCheckForAbortion(uint32_t milliseconds, TPauseObserver* dataSocket = nullptr);
  bool PauseForNextConnectionAttempt(TSiteClassInformation* info);
  int32_t GetResponseTimeOut();
  void DoLogInformation(const std::string& text, TLogInfoType type);
  void SetBusyListed(bool value);
  // Forgets the server, then leaves its lists.
  void Detach();
  int32_t IndexInServer();
  void UpdateStatistics();
  // Runs method on the main thread through the processing thread when there is
  // one, else directly.
  void Synchronize(const std::function<void()>& method);

  // Queues a command text (one entry may hold several lines).
  void QueueSendText(const std::string& text);
  // A data socket takes over the connection's own socket (HTTP reads a body
  // on it): from here on the connection neither uses nor closes that handle
  // and is no longer connected. False when socket is not the connection's.
  bool HandOverSocket(platform::SOCKET socket);

  // TLS over the connected socket from here on (FTP's AUTH TLS, https): runs
  // the handshake, waiting as replies are awaited. False with the reason in
  // the own transaction's ErrorText; the socket is closed then.
  bool StartTLS(const std::string& hostName);
  // The TLS layer of the connected socket, or null. Only the owning thread.
  TTLSLayer* TLS() const;
  // With HandOverSocket: the layer goes with the socket.
  std::unique_ptr<TTLSLayer> TakeTLS();
  // Why the connection's TLS session broke, or "" (also once the socket is gone).
  std::string TLSFailure() const;

  // Fields.
  bool Aborted() const { return aborted_.load(); }
  platform::Event& AbortEvent() { return abortEvent_; }
  bool Busy() const { return busy_.load(); }
  void SetBusy(bool value) { busy_.store(value); }
  TQueue& SendQueue() { return sendQueue_; }
  bool Connected() const { return connected_.load(); }
  int32_t AttemptNumber() const { return attemptNumber_.load(); }
  // HTTP counts the attempts of each request itself.
  void SetAttemptNumber(int32_t value) { attemptNumber_.store(value); }
  platform::SOCKET Socket() const { return socket_.load(); }
  platform::Event& SocketEvent() { return socketEvent_; }
  // The running transaction; only its owning thread may use it beyond a look.
  TTransaction* Transaction() const { return transaction_.load(); }
  // Makes t the running transaction, owned by the calling thread.
  void SetTransaction(TTransaction* t);
  // Up to milliseconds until the connection is neither connected nor runs a
  // transaction; true when it stopped. One waiter at a time (its server, under
  // its lock).
  bool AwaitStopped(uint32_t milliseconds);
  TTransferSocket* TransferSocket() const { return transferSocket_.load(); }
  void SetTransferSocket(TTransferSocket* s) { transferSocket_.store(s); }
  bool FreeOnRelease() const { return freeOnRelease_.load(); }
  void SetFreeOnRelease(bool value) { freeOnRelease_.store(value); }
  // The peer's IPv4 address (network order), 0 for an IPv6 peer.
  uint32_t HostAddress() const { return hostAddress_.load(); }
  // The peer's address of either family; set by the owning thread's connect.
  platform::TNetAddress PeerAddress() const {
    std::lock_guard<std::mutex> g(peerLock_);
    return peerAddress_;
  }
  const std::string& LastErrorText() const { return lastErrorText_; }
  TTransactionFlags LastFlags() const { return lastFlags_; }
  bool LastSucceeded() const { return lastSucceeded_; }
  void SetLastOutcome(bool succeeded, TTransactionFlags flags, const std::string& errorText);
  TStrings* ItemLog() const { return itemLog_.load(); }
  void SetItemLog(TStrings* log) { itemLog_.store(log); }
  // Process is running, or the connection is queued for or still held by a pool thread.
  bool InProcess() const;
  TDataQueue& RecvQueue() { return recvQueue_; }
  TStrings* ReplyLines() const { return replyLines_.load(); }
  void SetReplyLines(TStrings* lines) { replyLines_.store(lines); }
  // The owning server, or null once detached. Only a look: use HoldServer to
  // work with it from a thread that does not own it.
  TInternetServer* Server() const;
  TServerHold HoldServer() const;
  bool HasServer() const { return Server() != nullptr; }
  platform::Thread* ProcessingThread() const { return processingThread_.load(); }

  // The running transaction when the calling thread owns it, else null.
  TTransaction* OwnTransaction() const;
  // The last ProcessEvents returned without being able to wait (main thread,
  // detached, a failed wait).
  bool LastWaitUnavailable() const { return lastWaitUnavailable_; }

 protected:
  explicit TSocketConnection(TInternetServer* server);
  // Registration in the server, once the whole object exists.
  virtual void AfterConstruction();

 private:
  bool FlushSendQueueLocked(std::vector<std::string>& logged);
  friend class TInternetServer;
  // Who may free the connection: the server (it is listed there and idle or
  // handed out), a pool thread (dispatched or running Process), a pool thread
  // after the server let go of it (it frees itself when released), or nobody
  // because it is being destroyed.
  enum TOwner : int32_t { owServer, owPool, owOrphan, owDoomed };

  void CloseControlSocket();
  void SetDisconnected();
  // Wakes AwaitStopped.
  void NoteStopped();
  bool ReadAvailable(platform::SOCKET s, bool closing);
  // The end of a Process run: back to the server (idle) or freed.
  void LetGo();
  // Under the idle queue's lock: dispatchable (server-owned) -> held by the pool.
  bool MarkDispatched();

  std::atomic<bool> aborted_{false};
  platform::Event abortEvent_{true, false};
  std::atomic<bool> busy_{false};
  TQueue sendQueue_;  // entries are std::string*, owned
  std::atomic<bool> connected_{false};
  std::atomic<int32_t> attemptNumber_{0};
  std::atomic<platform::SOCKET> socket_{platform::INVALID_SOCKET};
  platform::Event socketEvent_{true, false};
  std::atomic<TTransaction*> transaction_{nullptr};
  std::atomic<uint32_t> transactionThread_{0};
  std::atomic<TTransferSocket*> transferSocket_{nullptr};
  std::atomic<bool> freeOnRelease_{false};
  // Given by a server that detaches the connection while a pool thread holds
  // it; set once the object is destroyed. Written before the owner becomes
  // owOrphan, read only by the destructor after that.
  std::shared_ptr<platform::Event> destroyedSignal_;
  std::atomic<uint32_t> hostAddress_{0};
  mutable std::mutex peerLock_;
  platform::TNetAddress peerAddress_;
  std::string lastErrorText_;
  TTransactionFlags lastFlags_ = 0;
  bool lastSucceeded_ = false;
  std::atomic<TStrings*> itemLog_{nullptr};
  TDataQueue recvQueue_;
  std::atomic<TStrings*> replyLines_{nullptr};
  mutable std::mutex serverLock_;  // guards server_ and taking a use of it
  TInternetServer* server_;
  std::atomic<platform::Thread*> processingThread_{nullptr};

  std::atomic<int32_t> owner_{owServer};
  std::atomic<int32_t> holds_{0};        // the dispatcher's AddRef/Release
  std::atomic<bool> pendingIdle_{false};  // completed while in process: idle once let go
  bool processEnded_ = false;            // Process has ended and waits for the last Release
  mutable platform::CriticalSection eventsLock_;  // one enumeration and read at a time
  platform::CriticalSection sendLock_;    // one send at a time, in order
  std::string pendingSend_;               // the part of an entry that would have blocked
  // TLS of the socket it names; replaced only by the owning thread, used under
  // eventsLock_ (reads and writes of one session never run at once).
  std::unique_ptr<TTLSLayer> tls_;
  bool lastWaitUnavailable_ = false;
  std::atomic<bool> stopWaited_{false};
  platform::Event stoppedEvent_{true, false};
};

}  // namespace ferlo
