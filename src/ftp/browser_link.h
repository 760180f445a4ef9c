// How the folder tree and the listing transaction reach the browser
// interfaces of a server. The browser layer implements it and installs it on
// the server; without one, listings only go to the folder tree and the cache.
#pragma once
#include <vector>

#include "queue/queue_item.h"

namespace ferlo {

class TFolder;
class TFTPBrowserInterface;

class TFTPBrowserLink {
 public:
  virtual ~TFTPBrowserLink() = default;
  // The folder's entries were (re)loaded: post the folder-ready message for
  // every interface that shows it. Runs on the thread that loaded it.
  virtual void FolderLoaded(TFolder& folder) = 0;
  // The interfaces that wait for the listing of item: those that receive
  // every listing, and those whose pending item it is.
  virtual std::vector<TFTPBrowserInterface*> WaitingInterfaces(TTransferQueueItem* item) = 0;
  // The listing of item ended: hand folder (none when there is none) to an
  // interface collected before.
  virtual void ListingDone(TFTPBrowserInterface* intf, TTransferQueueItem* item, TFolderListPurpose purpose,
                           TFolder* folder, bool succeeded) = 0;
};

}  // namespace ferlo
