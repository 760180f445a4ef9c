// Submission, picking and the stages of queue items, and the processing run
// of a connection's worker thread.
#include <algorithm>
#include <mutex>
#include <thread>

#include "net/internet_server.h"
#include "net/transaction.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "queue/queue_manager.h"
#include "queue/queue_operations.h"
#include "rtl/debug_log.h"
#include "rtl/format.h"
#include "storage/global_options.h"
#include "storage/safe_file_stream.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "rtl/ascii.h"
#include "util/masks.h"
#include "rtl/exceptions.h"

namespace ferlo {

namespace {

std::mutex& OperationsLock() {
  static auto* m = new std::mutex;
  return *m;
}
TQueueFTPOperations& FTPOps() {
  static auto* o = new TQueueFTPOperations;
  return *o;
}
TQueueHTTPOperations& HTTPOps() {
  static auto* o = new TQueueHTTPOperations;
  return *o;
}

TQueueItemToKeep KeepMemberOf(TTransferOperation o) {
  switch (o) {
    case toCopy: return qiCopy;
    case toMove: return qiMove;
    case toDelete: return qiDelete;
    case toRename: return qiRename;
    case toCreateFolder: return qiCreateFolder;
    case toListFolder: return qiListFolder;
    case toModifyAttribs: return qiModifyAttribs;
    default: return qiCustomCommand;
  }
}

bool IsResolvedOperation(TTransferOperation o) {
  return o == toCopy || o == toMove || o == toDelete || o == toCustomCommand;
}

bool Succeeded(TSocketConnection* c) { return c && c->LastSucceeded(); }

void LogThrough(TSocketConnection* c, const std::string& text, TLogInfoType type) {
  if (c) c->DoLogInformation(text, type);
}

}  // namespace

TQueueFTPOperations SetQueueFTPOperations(TQueueFTPOperations operations) {
  std::lock_guard<std::mutex> l(OperationsLock());
  std::swap(FTPOps(), operations);
  return operations;
}

TQueueHTTPOperations SetQueueHTTPOperations(TQueueHTTPOperations operations) {
  std::lock_guard<std::mutex> l(OperationsLock());
  std::swap(HTTPOps(), operations);
  return operations;
}

TQueueFTPOperations QueueFTPOperations() {
  std::lock_guard<std::mutex> l(OperationsLock());
  return FTPOps();
}

TQueueHTTPOperations QueueHTTPOperations() {
  std::lock_guard<std::mutex> l(OperationsLock());
  return HTTPOps();
}

// ---------------------------------------------------------------------------
// Items

void TTransferQueueItem::SetStage(TTransferStage stage) {
  if (TTransferQueueItems* items = Items()) {
    TCollectionLock l(*items);
    TransferStage = stage;
  } else {
    TransferStage = stage;
  }
}

void TTransferQueueItem::CountAttempt() {
  // The scans for failed items read it beside the worker.
  if (TTransferQueueItems* items = Items()) {
    TCollectionLock l(*items);
    ++AttemptsMade;
  } else {
    ++AttemptsMade;
  }
}

void TTransferQueueItem::AdvanceStage() {
  TTreeGuard g(*this);
  const TTransferStage from = TransferStage;
  TTransferStage to = from;
  const TTransferOperation op = Operation;
  switch (ItemType) {
    case itNone: to = tsCompleted; break;
    case itFile:
      switch (from) {
        case tsUnresolved:
        case tsResolving: to = tsPending; break;
        case tsPending: to = op == toMove ? tsPreProcessing : tsProcessing; break;
        case tsPreProcessing: to = tsProcessing; break;
        case tsProcessing: to = IsCopyOrMove() ? tsPostProcessing : tsCompleted; break;
        case tsPostProcessing: to = tsCompleted; break;
        default: break;
      }
      break;
    case itFolder:
      switch (from) {
        case tsUnresolved: to = IsResolvedOperation(op) ? tsResolving : tsPending; break;
        case tsResolving: to = tsPending; break;
        case tsPending: to = IsCopyOrMove() ? tsPreProcessing : tsProcessing; break;
        case tsPreProcessing: to = tsProcessing; break;
        case tsProcessing:
          to = IsCopyOrMove() || op == toDelete || (op == toListFolder && MaxCacheNestingLevel != 0) ? tsPostProcessing
                                                                                                     : tsCompleted;
          break;
        case tsPostProcessing: to = tsCompleted; break;
        default: break;
      }
      break;
    case itLink:
      switch (from) {
        case tsUnresolved:
          if (IsCopyOrMove() || op == toDelete || op == toRename) {
            to = tsResolving;
          } else {
            ItemType = itFile;
            AdvanceStage();
            return;
          }
          break;
        case tsResolving: to = IsCopyOrMove() || op == toDelete ? tsUnresolved : tsCompleted; break;
        case tsCompleted: break;
        default: to = tsCompleted; break;
      }
      break;
  }
  if (to != from) {
    SetStage(to);
    if (TTransferQueueItems* items = Items()) {
      TCollectionLock l(*items);
      AttemptsMade = 0;
    } else {
      AttemptsMade = 0;
    }
  }
  if (to == tsCompleted) {
    if (TTransferQueueItems* items = Items()) {
      TCollectionLock l(*items);
      Holding = false;
    } else {
      Holding = false;
    }
    if (HasSubItems() && GlobalOptions().AutoCollapseDoneQueueItems) {
      TTransferQueueManager* m = Manager();
      if (m) m->Lock();
      Expanded = false;
      if (m) m->Unlock();
    }
  }
}

bool TTransferQueueItem::SubmitItem(bool startNow) {
  if (Submitted) return false;
  TTransferQueueManager* m = Manager();
  bool result = false;
  try {
    if (m) {
      result = m->Submit(this, true);
    } else if (Items()) {
      // A queue of its own: nothing resolves, the item is only marked.
      if (TransferStage == tsUnresolved && ItemType == itFile) TransferStage = tsPending;
      DateSubmittedAsFileTime = NowAsFileTime();
      AttemptsMade = 0;
      Submitted = ItemType != itNone;
      result = true;
    }
  } catch (...) {
    DebugLogCurrentException("TTransferQueueItem.SubmitItem", 3);
    result = false;
  }
  // The item may be gone after a refused duplicate.
  if (startNow && result && m && CanProcess(false)) m->StartProcessing();
  return result;
}

void TTransferQueueItem::AbortIfInProcessLocked(std::vector<TSocketConnection*>& toAbort) {
  if (InProcess) {
    MarkAborted(toAbort);
  } else if (subItems_) {
    for (int i = 0; i < subItems_->Count(); ++i) subItems_->Item(i)->AbortIfInProcessLocked(toAbort);
  }
}

void TTransferQueueItem::AbortIfInProcess() {
  std::vector<TSocketConnection*> toAbort;
  {
    TTreeGuard g(*this);
    AbortIfInProcessLocked(toAbort);
  }
  AbortConnections(toAbort);
}

void TTransferQueueItem::SetHolding(bool value) {
  std::vector<TSocketConnection*> toAbort;
  {
    TTreeGuard g(*this);
    if (value == Holding || IsCompleted()) return;
    if (value) AbortIfInProcessLocked(toAbort);
    std::function<void(TTransferQueueItem&)> write = [&](TTransferQueueItem& item) {
      item.Holding = value;
      if (item.subItems_)
        for (int i = 0; i < item.subItems_->Count(); ++i) write(*item.subItems_->Item(i));
    };
    write(*this);
  }
  AbortConnections(toAbort);
  Changed();
  if (!value) {
    bool can;
    {
      TTreeGuard g(*this);
      can = CanProcess(false);
    }
    if (can)
      if (TTransferQueueManager* m = Manager()) m->StartProcessing();
  }
}

void TTransferQueueItem::CancelItemLocked(std::vector<TSocketConnection*>& toAbort) {
  if (InProcess) {
    RemoveWhenDoneAborting = true;
    DateCompletedAsFileTime = NowAsFileTime();
    MarkAborted(toAbort);
    return;
  }
  if (subItems_) {
    for (int i = subItems_->Count() - 1; i >= 0; --i)
      if (i < subItems_->Count()) subItems_->Item(i)->CancelItemLocked(toAbort);
    if (subItems_->Count() > 0) {
      // What a worker still holds goes when it is let go (Purge).
      subItems_->Cancelled = true;
      RemoveWhenDoneAborting = true;
      return;
    }
  }
  if (TTransferQueueItems* items = Items()) items->Delete(items->IndexOf(this));
}

void TTransferQueueItem::CancelItem() {
  std::vector<TSocketConnection*> toAbort;
  {
    TTreeGuard g(*this);
    CancelItemLocked(toAbort);  // may free the item
  }
  AbortConnections(toAbort);
}

namespace {

// The sub-items of a folder item, under the manager's lock: sorted, submitted
// and the folder expanded when the options say so.
// Sorts and submits them. Folders to resolve at once are held (InProcess)
// and returned: they are resolved once the locks are let go, since a
// resolution takes the folder tree's and the site's locks.
// The sub-items are built and submitted in a collection no other thread can
// see yet (submission may look up sites and servers, which must not happen
// under the tree's lock), then moved under the item with the lock held.
std::vector<TTransferQueueItem*> FinishSubItems(TTransferQueueItem& item, TTransferQueueItems& built,
                                                bool allowImmediateResolve) {
  std::vector<TTransferQueueItem*> now;
  TTransferQueueManager* m = item.Manager();
  if (built.Count() > 0) {
    built.Sort();
    const bool resolveFirst = m && m->ResolveFirst();
    for (int i = 0; i < built.Count(); ++i) {
      TTransferQueueItem* sub = built.Item(i);
      if (!m) continue;
      if (!m->Submit(sub, false)) {
        --i;  // a refused duplicate is gone
        continue;
      }
      if (allowImmediateResolve && resolveFirst && sub->ItemType == itFolder && sub->TransferStage == tsUnresolved &&
          IsResolvedOperation(sub->Operation) && !sub->InProcess) {
        sub->InProcess = true;
        now.push_back(sub);
      }
    }
  }
  const bool expand = GlobalOptions().AutoExpandNewQueueItems;
  std::vector<std::unique_ptr<TCollectionItem>> moved;
  while (built.Count() > 0) moved.push_back(built.Extract(built.Item(built.Count() - 1)));
  TTreeGuard g(item);
  TTransferQueueItems& subs = item.SubItems();
  // The collection itself stays: other workers may be looking into it.
  subs.Clear();
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) subs.Adopt(std::move(*it));
  if (subs.Count() > 0) item.Expanded = expand;
  return now;
}

void ResolveHeld(const std::vector<TTransferQueueItem*>& held) {
  for (TTransferQueueItem* sub : held) {
    TTransferQueueManager* m = sub->Manager();
    const bool ok = m && m->ResolveAtOnce(sub);
    TTreeGuard g(*sub);
    if (ok) sub->SetStage(tsPending);
    sub->InProcess = false;
  }
}

void InitSubItem(TTransferQueueItem& parent, TTransferQueueItem& sub, const std::string& name, int64_t size,
                 double date) {
  sub.Operation = parent.Operation;
  sub.Source().SiteType = parent.Source().SiteType;
  sub.Source().Name = name;
  sub.Source().SetSize(size);
  sub.Source().SetDate(date);
  if (parent.HasDestination()) {
    sub.Destination().SiteType = parent.Destination().SiteType;
    sub.Destination().Name = name;
  }
}

}  // namespace

