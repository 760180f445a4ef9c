#include "queue/queue_manager.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "net/internet_server.h"
#include "net/intervals.h"
#include "platform/files.h"
#include "platform/system.h"
#include "rtl/debug_log.h"
#include "storage/global_options.h"

namespace ferlo {

namespace {

// The managers alive in the process; the set goes when the last one does.
std::mutex& LiveLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_set<const TTransferQueueManager*>* g_live = nullptr;

std::mutex& HooksLock() {
  static auto* m = new std::mutex;
  return *m;
}
TQueueHooks& Hooks() {
  static auto* h = new TQueueHooks;
  return *h;
}

TTransferOperations OperationsOf(TPausedItems p) {
  switch (p) {
    case piFiles: return OperationBit(toCopy) | OperationBit(toMove);
    case piAll: return 0xFF;
    default: return 0;
  }
}

bool IsQueuedFileTransfer(const TTransferQueueItem& item) {
  return item.Submitted && (item.InProcess || !item.IsCompleted());
}

}  // namespace

TQueueHooks SetQueueHooks(TQueueHooks hooks) {
  std::lock_guard<std::mutex> l(HooksLock());
  std::swap(Hooks(), hooks);
  return hooks;
}

TQueueHooks QueueHooks() {
  std::lock_guard<std::mutex> l(HooksLock());
  return Hooks();
}

TTransferQueueManager::TTransferQueueManager(TSiteInformation* siteInfo, const std::string& name)
    : siteInfo_(siteInfo),
      name_(name),
      fxpQueue_(std::make_unique<TQueue>()),
      pendingItems_(std::make_unique<TTransferQueueItems>(this, nullptr)),
      completedItems_(std::make_unique<TTransferQueueItems>(this, nullptr)) {
  std::lock_guard<std::mutex> l(LiveLock());
  if (!g_live) g_live = new std::unordered_set<const TTransferQueueManager*>;
  g_live->insert(this);
}

TTransferQueueManager::~TTransferQueueManager() {
  {
    std::lock_guard<std::mutex> l(LiveLock());
    if (g_live) {
      g_live->erase(this);
      if (g_live->empty()) {
        delete g_live;
        g_live = nullptr;
      }
    }
  }
  fxpQueue_.reset();
  rateData_.reset();
  pendingItems_.reset();
  completedItems_.reset();
}

bool TTransferQueueManager::IsAlive(const TTransferQueueManager* manager) {
  std::lock_guard<std::mutex> l(LiveLock());
  return g_live && g_live->count(manager) != 0;
}

const TPropertyTable& TTransferQueueManager::PropertyTable() {
  using T = TTransferQueueManager;
  static const TPropertyTable t = [] {
    TPropertyTable table(&TSiteQueueManager::PropertyTable());
    const TPropertyTable head = TPropertyBuilder<T>(nullptr)
                                    .Integer("LastFXPTransferRate", &T::LastFXPTransferRate, 0)
                                    .StringProp("Name", &T::Name, &T::SetNameIgnored)
                                    .ReadOnly()
                                    .Enum("PausedItems", PausedItemsNames, &T::pausedItems_, piNone)
                                    .Done();
    for (const TPropInfo* p : head.All()) table.Add(*p);
    // Reading PausedItems applies it.
    table.Last().SetOrd = [](TPersistent& o, int64_t v) {
      static_cast<T&>(o).SetPausedItems(static_cast<TPausedItems>(v));
    };
    TPropInfo pending;
    pending.Name = "PendingItems";
    pending.Kind = pkCollection;
    pending.GetCollection = [](const TPersistent& o) -> TCollection* { return &static_cast<const T&>(o).PendingItems(); };
    pending.Stored = [](const TPersistent& o) { return static_cast<const T&>(o).PendingItems().Count() > 0; };
    table.Add(pending);
    TPropInfo completed = pending;
    completed.Name = "CompletedItems";
    completed.GetCollection = [](const TPersistent& o) -> TCollection* {
      return &static_cast<const T&>(o).CompletedItems();
    };
    completed.Stored = [](const TPersistent& o) { return static_cast<const T&>(o).CompletedItems().Count() > 0; };
    table.Add(completed);
    return table;
  }();
  return t;
}

void TTransferQueueManager::SetPausedItems(TPausedItems value) {
  pausedItems_ = value;
  TTransferOperations ops = OperationsOf(value);
  TTransferOperations previous = pausedOperations_.exchange(ops);
  if (ops != previous && previous != 0) StartProcessing();
}

TTransferRateData& TTransferQueueManager::EnsureRateData() {
  platform::Guard g(lock_);
  if (!rateData_) rateData_ = std::make_unique<TTransferRateData>();
  return *rateData_;
}

void TTransferQueueManager::UpdateProgress(bool force, platform::Thread* thread, uint32_t tick) {
  if (InProgressUpdate.load()) return;
  uint32_t now = platform::GetTickCount();
  uint32_t last = LastProgressTick.load();
  bool due = last == 0 || now - last >= kProgressIntervalMilliseconds;
  if (!force && !due) return;
  // A second worker returns instead of waiting for the first one's report.
  if (InProgressUpdate.exchange(true)) return;
  struct Finally {
    TTransferQueueManager* m;
    bool force;
    uint32_t now;
    ~Finally() {
      if (!force) m->LastProgressTick = now;
      m->InProgressUpdate = false;
    }
  } finally{this, force, now};
  ComputeProgress(tick);
  std::function<void(TTransferQueueManager&)> hook = QueueHooks().QueueProgress;
  if (!hook) return;
  if (thread)
    thread->Synchronize([this, &hook] { hook(*this); });
  else
    hook(*this);
}

void TTransferQueueManager::ComputeProgress(uint32_t tick) {
  // The server's count before the tree's lock, which never waits for another.
  bool busy = false;
  if (siteInfo_ && siteInfo_->Server)
    if (auto* server = dynamic_cast<TInternetServer*>(siteInfo_->Server)) busy = server->BusyConnectionCount() > 0;
  platform::Guard g(lock_);
  TQueueProgressData d;
  d.Active = busy;
  d.BytesDone = d.BytesTotal = CompletedBytes;
  d.FilesDone = d.FilesTotal = CompletedCount;
  // Items that are not visited keep their sub-items out of the totals too.
  std::function<void(TTransferQueueItems&)> walk = [&](TTransferQueueItems& items) {
    TCollectionLock l(items);
    for (int i = 0; i < items.Count(); ++i) {
      TTransferQueueItem* item = items.Item(i);
      if (!IsQueuedFileTransfer(*item)) continue;
      if (item->IsFileTransfer()) {
        if (TTransferProgress* p = item->Progress()) {
          d.StartBytes += p->StartPosition.load();
          d.BytesDone += p->Position.load();
          d.BytesTotal += p->Size.load();
        } else if (item->HasSource() && !item->InProcess) {
          // A held item's sides belong to its worker until it reports.
          d.BytesTotal += item->Source().Size();
        }
        ++d.FilesTotal;
        if (item->InProcess) d.Active = true;
      }
      if (item->HasSubItems()) walk(item->SubItems());
    }
  };
  walk(*pendingItems_);
  if (!rateData_) rateData_ = std::make_unique<TTransferRateData>();
  rateData_->AddSample(tick, d.BytesDone - d.StartBytes);
  d.TransferRate = d.FilesTotal <= 0 ? 0 : rateData_->Rate();
  uint32_t start = StartTick.load();
  d.ElapsedSeconds = start ? static_cast<int32_t>((platform::GetTickCount() - start) / 1000) : 0;
  if (d.TransferRate > 0)
    d.RemainingSeconds =
        static_cast<int32_t>(std::min<int64_t>((d.BytesTotal - d.BytesDone) / d.TransferRate, INT32_MAX));
  else
    d.RemainingSeconds = d.Active ? -1 : 0;
  progressData_ = d;
}

void TTransferQueueManager::ResetRun() {
  platform::Guard g(lock_);
  CompletedBytes = 0;
  CompletedCount = 0;
  StartTick = 0;
  RunFailed = false;
  progressData_ = TQueueProgressData{};
  if (rateData_) rateData_->Clear();
}

void TTransferQueueManager::ReportFinishedFile(TTransferQueueItem& item, platform::Thread* thread) {
  if (!item.IsFileTransfer() || !rateData_ || item.DurationMs() < 4000) return;
  // The newest sample's tick adds no sample: the totals just show the file done.
  UpdateProgress(true, thread, rateData_->LastSampleTick());
}

namespace {

bool HoldsOtherThan(TTransferQueueItems& items, const TTransferQueueItem* own) {
  for (int i = 0; i < items.Count(); ++i) {
    TTransferQueueItem* item = items.Item(i);
    if (item->InProcess && item != own) return true;
    if (item->HasSubItems() && HoldsOtherThan(item->SubItems(), own)) return true;
  }
  return false;
}

// A download stored as started but not finished was cut off by the end of
// its host: it goes on from what the local file holds, but only when that
// file was written since the transfer started (the transfer cut it back
// first); an older file of that name is still replaced as a whole.
// File times come from a coarse clock: a file cut back just after the start
// may carry a time a little before it.
constexpr double kFileTimeTolerance = 0.05 / 86400;

void MarkInterrupted(TTransferQueueItems& items) {
  for (int i = 0; i < items.Count(); ++i) {
    TTransferQueueItem* item = items.Item(i);
    if (item->IsFileTransfer() && !item->IsCompleted() && item->DateStartedAsFileTime != 0 &&
        item->CollisionAction == caUnknown && item->HasDestination() && item->Destination().IsLocal() &&
        !item->Destination().Stream() && item->HasSource() && !item->Source().IsLocal()) {
      platform::FileInfo info;
      if (platform::FindFile(item->Destination().FullPath(), info) && !info.IsFolder && info.Size > 0 &&
          info.Modified >= FileTimeToDateTime(item->DateStartedAsFileTime) - kFileTimeTolerance)
        item->CollisionAction = caResume;
    }
    // An upload goes on from what the server holds when the local file has
    // not been written since the transfer started; how much that is only the
    // server can say, once a connection is up.
    if (item->IsFileTransfer() && !item->IsCompleted() && item->DateStartedAsFileTime != 0 &&
        item->CollisionAction == caUnknown && item->HasSource() && item->Source().IsLocal() &&
        !item->Source().Stream() && item->HasDestination() && item->Destination().SiteType == stFTPServer) {
      platform::FileInfo info;
      if (platform::FindFile(item->Source().FullPath(), info) && !info.IsFolder && info.Size > 0 &&
          (item->Source().Size() <= 0 || item->Source().Size() == info.Size) &&
          info.Modified <= FileTimeToDateTime(item->DateStartedAsFileTime) + kFileTimeTolerance) {
        item->CollisionAction = caResume;
        item->ResumeFromServerSize = true;
      }
    }
    if (item->HasSubItems()) MarkInterrupted(item->SubItems());
  }
}

}  // namespace

bool TTransferQueueManager::SaveQueue(bool force, bool onlyIdle, const TTransferQueueItem* own) {
  if (!IsAlive(this) || !siteInfo_) return false;
  uint32_t now = platform::GetTickCount();
  if (!force) {
    int32_t files;
    {
      platform::Guard g(lock_);
      files = progressData_.FilesTotal;
    }
    if (files >= kQueueSaveMaxFiles || now - LastSaveTick.load() <= kQueueSaveIntervalMilliseconds) return false;
  }
  bool writesNothing;
  {
    platform::Guard g(lock_);
    writesNothing = pendingItems_->Count() == 0 && completedItems_->Count() == 0 && LastFXPTransferRate == 0 &&
                    pausedItems_ == piNone;
  }
  // The stream is written under the tree's lock and stored under the site's,
  // never with the tree's held.
  bool ok;
  if (writesNothing) {
    ok = siteInfo_->DeleteQueue(name_);
  } else {
    std::string stream;
    {
      platform::Guard g(lock_);
      // Checked under the lock that every pick takes: no worker starts on an
      // item while the stream is written.
      if (onlyIdle && HoldsOtherThan(*pendingItems_, own)) return false;
      stream = WriteProperties(*this);
    }
    ok = siteInfo_->SaveQueueStream(name_, stream);
  }
  const uint32_t done = platform::GetTickCount();
  LastSaveMilliseconds = done - now;
  LastSaveTick = done;
  return ok;
}

std::string TTransferQueueManager::WriteStream() {
  platform::Guard g(lock_);
  return WriteProperties(*this);
}

void TTransferQueueManager::ExpireCompleted() {
  int32_t days = GlobalOptions().MaxQueueItemAge;
  if (days == 0) return;
  double cutOff = std::floor(platform::Now()) - days;
  TCollectionLock l(*completedItems_);
  for (int i = completedItems_->Count() - 1; i >= 0; --i) {
    TTransferQueueItem* item = completedItems_->Item(i);
    if (!item->InProcess && item->DateSubmitted() <= cutOff) completedItems_->Delete(i);
  }
}

void TTransferQueueManager::Tidy(bool loaded) {
  ExpireCompleted();
  pendingItems_->Purge(true, loaded);
  completedItems_->Purge(false, loaded);
}

void TTransferQueueManager::AfterLoad() {
  Tidy(true);
  TCollectionLock l(*pendingItems_);
  MarkInterrupted(*pendingItems_);
}

void TTransferQueueManager::BeforeSave() { Tidy(false); }

void TTransferQueueManager::ClearPending() {
  TCollectionLock l(*pendingItems_);
  for (int i = pendingItems_->Count() - 1; i >= 0; --i)
    if (!pendingItems_->Item(i)->InProcess && !pendingItems_->Item(i)->SubItemsHeld()) pendingItems_->Delete(i);
}

TSiteQueueManagerFactory InstallTransferQueueManagerFactory() {
  return SetSiteQueueManagerFactory(
      [](TSiteInformation& site) { return std::make_unique<TTransferQueueManager>(&site, ""); });
}

}  // namespace ferlo
