// A view's way to a server's folders: it asks for folders through its browser
// interface, which answers from the folder cache or queues a list-folder item;
// the folder reaches the view on the main thread through the server's window.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "queue/queue_item.h"

namespace ferlo {

class TFolder;
class TFTPServer;

// The queue's report of a list-folder item's progress, passed on to the
// browser interfaces of the item's server (installed by the first interface).
TListingChangedHook FTPListingProgressHook();

// Posted to the server's browser window: WParam the interface, LParam the folder.
constexpr uint32_t msgFolderReady = 0x0610;

class TFTPBrowserInterface {
 public:
  using TInterfaceEvent = std::function<void(TFTPBrowserInterface* intf)>;
  using TFolderEvent = std::function<void(TFTPBrowserInterface* intf, TFolder* folder)>;

  // Made by TFTPServer::AddBrowserInterface on the main thread.
  explicit TFTPBrowserInterface(TFTPServer* server);
  ~TFTPBrowserInterface();
  TFTPBrowserInterface(const TFTPBrowserInterface&) = delete;
  TFTPBrowserInterface& operator=(const TFTPBrowserInterface&) = delete;

  TFolder* Folder() const;
  TTransferQueueItem* PendingListItem() const;
  // Null once the server went away.
  TFTPServer* Server() const { return server_; }

  // Assigned on the main thread before the interface is used.
  TInterfaceEvent OnServerDestroying;
  TFolderEvent OnFolderReady;
  // From the thread that reloads the folder: entries are about to be cleared.
  TFolderEvent OnFolderChanged;
  // From the listing's worker thread, for every listing of the server.
  TFolderEvent OnSearchFolderListed;
  TInterfaceEvent OnSiteChanged;
  TInterfaceEvent OnListingProgress;
  TInterfaceEvent OnInterfacesChanged() const { return onInterfacesChanged_; }
  // Assigns the handler and, when assigned, calls it at once.
  void SetOnInterfacesChanged(TInterfaceEvent handler);

  void ChangeToFolder(const std::string& path);
  void GoUp();
  void Refresh();
  void ReloadFolder();
  void RequestListing(const std::string& path, int32_t nestingLevel, bool listParent, int32_t searchTag,
                      void* searchOwner, bool forSearch);
  void SetFolder(TFolder* folder);
  void PostFolderReady(TFolder* folder);
  // Position in the server's interfaces, -1 when detached.
  int Index() const;

 private:
  friend class TFTPServer;
  friend class TFTPBrowserInterfaces;
  static void FolderNotification(void* data, TFolder* folder, int kind);
  // Under the server's tree lock.
  void SetFolderLocked(TFolder* folder);
  void Detach();

  TFolder* folder_ = nullptr;
  TTransferQueueItem* pendingListItem_ = nullptr;
  // The folder a folder-ready message may still show: the one shown, or the
  // result of the listing this interface waited for. Anything else is stale.
  TFolder* expectedFolder_ = nullptr;
  // Set while the folder-ready handler shows the folder: that activation
  // needs no second message.
  bool inReadyHandler_ = false;
  TFTPServer* server_;
  TInterfaceEvent onInterfacesChanged_;
};

}  // namespace ferlo
