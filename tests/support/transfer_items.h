// File items of a queue of their own (no manager), for FTP downloads and
// uploads run straight through the server object.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "queue/queue_item.h"

namespace ferlo::test {

struct TransferItem {
  std::unique_ptr<TTransferQueueItems> Items = std::make_unique<TTransferQueueItems>(nullptr, nullptr);
  TTransferQueueItem* Item = nullptr;
  TTransferQueueItem* operator->() const { return Item; }
};

inline std::string WithSlash(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

// A download of serverFolder/name (size as the listing gave it) to localFolder/localName.
inline TransferItem MakeDownloadItem(const std::string& serverFolder, const std::string& name, int64_t size,
                                     const std::string& localFolder, const std::string& localName) {
  TransferItem t;
  t.Item = t.Items->AddFile();
  t.Item->Source().SiteType = stFTPServer;
  t.Item->Source().SetFolder(WithSlash(serverFolder));
  t.Item->Source().Name = name;
  t.Item->Source().SetSize(size);
  t.Item->Destination().SiteType = stLocalSystem;
  t.Item->Destination().SetFolder(WithSlash(localFolder));
  t.Item->Destination().Name = localName;
  t.Item->Submitted = true;
  t.Item->TransferStage = tsProcessing;
  return t;
}

// An upload of localFolder/localName to serverFolder/name; serverSize is what
// the server already holds (for a resume).
inline TransferItem MakeUploadItem(const std::string& localFolder, const std::string& localName,
                                   const std::string& serverFolder, const std::string& name, int64_t serverSize = 0) {
  TransferItem t;
  t.Item = t.Items->AddFile();
  t.Item->Source().SiteType = stLocalSystem;
  t.Item->Source().SetFolder(WithSlash(localFolder));
  t.Item->Source().Name = localName;
  t.Item->Destination().SiteType = stFTPServer;
  t.Item->Destination().SetFolder(WithSlash(serverFolder));
  t.Item->Destination().Name = name;
  t.Item->Destination().SetSize(serverSize);
  t.Item->Submitted = true;
  t.Item->TransferStage = tsProcessing;
  return t;
}

}  // namespace ferlo::test