TTransferQueueItems& TTransferQueueItem::OwnSubItems() {
  if (subItems_) return *subItems_;
  // Made under the lock of the collection that holds the item, under which
  // the scans look for it.
  if (TTransferQueueItems* items = Items()) {
    TCollectionLock l(*items);
    return SubItems();
  }
  return SubItems();
}

bool TTransferQueueItem::ResolveFTPFolder() {
  const bool mainThread = platform::IsMainThread();
  TSiteDescription& src = Source();
  TInternetServer* server = src.GetServer();
  TQueueFTPOperations ops = QueueFTPOperations();
  if (!server || !ops.FolderEntries) return false;
  std::vector<TQueueListingEntry> entries;
  // The main thread never waits for a listing.
  const bool mayList = !mainThread && src.Connection;
  if (!ops.FolderEntries(*server, mayList ? src.Connection.load() : nullptr, this, src.FullPath(), mayList, entries))
    return false;
  std::unique_ptr<TStringList> masks;
  if (!src.WildCard.empty()) ParseMaskList(src.WildCard, masks);
  TTransferQueueItems built(Manager(), this);
  for (const TQueueListingEntry& e : entries) {
    const bool folder = (e.Attributes & ItemAttributeBit(iaFolder)) != 0;
    if (Operation == toListFolder && !folder) continue;
    if (!MatchesMaskList(e.Name, masks.get())) continue;
    TTransferQueueItem* sub = built.AddEntry(e.Attributes);
    InitSubItem(*this, *sub, e.Name, e.Size, e.Date);
    if (Operation == toListFolder)
      sub->MaxCacheNestingLevel = MaxCacheNestingLevel < 0 ? MaxCacheNestingLevel : MaxCacheNestingLevel - 1;
  }
  ResolveHeld(FinishSubItems(*this, built, mainThread));
  return true;
}

