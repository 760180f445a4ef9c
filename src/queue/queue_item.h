// The vocabulary of transfer queues: the two sides of a piece of work, the
// queue item that describes it, and the collections that hold items. A folder
// item holds its contents as sub-items, so a queue is a tree. Every published
// property here is a key of the stored queue stream.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtl/transfer_types.h"
#include "net/socket_connection.h"
#include "queue/item_attributes.h"
#include "queue/progress.h"
#include "rtl/collection.h"
#include "rtl/string_list.h"
#include "storage/global_options.h"
#include "storage/named_collection.h"

namespace ferlo {

class TInternetServer;
class TSiteInformation;
class TStream;
class TSiteDescription;
class TTransferQueueItem;
class TTransferQueueItems;
class TTransferQueueManager;

enum TTransferItemType : uint8_t { itNone, itFile, itFolder, itLink };
enum TTransferOperation : uint8_t {
  toCopy,
  toMove,
  toDelete,
  toRename,
  toCreateFolder,
  toListFolder,
  toModifyAttribs,
  toCustomCommand
};
using TTransferOperations = uint8_t;  // bit n for member n
constexpr TTransferOperations OperationBit(TTransferOperation o) { return static_cast<TTransferOperations>(1u << o); }
enum TPausedItems : uint8_t { piNone, piFiles, piAll };
enum TTransferStage : uint8_t {
  tsUnresolved,
  tsResolving,
  tsPending,
  tsPreProcessing,
  tsProcessing,
  tsPostProcessing,
  tsCompleted
};
enum TFolderListPurpose : uint8_t { lpIrrelevant, lpUpdate, lpCacheBranch, lpSearch };
// TQueueCompletionFlags (qcBusy ... qcFXPClients) comes with the connections.

extern const TEnumNames SiteTypeNames;
extern const TEnumNames TransferItemTypeNames;
extern const TEnumNames TransferOperationNames;
extern const TEnumNames PausedItemsNames;
extern const TEnumNames TransferStageNames;
extern const TEnumNames FolderListPurposeNames;

// Local wall-clock time as a Windows file time (100 ns units since 1601-01-01),
// converted directly without a time zone; 0 stands for "not set" both ways.
int64_t DateTimeToFileTime(double dateTime);
double FileTimeToDateTime(int64_t fileTime);
int64_t NowAsFileTime();

// Finds or creates the server of a side whose site is not the queue's own
// (the FTP and HTTP layers install it). sitePath empty: a temporary site made
// from the side's URLBase.
using TSideServerFactory = std::function<TInternetServer*(TSiteDescription& side, const std::string& sitePath)>;
TSideServerFactory SetSideServerFactory(TSideServerFactory factory);

// Notifies the browsing views that a listing of an FTP server changed; the
// FTP layer installs it. Runs in the main thread.
using TListingChangedHook = std::function<void(TTransferQueueItem& item)>;
TListingChangedHook SetListingChangedHook(TListingChangedHook hook);

class TSiteDescription : public TPersistent {
  FERLO_CLASS(TSiteDescription, TPersistent)
 public:
  TSiteDescription(TTransferQueueItem* item, int side);
  ~TSiteDescription() override;
  TSiteDescription(const TSiteDescription&) = delete;
  TSiteDescription& operator=(const TSiteDescription&) = delete;
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  // Published.
  TSiteType SiteType = stNone;
  std::string Name;
  // The own folder, or the parent side's full path; made usable as a local
  // path for a local side, and given a separator at each end.
  std::string Folder() const;
  const std::string& OwnFolder() const { return folder_; }
  void SetFolder(const std::string& value) { folder_ = value; }
  std::string DisplayFolder() const { return displayFolder_.empty() ? Folder() : displayFolder_; }
  void SetDisplayFolder(const std::string& value) { displayFolder_ = value; }
  bool IsRelative = false;
  bool IsTempFile = false;
  // The own base, or one built from the side's server's site.
  std::string URLBase() const;
  const std::string& OwnURLBase() const { return urlBase_; }
  void SetURLBase(const std::string& value) { urlBase_ = value; }
  std::string RefererURL;
  // Reading Size or Date refreshes the information when it is not valid.
  int64_t Size() const;
  void SetSize(int64_t value);
  bool InfoValid() const { return infoValid_; }
  void SetInfoValid(bool value);
  double Date() const;
  void SetDate(double value) { date_ = value; }
  // The own path, or the first one found up the parent items.
  std::string SiteInfoPath() const;
  const std::string& OwnSiteInfoPath() const { return siteInfoPath_; }
  void SetSiteInfoPath(const std::string& value) { siteInfoPath_ = value; }
  std::string WildCard;

