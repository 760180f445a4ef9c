// A bare connection and server for benchmarks that drive transactions
// directly: connecting needs no log-in.
#pragma once
#include "net/internet_server.h"
#include "net/socket_connection.h"

namespace ferlo::bench {

class TBenchConnection : public TSocketConnection {
  FERLO_CLASS(TBenchConnection, TSocketConnection)
 public:
  explicit TBenchConnection(TInternetServer* s) : TSocketConnection(s) {}
  bool Connect() override { return true; }
};

class TBenchServer : public TInternetServer {
  FERLO_CLASS(TBenchServer, TInternetServer)
 public:
  TSocketConnectionClass GetConnectionClass() override { return TSocketConnection::ClassOf<TBenchConnection>(); }
};

}  // namespace ferlo::bench