bool TTransferQueueItem::ResolveLocalFolder() {
  TSiteDescription& src = Source();
  std::vector<platform::FileInfo> found;
  if (!platform::ListDirectory(src.FullPath(), found)) return true;
  std::unique_ptr<TStringList> masks;
  if (!src.WildCard.empty()) ParseMaskList(src.WildCard, masks);
  TTransferQueueItems built(Manager(), this);
  for (const platform::FileInfo& f : found) {
    const std::string& n = f.Name;
    if (f.IsFolder) {
      if (n.size() <= 2 && n.front() == '.' && n.back() == '.') continue;
    } else if (!MatchesMaskList(n, masks.get())) {
      continue;
    }
    TTransferQueueItem* sub = f.IsFolder ? built.AddFolder() : built.AddFile();
    InitSubItem(*this, *sub, n, f.Size, f.Modified);
  }
  ResolveHeld(FinishSubItems(*this, built, true));
  return true;
}

bool TTransferQueueItem::Resolve() {
  bool result = true;
  if (ItemType == itFolder && IsResolvedOperation(Operation)) {
    result = Source().SiteType == stFTPServer ? ResolveFTPFolder() : ResolveLocalFolder();
  } else if (ItemType == itLink && (IsCopyOrMove() || Operation == toDelete || Operation == toRename)) {
    TSiteDescription& src = Source();
    if (src.SiteType == stFTPServer) {
      TQueueFTPOperations ops = QueueFTPOperations();
      TInternetServer* server = src.GetServer();
      bool folder = false;
      if (server && ops.SetWorkingFolder) {
        ops.SetWorkingFolder(*server, src.Connection, src.FullPath());
        folder = Succeeded(src.Connection);
      }
      TTreeGuard g(*this);
      ItemType = folder ? itFolder : itFile;
      SetStage(tsUnresolved);
      result = true;
    } else if (src.SiteType == stHTTPServer) {
      TQueueHTTPOperations ops = QueueHTTPOperations();
      TInternetServer* server = src.GetServer();
      if (server && ops.Resolve) ops.Resolve(*server, src.Connection, this);
      result = Succeeded(src.Connection);
      if (result) {
        TTreeGuard g(*this);
        ItemType = itFile;
        SetStage(tsPending);
        // Straight on to the work in the same pick.
        AdvanceStage();
        DebugLog("TTransferQueueItem.Resolve = %d", {result}, 5);
        return result;
      }
    }
  }
  if (result)
    AdvanceStage();
  else {
    CountAttempt();
    UpdateFromConnection();
  }
  DebugLog("TTransferQueueItem.Resolve = %d", {result}, 5);
  return result;
}

bool TTransferQueueItem::CreateFolder() {
  SetStatus("Creating folder...");
  TSiteDescription& dst = Destination();
  if (dst.SiteType == stLocalSystem) {
    std::string path = dst.FullPath();
    try {
      ForceDirectories(path);
    } catch (...) {
    }
    return platform::DirectoryExists(path);
  }
  if (dst.SiteType == stFTPServer) {
    TQueueFTPOperations ops = QueueFTPOperations();
    TInternetServer* server = dst.GetServer();
    if (!server || !ops.CreateFolder) return false;
    ops.CreateFolder(*server, dst.Connection, dst.Folder(), dst.Name);
    return Succeeded(dst.Connection);
  }
  throw EInvalidOperation("Invalid Destination Type. Unable to Create Folder");
}

bool TTransferQueueItem::DeleteSourceFile() {
  SetStatus("Deleting...");
  TSiteDescription& src = Source();
  bool ok = false;
  if (src.SiteType == stLocalSystem) {
    ok = platform::DeleteFile(src.FullPath());
  } else if (src.SiteType == stFTPServer) {
    TQueueFTPOperations ops = QueueFTPOperations();
    TInternetServer* server = src.GetServer();
    if (server && ops.DeleteFile) ops.DeleteFile(*server, src.Connection, src.Folder(), src.Name);
    ok = Succeeded(src.Connection);
  } else {
    throw EInvalidOperation("Invalid Source Type. Unable to Delete File");
  }
  if (!ok && src.Connection) {
    src.Connection.load()->SetLastOutcome(false, src.Connection.load()->LastFlags() | tfFatal, src.Connection.load()->LastErrorText());
    LogThrough(src.Connection, Format("Unable to delete file \"%s\", continuing anyway...", src.FullPath()),
               liError);
  }
  return true;
}

bool TTransferQueueItem::RemoveSourceFolder() {
  SetStatus("Deleting...");
  TSiteDescription& src = Source();
  bool ok = false;
  if (src.SiteType == stLocalSystem) {
    ok = platform::RemoveDirectory(src.FullPath());
  } else if (src.SiteType == stFTPServer) {
    TQueueFTPOperations ops = QueueFTPOperations();
    TInternetServer* server = src.GetServer();
    if (server && ops.RemoveFolder) ops.RemoveFolder(*server, src.Connection, src.Folder(), src.Name);
    ok = Succeeded(src.Connection);
  } else {
    throw EInvalidOperation("Invalid Source Type. Unable to Delete Folder");
  }
  if (!ok && src.Connection) {
    src.Connection.load()->SetLastOutcome(false, src.Connection.load()->LastFlags() | tfFatal, src.Connection.load()->LastErrorText());
    LogThrough(src.Connection, Format("Unable to remove folder \"%s\", continuing anyway...", src.FullPath()),
               liError);
  }
  return true;
}

bool TTransferQueueItem::PreProcess() {
  bool result = true;
  if (ItemType == itFolder && IsCopyOrMove()) result = CreateFolder();
  if (result)
    AdvanceStage();
  else {
    CountAttempt();
    UpdateFromConnection();
  }
  DebugLog("TTransferQueueItem.PreProcess = %d", {result}, 5);
  return result;
}