  // Run-time.
  TTransferQueueItem* Item() const { return item_; }
  int Side() const { return side_; }
  // Not owned. Set by the worker that holds the item and read by threads
  // that abort it or walk the tree, hence atomic.
  std::atomic<TSocketConnection*> Connection{nullptr};
  std::atomic<TInternetServer*> Server{nullptr};  // see GetServer
  TStream* Stream() const { return stream_; }
  // Owned unless external.
  void SetStream(TStream* stream, bool external);
  bool StreamIsExternal() const { return streamIsExternal_; }
  char CachedPathSeparator = 0;

  std::string FullPath() const;
  char PathSeparator();
  // SiteInfoPath, or the file of the queue's own site.
  std::string EffectiveSiteInfoPath() const;
  // URLBase, Folder and Name for a server side; empty otherwise.
  std::string URL() const;
  // Raises "Invalid URL" for a text that does not parse or names no host.
  void SetURL(const std::string& url);
  TInternetServer* GetServer();
  // The server when it is known without asking the side-server factory: the
  // one looked up already, or the queue's own for a side of the queue's site.
  TInternetServer* KnownServer() const;
  // URL with the known server only; safe under the tree lock.
  std::string KnownURL() const;
  bool AcquireConnection(bool wait);
  void RefreshInfo();

  bool IsLocal() const { return SiteType == stLocalSystem; }
  // The site of this side as far as it is known without loading one.
  TSiteInformation* KnownSite() const;

 private:
  TTransferQueueItem* item_;
  int side_;
  std::string folder_, displayFolder_, urlBase_, siteInfoPath_;
  int64_t size_ = 0;
  bool infoValid_ = false;
  double date_ = 0;
  TStream* stream_ = nullptr;
  bool streamIsExternal_ = false;
};

class TTransferQueueItem : public TCollectionItem {
  FERLO_CLASS(TTransferQueueItem, TCollectionItem)
 public:
  explicit TTransferQueueItem(TCollection* collection);
  ~TTransferQueueItem() override;
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  // Published.
  bool DidAbort = false;
  TTransferItemType ItemType = itNone;
  TTransferOperation Operation = toCopy;
  // Made on first use.
  TSiteDescription& Source() const;
  TSiteDescription& Destination() const;
  bool HasSource() const { return source_ != nullptr; }
  bool HasDestination() const { return destination_ != nullptr; }
  int32_t AttemptsMade = 0;
  TCollisionAction CollisionAction = caUnknown;
  // The own command, or the parent item's.
  std::string CommandToPerform() const;
  const std::string& OwnCommandToPerform() const { return command_; }
  void SetCommandToPerform(const std::string& value) { command_ = value; }
  int32_t DataTransferRate = 0;
  int64_t DateCompletedAsFileTime = 0;
  int64_t DateStartedAsFileTime = 0;
  int64_t DateSubmittedAsFileTime = 0;
  bool Holding = false;  // the hold operation with its effects comes with processing
  TItemAttributes NewAttributes = 0;
  TTransferStage TransferStage = tsUnresolved;
  const std::string& Status() const { return status_; }
  void SetStatus(const std::string& value);
  // Made on first use.
  TTransferQueueItems& SubItems() const;
  bool HasSubItems() const;
  bool Submitted = false;
  bool ListParent = false;
  TFolderListPurpose ListPurpose = lpIrrelevant;
  // Made on first use; the connections write into it.
  TStringList& Log() const;
  int32_t MaxCacheNestingLevel = 0;
  bool Expanded = false;
  bool Selected = false;
  TDoubleClickAction ActionToPerform = daNone;
  std::string ActionAppOverride;

