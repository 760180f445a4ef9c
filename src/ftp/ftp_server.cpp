/*
 * Keeps the tree of a site's folders in step with the site's cache, and runs the timer that looks
 * after idle connections. SetSiteInformation ties a server to a site: it clears up after the old
 * one, moves the hooks over and rebuilds the tree. Work on the tree goes through treeLock_, which
 * is recursive because its methods call each other. When the site goes off line, idle connections
 * are cleared at once and busy ones as their actions complete.
 */
#include "ftp/ftp_server.h"

#include "ftp/ftp_browser_interface.h"

#include <mutex>
#include <vector>

#include "ftp/folder.h"
#include "ftp/ftp_connection.h"
#include "rtl/stream.h"
#include "storage/folder_cache.h"
#include "net/thread_pool.h"
#include "rtl/debug_log.h"
#include "storage/site_information.h"
#include "queue/queue_manager.h"
#include "storage/site_store.h"

namespace ferlo {

namespace {
// Guards the flag below and the installing or removing of the callback, so the two cannot drift
// apart.
std::mutex g_idleServiceLock;
bool g_idleServiceOn = false;
}  // namespace

TFTPServer::TFTPServer(TSiteClassInformation* info) : TSiteServer(info) {
  // The tree is filled from the cache once the site is bound.
  rootFolder_ = std::make_unique<TFolder>(this, std::string(), nullptr);
}

TFTPServer::~TFTPServer() {
  DestroyBrowserInterfaces();
  // Walks the tree, so it must come before the root is freed.
  RemoveDirtyChildren();
  rootFolder_.reset();
  if (hookedSite_) {
    // The hooks capture this server; left in place, the site would call into a destroyed object.
    hookedSite_->OnLineChangeHook = nullptr;
    hookedSite_->ReparseHook = nullptr;
    hookedSite_ = nullptr;
  }
}

TSocketConnectionClass TFTPServer::GetConnectionClass() { return TSocketConnection::ClassOf<TFTPConnection>(); }

void TFTPServer::SetSiteInformation(TSiteClassInformation* info) {
  // Binding the same site again keeps the hooks and the tree.
  if (info == SiteInformation()) {
    TSiteServer::SetSiteInformation(info);
    return;
  }
  // The server lets go of the site (or ends): what commands changed is not
  // worth keeping in its cache.
  if (rootFolder_ && GetSiteInformation()) RemoveDirtyChildren();
  if (hookedSite_) {
    hookedSite_->OnLineChangeHook = nullptr;
    hookedSite_->ReparseHook = nullptr;
    hookedSite_ = nullptr;
  }
  // From here on GetSiteInformation gives the new site, so the work on the old site's tree has to
  // be done before.
  TSiteServer::SetSiteInformation(info);
  if (TSiteInformation* site = GetSiteInformation()) {
    site->OnLineChangeHook = [this](TSiteInformation& s) { OnLineChanged(s); };
    site->ReparseHook = [this](TSiteInformation&) { ReloadActiveFolders(); };
    hookedSite_ = site;
  }
  // The tree of another site's folders means nothing here.
  if (rootFolder_) BuildCachedFolderTree();
  // Whoever watches the server's log learns why its queue does not move.
  if (TSiteInformation* site = GetSiteInformation())
    if (auto* queue = dynamic_cast<TTransferQueueManager*>(site->GetQueueManager())) {
      if (queue->PausedItems() == piFiles)
        DoLogInformation(nullptr, "File transfers are paused", liError);
      else if (queue->PausedItems() == piAll)
        DoLogInformation(nullptr, "All queue items are paused", liError);
    }
}

// Walks down from the root one name at a time. With "/" as separator, "/pub/linux/" is trimmed to
// the range 1 to 10, which gives "pub" and then "linux". A missing name ends the search with null,
// or is added when create is set.
TFolder* TFTPServer::FindFolder(const std::string& path, bool create) {
  TSiteInformation* site = GetSiteInformation();
  const char s = site ? site->PathSeparator : '/';
  size_t a = 0, b = path.size();
  while (a < b && path[a] == s) ++a;
  while (b > a && path[b - 1] == s) --b;
  std::lock_guard<std::recursive_mutex> g(treeLock_);
  TFolder* folder = rootFolder_.get();
  // An empty path, or one made of separators only, is the root.
  if (a == b || !folder) return folder;
  while (a <= b) {
    size_t end = path.find(s, a);
    if (end == std::string::npos || end > b) end = b;
    const std::string name = path.substr(a, end - a);
    TFolder* child = folder->FindChild(name);
    if (!child) {
      if (!create) return nullptr;
      child = new TFolder(this, name, folder);
    }
    folder = child;
    a = end + 1;
  }
  return folder;
}

void TFTPServer::UpdateFolderInformation(const std::string& path, TMemoryStream& stream) {
  DebugLog("TFTPServer.UpdateFolderInformation(%s)", {path}, 2);
  if (TSiteInformation* site = GetSiteInformation()) StoreCachedFolder(*site, path, stream);
  // The tree lock keeps a view from reading the entries while they are replaced.
  std::lock_guard<std::recursive_mutex> g(treeLock_);
  // A folder without a node, or one that is not active, only has its cached listing replaced.
  TFolder* folder = FindFolder(path, false);
  if (folder && folder->Active()) {
    // Loading must start at the beginning of the listing, wherever the stream stands by now.
    stream.SetPosition(0);
    folder->LoadFromStream(stream);
  }
}

namespace {

// Children go before their folder, because removing the folder may free it.
void RemoveDirty(TFolder* folder) {
  // Runs backwards and checks the count again, since a call may free the child and shorten the
  // list.
  for (int i = folder->ChildCount(); i-- > 0;)
    if (i < folder->ChildCount()) RemoveDirty(folder->Child(i));
  // Reads the path while the folder is certain to exist.
  DebugLog("RemoveDirtyChildren(%s)", {folder->Path()}, 9);
  // May free the folder.
  if (folder->Dirty) folder->RemoveFromCache();
}

void ReloadActive(TFolder* folder) {
  for (int i = 0; i < folder->ChildCount(); ++i) ReloadActive(folder->Child(i));
  if (folder->Active()) folder->LoadFromCache();
}

}  // namespace

void TFTPServer::RemoveDirtyChildren() {
  std::lock_guard<std::recursive_mutex> g(treeLock_);
  if (rootFolder_) RemoveDirty(rootFolder_.get());
}

void TFTPServer::ReloadActiveFolders() {
  std::lock_guard<std::recursive_mutex> g(treeLock_);
  if (rootFolder_) ReloadActive(rootFolder_.get());
}

void TFTPServer::BuildCachedFolderTree() {
  std::lock_guard<std::recursive_mutex> g(treeLock_);
  if (!rootFolder_) return;
  // Only the nodes below the root go; the root itself stays, so RootFolder keeps its value.
  rootFolder_->FreeChildren();
  TSiteInformation* site = GetSiteInformation();
  if (!site) return;
  std::vector<std::string> paths;
  {
    // The names are copied under the site's lock, which is released before the nodes are made.
    platform::Guard sg(site->LockObject());
    TFolderHistory& h = site->CacheList().FolderHistory();
    for (int i = 0; i < h.Count(); ++i) paths.push_back(h.Item(i)->DisplayName());
  }
  // ForceFolder also makes the folders above, so "pub/linux" alone gives nodes for both "pub" and
  // "linux".
  for (const std::string& p : paths) ForceFolder(p);
}

void TFTPServer::OnLineChanged(TSiteInformation& site) {
  OffLinePending = false;
  if (!site.OnLine() && ConnectionCount() > 0) {
    ClearIdleConnections();
    // Connections that are busy now are dealt with later, in DoConnectionActionCompleted. The flag
    // stays set until the site's state changes again.
    OffLinePending = true;
  }
  NotifyBrowserInterfaces(bnSiteChanged);
}

// A reply "550 No such file" becomes an error, while "226 Done" stays a reply; lines of other
// types are not touched.
void TFTPServer::ClassifyLogInformation(const std::string& text, TLogInfoType& type) {
  // Only a reply code says error: the text lines of a multi-line reply stay replies.
  if (type == liReply && !text.empty() && text[0] >= '4' && text[0] <= '9') type = liError;
}

void TFTPServer::DoConnectionActionCompleted(TSocketConnection* connection) {
  TSiteServer::DoConnectionActionCompleted(connection);
  if (OffLinePending) {
    TSiteInformation* site = GetSiteInformation();
    // A server that has lost its site is treated as off line.
    if (!site || !site->OnLine()) ClearIdleConnections();
  }
}

void TFTPServer::Register(TSiteServerList* list) {
  // The list has to change first, because the service counts the servers in it.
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

// Works in two phases: it collects the servers under the list's lock, then visits them with that
// lock released, so handling events does not hold up the list.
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
      // Handling events may remove connections from this list, hence the backward run and the
      // second check of the index.
      for (size_t i = connections.size(); i-- > 0;) {
        if (i >= connections.size()) continue;
        auto* c = dynamic_cast<TFTPConnection*>(connections[i]);
        // Only connections that are logged in and have nothing running are looked at; a busy one
        // has its own work reading from the socket.
        if (c && !c->Busy() && !c->Connecting() && c->LoggedIn()) c->HandleSocketEvents();
      }
    }
    // Comes after the server's lock is released, because a destruction waiting for this use may go
    // ahead at once.
    server->ReleaseUse();
  }
}

// Compares what is needed with what is installed, so calling it after each change of the list is
// harmless. The list's lock is released before the service's own is taken.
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
  // A second FTP server, or the removal of one of several, changes nothing here.
  if (any == g_idleServiceOn) return;
  g_idleServiceOn = any;
  if (any)
    SetDispatcherIdleCallback(FTPIdleServiceSeconds,
                              [](TThreadPoolDispatchQueue*, void*) { TFTPServer::IdleConnectionTick(); }, nullptr);
  else
    SetDispatcherIdleCallback(0, nullptr, nullptr);
}

}  // namespace ferlo
