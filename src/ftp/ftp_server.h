// The FTP server of a site: its control connections, the classification of
// its log, and the service that watches idle logged-in connections.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "ftp/browser_link.h"
#include "net/internet_server.h"
#include "platform/message_window.h"
#include "queue/item_attributes.h"

namespace ferlo {

class TFolder;
class TFTPBrowserInterface;
class TFTPBrowserInterfaces;
class TFTPBrowserLink;
class TMemoryStream;
class TTransferQueueItem;

class TFTPServer : public TSiteServer {
  FERLO_CLASS(TFTPServer, TSiteServer)
 public:
  explicit TFTPServer(TSiteClassInformation* info);
  ~TFTPServer() override;

  TSocketConnectionClass GetConnectionClass() override;
  void SetSiteInformation(TSiteClassInformation* info) override;
  // 4xx and 5xx replies are errors in the log.
  void ClassifyLogInformation(const std::string& text, TLogInfoType& type) override;
  void DoConnectionActionCompleted(TSocketConnection* connection) override;
  void Register(TSiteServerList* list) override;
  void Unregister(TSiteServerList* list) override;
  TTestURLTransactionClass GetTestURLTransactionClass() override;

  // The file transfers of a queue item: RETR on the source side's connection,
  // STOR on the destination side's. The outcome is the connection's.
  void Download(TSocketConnection* connection, TTransferQueueItem* item);
  void Upload(TSocketConnection* connection, TTransferQueueItem* item);
  // A server-to-server copy, run on the destination side's connection; the
  // item's source side holds the source connection.
  void FXP(TSocketConnection* connection, TTransferQueueItem* item);

  // Single commands on the connection (the outcome is the connection's).
  void CreateFolder(TSocketConnection* connection, const std::string& parentPath, const std::string& name);
  void DeleteFile(TSocketConnection* connection, const std::string& folderPath, const std::string& name);
  void RemoveFolder(TSocketConnection* connection, const std::string& parentPath, const std::string& name);
  void Rename(TSocketConnection* connection, const std::string& oldFolderPath, const std::string& oldName,
              const std::string& newFolderPath, const std::string& newName);
  void SetAttributes(TSocketConnection* connection, const std::string& folderPath, TItemAttributes attributes,
                     const std::string& name);
  // A command name whose first byte is 0xFF is a raw command line.
  void CustomCommand(TSocketConnection* connection, const std::string& folderPath, TTransferQueueItem* item,
                     const std::string& command);
  void GetWorkingFolder(TSocketConnection* connection);
  void SetWorkingFolder(TSocketConnection* connection, const std::string& path, bool up);

  // Lists the folder of the item's source (side 0) or destination (side 1)
  // on the connection, or answers it from the folder cache.
  void ListFolder(TSocketConnection* connection, TTransferQueueItem* item, uint8_t side);

  // The folder tree. A path is split at the site's separator; separators at
  // either end are ignored, the empty path is the root.
  TFolder* RootFolder() const { return rootFolder_.get(); }
  TFolder* FindFolder(const std::string& path, bool create);
  TFolder* ForceFolder(const std::string& path) { return FindFolder(path, true); }
  // Stores the listing in the site's cache and reloads the folder when it is active.
  void UpdateFolderInformation(const std::string& path, TMemoryStream& stream);
  // Drops the cached listings of folders marked dirty.
  void RemoveDirtyChildren();
  void ReloadActiveFolders();
  // A node for every folder of the site's cache.
  void BuildCachedFolderTree();
  // Guards the tree's structure (children lists).
  std::recursive_mutex& TreeLock() { return treeLock_; }
  // The browser interfaces' side; not owned.
  TFTPBrowserLink* BrowserLink() const { return browserLink_.load(); }
  void SetBrowserLink(TFTPBrowserLink* link) { browserLink_.store(link); }

  // Browser interfaces (main thread only; throws elsewhere). The caller owns
  // the interface and deletes it, at the latest from OnServerDestroying.
  TFTPBrowserInterface* AddBrowserInterface();
  std::vector<TFTPBrowserInterface*> BrowserInterfaces();
  enum TBrowserNotification { bnListingProgress, bnSiteChanged, bnInterfacesChanged };
  void NotifyBrowserInterfaces(TBrowserNotification kind);
  // Guards the interfaces' list and their fields; taken after the tree lock.
  std::recursive_mutex& BrowserLock() { return browserLock_; }
  // The window folder-ready messages go to; made by the first interface.
  platform::HWND BrowserWindow() const { return browserWindow_; }
  // Whether the folder is (still) a node of this server's tree.
  bool HoldsFolder(const TFolder* folder);
  // Called on the main thread after an interface was given a folder.
  std::function<void(TFTPBrowserInterface*, TFolder*)> OnFolderReady;

  // The server of the stored site of that name, made when needed; null when
  // there is no such site.
  static TFTPServer* ServerForSite(const std::string& sitePath);
  // Lets every idle logged-in connection of every FTP server handle what
  // arrived on it (a close, a late reply).
  static void IdleConnectionTick();

  std::atomic<bool> OffLinePending{false};

 private:
  friend class TFTPBrowserInterface;
  friend class TFTPBrowserInterfaces;
  void OnLineChanged(TSiteInformation& site);
  void BrowserWndProc(platform::TMessage& m);
  void DestroyBrowserInterfaces();
  std::recursive_mutex browserLock_;
  std::vector<TFTPBrowserInterface*> browserInterfaces_;
  std::unique_ptr<TFTPBrowserLink> browserLinkImpl_;
  platform::HWND browserWindow_ = 0;
  TSiteInformation* hookedSite_ = nullptr;
  std::recursive_mutex treeLock_;
  std::unique_ptr<TFolder> rootFolder_;
  std::atomic<TFTPBrowserLink*> browserLink_{nullptr};
};

// Seconds between two runs of the idle service.
constexpr int32_t FTPIdleServiceSeconds = 2;
// Installs or removes the idle service after the list of servers changed.
void UpdateFTPIdleService();

}  // namespace ferlo
