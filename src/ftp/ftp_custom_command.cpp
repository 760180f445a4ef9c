#include "ftp/ftp_custom_command.h"

#include "ftp/ftp_login.h"
#include "net/internet_server.h"
#include "rtl/format.h"
#include "storage/site_information.h"

namespace ferlo {

TFTPCustomTransaction::TFTPCustomTransaction(TSocketConnection* connection, const std::string& folder,
                                             TTransferQueueItem* item, const std::string& commandName)
    : TFTPTransaction(connection), CommandName(commandName), QueueItem(item) {
  Folder = folder;
}

void TFTPCustomTransaction::Execute() {
  Succeeded = false;
  if (!EnterFolder()) return;
  TSiteInformation* site = SiteInfo();
  if (!site) return;

  if (!CommandName.empty() && static_cast<unsigned char>(CommandName[0]) == 0xFF) {
    CurrentLine = CommandName.substr(1);
    if (!IsSafeCommandArgument(CurrentLine)) {
      Flags |= tfFatal;
      ErrorText = "Invalid command";
      return;
    }
    SendLine(CurrentLine);
    GetReply(true);
    Succeeded = true;
    return;
  }

  Command = site->CustomCommands().FindCommand(CommandName);
  if (!Command) {
    DoLog(Format("No command \"%s\" has been configured for server \"%s\"", CommandName, site->GetName()), liError);
    Flags |= tfFatal;
    return;
  }

  const TStringList& lines = Command->Commands();
  for (int i = 0; i < lines.Count() && !Terminated; ++i) {
    std::string line = lines[i];
    if (TCustomCommand::NeedsParameter(line)) {
      // Asking for a parameter needs the user; until a prompt can fill it the
      // line is not sent, and neither is the rest.
      Synchronize([&] { line = TCustomCommand::ExpandCommandMacros(nullptr, line); });
      if (TCustomCommand::NeedsParameter(line)) {
        PromptCancelled = true;
        Succeeded = false;
        break;
      }
    } else {
      line = TCustomCommand::ExpandCommandMacros(nullptr, line);
    }
    if (line.empty()) continue;
    const bool mayFail = line[0] == '!';
    if (mayFail) line.erase(0, 1);
    // A value filled into the line must not start a second command.
    if (!IsSafeCommandArgument(line)) {
      Succeeded = false;
      ErrorText = "Invalid command";
      break;
    }
    CurrentLine = line;
    SendLine(line);
    const int32_t reply = GetReply(true);
    Succeeded = reply >= 1 && reply <= 3;
    if (Succeeded || mayFail) AnyLineDone = true;
    if (!Succeeded && !mayFail) {
      if (i < lines.Count() - 1) DoLog("Previous command failed; aborting rest of commands", liError);
      break;
    }
  }
}

}  // namespace ferlo
