/*
 * Tests an HTTP or HTTPS URL by turning it into a temporary queue item and letting
 * THTTPServer::Resolve ask for it. Execute parses the URL, fills the item's source, runs the
 * resolve on its own connection and copies the outcome back from there.
 */
#include "http/http_test_url.h"

#include <memory>

#include "http/http_server.h"
#include "queue/queue_item.h"
#include "util/texts.h"
#include "util/url.h"

namespace ferlo {

void THTTPTestURLTransaction::Execute() {
  TSocketConnection* c = Connection();
  TInternetServer* server = GetServer();
  auto* http = dynamic_cast<THTTPServer*>(server);
  TURLParts parts;
  if (!http || !ParseURL(URL, server->GetAnonymousEmail(), parts) ||
      (parts.Protocol != ipHTTP && parts.Protocol != ipHTTPS)) {
    Succeeded = false;
    Flags |= tfInvalidURL | tfFatal;
    ErrorText = "Invalid URL";
    return;
  }
  TTransferQueueItems items(nullptr, nullptr);
  TTransferQueueItem* item = items.AddFile();
  TSiteDescription& source = item->Source();
  source.SiteType = stHTTPServer;
  source.SetURLBase(BuildURL(parts.Host, parts.Port, parts.UserName, parts.Password,
                             InternetProtocolSchemes[parts.Protocol], InternetProtocolDefaultPorts[parts.Protocol]));
  source.SetFolder(parts.Folder);
  source.Name = parts.FileName;
  item->Destination().SiteType = stLocalSystem;
  item->Submitted = true;
  // Checked just before the network work starts; a cancelled test is flagged as aborted and sends
  // nothing.
  if (CancelRequested()) {
    Flags |= tfAborted;
    return;
  }
  http->Resolve(c, item);
  // Resolve returns nothing, so its result is read from the connection. Flags is replaced here,
  // not added to.
  Succeeded = c->LastSucceeded();
  ErrorText = c->LastErrorText();
  Flags = c->LastFlags();
}

TTestURLTransactionClass THTTPServer::GetTestURLTransactionClass() {
  return TestURLTransactionClassOf<THTTPTestURLTransaction>();
}

}  // namespace ferlo
