// A named custom command of the site: its lines sent one after the other on
// the control connection (the initial command after log-in is one).
#pragma once
#include <string>

#include "ftp/ftp_transaction.h"

namespace ferlo {

class TCustomCommand;
class TTransferQueueItem;

class TFTPCustomTransaction : public TFTPTransaction {
  FERLO_CLASS(TFTPCustomTransaction, TFTPTransaction)
 public:
  // A name whose first byte is 0xFF is a raw command: the rest is sent unchanged.
  TFTPCustomTransaction(TSocketConnection* connection, const std::string& folder, TTransferQueueItem* item,
                        const std::string& commandName);
  void Execute() override;

  std::string CommandName;
  std::string CurrentLine;
  TCustomCommand* Command = nullptr;        // the site's, not owned
  TTransferQueueItem* QueueItem = nullptr;  // not owned
  bool PromptCancelled = false;
  // At least one line went through (or was allowed to fail).
  bool AnyLineDone = false;
};

}  // namespace ferlo
