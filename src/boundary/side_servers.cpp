/*
 * Resolves a queue side to a server in two steps: it first obtains a referenced site, then finds
 * or creates the server for it. Null stands for each failure, be it another site type, an unusable
 * URL, an unknown path or an exception.
 */
#include "boundary/side_servers.h"

#include "ftp/ftp_server.h"
#include "http/http_server.h"
#include "rtl/debug_log.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "util/url.h"

namespace ferlo {

namespace {

TInternetServer* SideServer(TSiteDescription& side, const std::string& sitePath) {
  if (side.SiteType != stFTPServer && side.SiteType != stHTTPServer) return nullptr;
  TSiteInformation* site = nullptr;
  if (sitePath.empty()) {
    // A quick connection for the server the side's URL names.
    TURLParts parts;
    if (!ParseURL(side.OwnURLBase(), "", parts) || parts.Host.empty()) return nullptr;
    site = CreateQuickConnectSite(parts.Host, parts.Port, parts.UserName, parts.Password);
    if (!site) return nullptr;
    // Matches the reference that FindSiteReferenced gives in the other branch, so one Release
    // below serves both.
    site->AddRef();
  } else {
    site = FindSiteReferenced(sitePath);
    if (!site) return nullptr;
  }
  TSiteServer* server = nullptr;
  try {
    // The server holds its site from here on.
    server = side.SiteType == stHTTPServer ? FindOrCreateSiteServer(site, TSiteServer::ClassOf<THTTPServer>())
                                           : FindOrCreateSiteServer(site, TSiteServer::ClassOf<TFTPServer>());
  } catch (...) {
    DebugLogCurrentException("SideServer(" + sitePath + ")", 4);
  }
  // Reached after an exception too, since the handler only logs it and leaves server null.
  site->Release();
  return server;
}

}  // namespace

TSideServerFactory SideServerFactory() { return SideServer; }

}  // namespace ferlo
