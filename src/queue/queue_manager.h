// A site's transfer queue: the pending items, the completed items kept for
// display, the run's counters and progress, and the queue's storage in the
// site's profile. Choosing and processing items builds on this.
//
// Locks. One lock, the manager's (LockObject), guards the whole item tree:
// every collection of the manager (pending, completed and every folder's
// sub-items) shares it, and so do the run's counters and progress data.
// Item fields that other threads read (stage, type, flags, attempts, dates,
// status, children) are written under it; the worker that holds an item
// (InProcess) may read its own item without it.
// It is never held while calling out: not into a server or a connection
// (aborts are collected and sent after it is let go), a transaction, the
// folder cache (changed folders are asked before a pick), the site's storage
// (the site takes its own lock only after the stream was written), a hook or
// a message to the main thread. What a worker needs is copied out under it,
// the work done without it, and the result written back under it.
// Order: a site's lock may be held when the tree's lock is taken (a site that
// saves itself writes the queue), never the other way round. Under the tree's
// lock only leaf locks are taken: the debug log, the FXP queue, the hook and
// operation tables.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/queues.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "queue/progress.h"
#include "queue/queue_item.h"
#include "storage/site_information.h"

namespace ferlo {

class TTransferQueueManager : public TSiteQueueManager, public TConnectionQueueProcessor {
  FERLO_CLASS(TTransferQueueManager, TSiteQueueManager)
 public:
  TTransferQueueManager(TSiteInformation* siteInfo, const std::string& name);
  ~TTransferQueueManager() override;
  TTransferQueueManager(const TTransferQueueManager&) = delete;
  TTransferQueueManager& operator=(const TTransferQueueManager&) = delete;
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  // Published.
  int32_t LastFXPTransferRate = 0;
  const std::string& Name() const { return name_; }
  TPausedItems PausedItems() const { return pausedItems_; }
  void SetPausedItems(TPausedItems value);
  TTransferQueueItems& PendingItems() const { return *pendingItems_; }
  TTransferQueueItems& CompletedItems() const { return *completedItems_; }

  // Run-time.
  TSiteInformation* SiteInfo() const { return siteInfo_; }
  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }
  platform::CriticalSection& LockObject() { return lock_; }
  TTransferOperations PausedOperations() const { return pausedOperations_.load(); }
  TQueue& FXPQueue() { return *fxpQueue_; }
  // Under Lock.
  int64_t CompletedBytes = 0;
  int32_t CompletedCount = 0;
  std::atomic<uint32_t> StartTick{0};
  std::atomic<uint32_t> LastProgressTick{0};
  std::atomic<uint32_t> LastSaveTick{0};
  std::atomic<bool> InProgressUpdate{false};
  // Some item failed in the run under way.
  std::atomic<bool> RunFailed{false};
  TTransferRateData* RateData() const { return rateData_.get(); }
  TTransferRateData& EnsureRateData();
  // Read by the queue-progress hook while the reporting worker waits.
  const TQueueProgressData& ProgressData() const { return progressData_; }

  static bool IsAlive(const TTransferQueueManager* manager);

  // Progress. tick 0 means now.
  void UpdateProgress(bool force, platform::Thread* thread, uint32_t tick);
  void ComputeProgress(uint32_t tick);
  void ResetRun();
  // The final report of a finished or failed file copy or move that ran long
  // enough to have moved the rate window.
  void ReportFinishedFile(TTransferQueueItem& item, platform::Thread* thread);

  // Storage through the site: without force at most every
  // kQueueSaveIntervalMilliseconds and only while the run counts fewer than
  // kQueueSaveMaxFiles files. A queue that writes nothing has its stream
  // deleted.
  static constexpr uint32_t kQueueSaveIntervalMilliseconds = 5000;
  // How long the last save took, for the benchmarks.
  std::atomic<uint32_t> LastSaveMilliseconds{0};
  static constexpr int32_t kQueueSaveMaxFiles = 2000;
  // A file transfer that has run this long saves the queue once (when no
  // other item is held), so that a crash resumes it instead of starting it
  // again; never sooner than 20 times what the last save took, so the save
  // stays a small part of the transfer.
  static constexpr uint32_t kStoreStartedMilliseconds = 50;
  // onlyIdle: nothing is written while a worker holds an item other than own
  // (the caller's, which does not change while it saves).
  bool SaveQueue(bool force, bool onlyIdle = false, const TTransferQueueItem* own = nullptr);
  // Frees completed items not submitted after the MaxQueueItemAge cut-off.
  void ExpireCompleted();
  // Asks the site's server for a connection to work on the queue.
  virtual void StartProcessing();
  // Puts the item into the queue with its first stage; see SubmitItem.
  bool Submit(TTransferQueueItem* item, bool allowImmediateResolve);
  bool ResolveFirst() const;
  // Ends a run and reports it.
  void QueueCompleted(platform::Thread* thread, TQueueCompletionFlags flags);

  // TConnectionQueueProcessor.
  void* TakeHandOver(bool& nothingToProcess) override;
  TQueueCompletionFlags Process(TSocketConnection* connection, platform::Thread* thread) override;
  bool HasOpenItems() override;
  void EndProcessing(platform::Thread* thread, TQueueCompletionFlags completion, void* handOver) override;
  // Immediate resolution at submission, under the manager's lock.
  bool ResolveAtOnce(TTransferQueueItem* item);
  // A save from a worker, skipped while another item is in process.
  void SaveIfIdle(bool force);
  // Marks the progress data active (or not) and answers what it was.
  bool SetActive(bool value);

  // TSiteQueueManager.
  void AfterLoad() override;
  void BeforeSave() override;
  void ClearPending() override;
  void ResumeProcessing() override { StartProcessing(); }
  std::string WriteStream() override;

  // The tidying of AfterLoad (loaded) and BeforeSave: expiry and two purges.
  void Tidy(bool loaded);

 private:
  void SetNameIgnored(const std::string&) {}
  TSiteInformation* siteInfo_;
  std::string name_;
  TPausedItems pausedItems_ = piNone;
  std::atomic<TTransferOperations> pausedOperations_{0};
  platform::CriticalSection lock_;
  std::unique_ptr<TQueue> fxpQueue_;
  std::unique_ptr<TTransferQueueItems> pendingItems_, completedItems_;
  std::unique_ptr<TTransferRateData> rateData_;
  TQueueProgressData progressData_;
};

// Process-wide notification hooks of all queues, set by the transfer manager.
struct TQueueHooks {
  std::function<void(TTransferQueueManager&)> QueueStarting;
  std::function<void(TTransferQueueManager&, TTransferQueueItem&)> QueueProcessItem;
  std::function<void(TTransferQueueManager&)> QueueProgress;
  std::function<void(TTransferQueueItems&, TQueueCompletionFlags)> QueueCompleted;
};
// Returns the previous hooks.
TQueueHooks SetQueueHooks(TQueueHooks hooks);
TQueueHooks QueueHooks();

// Makes every site's queue a TTransferQueueManager (start-up and tests);
// returns the previous factory.
TSiteQueueManagerFactory InstallTransferQueueManagerFactory();
// Connections work their site's transfer queue; returns the previous look-up.
TQueueProcessorLookup InstallTransferQueueProcessorLookup();

}  // namespace ferlo
