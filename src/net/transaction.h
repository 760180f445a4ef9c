// A transaction: one protocol exchange on one control connection (a command
// and its reply, a log-in, a transfer, a request). It holds the outcome and
// offers the line protocol on top of the connection. The server's
// ManageTransaction drives it: Initialize, Execute, Finalize, then the outcome
// is copied to the connection and the transaction is destroyed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "rtl/transfer_types.h"
#include "net/socket_connection.h"
#include "rtl/debug_log.h"
#include "rtl/object.h"

namespace ferlo {

class TInternetServer;

// The stage of an item's progress: 0 starting, 1 running, 2 ending.

using TTransactionFlags = uint16_t;
// Must not be retried (wrong log-in, invalid URL, a command not configured).
constexpr TTransactionFlags tfFatal = 0x0001;
constexpr TTransactionFlags tfAborted = 0x0002;
constexpr TTransactionFlags tfTimedOut = 0x0004;
constexpr TTransactionFlags tfConnectFailed = 0x0008;
constexpr TTransactionFlags tfInvalidURL = 0x0010;
constexpr TTransactionFlags tfHostNotFound = 0x0020;
constexpr TTransactionFlags tfProxyFailed = 0x0040;
// The peer closed the connection without an error code.
constexpr TTransactionFlags tfConnectionReset = 0x0080;
constexpr TTransactionFlags tfTypeFailed = 0x0100;
constexpr TTransactionFlags tfFileNotFound = 0x0200;
constexpr TTransactionFlags tfPASVUnsupported = 0x0400;
constexpr TTransactionFlags tfPORTUnsupported = 0x0800;
constexpr TTransactionFlags tfAttributesUnsupported = 0x1000;
// Execute raised an exception.
constexpr TTransactionFlags tfException = 0x2000;

class TTransaction : public TObject {
  FERLO_CLASS(TTransaction, TObject)
 public:
  // Raises Exception "Valid connection required to process transaction" for a
  // null connection.
  explicit TTransaction(TSocketConnection* connection);
  // A transaction still running on its connection stops being its Transaction.
  ~TTransaction() override;
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;

  // Constructs T(args...) with the debug line "Creating <class>".
  template <class T, class... A>
  static std::unique_ptr<T> Create(A&&... args) {
    DebugLog("Creating %s", {T::StaticClass()->Name}, 3);
    return std::make_unique<T>(std::forward<A>(args)...);
  }

  TSocketConnection* Connection() const { return connection_; }

  // Outcome.
  std::string ErrorText;
  bool Succeeded = false;
  // Stop now: set by Abort and by the response time-out; every wait checks it.
  bool Terminated = false;
  TTransactionFlags Flags = 0;

  // Virtual operations, in slot order.
  virtual void Initialize();
  virtual void Execute() = 0;
  virtual void Finalize();
  // Queues the line and sends what can be sent. True when something was sent
  // or handled, not that the peer received the line.
  virtual bool SendLine(const std::string& line);
  virtual void DoProgress(TProgressStage stage, int64_t totalSize, int64_t position);
  virtual void Abort();

  // The next line, waiting for it; empty when stopped (abort, time-out, close).
  void RecvLine(std::string& line);
  // The next line without consuming it; waits until one is there or Terminated.
  void PeekLine(std::string& line);
  // A line if one has arrived, else empty; never waits.
  void RecvLineNoBlock(std::string& line);
  // Raw bytes already received, without waiting.
  int32_t ReadData(void* buffer, int32_t count);
  // Empties the connection's queues and ReplyLines.
  void ClearData();

  bool GetAborted() const;
  void SetAborted(bool value);
  // Logs through the connection while not Terminated.
  void DoLog(const std::string& text, TLogInfoType type);
  TInternetServer* GetServer() const;
  void Synchronize(const std::function<void()>& method);
  static bool CloseSocketIfTrue(bool condition, platform::SOCKET& socket);

 private:
  // Nothing but bytes without a line end fill the buffer beyond MaxLineLength:
  // the stream cannot be trusted any more.
  void FailLineTooLong();
  bool LineTooLong();

  TSocketConnection* connection_;
};

}  // namespace ferlo
