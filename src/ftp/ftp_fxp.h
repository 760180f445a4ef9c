// Server-to-server copies (FXP): one server listens (PASV), the other is told
// to connect to it (PORT), and RETR on the source with STOR on the
// destination make them move the file between themselves. Both control
// connections are driven from the thread of the destination's connection.
#pragma once
#include <cstdint>
#include <string>

#include "ftp/ftp_transfer.h"

namespace ferlo {

class TFTPFXPTransaction : public TFTPFileTransferTransaction {
  FERLO_CLASS(TFTPFXPTransaction, TFTPFileTransferTransaction)
 public:
  // The destination side, on the destination's connection; the item's source
  // side names the source connection.
  TFTPFXPTransaction(TSocketConnection* connection, TTransferQueueItem* item);
  // An abort sends ABOR on this connection.
  bool IsDownload() override { return true; }
  // Runs the source side on the source's server and connection and takes
  // its outcome.
  void Execute() override;

 protected:
  TFTPFXPTransaction(TSocketConnection* connection, TTransferQueueItem* item, const std::string& folder);
};

class TFTPSourceFXPTransaction : public TFTPFXPTransaction {
  FERLO_CLASS(TFTPSourceFXPTransaction, TFTPFXPTransaction)
 public:
  TFTPSourceFXPTransaction(TSocketConnection* source, TFTPFXPTransaction* partner, TTransferQueueItem* item);
  // The whole copy, on both connections.
  void Execute() override;
  // PASV on one side, PORT naming it on the other; the message on the first
  // attempt says the reverse sequence follows.
  bool TryFXPConnect(TFTPTransferTransaction& pasvSide, TFTPTransferTransaction& portSide, bool first);
  // Up to a second, until either connection has something or is aborted.
  uint32_t PauseForSocketActivityOrAbortion();

  TFTPFXPTransaction* Partner;  // not owned

 private:
  // Logged on the source, and on the destination too when the sites differ.
  void LogBoth(const std::string& text, TLogInfoType type);
  bool Resume(TFTPTransferTransaction& side, int64_t offset);
  // The two final replies, the estimated progress, an abort.
  void WatchTransfer(int64_t restartOffset, int64_t expected);
  // A refusal of the transfer command on side: its reason becomes the outcome.
  void FailWith(TFTPTransferTransaction& side, int32_t replyClass);

  bool sitesDiffer_ = false;
  // A 227 that cannot be handed to the other server ends the copy.
  bool pairingRefused_ = false;
};

}  // namespace ferlo
