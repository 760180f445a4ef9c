// The engine's threads: a pool of reusable worker threads, a dispatch queue
// whose worker feeds tasks to the pool and ticks every 2 seconds when idle, and
// the process-wide dispatcher that network tasks are handed to.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/queues.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "rtl/exceptions.h"
#include "rtl/interfaces.h"
#include "rtl/object.h"

namespace ferlo {

inline constexpr TGUID IID_IDispatchTask = StringToGUID("E1338561-1845-11D3-895D-000000000000");

// A unit of work for a pool thread. Implementers decide what AddRef and
// Release mean (a connection ignores them, a self-owning task frees itself).
class IDispatchTask : public IUnknown {
 public:
  // thread: the pool thread running the task, or null when run inline.
  virtual void Process(platform::Thread* thread) = 0;

 protected:
  ~IDispatchTask() = default;
};

FERLO_EXCEPTION(EThreadPool, Exception)
FERLO_EXCEPTION(EThreadPoolTimeOut, EThreadPool)

// Without a handler of its own an exception ends up here: silent for EAbort,
// otherwise shown in a message box.
void ApplicationHandleException(TObject* sender, const Exception& e);

class TThreadPool;

class TPoolThread : public platform::Thread, public TObject {
  FERLO_CLASS(TPoolThread, TObject)
 public:
  // Created suspended; the pool starts it.
  explicit TPoolThread(TThreadPool* pool);
  ~TPoolThread() override;

  bool Busy() const { return busy_.load(); }
  void* Param() const { return param_.load(); }
  bool InPool() const { return inPool_.load(); }
  bool Queued() const { return queued_.load(); }
  bool Keep() const { return keep_.load(); }
  TThreadPool* Pool() const { return pool_; }

  // Hands the thread its task and wakes it.
  void ReActivate(void* param);

 protected:
  void Execute() override;

 private:
  friend class TThreadPool;
  bool AwaitData();

  std::atomic<bool> busy_{false};
  std::atomic<void*> param_{nullptr};
  platform::Event wakeEvent_{true, false};
  std::atomic<bool> inPool_{false};
  std::atomic<bool> queued_{false};
  std::atomic<bool> keep_{false};
  TThreadPool* pool_;
  // Under the pool's ThreadsLock: handed out (created or dequeued) but not yet
  // reactivated. The thread does not go away while someone holds it so.
  bool reserved_ = true;
  // Set while the thread is not reserved: ThreadEnded waits on it.
  platform::Event unreservedEvent_{true, false};
  std::atomic<bool> counted_{false};  // counted among the pool's live threads
};

class TThreadPool : public TObject {
  FERLO_CLASS(TThreadPool, TObject)
 public:
  using TPoolExceptionEvent = std::function<void(TPoolThread* thread, const Exception& e)>;
  using TPoolProcessEvent = std::function<void(TPoolThread* thread, void* param)>;

  // maxThreads < 0: 8.
  explicit TThreadPool(int32_t maxThreads = -1);
  // Ends every thread; waits for running tasks to finish first.
  ~TThreadPool() override;
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;

  virtual TPoolThread* DoCreateThread(void* param);
  virtual void DoProcess(TPoolThread* thread, void* param);
  virtual void HandleException(TPoolThread* thread, const Exception& e);
  // Runs param on a pool thread. The thread answered may be gone as soon as the
  // task ends; it is for identification only.
  virtual TPoolThread* DispatchTask(void* param);

  bool Active() const { return active_.load(); }
  void SetActive(bool value);
  int32_t MaxThreads() const { return maxThreads_.load(); }
  void SetMaxThreads(int32_t value);
  bool WaitForIdleFirst() const { return waitForIdleFirst_.load(); }
  void SetWaitForIdleFirst(bool value) { waitForIdleFirst_.store(value); }
  uint32_t ThreadWaitTimeout() const { return threadWaitTimeout_.load(); }
  void SetThreadWaitTimeout(uint32_t ms) { threadWaitTimeout_.store(ms); }
  void SetOnException(TPoolExceptionEvent handler);
  void SetOnProcess(TPoolProcessEvent handler);

  void FreeIdleThreads();
  void FreeThreads();
  int32_t GetThreadCount();
  // An idle thread within ms (taken out of IdleThreads), or null on time-out
  // unless raiseOnTimeout. A terminating pool raises EThreadPoolTimeOut.
  TPoolThread* WaitForCachedThread(uint32_t ms, bool raiseOnTimeout);

  TQueue& IdleThreads() { return idleThreads_; }
  platform::Event& TerminateEvent() { return terminateEvent_; }
  // Threads started and not yet ended, whether listed or not.
  int32_t LiveThreadCount();

 private:
  friend class TPoolThread;
  TPoolThread* CreateThread(void* param);
  void DropUnstarted(TPoolThread* thread);
  TPoolThread* DequeueThread();
  TPoolThread* DoThreadWait(uint32_t ms);
  // WaitForCachedThread(ms) that waits only waitMs.
  TPoolThread* AwaitCachedThread(uint32_t ms, uint32_t waitMs, bool raiseOnTimeout);
  void AddThreadLocked(TPoolThread* thread);
  bool RequeueThread(TPoolThread* thread);
  void ThreadEnded(TPoolThread* thread);
  void DetachLocked(TPoolThread* thread, bool uncount = true);
  // Up to ms until no thread that is not running a task is left in the list.
  void AwaitIdleThreadsGone(uint32_t ms);