bool TTransferQueueItem::PostProcess() {
  bool result = true;
  if (ItemType == itFile && Operation == toMove)
    result = DeleteSourceFile();
  else if (ItemType == itFolder && (Operation == toMove || Operation == toDelete))
    result = RemoveSourceFolder();
  if (result)
    AdvanceStage();
  else {
    CountAttempt();
    UpdateFromConnection();
  }
  DebugLog("TTransferQueueItem.PostProcess = %d", {result}, 5);
  return result;
}

bool TTransferQueueItem::TransferFile() {
  TSiteDescription& src = Source();
  TSiteDescription& dst = Destination();
  if (CollisionAction == caSkip) {
    LogThrough(src.Connection, Format("Skipping transfer of \"%s\" due to selected Collision Action", src.Name),
               liInformation);
    CollisionAction = caUnknown;
    return true;
  }
  TSocketConnection* worker = nullptr;
  TSiteInformation* retrySite = nullptr;
  bool upload = false;
  switch (src.SiteType) {
    case stLocalSystem: {
      if (dst.SiteType != stFTPServer)
        throw EInvalidOperation(Format("Invalid Destination.SiteType to transfer: %d", int(dst.SiteType)));
      TQueueFTPOperations ops = QueueFTPOperations();
      TInternetServer* server = dst.GetServer();
      worker = dst.Connection;
      if (server && ops.Upload) ops.Upload(*server, worker, this);
      retrySite = server ? server->GetSiteInformation() : nullptr;
      upload = true;
      break;
    }
    case stFTPServer: {
      if (dst.SiteType == stFTPServer) {
        // Server to server, driven from the destination's connection.
        TQueueFTPOperations ops = QueueFTPOperations();
        TInternetServer* server = dst.GetServer();
        worker = dst.Connection;
        if (server && ops.FXP) ops.FXP(*server, worker, this);
        retrySite = server ? server->GetSiteInformation() : nullptr;
        break;
      }
      if (dst.SiteType != stLocalSystem)
        throw EInvalidOperation(Format("Invalid Destination.SiteType to transfer: %d", int(dst.SiteType)));
      TQueueFTPOperations ops = QueueFTPOperations();
      TInternetServer* server = src.GetServer();
      worker = src.Connection;
      if (server && ops.Download) ops.Download(*server, worker, this);
      retrySite = server ? server->GetSiteInformation() : nullptr;
      break;
    }
    case stHTTPServer: {
      if (dst.SiteType != stLocalSystem)
        throw EInvalidOperation(Format("Invalid Destination.SiteType to transfer: %d", int(dst.SiteType)));
      TQueueHTTPOperations ops = QueueHTTPOperations();
      TInternetServer* server = src.GetServer();
      worker = src.Connection;
      if (server) {
        if (dst.Stream() && ops.DownloadToStream)
          ops.DownloadToStream(*server, worker, this);
        else if (ops.DownloadToFile)
          ops.DownloadToFile(*server, worker, this);
      }
      retrySite = server ? server->GetSiteInformation() : nullptr;
      break;
    }
    default: throw EInvalidOperation(Format("Invalid Source.SiteType to transfer: %d", int(src.SiteType)));
  }
  const bool ok = Succeeded(worker);
  if (!ok && worker && worker->HasServer() && retrySite)
    RetryDelay = upload ? retrySite->SecondsBetweenUploadAttempts() : retrySite->SecondsBetweenDownloadAttempts();
  DebugLog("TTransferQueueItem.TransferFile = %d", {ok}, 7);
  return ok;
}

bool TTransferQueueItem::ProcessStage() {
  RetryDelay = 0;
  ExpandParents();
  {
    TTreeGuard g(*this);
    DateStartedAsFileTime = NowAsFileTime();
    if (ItemType == itFile) {
      if (HasSource() && source_->IsLocal()) source_->SetInfoValid(false);
      if (HasDestination() && destination_->IsLocal()) destination_->SetInfoValid(false);
    }
  }
  // Progress stores a transfer as started once it has run a while (see SetProgress).
  if (ItemType == itFile && IsCopyOrMove()) {
    StartStored = false;
    StartSaved = false;
    const uint32_t now = platform::GetTickCount();
    TransferStartTick = now ? now : 1;
  }
  TSiteDescription* src = HasSource() ? &Source() : nullptr;
  TSocketConnection* sc = src ? src->Connection.load() : nullptr;
  bool result = true;
  if (ItemType == itFile) {
    switch (Operation) {
      case toCopy:
      case toMove:
        do {
          RetryNow = false;
          result = TransferFile();
        } while (!result && RetryNow && !(HasSource() && source_->Connection && source_->Connection.load()->Aborted()));
        break;
      case toDelete: result = DeleteSourceFile(); break;
      case toRename:
      case toModifyAttribs:
      case toCustomCommand: {
        TQueueFTPOperations ops = QueueFTPOperations();
        TInternetServer* server = src ? src->GetServer() : nullptr;
        if (Operation == toRename) {
          SetStatus("Renaming...");
          if (server && ops.Rename)
            ops.Rename(*server, sc, src->Folder(), src->Name, Destination().Folder(), Destination().Name);
          result = Succeeded(sc);
        } else if (Operation == toModifyAttribs) {
          if (server && ops.SetAttributes) ops.SetAttributes(*server, sc, src->Folder(), NewAttributes, src->Name);
          result = Succeeded(sc);
        } else {
          if (server && ops.CustomCommand) ops.CustomCommand(*server, sc, src->Folder(), this, CommandToPerform());
          result = true;
        }
        break;
      }
      default: break;
    }
  } else if (ItemType == itFolder) {
    switch (Operation) {
      case toRename: {
        SetStatus("Renaming...");
        TQueueFTPOperations ops = QueueFTPOperations();
        TInternetServer* server = src ? src->GetServer() : nullptr;
        if (server && ops.Rename)
          ops.Rename(*server, sc, src->Folder(), src->Name, Destination().Folder(), Destination().Name);
        result = Succeeded(sc);
        break;
      }
      case toModifyAttribs: {
        TQueueFTPOperations ops = QueueFTPOperations();
        TInternetServer* server = src ? src->GetServer() : nullptr;
        if (server && ops.SetAttributes) ops.SetAttributes(*server, sc, src->Folder(), NewAttributes, src->Name);
        result = Succeeded(sc);
        break;
      }
      case toCreateFolder: result = CreateFolder(); break;
      case toListFolder: {
        TQueueFTPOperations ops = QueueFTPOperations();
        TInternetServer* server = src ? src->GetServer() : nullptr;
        if (server && ops.ListFolder) ops.ListFolder(*server, sc, this, 0);
        result = MaxCacheNestingLevel != 0 ? ResolveFTPFolder() : true;
        break;
      }
      default: result = AllSubItemsCompleted(); break;
    }
  }
  if (result) {
    {
      TTreeGuard g(*this);
      DateCompletedAsFileTime = NowAsFileTime();
    }
    AdvanceStage();
    if (IsCopyOrMove()) RootItem()->Items()->DataTransferred = true;
    RetryDelay = 0;
  } else {
    {
      TTreeGuard g(*this);
      DateStartedAsFileTime = 0;
    }
    CountAttempt();
    if (CollisionAction != caCancel) UpdateFromConnection();
    if (!IsFailed() && RetryDelay > 0 && sc) {
      const int32_t delay = RetryDelay;
      RetryDelay = 0;
      LogThrough(sc, Format("Delaying for %d seconds before next attempt...", delay), liInformation);
      sc->PauseAndCheckForAbortion(static_cast<uint32_t>(delay) * 1000);
    }
  }
  DebugLog("TTransferQueueItem.Process = %d", {result}, 5);
  return result;
}

