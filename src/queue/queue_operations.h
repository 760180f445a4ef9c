// The work a queue item asks of a server. The queue cannot see the FTP and
// HTTP servers (they sit above it); each installs its operations here, and
// the queue calls them with the side's server and connection. The outcome is
// always the connection's (LastSucceeded, LastFlags, LastErrorText).
#pragma once
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "queue/item_attributes.h"

namespace ferlo {

class TInternetServer;
class TSocketConnection;
class TTransferQueueItem;

// One entry of a server folder's listing.
struct TQueueListingEntry {
  std::string Name;
  int64_t Size = 0;
  double Date = 0;
  TItemAttributes Attributes = 0;
};

struct TQueueFTPOperations {
  using ItemWork = std::function<void(TInternetServer&, TSocketConnection*, TTransferQueueItem*)>;
  using NameWork = std::function<void(TInternetServer&, TSocketConnection*, const std::string& folder,
                                      const std::string& name)>;
  ItemWork Download, Upload;
  NameWork CreateFolder, DeleteFile, RemoveFolder;
  std::function<void(TInternetServer&, TSocketConnection*, const std::string& oldFolder, const std::string& oldName,
                     const std::string& newFolder, const std::string& newName)>
      Rename;
  std::function<void(TInternetServer&, TSocketConnection*, const std::string& folder, TItemAttributes,
                     const std::string& name)>
      SetAttributes;
  std::function<void(TInternetServer&, TSocketConnection*, const std::string& folder, TTransferQueueItem*,
                     const std::string& command)>
      CustomCommand;
  std::function<void(TInternetServer&, TSocketConnection*, const std::string& path)> SetWorkingFolder;
  std::function<void(TInternetServer&, TSocketConnection*, TTransferQueueItem*, uint8_t side)> ListFolder;
  // The listing of the folder at path: the cached one when it is valid and
  // clean, else, when mayList, listed on the connection for the item. False
  // when there is none.
  std::function<bool(TInternetServer&, TSocketConnection*, TTransferQueueItem*, const std::string& path, bool mayList,
                     std::vector<TQueueListingEntry>& entries)>
      FolderEntries;
  // The cached folder at path was written into since it was listed.
  std::function<bool(TInternetServer&, const std::string& path)> ContentsChanged;
  // True for a server of this kind.
  std::function<bool(TInternetServer&)> Owns;
};

struct TQueueHTTPOperations {
  using ItemWork = std::function<void(TInternetServer&, TSocketConnection*, TTransferQueueItem*)>;
  ItemWork DownloadToFile, DownloadToStream, Resolve;
};

// Each returns the previous set.
TQueueFTPOperations SetQueueFTPOperations(TQueueFTPOperations operations);
TQueueHTTPOperations SetQueueHTTPOperations(TQueueHTTPOperations operations);
TQueueFTPOperations QueueFTPOperations();
TQueueHTTPOperations QueueHTTPOperations();

}  // namespace ferlo
