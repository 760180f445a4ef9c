/*
 * Runs a user-defined command of the site, or one raw line, on the control connection. Execute
 * enters the folder, finds the command by name and fills the macros of each line from the queue
 * item before sending it, asking the user where a line needs a parameter. The replies decide
 * whether the next line still runs, and the folder is marked for refresh at the end if the command
 * wants that.
 */
#include "ftp/ftp_custom_command.h"

#include <vector>

#include "ftp/ftp_connection.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transfer.h"
#include "queue/queue_item.h"
#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "storage/site_information.h"

namespace ferlo {

namespace {

// The macros' view of a queue item: its source side, and the source folder
// of its topmost parent.
class TQueueItemMacros : public TCommandMacroSource {
 public:
  // The item is only borrowed and must outlive this object, which ExpandCommandParameters keeps
  // for a single call.
  explicit TQueueItemMacros(TTransferQueueItem* item) : item_(item) {}
  std::string TopmostFolder() const override { return item_->RootItem()->Source().Folder(); }
  std::string FullPath() const override { return item_->Source().FullPath(); }
  std::string Folder() const override { return item_->Source().Folder(); }
  std::string Name() const override { return item_->Source().Name; }
  int64_t Size() const override { return item_->Source().Size(); }
  double Date() const override { return item_->Source().Date(); }

 private:
  TTransferQueueItem* item_;
};

}  // namespace

std::string ExpandCommandParameters(const std::string& line, TTransferQueueItem* item,
                                    const TCustomCommand::TParameterPrompt& ask) {
  if (!item) return TCustomCommand::ExpandCommandMacros(nullptr, line, ask);
  TQueueItemMacros macros(item);
  return TCustomCommand::ExpandCommandMacros(&macros, line, ask);
}

TFTPCustomTransaction::TFTPCustomTransaction(TSocketConnection* connection, const std::string& folder,
                                             TTransferQueueItem* item, const std::string& commandName)
    : TFTPTransaction(connection), CommandName(commandName), QueueItem(item) {
  Folder = folder;
}

// Gives the topmost item a source folder when it has none of its own, so that macros built on it
// have a value. A folder already set is kept. If the connection's position is unknown, a nested
// PWD asks for it first.
void TFTPCustomTransaction::TakeCurrentFolder() {
  if (!QueueItem || !Command || !Command->UsesCurrentFolder()) return;
  TSiteDescription& source = QueueItem->RootItem()->Source();
  if (!source.OwnFolder().empty()) return;
  TFTPConnection* c = FTPConnection();
  TFTPServer* server = FTPServer();
  if (!c || !server) return;
  if (c->CurrentFolder().empty()) server->GetWorkingFolder(c);
  if (!c->CurrentFolder().empty()) source.SetFolder(c->CurrentFolder());
}

void TFTPCustomTransaction::Execute() {
  Succeeded = false;
  if (!EnterFolder()) return;
  TSiteInformation* site = SiteInfo();
  if (!site) return;

  // A leading 0xFF byte marks the rest of the name as a raw line to send, with no lookup or
  // macros. The cast is needed because a signed char would compare as -1. The reply is read but
  // does not decide the result.
  if (!CommandName.empty() && static_cast<unsigned char>(CommandName[0]) == 0xFF) {
    CurrentLine = CommandName.substr(1);
    if (!SendLine(CurrentLine)) return;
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
  TakeCurrentFolder();

  const std::vector<std::string> lines = Command->Commands().ToVector();
  const std::string caption = CommandName;
  for (size_t i = 0; i < lines.size() && !Terminated; ++i) {
    std::string line = lines[i];
    if (TCustomCommand::NeedsParameter(line)) {
      // The user is asked in the main thread; no prompt at all counts as a cancel.
      bool cancelled = false;
      TFTPPromptHook hook = FTPPromptHook();
      // The closure works on local variables by reference, so it has to finish before this thread
      // goes on to read them. EAbort is caught inside and comes back as a flag.
      Synchronize([&] {
        try {
          line = ExpandCommandParameters(line, QueueItem, [&](const std::string& prompt, std::string& value) {
            return hook && hook(caption, prompt.empty() ? std::string(ParameterPromptText) : prompt, value);
          });
        } catch (const EAbort&) {
          cancelled = true;
        }
      });
      if (cancelled) {
        PromptCancelled = true;
        Succeeded = false;
        break;
      }
    } else {
      line = ExpandCommandParameters(line, QueueItem);
    }
    // A line that expands to nothing is skipped and leaves the result of the line before it in
    // place.
    if (line.empty()) continue;
    // "!DELE old.txt" goes out as "DELE old.txt", and a 550 reply to it does not stop the lines
    // that follow.
    const bool mayFail = line[0] == '!';
    if (mayFail) line.erase(0, 1);
    CurrentLine = line;
    // A value filled into the line that would start a second command stops
    // the command here.
    if (!SendLine(line)) break;
    const int32_t reply = GetReply(true);
    Succeeded = reply >= 1 && reply <= 3;
    // A refusal of a "!" line is ignored; a lost connection is not.
    if (mayFail && reply != 0) Succeeded = true;
    if (Succeeded) AnyLineDone = true;
    if (!Succeeded && !mayFail) {
      if (i + 1 < lines.size()) DoLog("Previous command failed; aborting rest of commands", liError);
      if (!LastLine.empty() && reply != 0) ErrorText = ReplyErrorText(LastLine);
      break;
    }
  }
  // One successful line is enough: if the first of two lines worked and the second was refused,
  // the folder may still have changed.
  if (AnyLineDone && Command->RefreshWhenDone) MarkFolder(Folder);
}

}  // namespace ferlo