// ---------------------------------------------------------------------------
// Collections

namespace {

bool OffLine(TTransferQueueItems& items) {
  TTransferQueueManager* m = items.Manager();
  TSiteInformation* site = m ? m->SiteInfo() : nullptr;
  return site && !site->OnLine();
}

bool ChangedFolderCandidate(TTransferQueueItem& item) {
  return item.ItemType == itFolder && item.TransferStage == tsProcessing && IsResolvedOperation(item.Operation) &&
         !item.Reresolved && item.HasSource() && item.Source().SiteType == stFTPServer && item.CanProcess(false) &&
         !item.SubItemsHeld();
}

}  // namespace

void TTransferQueueItems::ChangedFolderCandidates(std::vector<std::pair<TInternetServer*, std::string>>& out) {
  TCollectionLock l(*this);
  for (int i = 0; i < Count(); ++i) {
    TTransferQueueItem* item = Item(i);
    if (ChangedFolderCandidate(*item))
      if (TInternetServer* server = item->Source().KnownServer()) out.emplace_back(server, item->Source().FullPath());
    if (item->ItemType == itFolder && item->TransferStage >= tsResolving && item->TransferStage <= tsPostProcessing &&
        item->HasSubItems())
      item->SubItems().ChangedFolderCandidates(out);
  }
}

TChangedFolders TTransferQueueItems::ChangedFolders() {
  TChangedFolders changed;
  TQueueFTPOperations ops = QueueFTPOperations();
  if (!ops.ContentsChanged) return changed;
  std::vector<std::pair<TInternetServer*, std::string>> candidates;
  ChangedFolderCandidates(candidates);
  // The folder cache is asked without the tree's lock.
  for (auto& [server, path] : candidates)
    if (ops.ContentsChanged(*server, path)) changed.push_back(path);
  return changed;
}

TTransferQueueItem* TTransferQueueItems::FindNextToProcess(bool checkOnline) {
  TChangedFolders changed = ChangedFolders();
  return FindNextToProcess(checkOnline, &changed);
}

TTransferQueueItem* TTransferQueueItems::FindNextToProcess(bool checkOnline, const TChangedFolders* changed) {
  if (checkOnline && OffLine(*this)) return nullptr;
  TCollectionLock l(*this);
  for (int i = 0; i < Count(); ++i) {
    TTransferQueueItem* item = Item(i);
    if (!item->CanProcess(false)) continue;
    if (item->ItemType == itFile || item->ItemType == itLink) return item;
    if (item->ItemType != itFolder) continue;
    switch (item->TransferStage) {
      case tsPending:
      case tsPreProcessing: return item;
      case tsProcessing:
        if (!IsResolvedOperation(item->Operation)) return item;
        // Never while a worker still holds one of its sub-items.
        if (changed && !changed->empty() && ChangedFolderCandidate(*item) &&
            std::find(changed->begin(), changed->end(), item->Source().FullPath()) != changed->end()) {
          item->Reresolved = true;
          item->TransferStage = tsUnresolved;
          item->SubItems().Clear();
          return item;
        }
        if (item->HasSubItems()) {
          if (TTransferQueueItem* found = item->SubItems().FindNextToProcess(false, changed)) return found;
          if (item->AllSubItemsCompleted()) return item;
          continue;
        }
        return item;
      case tsPostProcessing:
        if (item->Operation == toListFolder && item->HasSubItems()) {
          if (TTransferQueueItem* found = item->SubItems().FindNextToProcess(false, changed)) return found;
          if (item->AllSubItemsCompleted()) return item;
          continue;
        }
        return item;
      default: break;
    }
  }
  return nullptr;
}

TTransferQueueItem* TTransferQueueItems::FindNextToResolve(bool checkOnline) {
  if (checkOnline && OffLine(*this)) return nullptr;
  TCollectionLock l(*this);
  for (int i = 0; i < Count(); ++i) {
    TTransferQueueItem* item = Item(i);
    if (!item->CanProcess(false)) continue;
    if (item->ItemType == itFolder) {
      const TTransferStage stage = item->TransferStage;
      if (stage == tsUnresolved) return item;
      if (stage == tsResolving || stage == tsPending || stage == tsProcessing) {
        if (item->HasSubItems()) {
          if (TTransferQueueItem* found = item->SubItems().FindNextToResolve(false)) return found;
        } else if (stage == tsResolving) {
          return item;
        }
      }
    } else if (item->ItemType == itLink) {
      const TTransferOperation o = item->Operation;
      if (o == toCopy || o == toMove || o == toDelete || o == toRename) return item;
    }
  }
  return nullptr;
}

bool TTransferQueueItems::HasWork() {
  if (!TryLock()) return true;
  bool work = FindNextToResolve(false) || FindNextToProcess(false, nullptr);
  Unlock();
  return work;
}

void TTransferQueueItems::CancelAll() {
  std::vector<TSocketConnection*> toAbort;
  {
    TCollectionLock l(*this);
    for (int i = Count() - 1; i >= 0; --i)
      if (i < Count()) Item(i)->CancelItemLocked(toAbort);
  }
  AbortConnections(toAbort);
}

