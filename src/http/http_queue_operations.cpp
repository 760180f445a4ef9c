/*
 * Builds the table through which queue code reaches the HTTP server without knowing its class.
 * Each entry narrows the server it is handed and forwards the connection and the item; when the
 * cast fails, the work is skipped and a non-null connection carries the fatal outcome.
 */
#include "http/http_queue_operations.h"

#include "http/http_server.h"
#include "net/transaction.h"

namespace ferlo {

namespace {

// A side whose server is not an HTTP server gets a failed outcome.
THTTPServer* HTTP(TInternetServer& s, TSocketConnection* c) {
  auto* h = dynamic_cast<THTTPServer*>(&s);
  if (!h && c) c->SetLastOutcome(false, tfFatal, "The server is not an HTTP server");
  return h;
}

}  // namespace

TQueueHTTPOperations HTTPQueueOperations() {
  TQueueHTTPOperations o;
  o.DownloadToFile = [](TInternetServer& s, TSocketConnection* c, TTransferQueueItem* i) {
    if (THTTPServer* h = HTTP(s, c)) h->DownloadToFile(c, i);
  };
  o.DownloadToStream = [](TInternetServer& s, TSocketConnection* c, TTransferQueueItem* i) {
    if (THTTPServer* h = HTTP(s, c)) h->DownloadToStream(c, i);
  };
  o.Resolve = [](TInternetServer& s, TSocketConnection* c, TTransferQueueItem* i) {
    if (THTTPServer* h = HTTP(s, c)) h->Resolve(c, i);
  };
  return o;
}

}  // namespace ferlo
