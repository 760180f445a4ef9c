/*
 * Connects the views of an FTP server with its folder tree and transfer queue. A folder with a
 * valid cached listing is shown at once; for others RequestListing queues an item, and ListingDone
 * later hands back the result. Both ways lead to a message posted to a window of the main thread,
 * where BrowserWndProc makes the folder current and calls the view's handler. BrowserLock guards
 * the list of interfaces with their folders and pending items, and is taken after TreeLock where
 * both are needed. Interface pointers kept across threads or messages are looked up in that list
 * before use.
 */
#include "ftp/ftp_browser_interface.h"

#include <algorithm>
#include <vector>

#include "ftp/browser_link.h"
#include "ftp/folder.h"
#include "ftp/ftp_server.h"
#include "net/socket_connection.h"
#include "platform/message_window.h"
#include "platform/system.h"
#include "queue/queue_manager.h"
#include "rtl/debug_log.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "storage/global_options.h"
#include "storage/site_information.h"

namespace ferlo {

namespace {

std::string WithoutTrailing(std::string path, char separator) {
  while (!path.empty() && path.back() == separator) path.pop_back();
  return path;
}

// The folder path a listing is asked for: one separator at the end and one at
// the start, except before a drive ("C:").
std::string MakeFolderPath(const std::string& path, char s) {
  // "pub/docs//" gives "/pub/docs/", and "/" is stripped to nothing and comes back as "/". With a
  // backslash as separator, "C:" gives "C:\".
  std::string p = WithoutTrailing(path, s);
  if (p.empty()) return std::string(1, s);
  const bool drive = p.size() >= 2 && p[1] == ':';
  if (!drive && p.front() != s) p.insert(p.begin(), s);
  p += s;
  return p;
}

// Compares addresses and never reads wanted, so it can be asked about a pointer whose folder may
// be gone. The tree must be locked, since the children are walked.
bool InTree(const TFolder* node, const TFolder* wanted) {
  if (node == wanted) return true;
  for (int i = 0; i < node->ChildCount(); ++i)
    if (InTree(node->Child(i), wanted)) return true;
  return false;
}

}  // namespace

// The server's side of its browser interfaces, reached by the folder tree and
// the listing transaction from whatever thread they run on.
class TFTPBrowserInterfaces : public TFTPBrowserLink {
 public:
  explicit TFTPBrowserInterfaces(TFTPServer* server) : server_(server) {}

  // An interface inside BrowserWndProc's SetFolder is left out: that load belongs to the message
  // being handled, and a post here would bring the same work round again.
  void FolderLoaded(TFolder& folder) override {
    std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
    for (TFTPBrowserInterface* intf : server_->browserInterfaces_)
      if (intf->folder_ == &folder && !intf->inReadyHandler_) intf->PostFolderReady(&folder);
  }

  // The pointers outlive the lock taken here, so ListingDone looks each one up in the list before
  // using it.
  std::vector<TFTPBrowserInterface*> WaitingInterfaces(TTransferQueueItem* item) override {
    std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
    std::vector<TFTPBrowserInterface*> waiting;
    const auto& list = server_->browserInterfaces_;
    for (size_t i = 0; i < list.size(); ++i) {
      TFTPBrowserInterface* intf = list[i];
      // Testing the level first spares building the arguments. The cast keeps the low 32 bits of
      // the pointer, so on a 64-bit build the log shows only part of it.
      if (DebugEnabled(8))
        DebugLog("TFTPListFolderTransaction.FTPBrowserInterfaces[%d].PendingListItem = %x",
                 {static_cast<int32_t>(i), static_cast<int32_t>(reinterpret_cast<uintptr_t>(intf->pendingListItem_))},
                 8);
      if (intf->OnSearchFolderListed || intf->pendingListItem_ == item) waiting.push_back(intf);
    }
    return waiting;
  }

  void ListingDone(TFTPBrowserInterface* intf, TTransferQueueItem* item, TFolderListPurpose purpose, TFolder* folder,
                   bool succeeded) override {
    TFTPBrowserInterface::TFolderEvent search;
    {
      std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
      // The interface may have gone while the listing ran.
      auto& list = server_->browserInterfaces_;
      if (std::find(list.begin(), list.end(), intf) == list.end()) return;
      // A search listing goes to its handler on the calling thread; other listings count only for
      // the interface whose pending item this is.
      if (purpose == lpSearch) {
        if (intf->OnSearchFolderListed && folder) search = intf->OnSearchFolderListed;
      } else if (intf->pendingListItem_ == item) {
        intf->pendingListItem_ = nullptr;
        // Shown through the folder-ready message, on the main thread.
        if (folder && (succeeded || !intf->folder_)) {
          // A failed listing does not replace a folder already shown, but its folder is taken when
          // the interface shows none. The expected folder is set before the post, as
          // BrowserWndProc drops messages for any other.
          intf->expectedFolder_ = folder;
          intf->PostFolderReady(folder);
        }
      }
    }
    // Called on a copy and outside the lock, so the handler does not hold up other threads and
    // stays valid if the interface goes.
    if (search) search(intf, folder);
  }

