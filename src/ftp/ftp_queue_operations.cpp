/*
 * Fills the table of callbacks through which the transfer queue works on an FTP server. The
 * callbacks get the general server type, so each one casts it first. Those that run a command pass
 * it on to TFTPServer and leave the outcome on the connection. FolderEntries and ContentsChanged
 * answer directly instead, and return false for a server of another kind.
 */
#include "ftp/ftp_queue_operations.h"

#include "ftp/folder.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_server.h"
#include "rtl/ascii.h"
#include "net/transaction.h"

namespace ferlo {

namespace {

// Null when the server is of another kind.
TFTPServer* FTP(TInternetServer& s) { return dynamic_cast<TFTPServer*>(&s); }

// A side whose server is not an FTP server gets a failed outcome, not a crash.
bool Refuse(TInternetServer& s, TSocketConnection* c) {
  if (FTP(s)) return false;
  if (c) c->SetLastOutcome(false, tfFatal, "The server is not an FTP server");
  return true;
}

// Keeps the last character, so the root "/" stays "/" while "/pub//" becomes "/pub". A "/" is
// dropped even when the site uses another separator.
std::string WithoutTrailing(std::string path, char separator) {
  while (path.size() > 1 && (path.back() == separator || path.back() == '/')) path.pop_back();
  return path;
}

// A reference loads the listing from the cache when nobody holds the folder.
void CopyEntries(TFolder& folder, std::vector<TQueueListingEntry>& entries) {
  folder.AddRef();
  // Released by a destructor, so the reference is also given back when copying the entries throws.
  struct Release {
    TFolder& f;
    ~Release() { f.Release(); }
  } release{folder};
  entries.clear();
  for (int i = 0; i < folder.EntryCount(); ++i) {
    const TFolderEntry& e = folder.Entry(i);
    // Copies, so the caller's list does not depend on the folder once the reference is gone.
    entries.push_back({e.Name, e.Size, e.Date, e.Attributes});
  }
}

// Answers from the cache when it can, and otherwise lists the folder if mayList allows it. On
// false the caller's entries are left as they were, since they are only touched by CopyEntries
// just before a return of true.
bool FolderEntries(TInternetServer& s, TSocketConnection* c, TTransferQueueItem* item, const std::string& path,
                   bool mayList, std::vector<TQueueListingEntry>& entries) {
  TFTPServer* server = FTP(s);
  if (!server) return false;
  TSiteInformation* site = server->GetSiteInformation();
  const char separator = site ? site->PathSeparator : '/';
  // The tree guards itself; holding its lock here would come before the
  // site's cache lock, which the tree's builder takes first.
  TFolder* cached = server->FindFolder(path, false);
  // A folder marked dirty is listed anew even though its cached listing still counts as valid.
  if (cached && cached->IsCacheValid() && !cached->Dirty) {
    CopyEntries(*cached, entries);
    return true;
  }
  // The cast also gives null for a null connection, so the test below covers both cases.
  auto* ftp = dynamic_cast<TFTPConnection*>(c);
  if (!mayList || !ftp) return false;
  // ListFolder goes by the item's source side and is not given the path, which is why the folder
  // reached is compared with it afterwards.
  server->ListFolder(c, item, 0);
  if (!c->LastSucceeded()) return false;
  // Only a listing of the folder asked for counts.
  if (!SameText(WithoutTrailing(ftp->CurrentFolder(), separator), WithoutTrailing(path, separator))) return false;
  TFolder* listed = server->FindFolder(ftp->CurrentFolder(), false);
  if (!listed) return false;
  CopyEntries(*listed, entries);
  return true;
}

}  // namespace

TQueueFTPOperations FTPQueueOperations() {
  TQueueFTPOperations o;
  o.Owns = [](TInternetServer& s) { return FTP(s) != nullptr; };
  o.Download = [](TInternetServer& s, TSocketConnection* c, TTransferQueueItem* i) {
    if (!Refuse(s, c)) FTP(s)->Download(c, i);
  };
  o.Upload = [](TInternetServer& s, TSocketConnection* c, TTransferQueueItem* i) {
    if (!Refuse(s, c)) FTP(s)->Upload(c, i);
  };
  o.CreateFolder = [](TInternetServer& s, TSocketConnection* c, const std::string& f, const std::string& n) {
    if (!Refuse(s, c)) FTP(s)->CreateFolder(c, f, n);
  };
  o.DeleteFile = [](TInternetServer& s, TSocketConnection* c, const std::string& f, const std::string& n) {
    if (!Refuse(s, c)) FTP(s)->DeleteFile(c, f, n);
  };
  o.RemoveFolder = [](TInternetServer& s, TSocketConnection* c, const std::string& f, const std::string& n) {
    if (!Refuse(s, c)) FTP(s)->RemoveFolder(c, f, n);
  };
  o.Rename = [](TInternetServer& s, TSocketConnection* c, const std::string& of, const std::string& on,
                const std::string& nf, const std::string& nn) {
    if (!Refuse(s, c)) FTP(s)->Rename(c, of, on, nf, nn);
  };
  o.SetAttributes = [](TInternetServer& s, TSocketConnection* c, const std::string& f, TItemAttributes a,
                       const std::string& n) {
    if (!Refuse(s, c)) FTP(s)->SetAttributes(c, f, a, n);
  };
  o.CustomCommand = [](TInternetServer& s, TSocketConnection* c, const std::string& f, TTransferQueueItem* i,
                       const std::string& command) {
    if (!Refuse(s, c)) FTP(s)->CustomCommand(c, f, i, command);
  };
  o.SetWorkingFolder = [](TInternetServer& s, TSocketConnection* c, const std::string& path) {
    // False means change to the path given, not up to the parent.
    if (!Refuse(s, c)) FTP(s)->SetWorkingFolder(c, path, false);
  };
  o.ListFolder = [](TInternetServer& s, TSocketConnection* c, TTransferQueueItem* i, uint8_t side) {
    if (!Refuse(s, c)) FTP(s)->ListFolder(c, i, side);
  };
  o.FolderEntries = FolderEntries;
  o.ContentsChanged = [](TInternetServer& s, const std::string& path) {
    TFTPServer* server = FTP(s);
    // A server of another kind reads as unchanged.
    if (!server) return false;
    // Asked before a pick, without the queue's lock.
    std::lock_guard<std::recursive_mutex> l(server->TreeLock());
    // Looked up without creating, so asking adds no node to the tree; a path without a node also
    // reads as unchanged. FindFolder takes the same lock again, which works because it is
    // recursive.
    TFolder* f = server->FindFolder(path, false);
    return f && f->ContentsChanged.load();
  };
  return o;
}

}  // namespace ferlo
