/*
 * Brings a remote folder's listing into the server's folder cache and tells the browsers waiting
 * for it. Execute looks for a cached folder that will do; if the connection has to move,
 * SetWorkingFolder changes folder and GetWorkingFolder asks where it ended up, and only then is
 * LIST run into memory and handed to the server. The connection's current folder and the site's
 * set of unsupported features are shared state: once PWD is marked unsupported, SetWorkingFolder
 * works out the new folder itself.
 */
#include "ftp/ftp_list_folder.h"

#include <memory>
#include <vector>

#include "ftp/browser_link.h"
#include "ftp/folder.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_login.h"
#include "ftp/ftp_server.h"
#include "queue/queue_item.h"
#include "rtl/debug_log.h"
#include "util/texts.h"
#include "rtl/stream.h"
#include "storage/site_information.h"

namespace ferlo {

namespace {

// The root turns into an empty string, so paths that differ only in trailing separators compare
// equal, "/" and "" included.
std::string WithoutTrailing(std::string path, char separator) {
  while (!path.empty() && path.back() == separator) path.pop_back();
  return path;
}

}  // namespace

// A doubled quote stands for one quote within the path: 257 "/a""b" yields /a"b. Without any quote
// the result is empty, and without a closing one it is the rest of the text.
std::string QuotedReplyPath(const std::string& text) {
  const size_t open = text.find('"');
  if (open == std::string::npos) return "";
  std::string path;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        path += '"';
        ++i;
        continue;
      }
      return path;
    }
    path += text[i];
  }
  return path;
}

TFTPListFolderTransaction::TFTPListFolderTransaction(TSocketConnection* connection, uint8_t side,
                                                     TTransferQueueItem* item)
    : TFTPTransferTransaction(connection, item, std::string()), Side(side) {}

bool TFTPListFolderTransaction::SetWorkingFolder(const std::string& path, bool up) {
  TSiteInformation* site = SiteInfo();
  TFTPConnection* c = FTPConnection();
  if (!site || !c) return false;
  const char s = site->PathSeparator;
  if (up) {
    SendLine("CDUP");
    int32_t r = GetReply(true);
    if (r != 2 && IsCommandUnrecognized()) {
      SendLine("XCUP");
      r = GetReply(true);
    }
    if (r != 2) return false;
    // CDUP names no path, so the new current folder is taken from the parent in the cached tree.
    // It is left empty when the folder or its parent is not known.
    if (!c->CurrentFolder().empty()) {
      TFTPServer* server = dynamic_cast<TFTPServer*>(Connection()->Server());
      TFolder* current = server ? server->FindFolder(c->CurrentFolder(), false) : nullptr;
      c->SetCurrentFolder(current && current->Parent() ? current->Parent()->Path() : std::string());
    }
    return true;
  }
  std::string target = path;
  // "/pub/" is sent as "/pub", while a path of separators only, or an empty one, becomes the root.
  if (target != std::string(1, s)) {
    target = WithoutTrailing(target, s);
    if (target.empty()) target = std::string(1, s);
  }
  // A name from a listing must not end the command and start another.
  if (!IsSafeCommandArgument(target)) {
    Flags |= tfFatal;
    ErrorText = "Invalid folder name";
    DoLog(ErrorText, liError);
    return false;
  }
  std::string verb = "CWD";
  for (;;) {
    SendLine(verb + " " + target);
    const int32_t r = GetReply(true);
    if (r == 2) break;
    // The X form is tried once, and only if the server did not know the plain command. A real
    // refusal, such as a missing folder, ends the attempt.
    if (!IsCommandUnrecognized() || verb[0] == 'X' || Terminated) return false;
    verb = "XCWD";
  }
  // When PWD works, nothing is recorded here; GetWorkingFolder is expected to follow and settle
  // the current folder.
  if (site->Unsupported(ufPWD)) {
    // The server cannot say where we are; the reply may.
    std::string result = target;
    if (LastLine.find('"') != std::string::npos) {
      result = QuotedReplyPath(LastLine);
    } else {
      const std::string upper = UpperCase(LastLine);
      if (const size_t p = upper.find("CHANGED TO "); p != std::string::npos) result = LastLine.substr(p + 12);
    }
    c->AdoptWorkingFolder(result);
  }
  return true;
}

bool TFTPListFolderTransaction::GetWorkingFolder() {
  std::string verb = "PWD";
  for (;;) {
    SendLine(verb);
    const int32_t r = GetReply(true);
    if (r == 2) break;
    if (!IsCommandUnrecognized() || verb[0] == 'X' || Terminated) return false;
    verb = "XPWD";
  }
  // The server's own spelling of the path is adopted, which may differ from the one asked for.
  if (TFTPConnection* c = FTPConnection()) c->AdoptWorkingFolder(QuotedReplyPath(LastLine));
  return true;
}

