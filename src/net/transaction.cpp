#include "net/transaction.h"

#include <exception>

#include "net/internet_server.h"
#include "net/winsock.h"
#include "rtl/exceptions.h"

namespace ferlo {

using namespace platform;

TTransaction::TTransaction(TSocketConnection* connection) : connection_(connection) {
  if (!connection) throw Exception("Valid connection required to process transaction");
}

TTransaction::~TTransaction() {
  // A transaction run outside ManageTransaction may have made itself the
  // running one; the connection must not keep a pointer to it.
  if (connection_ && connection_->Transaction() == this) connection_->SetTransaction(nullptr);
}

void TTransaction::Initialize() {}

void TTransaction::Finalize() {}

void TTransaction::DoProgress(TProgressStage, int64_t, int64_t) {}

bool TTransaction::SendLine(const std::string& line) {
  if (line.compare(0, 4, "PASS") == 0)
    DebugLogText("TTransaction.SendLine(PASS *****)", 3);
  else
    DebugLog("TTransaction.SendLine(%s)", {line}, 3);
  connection_->QueueSendText(line);
  bool result = false;
  if (connection_->Socket() != INVALID_SOCKET) {
    result = connection_->FlushSendQueue();
    // Closed, or the send would block: the queue is sent when the socket
    // reports it writable.
    if (!result) result = connection_->HandleSocketEvents();
  }
  return result;
}

bool TTransaction::LineTooLong() { return connection_->RecvQueue().Count() > TSocketConnection::MaxLineLength; }

void TTransaction::FailLineTooLong() {
  DebugLog("%s: %d bytes without a line end", {ClassName(), connection_->RecvQueue().Count()}, 2);
  connection_->RecvQueue().Clear();
  connection_->Disconnect();
  WSASetLastError(WSAEMSGSIZE);
  Succeeded = false;
  Terminated = true;
  ErrorText = WinSockErrorText(WSAEMSGSIZE);
}

void TTransaction::RecvLine(std::string& line) {
  line.clear();
  if (Terminated || GetAborted()) return;
  // Time-outs and aborts must reach this transaction even when it was not
  // started through ManageTransaction.
  if (!connection_->Transaction()) connection_->SetTransaction(this);
  connection_->HandleSocketEvents();
  for (;;) {
    if (connection_->RecvQueue().ReadLine(line)) break;
    if (Terminated || GetAborted()) break;
    if (LineTooLong()) {
      FailLineTooLong();
      break;
    }
    if (!connection_->ProcessEvents()) break;
  }
  if (!line.empty())
    if (TStrings* replies = connection_->ReplyLines()) replies->Add(line);
  DebugLog("TTransaction.RecvLine = \"%s\"", {line}, 3);
}

void TTransaction::PeekLine(std::string& line) {
  line.clear();
  connection_->HandleSocketEvents();
  while (!connection_->RecvQueue().PeekLine(line) && !Terminated) {
    if (LineTooLong()) {
      FailLineTooLong();
      break;
    }
    // Where no wait is possible (the main thread, a detached connection) the
    // loop would only spin.
    if (!connection_->ProcessEvents() && connection_->LastWaitUnavailable()) break;
  }
  DebugLog("TTransaction.PeekLine = \"%s\"", {line}, 6);
}

void TTransaction::RecvLineNoBlock(std::string& line) {
  line.clear();
  connection_->HandleSocketEvents();
  if (connection_->RecvQueue().ReadLine(line) && !line.empty())
    if (TStrings* replies = connection_->ReplyLines()) replies->Add(line);
}

int32_t TTransaction::ReadData(void* buffer, int32_t count) { return connection_->RecvQueue().Read(buffer, count); }

void TTransaction::ClearData() {
  DebugLogText("TTransaction.ClearData", 3);
  if (!connection_->HasServer()) return;
  connection_->ClearMessageQueues();
  if (TStrings* replies = connection_->ReplyLines()) replies->Clear();
  DebugLogText("TTransaction.ClearData completed", 3);
}

void TTransaction::Abort() {
  DebugLog("%s.Abort", {ClassName()}, 5);
  // Later waits of this transaction are not ended again by the same signal.
  connection_->AbortEvent().Reset();
  if (connection_->Aborted()) Flags |= tfAborted;
  Succeeded = false;
  Terminated = true;
  // After a peer's close the connection puts the socket error in its place.
  if (!(Flags & tfConnectionReset)) ErrorText = "Aborted by user";
}

bool TTransaction::GetAborted() const {
  const bool aborted = (Flags & tfAborted) != 0;
  DebugLog("TTransaction.GetAborted = %d", {aborted}, 7);
  return aborted;
}

void TTransaction::SetAborted(bool value) {
  if (value)
    Flags |= tfAborted;
  else
    Flags &= static_cast<TTransactionFlags>(~tfAborted);
}

void TTransaction::DoLog(const std::string& text, TLogInfoType type) {
  if (!Terminated) connection_->DoLogInformation(text, type);
}

TInternetServer* TTransaction::GetServer() const { return connection_->Server(); }

void TTransaction::Synchronize(const std::function<void()>& method) { connection_->Synchronize(method); }

bool TTransaction::CloseSocketIfTrue(bool condition, SOCKET& socket) {
  if (condition) DoCloseSocket(socket);
  return condition;
}

// ---------------------------------------------------------------------------
// The life cycle, driven by the server

namespace {

// Puts the connection's previous transaction back and destroys this one,
// however ManageTransaction is left.
class TRunGuard {
 public:
  TRunGuard(TSocketConnection* conn, TTransaction* saved, std::unique_ptr<TTransaction>& t)
      : conn_(conn), saved_(saved), t_(t) {}
  ~TRunGuard() {
    conn_->SetTransaction(saved_);
    t_.reset();
  }

