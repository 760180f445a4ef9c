// A named custom command of the site: its lines sent one after the other on
// the control connection (the initial command after log-in is one), with the
// macros of the queue item it runs for and parameters the user types.
#pragma once
#include <string>

#include "ftp/ftp_transaction.h"
#include "storage/site_information_items.h"

namespace ferlo {

class TTransferQueueItem;

// The line with the item's file macros filled in ("%cf%", "%fp%", "%ff%",
// "%fn%", "%fs%", "%fd%", "%fd[format]%"; nothing without an item) and, when
// ask is given, every "%p%" or "%p[prompt]%" replaced by what it answers (a
// cancel raises EAbort); "%%" becomes "%". Every value is inserted once and
// never scanned again.
std::string ExpandCommandParameters(const std::string& line, TTransferQueueItem* item,
                                    const TCustomCommand::TParameterPrompt& ask = {});

// The caption and prompt of the parameter box; the command's name is the caption.
inline constexpr const char* ParameterPromptText = "Please enter a parameter";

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

 private:
  void TakeCurrentFolder();
};

}  // namespace ferlo
