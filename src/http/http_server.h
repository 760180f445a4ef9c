// The HTTP server of a site and its connections. There is no log-in: each
// request of a transaction opens its own TCP connection ("Connection: close").
#pragma once
#include <string>

#include "net/internet_server.h"
#include "net/socket_connection.h"

namespace ferlo {

class TTransferQueueItem;

class THTTPConnection : public TSocketConnection {
  FERLO_CLASS(THTTPConnection, TSocketConnection)
 public:
  explicit THTTPConnection(TInternetServer* server) : TSocketConnection(server) {}
  // Nothing to establish before a request.
  bool Connect() override { return true; }
};

class THTTPServer : public TSiteServer {
  FERLO_CLASS(THTTPServer, TSiteServer)
 public:
  explicit THTTPServer(TSiteClassInformation* info) : TSiteServer(info) {}

  TSocketConnectionClass GetConnectionClass() override { return TSocketConnection::ClassOf<THTTPConnection>(); }
  TTestURLTransactionClass GetTestURLTransactionClass() override;
  // A response's body stays in the receive buffer when the server closes:
  // it is the file, not lines for the log.
  bool DrainsRepliesAtClose() override { return false; }

  // The operations of a queue item whose source is this server. The outcome
  // is the connection's LastSucceeded, LastFlags and LastErrorText.
  void DownloadToFile(TSocketConnection* connection, TTransferQueueItem* item);
  void DownloadToStream(TSocketConnection* connection, TTransferQueueItem* item);
  void Resolve(TSocketConnection* connection, TTransferQueueItem* item);
};

// The HTTP server of the stored site of that name, made when needed; null
// when there is no such site (or its server is of another class).
THTTPServer* FindOrCreateHTTPServer(const std::string& siteName);

}  // namespace ferlo