void TTransferQueueItems::AbortAll() {
  std::vector<TSocketConnection*> toAbort;
  {
    TCollectionLock l(*this);
    for (int i = 0; i < Count(); ++i) Item(i)->AbortIfInProcessLocked(toAbort);
  }
  AbortConnections(toAbort);
}

void TTransferQueueItems::Sort() {
  TCollectionLock l(*this);
  // Insertion sort through Move keeps the collection's own bookkeeping.
  auto before = [](TTransferQueueItem* a, TTransferQueueItem* b) {
    const bool fa = a->ItemType == itFolder, fb = b->ItemType == itFolder;
    if (fa != fb) return fa;
    const std::string na = a->HasSource() ? LowerCase(a->Source().Name) : std::string();
    const std::string nb = b->HasSource() ? LowerCase(b->Source().Name) : std::string();
    return na < nb;
  };
  for (int i = 1; i < Count(); ++i) {
    int j = i;
    while (j > 0 && before(Item(i), Item(j - 1))) --j;
    if (j != i) Move(i, j);
  }
}

// ---------------------------------------------------------------------------
// Manager

bool TTransferQueueManager::ResolveFirst() const {
  const uint8_t o = siteInfo_ ? siteInfo_->QueueResolving.load() : 0;
  if (o == 1) return true;
  if (o == 2) return false;
  return GlobalOptions().ResolveQueueFirst;
}

void TTransferQueueManager::SaveIfIdle(bool force) {
  // Items other workers hold change under the writer's hands (the transfer
  // code writes their sides); the last worker to let go saves.
  SaveQueue(force, true);
}

bool TTransferQueueManager::SetActive(bool value) {
  platform::Guard g(lock_);
  const bool was = progressData_.Active;
  progressData_.Active = value;
  return was;
}

namespace {

// The destination of a copy or move takes the name the conversion options of
// the side's site give it: uploads by the source's site, downloads by the
// source's, server-to-server copies by the destination's.
void ConvertDestinationName(TTransferQueueItem& item) {
  if (!item.IsCopyOrMove() || !item.HasSource() || !item.HasDestination()) return;
  TSiteDescription& src = item.Source();
  TSiteDescription& dst = item.Destination();
  TSiteDescription* chooser;
  int direction;
  if (src.IsLocal()) {
    chooser = &src;
    direction = cdUpload;
  } else if (src.SiteType == stFTPServer && dst.IsLocal()) {
    chooser = &src;
    direction = cdDownload;
  } else if (src.SiteType == stFTPServer && dst.SiteType == stFTPServer) {
    chooser = &dst;
    direction = cdFXP;
  } else {
    return;
  }
  TSiteInformation* site = chooser->KnownSite();
  bool held = false;
  if (!site) {
    const std::string path = chooser->EffectiveSiteInfoPath();
    if (path.empty()) return;
    site = FindSiteReferenced(path);
    held = site != nullptr;
  }
  if (!site) return;
  if (const TConversionOptions* conversion = site->FindConversion(direction))
    dst.Name = TSiteClassInformation::ConvertFileName(*conversion, src.IsLocal() ? src.FullPath() : src.Name);
  if (held) site->Release();
}

}  // namespace

bool TTransferQueueManager::Submit(TTransferQueueItem* item, bool allowImmediateResolve) {
  TTransferQueueItems* items = item ? item->Items() : nullptr;
  if (!items) return false;
  bool resolveNow = false;
  if (item->TransferStage == tsUnresolved) {
    if (item->Operation == toListFolder) {
      const std::string source = item->HasSource() ? item->Source().KnownURL() : "";
      const std::string destination = item->HasDestination() ? item->Destination().KnownURL() : "";
      TCollectionLock l(*items);
      for (int i = 0; i < items->Count(); ++i) {
        TTransferQueueItem* other = items->Item(i);
        if (other == item || !other->Submitted || other->IsCompleted() || other->Operation != toListFolder) continue;
        if (other->HasSource() != item->HasSource() || other->HasDestination() != item->HasDestination()) continue;
        if (item->HasSource() && other->Source().KnownURL() != source) continue;
        if (item->HasDestination() && other->Destination().KnownURL() != destination) continue;
        items->Delete(items->IndexOf(item));
        return false;
      }
    }
    switch (item->ItemType) {
      case itFile: item->SetStage(tsPending); break;
      case itFolder:
        if (!IsResolvedOperation(item->Operation) || item->HasSubItems())
          item->SetStage(tsPending);
        else
          resolveNow = allowImmediateResolve && ResolveFirst() && item->HasSource();
        break;
      case itLink: break;
      case itNone: return true;
    }
  }
  // Before the tree's lock: another site may have to be found.
  ConvertDestinationName(*item);
  {
    TCollectionLock l(*items);
    item->DateSubmittedAsFileTime = NowAsFileTime();
    item->AttemptsMade = 0;
    item->Submitted = true;
    // Held until its stage is set, so that no worker resolves it meanwhile.
    if (resolveNow) item->InProcess = true;
  }
  // The pending collection's lock comes before the manager's: never the
  // other way round.
  if (resolveNow) {
    // Without the tree's lock: a resolution asks the folder cache.
    const bool resolved = ResolveAtOnce(item);
    TCollectionLock l(*items);
    if (resolved) item->SetStage(tsPending);
    item->InProcess = false;
  }
  return true;
}

bool TTransferQueueManager::ResolveAtOnce(TTransferQueueItem* item) {
  {
    item->InProcess = true;
    const bool wasActive = SetActive(true);
    bool ok = false;
    try {
      ok = item->Source().SiteType == stLocalSystem ? item->ResolveLocalFolder()
           : item->Source().SiteType == stFTPServer ? item->ResolveFTPFolder()
                                                     : false;
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      TTreeGuard g(*item);
      if (item->HasSubItems()) item->SubItems().Clear();
    }
    item->Aborted = false;
    SetActive(wasActive);
    return ok;
  }
}

namespace {
// The queue whose Process runs on this thread, if any.
thread_local TTransferQueueManager* t_processingManager = nullptr;
}  // namespace