void TFTPListFolderTransaction::Execute() {
  TTransferQueueItem* item = QueueItem;
  if (!item) return;
  TSiteDescription* desc = nullptr;
  if (Side == 0 && item->HasSource()) desc = &item->Source();
  if (Side == 1 && item->HasDestination()) desc = &item->Destination();
  if (!desc || desc->SiteType != stFTPServer) return;
  TSiteInformation* site = SiteInfo();
  TFTPConnection* c = FTPConnection();
  auto* server = dynamic_cast<TFTPServer*>(Connection()->Server());
  if (!site || !c || !server) return;
  const char s = site->PathSeparator;

  // A folder item is listed itself; for another item it is the folder that holds it.
  std::string folderPath = item->ItemType == itFolder ? desc->FullPath() : desc->Folder();
  if (desc->OwnFolder().empty()) folderPath = WithoutTrailing(folderPath, s);
  const std::string wanted = WithoutTrailing(folderPath, s);
  // The way of listing is read from the root of the item's tree, not from the item itself.
  TTransferQueueItem* top = item->RootItem();
  const bool listParent = top->ListParent;
  const TFolderListPurpose purpose = top->ListPurpose;
  DebugLog("TFTPListFolderTransaction.Execute(%s)", {folderPath}, 7);

  TFTPBrowserLink* link = server->BrowserLink();
  std::vector<TFTPBrowserInterface*> waiting;
  if (link) waiting = link->WaitingInterfaces(item);

  Succeeded = true;
  auto current = [&]() -> TFolder* {
    return c->CurrentFolder().empty() ? nullptr : server->FindFolder(c->CurrentFolder(), false);
  };
  TFolder* candidate = nullptr;
  if (!listParent) {
    // An update looks only at the folder the connection stands in. Otherwise a valid cached copy
    // of the wanted folder comes first, with the current folder as the fallback. Listing the
    // parent leaves no candidate, which forces the move below.
    if (purpose == lpUpdate) {
      candidate = current();
    } else {
      TFolder* f = server->FindFolder(folderPath, false);
      candidate = f && f->IsCacheValid() ? f : current();
    }
  }
  TFolder* folder = candidate;
  // A cached folder that must be listed again is listed from inside it: LIST
  // names no folder, so the connection must stand in it.
  const bool relist = candidate && (!candidate->IsCacheValid() || candidate->Dirty || candidate->NeedsRefresh);
  if (!candidate || WithoutTrailing(candidate->Path(), s) != wanted ||
      (relist && WithoutTrailing(c->CurrentFolder(), s) != wanted)) {
    // With an empty path and no move upward, no folder change is sent; PWD alone then finds out
    // where the connection stands.
    if (listParent || !folderPath.empty()) {
      Succeeded = SetWorkingFolder(folderPath, listParent);
      if (!Succeeded && OnFolderChangeFailed) OnFolderChangeFailed();
    }
    if (Terminated) return;
    // Even after a failed change, the working folder is asked for when there is no candidate.
    // Success then means that the folder the connection is in can be shown instead.
    if (Succeeded || !candidate) {
      if (GetWorkingFolder()) {
        // Written only when it changes: the site's other connections read it.
        if (site->Unsupported(ufPWD))
          site->UnsupportedFeatures &= static_cast<TUnsupportedFeatures>(~FeatureBit(ufPWD));
        folder = current();
        Succeeded = folder != nullptr;
      } else {
        if (Terminated) return;
        // Without PWD the folder is taken from the path asked for, or the root if that is empty,
        // and the listing goes on. The mark is removed above as soon as PWD answers again.
        site->UnsupportedFeatures |= FeatureBit(ufPWD) | FeatureBit(ufAbsolutePaths);
        DoLog("Unable to retrieve the server's working folder", liError);
        folder = folderPath.empty() ? server->RootFolder() : server->ForceFolder(folderPath);
        Succeeded = true;
      }
    }
  }

  // A folder with a valid, unmarked cache skips LIST and is answered from memory.
  if (Succeeded && folder && (!folder->IsCacheValid() || folder->Dirty || folder->NeedsRefresh)) {
    auto stream = std::make_unique<TMemoryStream>();
    Stream = stream.get();
    // The unique_ptr owns the stream, so the transaction must not free it, and Stream is cleared
    // after the transfer so that it does not outlive the buffer.
    OwnsStream = false;
    const std::string parameter = site->ListParameter();
    DoTransfer(parameter.empty() ? std::string("LIST") : "LIST " + parameter, 0);
    Stream = nullptr;
    if (Succeeded) {
      folder->NeedsRefresh = false;
      server->UpdateFolderInformation(folder->Path(), *stream);
    }
  }
  ResultFolder = folder;

  for (size_t i = 0; i < waiting.size(); ++i) {
    DebugLog("TFTPListFolderTransaction.WaitingInterfaces[%d].PendingListItem", {static_cast<int32_t>(i)}, 8);
    // Failures are reported too, so the folder passed may be null. The link needs no test, since
    // the list is empty without one.
    link->ListingDone(waiting[i], item, purpose, folder, Succeeded);
  }
}

// Side 0 lists the item's source and side 1 its destination.
void TFTPServer::ListFolder(TSocketConnection* connection, TTransferQueueItem* item, uint8_t side) {
  ManageTransaction(TTransaction::Create<TFTPListFolderTransaction>(connection, side, item));
}

}  // namespace ferlo