  std::atomic<bool> active_{true};
  std::atomic<int32_t> maxThreads_;
  std::atomic<bool> waitForIdleFirst_{false};
  platform::CriticalSection threadsLock_;
  platform::CriticalSection freeLock_;
  platform::Event terminateEvent_{true, false};
  TQueue idleThreads_;
  std::vector<TPoolThread*> threads_;
  std::atomic<uint32_t> threadWaitTimeout_{platform::kInfinite};
  std::mutex eventsLock_;
  TPoolExceptionEvent onException_;
  TPoolProcessEvent onProcess_;
  int32_t liveThreads_ = 0;  // under threadsLock_
  // Set (under threadsLock_) whenever a thread leaves the list or ends. Only
  // FreeThreads and the destructor wait on it, one at a time: they reset it
  // under threadsLock_ before looking at the threads.
  platform::Event threadLeft_{true, false};
};

class TThreadPoolDispatchQueue;

class TDispatchQueueWorkerThread : public platform::Thread, public TObject {
  FERLO_CLASS(TDispatchQueueWorkerThread, TObject)
 public:
  // Created suspended and freeing itself when it ends.
  explicit TDispatchQueueWorkerThread(TThreadPoolDispatchQueue* queue);
  TThreadPoolDispatchQueue* Queue() const { return queue_; }

 protected:
  void Execute() override;

 private:
  TThreadPoolDispatchQueue* queue_;
};

class TThreadPoolDispatchQueue : public TObject {
  FERLO_CLASS(TThreadPoolDispatchQueue, TObject)
 public:
  using TNotifyEvent = std::function<void(TObject* sender)>;
  using TProcessTaskEvent = std::function<void(TObject* thread, TObject* task)>;

  // Inactive until Resume (or SetActive(true)).
  TThreadPoolDispatchQueue();
  // Stops the worker and every pool thread and drops waiting tasks. Runs the
  // base FreeTask: a descendant that frees its tasks calls FreeTasks itself.
  ~TThreadPoolDispatchQueue() override;
  TThreadPoolDispatchQueue(const TThreadPoolDispatchQueue&) = delete;
  TThreadPoolDispatchQueue& operator=(const TThreadPoolDispatchQueue&) = delete;

  virtual void Resume();
  virtual void Suspend();
  virtual bool CanProcessInline(TObject* task);
  virtual void DoIdle();
  virtual void HandleException(TObject* sender, const Exception& e);
  virtual void DoProcessTask(TObject* thread, TObject* task);
  virtual void FreeTask(TObject* task);

  void AddTask(TObject* task);
  bool AddUniqueTask(TObject* task);
  void SetActive(bool value);
  bool GetActive();
  void FreeTasks();
  void ProcessNextTask();

  TQueue& Tasks() { return tasks_; }
  TThreadPool& Pool() { return *pool_; }
  platform::Event& StopEvent() { return stopEvent_; }
  platform::TThreadPriority Priority();
  void SetPriority(platform::TThreadPriority value);
  void SetOnIdle(TNotifyEvent handler);
  void SetOnProcessTask(TProcessTaskEvent handler);
  bool HasWorker();

 private:
  friend class TDispatchQueueWorkerThread;

  TQueue tasks_;
  platform::CriticalSection lock_;
  platform::Event stopEvent_{true, true};
  std::unique_ptr<TThreadPool> pool_;
  std::atomic<platform::TThreadPriority> priority_{platform::tpHighest};
  TDispatchQueueWorkerThread* worker_ = nullptr;  // under lock_
  std::mutex eventsLock_;
  TNotifyEvent onIdle_;
  TProcessTaskEvent onProcessTask_;
  // Set once the worker has let go of the queue; the destructor waits on it.
  platform::Event workerGone_{true, false};
};

using TDispatcherIdleCallback = std::function<void(TThreadPoolDispatchQueue* queue, void* data)>;

class TDispatcher : public TObject {
  FERLO_CLASS(TDispatcher, TObject)
 public:
  TDispatcher() = default;
  ~TDispatcher() override;

  // Created and activated on first use.
  TThreadPoolDispatchQueue* Queue();
  void ProcessTask(TObject* thread, TObject* task);
  void SetIdleCallback(int32_t seconds, TDispatcherIdleCallback callback, void* data);
  // The queue's idle handler while a callback is registered.
  void Idle(TObject* sender);

  int32_t IdleTickCount();
  int32_t IdleSeconds();

 private:
  std::mutex lock_;
  int32_t idleTickCount_ = 0;
  int32_t idleSeconds_ = 0;
  uint32_t lastFreeTick_ = 0;
  TDispatcherIdleCallback onIdle_;
  void* idleData_ = nullptr;
  std::unique_ptr<TThreadPoolDispatchQueue> queue_;
};

// Queue obj as a task when it implements IDispatchTask; otherwise nothing.
void DispatchTask(TObject* obj);
// The same, unless obj is already waiting in the queue.
void DispatchUniqueTask(TObject* obj);
// Registers the idle callback; 0 seconds or no callback removes it.
void SetDispatcherIdleCallback(int32_t seconds, TDispatcherIdleCallback callback, void* data);
// The process-wide dispatcher, or null before first use.
TDispatcher* Dispatcher();
// Library unload: stops and frees the dispatcher, its worker and every pool
// thread. Dispatches made meanwhile are dropped; a later one starts afresh.
void FinalizeDispatcher();

}  // namespace ferlo
