// The FTP server of a site: its control connections, the classification of
// its log, and the service that watches idle logged-in connections.
#pragma once
#include <atomic>
#include <string>

#include "net/internet_server.h"

namespace ferlo {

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
  TTestURLTransactionClass GetTestURLTransactionClass() override { return nullptr; }

  // The file transfers of a queue item: RETR on the source side's connection,
  // STOR on the destination side's. The outcome is the connection's.
  void Download(TSocketConnection* connection, TTransferQueueItem* item);
  void Upload(TSocketConnection* connection, TTransferQueueItem* item);

  // The server of the stored site of that name, made when needed; null when
  // there is no such site.
  static TFTPServer* ServerForSite(const std::string& sitePath);
  // Lets every idle logged-in connection of every FTP server handle what
  // arrived on it (a close, a late reply).
  static void IdleConnectionTick();

  std::atomic<bool> OffLinePending{false};

 private:
  void OnLineChanged(TSiteInformation& site);
  TSiteInformation* hookedSite_ = nullptr;
};

// Seconds between two runs of the idle service.
constexpr int32_t FTPIdleServiceSeconds = 2;
// Installs or removes the idle service after the list of servers changed.
void UpdateFTPIdleService();

}  // namespace ferlo
