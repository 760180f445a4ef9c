// The transaction of one URL test: the server class of the URL's protocol
// makes it (GetTestURLTransactionClass) and runs it on one of its connections.
#pragma once
#include <atomic>
#include <string>

#include "net/internet_server.h"
#include "net/transaction.h"

namespace ferlo {

class TTestURLTransaction : public TTransaction {
  FERLO_CLASS(TTestURLTransaction, TTransaction)
 public:
  TTestURLTransaction(TSocketConnection* connection, const std::string& url) : TTransaction(connection), URL(url) {}

  // An abort of the test that came before the transaction ran (each run
  // starts with the connection's abort cleared) still stops it.
  void Initialize() override {
    TTransaction::Initialize();
    if (CancelRequested()) Connection()->SetAborted(true);
  }
  bool CancelRequested() const { return Cancelled && Cancelled->load(); }

  std::string URL;
  // The test's abort flag, owned by the caller; null when nobody aborts it.
  const std::atomic<bool>* Cancelled = nullptr;
};

// The class reference of a test transaction class, for GetTestURLTransactionClass.
template <class T>
TTestURLTransactionClass TestURLTransactionClassOf() {
  return [](TSocketConnection* connection, const std::string& url) -> TTestURLTransaction* {
    DebugLog("Creating %s", {T::StaticClass()->Name}, 3);
    return new T(connection, url);
  };
}

}  // namespace ferlo