  // Run-time.
  std::atomic<bool> Aborted{false};
  std::atomic<bool> PermanentFailure{false};
  std::atomic<bool> RetryNow{false};
  // An upload cut off by the end of its host: each attempt asks the server
  // how much of the file it holds and sends only the rest (not stored).
  std::atomic<bool> ResumeFromServerSize{false};
  // When this attempt's transfer started (0: none), whether the queue was
  // to be saved since with the item shown as started, and whether it was.
  std::atomic<uint32_t> TransferStartTick{0};
  std::atomic<bool> StartStored{false};
  std::atomic<bool> StartSaved{false};
  int32_t RetryDelay = 0;
  // A search listing's tag and owner, handed back with its result.
  int32_t SearchTag = 0;
  void* SearchOwner = nullptr;
  std::atomic<bool> InProcess{false};
  bool Reresolved = false;
  std::atomic<bool> RemoveWhenDoneAborting{false};
  // Made by the first progress report.
  TTransferProgress* Progress() const { return progress_.load(); }
  void FreeProgress();
  void FreeSubItems();
  std::function<void(TTransferQueueItem&)> OnItemCompleted;
  std::function<void(TTransferQueueItem&)> OnItemProgress;

  TTransferQueueItems* Items() const;
  TTransferQueueManager* Manager() const;
  TTransferQueueItem* ParentItem() const;
  TTransferQueueItem* RootItem() const;
  bool IsCompleted() const { return TransferStage == tsCompleted; }
  bool IsFailed() const;
  bool CanProcess(bool ignoreHolding) const;
  bool IsCopyOrMove() const { return Operation == toCopy || Operation == toMove; }
  bool IsFileTransfer() const { return ItemType == itFile && IsCopyOrMove(); }
  bool IsFXP() const;
  bool AllSubItemsCompleted() const;
  bool HasFailedSubItems() const;
  // Some item below is held by a worker.
  bool SubItemsHeld() const;
  int32_t PercentDone() const;
  int64_t DurationMs() const;
  double DateSubmitted() const { return FileTimeToDateTime(DateSubmittedAsFileTime); }
  void Changed();
  void ExpandParents();
  // In the main thread through a worker's connection when there is one.
  void Synchronize(const std::function<void()>& callback);
  void UpdateFromConnection();
  void AbortItem();
  // Under the tree lock: marks the item aborted and collects the connections
  // to abort once the lock is let go (aborting logs through the server).
  void MarkAborted(std::vector<TSocketConnection*>& toAbort);
  void AbortIfInProcessLocked(std::vector<TSocketConnection*>& toAbort);
  void CancelItemLocked(std::vector<TSocketConnection*>& toAbort);
  // One report of the transfer code.
  void SetProgress(uint8_t stage, int64_t position, int64_t startPosition, int64_t size);

  // Processing.
  // Hands the item to its queue; false for an item already submitted, a
  // refused duplicate listing request (then freed) or a failure.
  bool SubmitItem(bool startNow);
  void SetHolding(bool value);
  void AbortIfInProcess();
  // Frees the item unless a worker holds it (then it goes when let go).
  void CancelItem();
  void AdvanceStage();
  void CountAttempt();
  // The stage under the collection's lock, for finders running beside the worker.
  void SetStage(TTransferStage stage);
  bool Resolve();
  TTransferQueueItems& OwnSubItems();
  bool ResolveFTPFolder();
  bool ResolveLocalFolder();
  bool PreProcess();
  bool ProcessStage();
  bool PostProcess();
  bool TransferFile();
  bool CreateFolder();
  bool DeleteSourceFile();
  bool RemoveSourceFolder();

