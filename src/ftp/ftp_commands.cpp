/*
 * Runs the FTP commands that need only the control connection and keeps the cached folder tree in
 * step with them. A TFTPServer method wraps its arguments in a transaction and hands it to
 * ManageTransaction; Execute then sends the command, turns the reply class into Succeeded and, on
 * success, marks or updates tree folders. Transactions can nest: a failed creation, or a removal
 * while standing inside the target, starts a folder change on the same connection. The code here
 * looks up tree nodes under the server's TreeLock and gives that lock back before it sends a
 * command.
 */
#include "ftp/ftp_commands.h"

#include <mutex>

#include "ftp/folder.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_custom_command.h"
#include "ftp/ftp_list_folder.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transfer.h"
#include "ftp/listing_parsers.h"
#include "rtl/format.h"
#include "rtl/stream.h"
#include "storage/site_information.h"
#include "util/texts.h"

namespace ferlo {

namespace {

char SeparatorOf(const TFTPTransaction& t) {
  TSiteInformation* site = t.SiteInfo();
  return site && site->PathSeparator ? site->PathSeparator : '/';
}

// The tree's path of a folder inside the parent folder.
std::string ChildPath(const std::string& parent, const std::string& name, char s) {
  // The separator is added only when the parent does not end in one: "/pub" and "new" give
  // "/pub/new", "/" and "new" give "/new".
  std::string path = parent;
  if (path.empty() || path.back() != s) path += s;
  return path + name;
}

}  // namespace

// ---------------------------------------------------------------------------
// TFTPFolderTransaction

TFTPFolderTransaction::TFTPFolderTransaction(TSocketConnection* connection, const std::string& folder,
                                             const std::string& name)
    : TFTPTransaction(connection), Name(name) {
  Folder = folder;
}

// Makes at most two attempts: an MKD refused as unrecognized goes out again as XMKD, and the
// leading X then ends the loop. Any other refusal is final at once. Subclasses supply the verb
// through GetCommand and take their own steps in AfterSuccess, which runs only after a class 2
// reply.
void TFTPFolderTransaction::Execute() {
  Succeeded = false;
  std::string verb = GetCommand();
  int32_t replyClass = 0;
  for (;;) {
    std::string argument = Name;
    if (!Folder.empty()) {
      if (!EnterFolder()) return;
      argument = ServerPath(Folder, Name);
    }
    if (!SendLine(argument.empty() ? verb : verb + " " + argument)) return;
    replyClass = GetReply(true);
    Succeeded = replyClass == 2;
    if (Succeeded || Terminated || !IsCommandUnrecognized() || verb.empty() || verb[0] == 'X') break;
    verb = "X" + verb;
  }
  if (!Succeeded) {
    FailWithReply(replyClass);
    return;
  }
  MarkFolder(Folder);
  AfterSuccess();
}

// ---------------------------------------------------------------------------
// Working folder

TFTPGetWorkingFolderTransaction::TFTPGetWorkingFolderTransaction(TSocketConnection* connection)
    : TFTPFolderTransaction(connection, std::string(), std::string()) {}

void TFTPGetWorkingFolderTransaction::AfterSuccess() {
  ResultPath = QuotedReplyPath(LastLine);
  TFTPConnection* c = FTPConnection();
  if (!c) return;
  // A reply without a quoted path says nowhere; taking it for the root would
  // make later commands skip the CWD they need.
  if (ResultPath.empty())
    c->SetCurrentFolder(std::string());
  else
    c->AdoptWorkingFolder(ResultPath);
}

TFTPSetWorkingFolderTransaction::TFTPSetWorkingFolderTransaction(TSocketConnection* connection,
                                                                 const std::string& path, bool up)
    : TFTPFolderTransaction(connection, std::string(), path), Up(up) {
  const char s = SeparatorOf(*this);
  // "/pub//" becomes "/pub". Both "//" and an empty path end up empty here and turn into the lone
  // separator, so CWD does not go out without an argument.
  if (Name != std::string(1, s)) {
    while (!Name.empty() && Name.back() == s) Name.pop_back();
    if (Name.empty()) Name = std::string(1, s);
  }
}

// A move up does not use the base loop, because CDUP takes no argument and its older form is XCUP,
// not the verb with an X in front.
void TFTPSetWorkingFolderTransaction::Execute() {
  TFTPConnection* c = FTPConnection();
  if (!Up) {
    TFTPFolderTransaction::Execute();
    return;
  }
  Succeeded = false;
  SendLine("CDUP");
  int32_t replyClass = GetReply(true);
  if (replyClass != 2 && IsCommandUnrecognized() && !Terminated) {
    SendLine("XCUP");
    replyClass = GetReply(true);
  }
  Succeeded = replyClass == 2;
  if (!Succeeded) {
    FailWithReply(replyClass);
    return;
  }
  if (!c) return;
  // The tree supplies the new position: from "/pub/a" the connection now stands in "/pub". A
  // current folder that is not in the tree or has no parent leaves the position empty, meaning
  // unknown, and AfterSuccess then looks at the reply instead.
  if (!c->CurrentFolder().empty()) {
    TFTPServer* server = FTPServer();
    std::string parent;
    if (server) {
      std::lock_guard<std::recursive_mutex> g(server->TreeLock());
      TFolder* current = server->FindFolder(c->CurrentFolder(), false);
      if (current && current->Parent()) parent = current->Parent()->Path();
    }
    c->SetCurrentFolder(parent);
  }
  if (c->CurrentFolder().empty()) AfterSuccess();
}

// On a site without PWD the reply text is the only news of the new position. A quoted path is
// preferred, then the text after "changed to"; with neither, the path asked for is taken.
void TFTPSetWorkingFolderTransaction::AfterSuccess() {
  ResultPath = Name;
  TSiteInformation* site = SiteInfo();
  TFTPConnection* c = FTPConnection();
  if (!Succeeded || !site || !c) return;
  if (!site->Unsupported(ufPWD)) {
    // Where we stand now is for the PWD that follows to say; until then the
    // old folder must not pass for the current one.
    c->SetCurrentFolder(std::string());
    return;
  }
  if (LastLine.find('"') != std::string::npos) {
    ResultPath = QuotedReplyPath(LastLine);
  } else {
    const size_t p = UpperCase(LastLine).find("CHANGED TO ");
    // The marker and the character after it go.
    if (p != std::string::npos) ResultPath = p + 12 <= LastLine.size() ? LastLine.substr(p + 12) : std::string();
  }
  c->AdoptWorkingFolder(ResultPath);
}

// ---------------------------------------------------------------------------
// Creating and removing folders

void TFTPCreateFolderTransaction::Execute() {
  TFTPFolderTransaction::Execute();
  if (Terminated && !Succeeded) return;
  TFTPServer* server = FTPServer();
  if (Succeeded) {
    if (!Folder.empty() && server) {
      std::lock_guard<std::recursive_mutex> g(server->TreeLock());
      TFolder* parent = server->FindFolder(Folder, true);
      const std::string path = ChildPath(parent ? parent->Path() : Folder, Name, SeparatorOf(*this));
      // A new folder is known to be empty.
      TMemoryStream empty;
      server->UpdateFolderInformation(path, empty);
      server->ForceFolder(path);
    }
    return;
  }
  TFTPConnection* c = FTPConnection();
  if (!server || !c || !c->Connected()) return;
  DoLog("Failed to create folder; checking whether it already exists...", liInformation);
  // Entering the wanted folder is the test: if CWD works, the folder exists and the creation
  // counts as done. The nested transaction reports through LastSucceeded, and it also changes what
  // the connection knows of its current folder.
  server->SetWorkingFolder(c, ServerPath(Folder, Name), false);
  Succeeded = c->LastSucceeded();
  if (Succeeded) {
    ErrorText.clear();
    DoLog("Folder already exists", liInformation);
  } else {
    DoLog("Failed to create folder; folder does not exist", liError);
  }
}

// Finds out whether the connection stands in the target or below it, moves to the parent if so,
// then sends RMD and drops the target from the cache. The tree lock is held for the first and last
// step, not while waiting for the server.
void TFTPRemoveFolderTransaction::Execute() {
  TSiteInformation* site = SiteInfo();
  TFTPConnection* c = FTPConnection();
  TFTPServer* server = FTPServer();
  const char s = SeparatorOf(*this);
  std::string targetPath;
  bool standsInside = false;
  std::string parentPath = Folder;
  if (server && !Folder.empty()) {
    std::lock_guard<std::recursive_mutex> g(server->TreeLock());
    TFolder* parent = server->FindFolder(Folder, true);
    if (parent) parentPath = parent->Path();
    targetPath = ChildPath(parentPath, Name, s);
    TFolder* target = server->FindFolder(targetPath, false);
    TFolder* current = c && !c->CurrentFolder().empty() ? server->FindFolder(c->CurrentFolder(), false) : nullptr;
    // Walks up from the current folder, so standing deeper counts too: with "/a/b/c" current and
    // "/a/b" as the target, the second round matches. A target missing from the tree is not
    // matched.
    for (TFolder* f = current; f && target; f = f->Parent())
      if (f == target) standsInside = true;
  }
  // A server does not remove the folder one stands in.
  if (site && !site->UsesRelativePaths && standsInside && c) c->ChangeFolder(parentPath);
  TFTPFolderTransaction::Execute();
  if (!Succeeded || !server || targetPath.empty()) return;
  std::lock_guard<std::recursive_mutex> g(server->TreeLock());
  // Looked up afresh, because the tree may have changed while the lock was free and a node found
  // earlier may be gone.
  if (TFolder* target = server->FindFolder(targetPath, false)) target->RemoveFromCache();
}

// ---------------------------------------------------------------------------
// Deleting

TFTPDeleteTransaction::TFTPDeleteTransaction(TSocketConnection* connection, const std::string& folder,
                                             const std::string& name)
    : TFTPTransaction(connection), Name(name) {
  Folder = folder;
}

void TFTPDeleteTransaction::Execute() {
  Succeeded = false;
  if (!EnterFolder()) return;
  if (!SendLine("DELE " + ServerPath(Folder, Name))) return;
  const int32_t replyClass = GetReply(true);
  Succeeded = replyClass == 2;
  if (!Succeeded) {
    FailWithReply(replyClass);
    return;
  }
  MarkFolder(Folder);
}

// ---------------------------------------------------------------------------
// Renaming

namespace {

// Leads the folder's plain function callback to the transaction in the data pointer. Subscribe and
// Unsubscribe must be given the same function and pointer.
void RenameFolderNotification(void* data, TFolder* folder, int kind) {
  static_cast<TFTPRenameTransaction*>(data)->FolderNotification(folder, kind);
}

}  // namespace

TFTPRenameTransaction::TFTPRenameTransaction(TSocketConnection* connection, const std::string& oldFolder,
                                             const std::string& oldName, const std::string& newFolder,
                                             const std::string& newName)
    : TFTPTransaction(connection), OldName(oldName), NewFolderPath(newFolder), NewName(newName) {
  Folder = oldFolder;
  // The target's node is found now but used only in Execute; the subscription keeps the pointer
  // from outliving the node in between.
  if (TFTPServer* server = FTPServer(); server && !newFolder.empty()) {
    std::lock_guard<std::recursive_mutex> g(server->TreeLock());
    SetNewFolder(server->FindFolder(newFolder, true));
  }
}

// Ends the subscription; otherwise the folder could later call back into a destroyed transaction.
TFTPRenameTransaction::~TFTPRenameTransaction() {
  TFTPServer* server = FTPServer();
  if (!NewFolder) return;
  if (server) {
    std::lock_guard<std::recursive_mutex> g(server->TreeLock());
    SetNewFolder(nullptr);
  } else {
    SetNewFolder(nullptr);
  }
}

void TFTPRenameTransaction::SetNewFolder(TFolder* folder) {
  if (NewFolder) NewFolder->Unsubscribe(&RenameFolderNotification, this);
  NewFolder = folder;
  if (NewFolder) NewFolder->Subscribe(&RenameFolderNotification, this);
}

// Kind 0 says that the folder is being destroyed. With the pointer cleared, Execute falls back to
// NewFolderPath.
void TFTPRenameTransaction::FolderNotification(TFolder* folder, int kind) {
  if (kind == 0 && folder == NewFolder) NewFolder = nullptr;
}

// Renames in two exchanges: RNFR names the source and must get a class 3 reply, meaning more is
// expected, before RNTO names the target. Tree folders are marked only after RNTO succeeds.
void TFTPRenameTransaction::Execute() {
  Succeeded = false;
  const char s = SeparatorOf(*this);
  // An old name that contains a separator is taken as a path of its own, so no folder is entered
  // first.
  if (OldName.find(s) == std::string::npos && !EnterFolder()) return;
  if (!SendLine("RNFR " + ServerPath(Folder, OldName))) return;
  int32_t replyClass = GetReply(true);
  if (replyClass != 3) {
    FailWithReply(replyClass);
    return;
  }
  // The target's path: the folder node when it is still there.
  std::string target = NewFolderPath;
  TFTPServer* server = FTPServer();
  // The path is copied under the lock, since the node could be destroyed by another thread; the
  // copy stays valid while RNTO is sent.
  if (server) {
    std::lock_guard<std::recursive_mutex> g(server->TreeLock());
    if (NewFolder) target = NewFolder->Path();
  }
  if (!SendLine("RNTO " + ServerPath(target, NewName))) return;
  replyClass = GetReply(true);
  Succeeded = replyClass == 2;
  if (!Succeeded) {
    FailWithReply(replyClass);
    return;
  }
  MarkFolder(Folder);
  if (!server) return;
  std::lock_guard<std::recursive_mutex> g(server->TreeLock());
  // The folders are compared as nodes: moving "/a/x" to "/b/x" sets ContentsChanged on "/b", while
  // a rename within "/a" only makes it Dirty.
  TFolder* old = Folder.empty() ? nullptr : server->FindFolder(Folder, true);
  if (NewFolder) {
    NewFolder->Dirty = true;
    // A file arrived in another folder: the queue looks at it again.
    if (NewFolder != old) NewFolder->ContentsChanged = true;
  }
}

// ---------------------------------------------------------------------------
// Permissions

TFTPSetAttributesTransaction::TFTPSetAttributesTransaction(TSocketConnection* connection, const std::string& folder,
                                                           TItemAttributes attributes, const std::string& name)
    : TFTPTransaction(connection), Name(name), Attributes(attributes) {
  Folder = folder;
}

// Tries SITE CHMOD first and plain CHMOD second, skipping a form the site is known to lack. A form
// refused with a reply is noted through LearnUnsupported.
void TFTPSetAttributesTransaction::Execute() {
  Succeeded = false;
  TSiteInformation* site = SiteInfo();
  if (!site || !EnterFolder()) return;
  const std::string mode = Format("%d", AttributesToMode(Attributes));
  const std::string path = ServerPath(Folder, Name);
  int32_t replyClass = 0;
  if (!site->Unsupported(ufSITE)) {
    if (!SendLine(Format("%s %s %s", std::string("SITE CHMOD"), mode, path))) return;
    replyClass = GetReply(true);
    if (replyClass == 2)
      Succeeded = true;
    else
      LearnUnsupported(ufSITE);
    // No answer at all (a close, an abort) says nothing about CHMOD.
    if (replyClass == 0) {
      FailWithReply(replyClass);
      return;
    }
  }
  if (!Succeeded && !Terminated && !site->Unsupported(ufCHMOD)) {
    if (!SendLine(Format("%s %s %s", std::string("CHMOD"), mode, path))) return;
    replyClass = GetReply(true);
    if (replyClass == 2)
      Succeeded = true;
    else
      LearnUnsupported(ufCHMOD);
  }
  if (Succeeded) {
    MarkFolder(Folder);
    return;
  }
  if (Terminated || replyClass == 0) {
    FailWithReply(replyClass);
    return;
  }
  Flags |= tfAttributesUnsupported | tfFatal;
  ErrorText = "Server does not support attribute modifications";
}

// ---------------------------------------------------------------------------
// TFTPServer

void TFTPServer::CreateFolder(TSocketConnection* connection, const std::string& parentPath, const std::string& name) {
  ManageTransaction(TTransaction::Create<TFTPCreateFolderTransaction>(connection, parentPath, name));
}

void TFTPServer::DeleteFile(TSocketConnection* connection, const std::string& folderPath, const std::string& name) {
  ManageTransaction(TTransaction::Create<TFTPDeleteTransaction>(connection, folderPath, name));
}

void TFTPServer::RemoveFolder(TSocketConnection* connection, const std::string& parentPath, const std::string& name) {
  ManageTransaction(TTransaction::Create<TFTPRemoveFolderTransaction>(connection, parentPath, name));
}

void TFTPServer::Rename(TSocketConnection* connection, const std::string& oldFolderPath, const std::string& oldName,
                        const std::string& newFolderPath, const std::string& newName) {
  ManageTransaction(
      TTransaction::Create<TFTPRenameTransaction>(connection, oldFolderPath, oldName, newFolderPath, newName));
}

void TFTPServer::SetAttributes(TSocketConnection* connection, const std::string& folderPath,
                               TItemAttributes attributes, const std::string& name) {
  ManageTransaction(TTransaction::Create<TFTPSetAttributesTransaction>(connection, folderPath, attributes, name));
}

void TFTPServer::CustomCommand(TSocketConnection* connection, const std::string& folderPath,
                               TTransferQueueItem* item, const std::string& command) {
  ManageTransaction(TTransaction::Create<TFTPCustomTransaction>(connection, folderPath, item, command));
}

void TFTPServer::GetWorkingFolder(TSocketConnection* connection) {
  ManageTransaction(TTransaction::Create<TFTPGetWorkingFolderTransaction>(connection));
}

// Sends CWD, or CDUP when up is set, with no PWD after it. On a site with PWD the current folder
// is then unknown, unless the tree gave the parent of a move up; TFTPConnection::ChangeFolder adds
// the PWD.
void TFTPServer::SetWorkingFolder(TSocketConnection* connection, const std::string& path, bool up) {
  ManageTransaction(TTransaction::Create<TFTPSetWorkingFolderTransaction>(connection, path, up));
}

}  // namespace ferlo
