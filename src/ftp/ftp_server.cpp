#include "ftp/ftp_server.h"

#include <mutex>
#include <vector>

#include "ftp/ftp_connection.h"
#include "net/thread_pool.h"
#include "rtl/debug_log.h"
#include "storage/site_information.h"
#include "storage/site_store.h"

namespace ferlo {

namespace {
std::mutex g_idleServiceLock;
bool g_idleServiceOn = false;
}  // namespace

TFTPServer::TFTPServer(TSiteClassInformation* info) : TSiteServer(info) {}

TFTPServer::~TFTPServer() {
  if (hookedSite_) {
    hookedSite_->OnLineChangeHook = nullptr;
    hookedSite_ = nullptr;
  }
}

TSocketConnectionClass TFTPServer::GetConnectionClass() { return TSocketConnection::ClassOf<TFTPConnection>(); }

void TFTPServer::SetSiteInformation(TSiteClassInformation* info) {
  if (info == SiteInformation()) {
    TSiteServer::SetSiteInformation(info);
    return;
  }
  if (hookedSite_) {
    hookedSite_->OnLineChangeHook = nullptr;
    hookedSite_ = nullptr;
  }
  TSiteServer::SetSiteInformation(info);
  if (TSiteInformation* site = GetSiteInformation()) {
    site->OnLineChangeHook = [this](TSiteInformation& s) { OnLineChanged(s); };
    hookedSite_ = site;
  }
}

void TFTPServer::OnLineChanged(TSiteInformation& site) {
  OffLinePending = false;
  if (!site.OnLine() && ConnectionCount() > 0) {
    ClearIdleConnections();
    OffLinePending = true;
  }
}

void TFTPServer::ClassifyLogInformation(const std::string& text, TLogInfoType& type) {
  // Only a reply code says error: the text lines of a multi-line reply stay replies.
  if (type == liReply && !text.empty() && text[0] >= '4' && text[0] <= '9') type = liError;
}

void TFTPServer::DoConnectionActionCompleted(TSocketConnection* connection) {
  TSiteServer::DoConnectionActionCompleted(connection);
  if (OffLinePending) {
    TSiteInformation* site = GetSiteInformation();
    if (!site || !site->OnLine()) ClearIdleConnections();
  }
}

void TFTPServer::Register(TSiteServerList* list) {
  TSiteServer::Register(list);
  UpdateFTPIdleService();
}

void TFTPServer::Unregister(TSiteServerList* list) {
  TSiteServer::Unregister(list);
  UpdateFTPIdleService();
}

TFTPServer* TFTPServer::ServerForSite(const std::string& sitePath) {
  TSiteServer* s = FindOrCreateSiteServerByName(sitePath, TSiteServer::ClassOf<TFTPServer>());
  return dynamic_cast<TFTPServer*>(s);
}

void TFTPServer::IdleConnectionTick() {
  // A server listed here cannot finish its destruction while we hold a use of
  // it, and it leaves the list (under the list's lock) before it waits for uses.
  std::vector<TFTPServer*> servers;
  {
    TSiteServerList& list = SiteServers();
    platform::Guard g(list.Lock());
    for (TSiteServer* s : list.Items())
      if (auto* ftp = dynamic_cast<TFTPServer*>(s)) {
        ftp->AddUse();
        servers.push_back(ftp);
      }
  }
  for (TFTPServer* server : servers) {
    {
      platform::Guard g(server->Lock());
      const std::vector<TSocketConnection*>& connections = server->Connections();
      for (size_t i = connections.size(); i-- > 0;) {
        if (i >= connections.size()) continue;
        auto* c = dynamic_cast<TFTPConnection*>(connections[i]);
        if (c && !c->Busy() && !c->Connecting() && c->LoggedIn()) c->HandleSocketEvents();
      }
    }
    server->ReleaseUse();
  }
}

void UpdateFTPIdleService() {
  bool any = false;
  {
    TSiteServerList& list = SiteServers();
    platform::Guard g(list.Lock());
    for (TSiteServer* s : list.Items())
      if (dynamic_cast<TFTPServer*>(s)) {
        any = true;
        break;
      }
  }
  std::lock_guard<std::mutex> g(g_idleServiceLock);
  if (any == g_idleServiceOn) return;
  g_idleServiceOn = any;
  if (any)
    SetDispatcherIdleCallback(FTPIdleServiceSeconds,
                              [](TThreadPoolDispatchQueue*, void*) { TFTPServer::IdleConnectionTick(); }, nullptr);
  else
    SetDispatcherIdleCallback(0, nullptr, nullptr);
}

}  // namespace ferlo