 private:
  TFTPServer* server_;
};

TListingChangedHook FTPListingProgressHook() {
  return [](TTransferQueueItem& item) {
    // Through the worker's connection, which holds the item: a server on its
    // way out has let its connections go, and the item's cached server
    // pointer may already be gone.
    TSocketConnection* c = item.HasSource() ? item.Source().Connection.load() : nullptr;
    if (!c) return;
    // The hold lasts until the lambda ends and so covers the whole notification. For a server of
    // another type the cast gives null and nobody is told.
    TServerHold held = c->HoldServer();
    if (auto* server = dynamic_cast<TFTPServer*>(held.get()))
      server->NotifyBrowserInterfaces(TFTPServer::bnListingProgress);
  };
}

// ---------------------------------------------------------------------------
// The server's part

TFTPBrowserInterface* TFTPServer::AddBrowserInterface() {
  DebugLog("TFTPServer.AddBrowserInterface", {}, 3);
  // A window gets its messages on the thread that created it, so this decides where BrowserWndProc
  // and the ready handlers run.
  if (!platform::IsMainThread()) throw Exception("BrowserInterfaces can only be added from the main VCL thread");
  if (!browserWindow_) browserWindow_ = platform::AllocateHWnd([this](platform::TMessage& m) { BrowserWndProc(m); });
  if (!browserLinkImpl_) {
    browserLinkImpl_ = std::make_unique<TFTPBrowserInterfaces>(this);
    SetBrowserLink(browserLinkImpl_.get());
  }
  // Listing progress now has somebody to tell; a host's own hook stays.
  TListingChangedHook hook = SetListingChangedHook({});
  // The hook is read by swapping in an empty one, so one that was found has to be put back.
  SetListingChangedHook(hook ? std::move(hook) : FTPListingProgressHook());
  // The constructor enters the object in the server's list, which holds plain pointers. The server
  // does not delete it; that is left to the caller.
  return new TFTPBrowserInterface(this);
}

std::vector<TFTPBrowserInterface*> TFTPServer::BrowserInterfaces() {
  std::lock_guard<std::recursive_mutex> g(browserLock_);
  return browserInterfaces_;
}

void TFTPServer::NotifyBrowserInterfaces(TBrowserNotification kind) {
  // Handlers run without the lock: they may drop their interface.
  for (TFTPBrowserInterface* intf : BrowserInterfaces()) {
    // The list walked is a snapshot, so each interface is looked up again: an earlier handler may
    // have deleted it. The handler is copied because an interface may be deleted from within its
    // own handler, and the member function object with it.
    TFTPBrowserInterface::TInterfaceEvent handler;
    {
      std::lock_guard<std::recursive_mutex> g(browserLock_);
      if (std::find(browserInterfaces_.begin(), browserInterfaces_.end(), intf) == browserInterfaces_.end()) continue;
      switch (kind) {
        case bnListingProgress:
          handler = intf->OnListingProgress;
          break;
        case bnSiteChanged:
          handler = intf->OnSiteChanged;
          break;
        case bnInterfacesChanged:
          handler = intf->onInterfacesChanged_;
          break;
      }
    }
    if (!handler) continue;
    try {
      handler(intf);
    } catch (...) {
      DebugLogCurrentException("TFTPServer.NotifyBrowserInterfaces", 4);
    }
  }
}

// Needs the folder tree still in place, since dropping or detaching an interface releases its
// folder under the tree lock.
void TFTPServer::DestroyBrowserInterfaces() {
  // From the last to the first; the views drop their interfaces here.
  std::vector<TFTPBrowserInterface*> list = BrowserInterfaces();
  for (size_t i = list.size(); i-- > 0;) {
    TFTPBrowserInterface* intf = list[i];
    TFTPBrowserInterface::TInterfaceEvent handler;
    {
      std::lock_guard<std::recursive_mutex> g(browserLock_);
      // A handler called earlier in this pass may have dropped this interface as well.
      if (std::find(browserInterfaces_.begin(), browserInterfaces_.end(), intf) == browserInterfaces_.end()) continue;
      handler = intf->OnServerDestroying;
    }
    if (!handler) continue;
    try {
      handler(intf);
    } catch (...) {
      DebugLogCurrentException("TFTPServer.OnServerDestroying", 4);
    }
  }
  // What no view dropped stays usable but points at no server.
  for (TFTPBrowserInterface* intf : BrowserInterfaces()) intf->Detach();
  // The link goes before the window, so that folder loads from here on do not post to a window
  // that is gone.
  SetBrowserLink(nullptr);
  if (browserWindow_) platform::DeallocateHWnd(browserWindow_);
  browserWindow_ = 0;
}

bool TFTPServer::HoldsFolder(const TFolder* folder) {
  std::lock_guard<std::recursive_mutex> g(TreeLock());
  return folder && RootFolder() && InTree(RootFolder(), folder);
}

void TFTPServer::BrowserWndProc(platform::TMessage& m) {
  if (m.Msg != msgFolderReady) {
    m.Result = platform::DefWindowProc(browserWindow_, m.Msg, m.WParam, m.LParam);
    return;
  }
  // Both pointers may have waited in the message queue, so they are only compared until the checks
  // below have passed.
  auto* intf = reinterpret_cast<TFTPBrowserInterface*>(m.WParam);
  auto* folder = reinterpret_cast<TFolder*>(m.LParam);
  TFTPBrowserInterface::TFolderEvent ready;
  {
    // The tree lock keeps the folder alive; the interfaces' lock is held
    // only to look, never while the folder loads (that takes the site's).
    std::lock_guard<std::recursive_mutex> t(TreeLock());
    {
      std::lock_guard<std::recursive_mutex> g(browserLock_);
      // A message for an interface or folder that went meanwhile, or for a
      // folder the interface no longer wants, is dropped.
      if (std::find(browserInterfaces_.begin(), browserInterfaces_.end(), intf) == browserInterfaces_.end()) return;
      if (folder != intf->expectedFolder_ || !HoldsFolder(folder)) return;
      if (!intf->OnFolderReady) {
        // Without a handler the interface's folder is not switched here; only the server's own
        // OnFolderReady runs.
        ready = nullptr;
      } else {
        ready = intf->OnFolderReady;
        // Keeps FolderLoaded from posting another message when SetFolder below loads the folder.
        intf->inReadyHandler_ = true;
      }
    }
    if (ready) {
      try {
        intf->SetFolder(folder);
      } catch (...) {
        DebugLogCurrentException("TFTPServer.WndProc(SetFolder)", 4);
        ready = nullptr;
      }
      std::lock_guard<std::recursive_mutex> g(browserLock_);
      // Reached after a failed SetFolder too: left set, the flag would cut the interface off from
      // later FolderLoaded messages.
      intf->inReadyHandler_ = false;
    }
  }
  if (ready) {
    try {
      // This method holds neither lock any more, so a slow handler does not block the threads that
      // load listings.
      ready(intf, folder);
    } catch (...) {
      DebugLogCurrentException("TFTPServer.WndProc(OnFolderReady)", 4);
    }
  }
  if (OnFolderReady) OnFolderReady(intf, folder);
}

// ---------------------------------------------------------------------------
// The interface

TFTPBrowserInterface::TFTPBrowserInterface(TFTPServer* server) : server_(server) {
  {
    std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
    // Entered before the others are told, so that they find it in the list. The new interface has
    // no handler yet and hears nothing itself.
    server_->browserInterfaces_.push_back(this);
  }
  server_->NotifyBrowserInterfaces(TFTPServer::bnInterfacesChanged);
}

TFTPBrowserInterface::~TFTPBrowserInterface() {
  TFTPServer* server = server_;
  // Null after Detach, which has already left the list and released the folder.
  if (!server) return;
  {
    std::lock_guard<std::recursive_mutex> g(server->BrowserLock());
    auto& list = server->browserInterfaces_;
    // Leaving the list first makes ListingDone and BrowserWndProc ignore this interface before its
    // folder is released.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  server->NotifyBrowserInterfaces(TFTPServer::bnInterfacesChanged);
  SetFolder(nullptr);
}

void TFTPBrowserInterface::Detach() {
  // Must come before server_ is cleared: without a server SetFolder returns at once, and the
  // folder would keep a reference and a subscription.
  SetFolder(nullptr);
  std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
  auto& list = server_->browserInterfaces_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  pendingListItem_ = nullptr;
  expectedFolder_ = nullptr;
  server_ = nullptr;
}

TFolder* TFTPBrowserInterface::Folder() const {
  if (!server_) return nullptr;
  std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
  // The lock covers only the reading of the pointer; it does not keep the folder alive after the
  // return.
  return folder_;
}

TTransferQueueItem* TFTPBrowserInterface::PendingListItem() const {
  if (!server_) return nullptr;
  std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
  return pendingListItem_;
}

int TFTPBrowserInterface::Index() const {
  if (!server_) return -1;
  std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
  const auto& list = server_->browserInterfaces_;
  auto it = std::find(list.begin(), list.end(), this);
  // Not a lasting number: when the interface at 0 goes, the one at 2 moves to 1.
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TFTPBrowserInterface::SetOnInterfacesChanged(TInterfaceEvent handler) {
  onInterfacesChanged_ = std::move(handler);
  // Called at once, because the constructor's notification went out before this handler could be
  // set.
  if (onInterfacesChanged_) onInterfacesChanged_(this);
}

void TFTPBrowserInterface::ChangeToFolder(const std::string& path) {
  DebugLog("TFTPBrowserInterface.ChangeToFolder(%s)", {path}, 3);
  if (!server_) return;
  bool valid;
  {
    std::lock_guard<std::recursive_mutex> t(server_->TreeLock());
    TFolder* f = server_->FindFolder(path, false);
    valid = f && f->IsCacheValid();
  }
  if (valid) {
    {
      // The user moved on: a listing still under way must not take the view back.
      std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
      pendingListItem_ = nullptr;
    }
    // Logged without the tree's lock: the log reaches the host.
    server_->DoLogInformation(nullptr, Format("Reading information from cache for folder %s", path), liInformation);
    bool found = false, active = false;
    {
      std::lock_guard<std::recursive_mutex> t(server_->TreeLock());
      // Looked up again because the tree lock was free during the logging. If the folder went
      // meanwhile, the listing is requested below.
      if (TFolder* f = server_->FindFolder(path, false)) {
        found = true;
        SetFolder(f);
        active = f->Active();
      }
    }
    // SetFolder activates the folder from the cache. One that is still inactive could not be read
    // from there, so the server is asked.
    if (found && !active) Refresh();
    if (found) return;
  }
  RequestListing(path, 0, false, 0, nullptr, false);
}

void TFTPBrowserInterface::GoUp() {
  if (!server_) return;
  TSiteInformation* site = server_->GetSiteInformation();
  TFolder* shown = Folder();
  // Without PWD, or with no folder shown, there is no parent path to name, so the item carries an
  // empty path and ListParent instead.
  if ((site && site->Unsupported(ufPWD)) || !shown) {
    RequestListing("", 0, true, 0, nullptr, false);
    return;
  }
  std::string parent;
  {
    std::lock_guard<std::recursive_mutex> t(server_->TreeLock());
    if (!shown->Parent()) return;
    parent = shown->Parent()->Path();
  }
  ChangeToFolder(parent);
}

// Requests a listing even when the cached one is still valid, unlike ChangeToFolder.
void TFTPBrowserInterface::Refresh() {
  TFolder* shown = Folder();
  if (shown) {
    shown->NeedsRefresh = true;
    RequestListing(shown->Path(), 0, false, 0, nullptr, false);
  } else {
    RequestListing("", 0, false, 0, nullptr, false);
  }
}

void TFTPBrowserInterface::ReloadFolder() {
  if (!server_) return;
  std::lock_guard<std::recursive_mutex> t(server_->TreeLock());
  // Reads the cache and queues no listing. The result reaches the view through FolderLoaded and
  // the ready message.
  if (TFolder* shown = Folder()) shown->LoadFromCache();
}

void TFTPBrowserInterface::RequestListing(const std::string& requested, int32_t nestingLevel, bool listParent,
                                          int32_t searchTag, void* searchOwner, bool forSearch) {
  if (!server_) return;
  TSiteInformation* site = server_->GetSiteInformation();
  if (!site) return;
  auto* manager = dynamic_cast<TTransferQueueManager*>(site->GetQueueManager());
  if (!manager) return;
  // Brought into one form so that it can equal the path of a waiting item: "pub" and "/pub/" both
  // become "/pub/". An empty path stays empty.
  const std::string path =
      requested.empty() || site->Unsupported(ufPWD) ? requested : MakeFolderPath(requested, site->PathSeparator);
  TTransferQueueItems& pending = manager->PendingItems();
  TTransferQueueItem* item = nullptr;
  bool existing = false;
  {
    // Held from the search to the submit, so that two threads do not both find nothing and queue
    // the same folder.
    TCollectionLock l(pending);
    int position = 0;
    for (int i = pending.Count(); i-- > 0;) {
      TTransferQueueItem* other = pending.Item(i);
      if (other->Operation != toListFolder) continue;
      // The place after the last listing item, or 0 when there is none: with listings at 0 and 1
      // and a transfer at 2 it is 2. Running and completed listings count too, so this stands
      // before the test that passes over them.
      if (position == 0) position = i + 1;
      if (other->InProcess || other->IsCompleted()) continue;
      const bool same = path.empty() ? !other->HasSource() || other->Source().Folder().empty()
                                     : other->HasSource() && other->Source().Folder() == path;
      if (same) {
        item = other;
        existing = true;
        break;
      }
    }
    if (!item) {
      item = pending.AddFolder();
      item->Operation = toListFolder;
      item->Source().SiteType = stFTPServer;
      item->Source().SetFolder(path);
      item->MaxCacheNestingLevel = nestingLevel;
      item->ListParent = listParent;
      if (forSearch) {
        item->ListPurpose = lpSearch;
        item->SearchTag = searchTag;
        item->SearchOwner = searchOwner;
      } else {
        item->ListPurpose = nestingLevel != 0 ? lpCacheBranch : lpUpdate;
      }
      // Listings run before other pending work.
      if (GlobalOptions().AddListingsToTopOfQueue && item->Index() != position) pending.Move(item->Index(), position);
      // A refused duplicate is freed by the queue.
      if (!item->SubmitItem(false)) return;
    }
  }
  if (existing) {
    // An item that was already waiting is not submitted again; the queue is only started if the
    // item can run.
    if (!item->InProcess && item->CanProcess(false)) manager->StartProcessing();
  } else if (item->CanProcess(false)) {
    manager->StartProcessing();
  }
  {
    std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
    // Replaces an earlier request, whose listing ListingDone then no longer shows in this
    // interface.
    pendingListItem_ = item;
  }
  // Tells the view at once that a listing is pending. A refused item has returned before this
  // point.
  if (OnListingProgress) OnListingProgress(this);
}

void TFTPBrowserInterface::SetFolder(TFolder* folder) {
  if (!server_) return;
  std::lock_guard<std::recursive_mutex> t(server_->TreeLock());
  SetFolderLocked(folder);
}

void TFTPBrowserInterface::SetFolderLocked(TFolder* folder) {
  TFolder* old;
  {
    std::lock_guard<std::recursive_mutex> g(server_->BrowserLock());
    old = folder_;
    // BrowserWndProc often sets the folder that is already current; without this return that could
    // post the next ready message each time. An inactive folder goes on, to be loaded again.
    if (folder && folder == old && folder->Active()) return;
    // Stored before AddRef, because FolderLoaded picks the interfaces to post for by folder_.
    folder_ = folder;
    expectedFolder_ = folder;
  }
  if (old) {
    // Unsubscribed before the release: the last Release clears the entries, and that notification
    // is not meant for a view that has moved on.
    old->Unsubscribe(&FolderNotification, this);
    old->Release();
  }
  if (!folder) return;
  folder->Subscribe(&FolderNotification, this);
  // An activation loaded it from the cache and posted the message itself.
  if (!folder->AddRef()) PostFolderReady(folder);
}

void TFTPBrowserInterface::PostFolderReady(TFolder* folder) {
  if (!server_) return;
  // Posting returns at once and works from any thread. The message is handled later, so it carries
  // plain pointers that BrowserWndProc checks on arrival.
  platform::PostMessage(server_->BrowserWindow(), msgFolderReady, reinterpret_cast<uintptr_t>(this),
                        reinterpret_cast<intptr_t>(folder));
}

void TFTPBrowserInterface::FolderNotification(void* data, TFolder* folder, int kind) {
  auto* intf = static_cast<TFTPBrowserInterface*>(data);
  if (kind == 1) {
    // Runs inside the folder's Notify, while the entries can still be read; ClearEntries deletes
    // them right afterwards.
    if (intf->OnFolderChanged) intf->OnFolderChanged(intf, folder);
  } else if (kind == 0 && intf->server_) {
    std::lock_guard<std::recursive_mutex> g(intf->server_->BrowserLock());
    // The folder is being destroyed: it holds no reference of ours any more.
    if (intf->folder_ == folder) intf->folder_ = nullptr;
    // With both pointers cleared, a later SetFolder does not unsubscribe from or release a folder
    // that is gone, and a waiting message for it is dropped.
    if (intf->expectedFolder_ == folder) intf->expectedFolder_ = nullptr;
  }
}

}  // namespace ferlo