 private:
  TSocketConnection* conn_;
  TTransaction* saved_;
  std::unique_ptr<TTransaction>& t_;
};

}  // namespace

void TInternetServer::ManageTransaction(std::unique_ptr<TTransaction> transaction) {
  if (!transaction) return;
  // The server stays while a thread runs a transaction in it.
  AddUse();
  struct UseGuard {
    TInternetServer* s;
    ~UseGuard() { s->ReleaseUse(); }
  } use{this};

  TSocketConnection* conn = transaction->Connection();
  // A transaction may run another inside its own Execute (a log-in inside Connect).
  TTransaction* saved = conn->Transaction();
  conn->SetTransaction(nullptr);
  conn->SetLastOutcome(false, 0, std::string());
  if (!conn->Connect()) {
    transaction.reset();
    return;
  }
  conn->SetTransaction(transaction.get());
  {
    TRunGuard guard(conn, saved, transaction);
    TTransaction& t = *transaction;
    const std::string name = t.ClassName();
    conn->SetAborted(false);
    t.Succeeded = false;
    t.Terminated = false;
    DebugLog("%s.Initialize...", {name}, 6);
    t.Initialize();
    DebugLog("%s.Execute...", {name}, 6);
    try {
      t.Execute();
    } catch (const Exception& e) {
      DebugLog("%s.Execute. Exception \"%s\"", {name, e.Message()}, 1);
      t.Succeeded = false;
      t.Flags |= tfException;
      t.ErrorText = e.Message();
    } catch (const std::exception& e) {
      // The runtime's own failures (memory, system errors): their texts are
      // not for the user, so the error text stays what it was.
      DebugLog("%s.Execute. Exception \"%s\"", {name, e.what()}, 1);
      t.Succeeded = false;
      t.Flags |= tfException;
    }
    DebugLog("%s.Finalize...", {name}, 6);
    t.Finalize();
    DebugLog("%s.Finished(%d)", {name, t.Succeeded}, 6);
    conn->SetLastOutcome(t.Succeeded, t.Flags, t.ErrorText);
    t.ClearData();
  }
  DebugLog("%s.ManageTransaction Completed. Successful = %d", {ClassName(), conn->LastSucceeded()}, 6);
  // User aborts are not errors.
  if (!conn->LastSucceeded() && !(conn->LastFlags() & tfAborted) && !conn->Aborted() &&
      !conn->LastErrorText().empty())
    DoLogInformation(conn, conn->LastErrorText(), liError);
}

}  // namespace ferlo