 private:
  friend class TTransferQueueItems;
  mutable std::unique_ptr<TSiteDescription> source_, destination_;
  mutable std::unique_ptr<TTransferQueueItems> subItems_;
  mutable std::unique_ptr<TStringList> log_;
  std::string command_;
  std::string status_;
  std::atomic<TTransferProgress*> progress_{nullptr};
};

// Aborts connections collected under the tree lock, after it is let go.
void AbortConnections(const std::vector<TSocketConnection*>& connections);

// The set of cached server folders found written into since they were listed,
// by full path; gathered before a pick, outside the tree lock.
using TChangedFolders = std::vector<std::string>;

// Enters the lock of the tree an item is in (its manager's) for a scope; an
// item in no collection needs none.
class TTreeGuard {
 public:
  explicit TTreeGuard(const TTransferQueueItem& item);
  ~TTreeGuard() {
    if (lock_) lock_->Leave();
  }
  TTreeGuard(const TTreeGuard&) = delete;
  TTreeGuard& operator=(const TTreeGuard&) = delete;

 private:
  platform::CriticalSection* lock_ = nullptr;
};

// Enters a lockable collection's lock for a scope.
class TCollectionLock {
 public:
  explicit TCollectionLock(TLockableCollection& c) : c_(c) { c_.BeginUpdate(); }
  ~TCollectionLock() { c_.EndUpdate(); }
  TCollectionLock(const TCollectionLock&) = delete;
  TCollectionLock& operator=(const TCollectionLock&) = delete;

 private:
  TLockableCollection& c_;
};

class TTransferQueueItems : public TLockableCollection {
  FERLO_CLASS(TTransferQueueItems, TLockableCollection)
 public:
  TTransferQueueItems(TTransferQueueManager* manager, TTransferQueueItem* parentItem);

  TTransferQueueItem* Item(int i) const { return static_cast<TTransferQueueItem*>(Items(i)); }
  TTransferQueueManager* Manager() const { return manager_; }
  TTransferQueueItem* ParentItem() const { return parentItem_; }
  std::atomic<bool> DataTransferred{false};
  std::atomic<bool> Cancelled{false};

  TTransferQueueItem* AddItem(TTransferItemType type);
  TTransferQueueItem* AddFile() { return AddItem(itFile); }
  TTransferQueueItem* AddFolder() { return AddItem(itFolder); }
  TTransferQueueItem* AddLink() { return AddItem(itLink); }
  TTransferQueueItem* AddEntry(TItemAttributes attributes);

  // Recursive queries. These two hold the lock while they scan.
  bool HasFailed();
  bool HasReadyFileTransfer();
  // These take the lock only if it is free and tolerate a stale answer; they
  // skip what lies below completed and failed items.
  bool HasInProcessFileTransfer();
  bool HasInProcess();

  // Frees, from the last item to the first, items marked for removal, with
  // removeCompleted completed ones, and with removeUnsubmitted items never
  // submitted; sub-collections of cancelled folders go too. An item a worker
  // still holds stays. A host fills an item in between its Add and its
  // submission, so only a queue just loaded drops unsubmitted ones: a purge
  // at the end of a run (a worker thread) would free one under its builder.
  void Purge(bool removeCompleted, bool removeUnsubmitted = false);
  // Some item anywhere below is held by a worker (a blocking scan).
  bool HoldsInProcess();
  // Number of items in the tree below, this collection's included.
  int64_t TreeCount() const;

  // The next item whose work can be done now, or the next folder or link to
  // resolve; null when none (or, with checkOnline, when the site is off-line).
  TTransferQueueItem* FindNextToProcess(bool checkOnline);
  TTransferQueueItem* FindNextToResolve(bool checkOnline);
  // Under the tree lock, with the changed folders gathered before (null: no
  // changed-folder check).
  TTransferQueueItem* FindNextToProcess(bool checkOnline, const TChangedFolders* changed);
  // The folders the changed-folder check would ask about, with their servers;
  // under the tree lock. ChangedFolders asks the folder cache without it.
  void ChangedFolderCandidates(std::vector<std::pair<TInternetServer*, std::string>>& out);
  TChangedFolders ChangedFolders();
  // Either finder finds something; a busy collection counts as having work.
  bool HasWork();
  void CancelAll();
  void AbortAll();
  // Folders first, then names without regard to case.
  void Sort();

 private:
  TTransferQueueManager* manager_;
  TTransferQueueItem* parentItem_;
};

}  // namespace ferlo