void TTransferQueueManager::StartProcessing() {
  try {
    if (!siteInfo_) return;
    int pending;
    {
      TCollectionLock l(*pendingItems_);
      pending = pendingItems_->Count();
    }
    if (pending == 0 || !siteInfo_->OnLine() || !fxpQueue_->GetEmpty()) return;
    auto* server = dynamic_cast<TInternetServer*>(siteInfo_->Server);
    if (!server) return;
    const bool mayCreate = server->ConnectionCount() == 0 || pendingItems_->HasReadyFileTransfer();
    // A worker of this queue asks only for more connections: its own run looks
    // at the queue again. Anyone else's start must not be lost while the last
    // connection is still ending its run.
    if (t_processingManager == this)
      server->CheckForAvailableConnections(icaQueueForProcessing, mayCreate);
    else
      server->RequestProcessing(mayCreate);
  } catch (...) {
    DebugLogCurrentException("TTransferQueueManager.StartProcessing", 2);
  }
}

void TTransferQueueManager::QueueCompleted(platform::Thread* thread, TQueueCompletionFlags flags) {
  if (flags != qcBusy) {
    pendingItems_->Purge(true);
    completedItems_->Purge(false);
    ResetRun();
  }
  UpdateProgress(true, thread, 0);
  if (flags != qcBusy) LastProgressTick = 0;
  std::function<void(TTransferQueueItems&, TQueueCompletionFlags)> hook = QueueHooks().QueueCompleted;
  if (hook) hook(*pendingItems_, flags);
}

void* TTransferQueueManager::TakeHandOver(bool& nothingToProcess) {
  TCollectionLock l(*pendingItems_);
  void* p = nullptr;
  if (fxpQueue_->Pop(p)) return p;
  nothingToProcess = !pendingItems_->HasWork();
  return nullptr;
}

bool TTransferQueueManager::HasOpenItems() {
  // Asked once a worker is done: a guess would turn the run's last report
  // into "busy" while no worker is left to send another.
  TCollectionLock l(*pendingItems_);
  return pendingItems_->FindNextToResolve(false) || pendingItems_->FindNextToProcess(false, nullptr) ||
         pendingItems_->HoldsInProcess();
}

void TTransferQueueManager::EndProcessing(platform::Thread* thread, TQueueCompletionFlags completion, void*) {
  QueueCompleted(thread, completion);
}

TQueueCompletionFlags TTransferQueueManager::Process(TSocketConnection* connection, platform::Thread* thread) {
  DebugLogText("Entering TTransferQueueManager.Process", 4);
  TQueueCompletionFlags result = qcAllDone;
  struct ProcessingMark {
    TTransferQueueManager* previous;
    explicit ProcessingMark(TTransferQueueManager* m) : previous(t_processingManager) { t_processingManager = m; }
    ~ProcessingMark() { t_processingManager = previous; }
  } mark(this);
  for (;;) {
    TTransferQueueItem* item = nullptr;
    // This pick serves every start asked until now.
    if (TInternetServer* s = connection->Server()) s->ProcessingRequestTaken();
    // Asked of the folder cache before the tree's lock is taken.
    const TChangedFolders changed = pendingItems_->ChangedFolders();
    bool starting = false;
    {
      TCollectionLock l(*pendingItems_);
      if (!fxpQueue_->GetEmpty()) return qcFXPClients;
      if (StartTick.load() == 0) {
        ResetRun();
        EnsureRateData();
        starting = true;
        uint32_t now = platform::GetTickCount();
        StartTick = now ? now : 1;
      }
      if (ResolveFirst()) {
        item = pendingItems_->FindNextToResolve(true);
        if (!item) item = pendingItems_->FindNextToProcess(true, &changed);
      } else {
        item = pendingItems_->FindNextToProcess(true, &changed);
        if (!item) item = pendingItems_->FindNextToResolve(true);
      }
      if (!item) {
        DebugLogText("Leaving TTransferQueueManager.Process: Nothing to process", 4);
        pendingItems_->Purge(true);
        // While another worker still holds an item the run goes on: the last
        // worker to find nothing ends it, with every worker's failures.
        if (pendingItems_->HoldsInProcess())
          result = qcBusy;
        else if (RunFailed)
          result = qcFailed;
      } else {
        if (DebugEnabled(4))
        DebugLog("TTransferQueueManager.Process: Item = \"%s\", Operation = %s, Stage = %s",
                 {item->Source().FullPath(), TransferOperationNames.Names.at(item->Operation),
                  TransferStageNames.Names.at(item->TransferStage)},
                 4);
        SetActive(true);
        item->InProcess = true;
        // A server-to-server item's source gets a connection of its own server.
        if (!item->IsFXP()) item->Source().Connection = connection;
        if (item->HasDestination()) item->Destination().Connection = connection;
      }
    }
    // Hooks are called with no queue lock held.
    if (starting)
      if (auto hook = QueueHooks().QueueStarting) hook(*this);
    if (!item) {
      if (result != qcBusy) SaveIfIdle(true);
      return result;
    }
    if (auto hook = QueueHooks().QueueProcessItem) hook(*this, *item);
    StartProcessing();
    std::this_thread::yield();

    // A server-to-server item works on two connections: the processing one
    // (the destination's) and one of the source's server.
    TSocketConnection* fxpSource = nullptr;
    TInternetServer* fxpSourceServer = nullptr;
    if (item->IsFXP()) {
      TSiteDescription& src = item->Source();
      TInternetServer* srcServer = src.GetServer();
      TInternetServer* dstServer = item->Destination().GetServer();
      TTransferQueueManager* handedTo = nullptr;
      if (srcServer && srcServer != dstServer && !(srcServer->HasIdleConnection() && src.AcquireConnection(false))) {
        // The source site's own processing gives a connection up for it.
        TSiteInformation* srcSite = srcServer->GetSiteInformation();
        handedTo = srcSite ? dynamic_cast<TTransferQueueManager*>(srcSite->GetQueueManager()) : nullptr;
        if (handedTo && handedTo != this) {
          handedTo->FXPQueue().PushUnique(item);
          srcSite->SetOnLine(true);
        } else {
          handedTo = nullptr;
        }
      }
      // Without a server there is nothing to wait for: the copy fails on its own.
      const bool acquired = !srcServer || src.AcquireConnection(true);
      // A request nobody took must not hold the source site's queue back.
      if (handedTo) handedTo->FXPQueue().Remove(item);
      if (!acquired) {
        LogThrough(connection, "TimeOut waiting for a connection to become available", liError);
        TTreeGuard g(*item);
        src.Connection = nullptr;
        src.Server = nullptr;
        if (item->HasDestination()) {
          item->Destination().Connection = nullptr;
          item->Destination().Server = nullptr;
        }
        item->InProcess = false;
        continue;
      }
      fxpSource = src.Connection;
      fxpSourceServer = srcServer;
      if (fxpSource) fxpSource->SetItemLog(&item->Log());
    }
    connection->SetItemLog(&item->Log());
    // The source connection goes back to its server, idle, once the item is done with it.
    auto giveBackSource = [&] {
      if (!fxpSource) return;
      TSocketConnection* c = fxpSource;
      fxpSource = nullptr;
      // Forgotten first: once idle, the connection may serve another item.
      {
        TTreeGuard g(*item);
        item->Source().Connection = nullptr;
      }
      try {
        c->SetItemLog(nullptr);
        // No queue lock held while the server takes it back.
        if (fxpSourceServer && c->HasServer()) fxpSourceServer->DoConnectionActionCompleted(c);
      } catch (...) {
        DebugLogCurrentException("TTransferQueueManager.Process", 4);
      }
    };

    auto cleanUp = [&] {
      connection->SetItemLog(nullptr);
      TTreeGuard g(*item);
      for (TSiteDescription* side : {item->HasSource() ? &item->Source() : nullptr,
                                     item->HasDestination() ? &item->Destination() : nullptr}) {
        if (!side) continue;
        if (TSocketConnection* c = side->Connection.load(); c && c != connection) {
          try {
            c->SetItemLog(nullptr);
          } catch (...) {
            DebugLogCurrentException("TTransferQueueManager.Process(clean-up)", 4);
          }
        }
        side->Connection = nullptr;
        // The server may go before the item does; the next pick looks it up again.
        side->Server = nullptr;
      }
      // Last: finders look at the item once it is let go.
      item->InProcess = false;
    };
    bool gone = false;
    try {
      while (!item->IsCompleted()) {
        {
          TTreeGuard g(*item);
          item->DidAbort = false;
        }
        const TTransferStage stage = item->TransferStage;
        if (stage == tsUnresolved) {
          item->AdvanceStage();
          item->Changed();
          continue;
        }
        if ((stage == tsResolving && item->ItemType != itFile) || stage == tsProcessing)
          if (item->AttemptsMade > 0)
            LogThrough(connection, Format("Processing item, attempt %d...", item->AttemptsMade + 1), liInformation);
        if (stage == tsResolving) {
          item->Resolve();
          break;
        }
        if (stage == tsPending) {
          item->AdvanceStage();
          if (item->ItemType == itFolder && item->Operation == toDelete && item->TransferStage == tsProcessing) break;
          item->Changed();
          continue;
        }
        if (stage == tsPreProcessing) {
          item->PreProcess();
          break;
        }
        if (stage == tsProcessing) {
          item->ProcessStage();
          break;
        }
        if (stage == tsPostProcessing) {
          item->PostProcess();
          break;
        }
        break;
      }
      const bool completed = item->IsCompleted(), failed = item->IsFailed();
      DebugLog(
          "TTransferQueueManager.Process: Done processing \"%s\", Completed = %d, Failed = %d, Aborted = %d, "
          "RemoveWhenDoneAborting = %d",
          {item->Source().FullPath(), completed, failed, item->Aborted.load(), item->RemoveWhenDoneAborting.load()},
          5);
      giveBackSource();
      if (completed) {
        item->SetStatus("Completed");
      } else if (failed && !(item->Aborted && !item->RemoveWhenDoneAborting)) {
        result = qcFailed;
        RunFailed = true;
        std::string why = connection->LastErrorText();
        if (why.empty()) why = "Unknown reason";
        item->SetStatus(Format("Failed [%s]", why));
        LogThrough(connection, item->Status(), liError);
      } else {
        item->SetStatus("");
      }

      if (item->CollisionAction == caCancel) {
        cleanUp();
        gone = true;
        pendingItems_->CancelAll();
      } else if (item->Aborted && !item->RemoveWhenDoneAborting) {
        item->FreeProgress();
        item->Changed();
      } else if (completed || failed || item->HasFailedSubItems()) {
        ReportFinishedFile(*item, thread);
        {
          platform::Guard g(lock_);
          if (item->IsFileTransfer()) {
            TTransferProgress* p = item->Progress();
            CompletedBytes += p ? p->Position.load() : (item->HasSource() ? item->Source().Size() : 0);
            ++CompletedCount;
          }
        }
        item->FreeProgress();
        if (item->OnItemCompleted) item->Synchronize([item] { item->OnItemCompleted(*item); });
        bool keptInParent = false;
        {
          TCollectionLock l(*pendingItems_);
          const bool keep = !item->RemoveWhenDoneAborting &&
                            (failed || item->HasFailedSubItems() ||
                             (GlobalOptions().QueueItemsToKeep & (1u << KeepMemberOf(item->Operation))) != 0);
          TTransferQueueItems* owner = item->Items();
          if (!keep) {
            cleanUp();
            gone = true;
            TCollectionLock ol(*owner);
            owner->Delete(owner->IndexOf(item));
          } else if (item->ParentItem()) {
            keptInParent = true;
          } else {
            cleanUp();
            gone = true;
            TCollectionLock cl(*completedItems_);
            TCollectionLock ol(*owner);
            completedItems_->Adopt(owner->Extract(item));
          }
        }
        // Views hear of it in the main thread, with no queue lock held.
        if (keptInParent) item->Changed();
      } else {
        item->Changed();
      }
    } catch (...) {
      giveBackSource();
      if (!gone) cleanUp();
      throw;
    }
    // Decided while the item is still held: once let go, another worker may
    // finish its folder and free it.
    bool paused = false;
    if (!gone) {
      TTreeGuard g(*item);
      paused = !item->IsCompleted() && item->Aborted && !item->RemoveWhenDoneAborting;
      if (paused) {
        // The abort ends the run: a start asked during it does not carry the
        // run on past it (one asked once the item shows paused still does).
        if (TInternetServer* s = connection->Server()) s->ProcessingRequestTaken();
        item->Aborted = false;
        item->DidAbort = true;
      }
      cleanUp();
    }
    SaveIfIdle(false);
    if (paused) {
      QueueCompleted(thread, qcAborted);
      return qcAborted;
    }
  }
}

TQueueProcessorLookup InstallTransferQueueProcessorLookup() {
  return SetQueueProcessorLookup([](TSiteInformation& site) -> TConnectionQueueProcessor* {
    return dynamic_cast<TTransferQueueManager*>(site.GetQueueManager());
  });
}

}  // namespace ferlo
