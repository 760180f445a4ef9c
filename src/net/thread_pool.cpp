/*
 * Runs queued tasks on pool threads that are kept for reuse up to a limit. DispatchTask and
 * DispatchUniqueTask put an object in the queue of the process's one dispatcher; a single worker
 * thread takes it out and hands it to a pool thread, which calls back through the queue's and the
 * dispatcher's handlers to the task's Process. A pool thread then waits idle for its next task, or
 * ends when it is over the limit or the pool shuts down. The thread lists and counts change under
 * threadsLock_, and stop and terminate events wake whoever waits. Shutdown runs from the
 * dispatcher inwards, and each destructor waits for the threads that still use its object.
 */
#include "net/thread_pool.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "net/intervals.h"
#include "platform/hooks.h"
#include "platform/system.h"
#include "rtl/debug_log.h"

namespace ferlo {

namespace {

using platform::Guard;

// The pool thread running on this thread, so that a pool destroyed from one of
// its own tasks does not wait for itself.
thread_local TPoolThread* t_currentPoolThread = nullptr;

// The executable's name without directory and last extension, so "/opt/app/tool.exe" gives "tool".
// A dot in first place is kept, since cutting there would leave nothing.
std::string ApplicationTitle() {
  std::string name = platform::ExecutableFileName();
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name.empty() ? "Ferlo" : name;
}

// Waits up to ms for e, running the calls that wait for the main thread
// meanwhile when they are this thread's to run.
void AwaitServingSynchronize(platform::Event& e, uint32_t ms) {
  // Returns without waiting for e once calls have been run, so callers must loop and test their
  // own condition again.
  if (platform::CheckSynchronize()) return;
  platform::Event& sync = platform::SynchronizeEvent();
  // Calls for another thread's window: nothing here can run them.
  if (sync.IsSet()) {
    // The other event is already set and would end a common wait at once, which would turn the
    // caller's loop into a busy one.
    e.Wait(ms);
    return;
  }
  if (platform::WaitAny({&e, &sync}, ms) == 1) platform::CheckSynchronize();
}

}  // namespace

void ApplicationHandleException(TObject* sender, const Exception& e) {
  // EAbort ends an operation silently, so the user sees no message for it.
  if (dynamic_cast<const EAbort*>(&e)) return;
  std::string text = e.Message();
  // Adds the full stop after a letter or digit, which sort after '.', so "Disk full" becomes "Disk
  // full."; a text ending in '.', '!' or ')' stays as it is.
  if (!text.empty() && text.back() > '.') text += '.';
  platform::MessageBox(text, ApplicationTitle(), platform::MB_OK | platform::MB_ICONERROR);
}

// ---------------------------------------------------------------- TPoolThread

TPoolThread::TPoolThread(TThreadPool* pool) : pool_(pool) {
  DebugLogText("TPoolThread.Create", 8);
  if (pool_) {
    // A thread counts as live from its construction, before it runs or joins threads_, so that the
    // pool's destructor waits for it too. It joins threads_ only in ReActivate.
    Guard g(pool_->threadsLock_);
    ++pool_->liveThreads_;
    counted_.store(true);
  }
}

TPoolThread::~TPoolThread() {
  DebugLogText("TPoolThread.Destroy", 8);
  keep_.store(false);
  // Normally the thread left the pool as Execute ended; this is for one that never ran.
  if (pool_ && (inPool_.load() || queued_.load() || counted_.load())) {
    Guard g(pool_->threadsLock_);
    pool_->DetachLocked(this);
  }
}

// Gives the thread its next task. param_ must be stored before wakeEvent_ is set, because the
// woken thread reads it at once. Clearing reserved_ under the lock ends the hand-out begun by
// DequeueThread and lets ThreadEnded go on.
void TPoolThread::ReActivate(void* param) {
  DebugLogText("TPoolThread.ReActivate", 7);
  Guard g(pool_->threadsLock_);
  param_.store(param);
  if (!inPool_.load()) pool_->AddThreadLocked(this);
  reserved_ = false;
  unreservedEvent_.Set();
  wakeEvent_.Set();
}

// Waits for a task and answers false when the thread has to end: either TerminateEvent was
// signalled, or FreeIdleThreads marked the thread terminated and then woke it.
bool TPoolThread::AwaitData() {
  const uint32_t r = platform::WaitAny({&wakeEvent_, &pool_->terminateEvent_}, platform::kInfinite);
  bool ok = false;
  if (r == 0) {
    wakeEvent_.Reset();
    ok = !Terminated();
  } else {
    Terminate();
  }
  DebugLog("TPoolThread.AwaitData(%d) = %d",
           {static_cast<int32_t>(platform::kInfinite), static_cast<int32_t>(ok)}, 9);
  return ok;
}

// Serves one task per round until AwaitData or RequeueThread says no. Ender is destroyed after the
// catch blocks, so HandleException still runs with the thread in the pool. An Exception that
// reaches this level ends the loop, so the thread takes no further task after it.
void TPoolThread::Execute() {
  DebugLogText("Entering TPoolThread.Execute", 7);
  if (!pool_) return;
  t_currentPoolThread = this;
  // Leaves the pool on every way out, including exceptions of other families.
  struct Ender {
    TPoolThread* t;
    ~Ender() {
      if (t->pool_) t->pool_->ThreadEnded(t);
      t_currentPoolThread = nullptr;
    }
  } ender{this};
  try {
    try {
      while (AwaitData()) {
        DebugLogText("TPoolThread.Execute: Data Available", 7);
        busy_.store(true);
        pool_->DoProcess(this, param_.load());
        busy_.store(false);
        // The task may have destroyed the pool itself.
        if (!pool_ || !pool_->RequeueThread(this)) break;
      }
    } catch (...) {
      DebugLogText("TPoolThread: Calling OleUninitialize", 7);
      throw;
    }
    DebugLogText("TPoolThread: Calling OleUninitialize", 7);
  } catch (const Exception& e) {
    DebugLogText("TPoolThread: Exception", 7);
    if (!Terminated() && pool_) pool_->HandleException(this, e);
  }
  DebugLogText("Leaving TPoolThread.Execute", 7);
}

// ---------------------------------------------------------------- TThreadPool

TThreadPool::TThreadPool(int32_t maxThreads) : maxThreads_(maxThreads < 0 ? 8 : maxThreads) {}

// Shuts the pool down, then waits until liveThreads_ has dropped to zero, or to one when a task of
// this pool is what destroys it.
TThreadPool::~TThreadPool() {
  SetActive(false);
  // Threads that were busy at the shutdown end after their task; they still
  // use this pool until then.
  for (;;) {
    {
      Guard g(threadsLock_);
      TPoolThread* self = t_currentPoolThread;
      const int32_t mine = self && self->pool_ == this && self->counted_.load() ? 1 : 0;
      if (liveThreads_ <= mine) break;
      // Reset under the lock that DetachLocked holds when it sets the event, so a thread leaving
      // right after the count was read still ends the wait below.
      threadLeft_.Reset();
    }
    // A task may be waiting for the main thread, which may be us.
    AwaitServingSynchronize(threadLeft_, 5);
  }
  // Destroyed from one of its own tasks: that thread ends without us.
  if (TPoolThread* self = t_currentPoolThread; self && self->pool_ == this) {
    {
      Guard g(threadsLock_);
      DetachLocked(self);
    }
    // Tells Execute, Ender and the thread's destructor, which all run later, that there is no pool
    // left to report to.
    self->pool_ = nullptr;
  }
}

// Null makes CreateThread build a plain TPoolThread that frees itself when it ends.
TPoolThread* TThreadPool::DoCreateThread(void*) { return nullptr; }

void TThreadPool::DoProcess(TPoolThread* thread, void* param) {
  TPoolProcessEvent handler;
  {
    // The handler is copied and then called without the lock, so a long task does not block
    // SetOnProcess or the other threads that fetch it.
    std::lock_guard<std::mutex> g(eventsLock_);
    handler = onProcess_;
  }
  if (handler) handler(thread, param);
}

void TThreadPool::HandleException(TPoolThread* thread, const Exception& e) {
  TPoolExceptionEvent handler;
  {
    std::lock_guard<std::mutex> g(eventsLock_);
    handler = onException_;
  }
  if (handler)
    handler(thread, e);
  else
    ApplicationHandleException(thread, e);
}

void TThreadPool::SetOnException(TPoolExceptionEvent handler) {
  std::lock_guard<std::mutex> g(eventsLock_);
  onException_ = std::move(handler);
}

void TThreadPool::SetOnProcess(TPoolProcessEvent handler) {
  std::lock_guard<std::mutex> g(eventsLock_);
  onProcess_ = std::move(handler);
}

// Answers a running thread that has no task yet: it waits in AwaitData until the caller's
// ReActivate. When the system has no thread or memory to give, the answer is null, which
// DispatchTask turns into EThreadPool.
TPoolThread* TThreadPool::CreateThread(void* param) {
  DebugLogText("Entering TThreadPool.CreateThread", 9);
  TPoolThread* t = nullptr;
  try {
    t = DoCreateThread(param);
    if (!t) {
      t = new TPoolThread(this);
      t->SetFreeOnTerminate(true);
    }
    t->Resume();
  } catch (const std::system_error&) {
    // No thread to be had (resources); the caller reports it.
    DropUnstarted(t);
    return nullptr;
  } catch (const std::bad_alloc&) {
    DropUnstarted(t);
    return nullptr;
  }
  DebugLog("TThreadPool.CreateThread = %0.8x", {t->ThreadID()}, 8);
  return t;
}

void TThreadPool::DropUnstarted(TPoolThread* t) {
  // Null when the failure came before there was a thread object.
  if (!t) return;
  {
    Guard g(threadsLock_);
    t->reserved_ = false;
    t->unreservedEvent_.Set();
  }
  delete t;
}

// Takes an idle thread for the caller, who must follow with ReActivate. Until then reserved_ keeps
// the thread from ending in ThreadEnded; otherwise a shutdown in between could free it while the
// caller still holds the pointer.
TPoolThread* TThreadPool::DequeueThread() {
  DebugLogText("Entering TThreadPool.DequeueThread", 8);
  TPoolThread* t = nullptr;
  {
    Guard g(threadsLock_);
    if (idleThreads_.Pop(t)) {
      t->queued_.store(false);
      t->reserved_ = true;
      t->unreservedEvent_.Reset();
    }
  }
  if (t) DebugLog("TThreadPool.DequeueThread = %0.8x", {t->ThreadID()}, 7);
  return t;
}

TPoolThread* TThreadPool::WaitForCachedThread(uint32_t ms, bool raiseOnTimeout) {
  return AwaitCachedThread(ms, ms, raiseOnTimeout);
}

// Waits waitMs for an idle thread; ms is only what the log shows. A terminated pool throws even
// when raiseOnTimeout is false.
TPoolThread* TThreadPool::AwaitCachedThread(uint32_t ms, uint32_t waitMs, bool raiseOnTimeout) {
  const uint32_t r = platform::WaitAny({idleThreads_.GetDataEvent(), &terminateEvent_}, waitMs);
  TPoolThread* t = r == 0 ? DequeueThread() : nullptr;
  DebugLog("TThreadPool.WaitForCachedThread(%d): WaitResult = %d", {static_cast<int32_t>(ms), static_cast<int32_t>(r)}, 7);
  if (r == 1) throw EThreadPoolTimeOut("Cannot dispatch on a terminated pool.");
  if (r != 0 && raiseOnTimeout) throw EThreadPoolTimeOut("TimeOut waiting for a free thread");
  // Another dispatcher may have taken the thread first: none then.
  return t;
}

TPoolThread* TThreadPool::DoThreadWait(uint32_t ms) {
  DebugLog("TThreadPool.DispatchTask.DoThreadWait(%d)", {static_cast<int32_t>(ms)}, 10);
  // Only a thread of this pool can become idle: without one the wait would
  // only delay the new thread (the first task of every process by 50 ms).
  bool none;
  {
    Guard g(threadsLock_);
    none = threads_.empty();
  }
  // A wait of 0 still looks at TerminateEvent, so a terminated pool refuses the task here as well.
  return AwaitCachedThread(ms, none ? 0 : ms, false);
}

// Prefers an idle thread and otherwise makes a new one. With a limit of 8 and 3 threads it waits
// up to 50 ms, if WaitForIdleFirst is set; with 8 threads it waits ThreadWaitTimeout and then
// starts a ninth, which ends after its task. With a limit of 0 it creates a thread without
// waiting.
TPoolThread* TThreadPool::DispatchTask(void* param) {
  DebugLogText("TThreadPool.DispatchTask", 7);
  const int32_t n = GetThreadCount();
  const int32_t max = MaxThreads();
  TPoolThread* t = nullptr;
  if (n < max) {
    if (WaitForIdleFirst()) t = DoThreadWait(50);
  } else if (max > 0) {
    // The limit bounds the threads kept, not those running.
    t = DoThreadWait(ThreadWaitTimeout());
  }
  if (!t) t = CreateThread(param);
  if (!t) throw EThreadPool("Dispatch: Cannot create thread.");
  t->ReActivate(param);
  return t;
}

void TThreadPool::AddThreadLocked(TPoolThread* thread) {
  DebugLog("TThreadPool.AddThread(%0.8x)", {thread->ThreadID()}, 8);
  if (std::find(threads_.begin(), threads_.end(), thread) == threads_.end()) threads_.push_back(thread);
  // Compared after the thread was added: with a limit of 8 the eighth thread is kept (8 >= 8) and
  // the ninth is not (8 >= 9 fails).
  thread->keep_.store(static_cast<size_t>(std::max(MaxThreads(), 0)) >= threads_.size());
  thread->inPool_.store(true);
}

// Puts a thread back among the idle ones after its task. False tells Execute to leave its loop,
// because the thread is over the limit or was told to terminate.
bool TThreadPool::RequeueThread(TPoolThread* thread) {
  Guard g(threadsLock_);
  if (!thread->keep_.load() || thread->Terminated()) return false;
  DebugLog("TThreadPool.RequeueThread(%0.8x)", {thread->ThreadID()}, 7);
  thread->queued_.store(true);
  idleThreads_.Push(thread);
  return true;
}

// Needs threadsLock_. queued_, inPool_ and counted_ each mirror one place where the thread is
// recorded; exchanging them makes a second call harmless, as when ThreadEnded is followed by the
// thread's destructor.
void TThreadPool::DetachLocked(TPoolThread* thread, bool uncount) {
  if (thread->queued_.exchange(false)) idleThreads_.Remove(thread);
  if (thread->inPool_.exchange(false)) {
    DebugLogText("TThreadPool.RemoveThread", 6);
    auto it = std::find(threads_.begin(), threads_.end(), thread);
    if (it != threads_.end()) threads_.erase(it);
  }
  if (uncount && thread->counted_.exchange(false)) --liveThreads_;
  // Wakes both waiters, which check different things: AwaitIdleThreadsGone looks at threads_, the
  // pool's destructor at liveThreads_.
  threadLeft_.Set();
}

void TThreadPool::ThreadEnded(TPoolThread* thread) {
  // Whoever holds the thread handed out reactivates it at once; only then may it go.
  for (;;) {
    threadsLock_.Enter();
    // The loop is left with the lock still held, so no dispatcher can reserve the thread between
    // this check and DetachLocked. That is why the lock is entered and left by hand.
    if (!thread->reserved_) break;
    threadsLock_.Leave();
    // Reset and set only under the lock, with reserved_: a release after the
    // check above leaves it set.
    thread->unreservedEvent_.Wait(platform::kInfinite);
  }
  // It still counts as live until its destructor has run (which logs): the
  // pool's destructor waits for that, so nothing of the thread's outlives it.
  DetachLocked(thread, false);
  threadsLock_.Leave();
}

// Asks the idle threads to end but does not wait for them; they stay in threads_ until each has
// passed through ThreadEnded.
void TThreadPool::FreeIdleThreads() {
  DebugLogText("TThreadPool.FreeIdleThreads", 8);
  Guard g(threadsLock_);
  TPoolThread* t;
  while (idleThreads_.Pop(t)) {
    t->queued_.store(false);
    t->keep_.store(false);
    // Must come before the wake-up, since AwaitData tests Terminated once it wakes and would
    // otherwise take the old param_ for a new task.
    t->Terminate();
    t->wakeEvent_.Set();
  }
}

// Empties threads_: idle threads are waited for, busy ones are only told to end after their task.
// One caller at a time does this, and the limit and TerminateEvent are put back as they were
// found.
void TThreadPool::FreeThreads() {
  DebugLogText("TThreadPool.FreeThreads", 4);
  Guard f(freeLock_);
  const bool wasSignalled = terminateEvent_.IsSet();
  terminateEvent_.Set();
  DebugLogText("TThreadPool.FreeThreads(Entered try/finally)", 6);
  const int32_t saved = MaxThreads();
  // Clears keep_ of the listed threads, so a task finishing from now on does not put its thread
  // back among the idle ones.
  SetMaxThreads(0);
  struct Restore {
    TThreadPool* pool;
    int32_t saved;
    bool wasSignalled;
    ~Restore() {
      pool->SetMaxThreads(saved);
      pool->idleThreads_.Clear();
      if (!wasSignalled) pool->terminateEvent_.Reset();
    }
  } restore{this, saved, wasSignalled};
  for (;;) {
    // Set again in each round, because SetActive(true) on another thread may have reset it.
    terminateEvent_.Set();
    // Gives idle threads a moment to leave by themselves; those still listed afterwards are taken
    // out one by one below.
    AwaitIdleThreadsGone(10);
    TPoolThread* t;
    uint32_t id;
    {
      Guard g(threadsLock_);
      if (threads_.empty()) break;
      t = threads_.back();
      threads_.pop_back();
      t->inPool_.store(false);
      if (t->queued_.exchange(false)) idleThreads_.Remove(t);
      id = t->ThreadID();
      if (t->busy_.load()) {
        // It ends after its task and frees itself; nothing here may touch it again.
        DebugLog("TThreadPool.FreeThreads(Dequeing BUSY thread %.8x)", {id}, 8);
        t->SetFreeOnTerminate(true);
        t->Terminate();
        continue;
      }
      DebugLog("TThreadPool.FreeThreads(Freeing thread %.8x)", {id}, 8);
      // Decided before the thread can reach its end, which needs this lock.
      t->SetFreeOnTerminate(false);
      t->Terminate();
    }
    // A suspended thread would never reach its end, and WaitFor would not return.
    if (t->Suspended()) t->Resume();
    t->WaitFor();
    DebugLog("TThreadPool.FreeThreads(Finished waiting for thread %.8x)", {id}, 8);
    delete t;
  }
}

void TThreadPool::AwaitIdleThreadsGone(uint32_t ms) {
  // Idle threads end by themselves once they see TerminateEvent; busy ones
  // only after their task, which nothing here waits for.
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    {
      Guard g(threadsLock_);
      const bool idleLeft = std::any_of(threads_.begin(), threads_.end(), [](TPoolThread* t) { return !t->busy_.load(); });
      if (!idleLeft) return;
      // Reset while the lock is held, so a thread that leaves after the check sets it again and is
      // not missed.
      threadLeft_.Reset();
    }
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFFE to 3 it gives
    // 5.
    const uint32_t spent = platform::GetTickCount() - start;
    if (spent >= ms || !threadLeft_.Wait(ms - spent)) return;
  }
}

void TThreadPool::SetActive(bool value) {
  DebugLog("TThreadPool.SetActive = %d", {static_cast<int32_t>(value)}, 4);
  if (active_.load() == value) return;
  active_.store(value);
  if (!value) FreeThreads();
  // FreeThreads restores TerminateEvent to its earlier state, so it has to be set again here. It
  // stays set while the pool is inactive, which makes AwaitCachedThread throw.
  if (value)
    terminateEvent_.Reset();
  else
    terminateEvent_.Set();
}

void TThreadPool::SetMaxThreads(int32_t value) {
  const int32_t old = maxThreads_.load();
  if (old == value) return;
  maxThreads_.store(value);
  Guard g(threadsLock_);
  // The smaller limit counts in both directions. With six threads, going from 8 to 4 marks the
  // last two to end after their task, and going back to 8 does not keep them after all.
  const int32_t limit = std::min(value, old);
  for (size_t i = 0; i < threads_.size(); ++i) threads_[i]->keep_.store(static_cast<int32_t>(i) < limit);
}

int32_t TThreadPool::GetThreadCount() {
  int32_t n;
  {
    Guard g(threadsLock_);
    n = static_cast<int32_t>(threads_.size());
  }
  DebugLog("TThreadPool.GetThreadCount = %d", {n}, 8);
  return n;
}

// Can exceed GetThreadCount: it includes threads not yet in the list, busy ones FreeThreads took
// out of it, and ended ones whose destructor has not run.
int32_t TThreadPool::LiveThreadCount() {
  Guard g(threadsLock_);
  return liveThreads_;
}

// ---------------------------------------------------------------- dispatch queue

TDispatchQueueWorkerThread::TDispatchQueueWorkerThread(TThreadPoolDispatchQueue* queue) : queue_(queue) {
  SetFreeOnTerminate(true);
  DebugLogText("TDispatchQueueWorkerThread.Create", 6);
}

// Moves tasks from the queue to the pool. The stop event comes first in the list (0), then the
// task event (1); another result, such as a tick passing without either, counts as idle time.
void TDispatchQueueWorkerThread::Execute() {
  DebugLogText("Entering TDispatchQueueWorkerThread.Execute", 7);
  TThreadPoolDispatchQueue* q = queue_;
  SetPriority(q->priority_.load());
  const std::vector<platform::Event*> waits{&q->stopEvent_, q->tasks_.GetDataEvent()};
  for (;;) {
    while (q->GetActive() && !Terminated()) {
      const uint32_t r = platform::WaitAny(waits, kIdleTickMilliseconds);
      if (r == 0) break;
      try {
        if (r == 1)
          q->ProcessNextTask();
        else
          q->DoIdle();
      } catch (const Exception& e) {
        // A task that could not be dispatched must not end the only worker.
        // While the queue shuts down the failure is expected and dropped.
        if (q->GetActive()) q->HandleException(this, e);
      }
    }
    // Resume and Suspend use the same lock, so Resume finds either a worker that will carry on or
    // none, in which case it makes a new one.
    Guard g(q->lock_);
    // Resumed between the wake-up and here: carry on rather than leave the
    // queue active without a worker.
    if (q->GetActive() && !Terminated()) continue;
    q->worker_ = nullptr;
    // Lets the queue's destructor go on. Once the lock is released the queue may be gone, so
    // nothing after this block may use q.
    q->workerGone_.Set();
    break;
  }
  DebugLogText("Leaving TDispatchQueueWorkerThread.Execute", 7);
}

TThreadPoolDispatchQueue::TThreadPoolDispatchQueue() : pool_(std::make_unique<TThreadPool>(8)) {
  // Both handlers point back into this queue, so the pool must not outlive it.
  pool_->SetOnProcess([this](TPoolThread* thread, void* param) { DoProcessTask(thread, static_cast<TObject*>(param)); });
  pool_->SetOnException([this](TPoolThread* thread, const Exception& e) { HandleException(thread, e); });
}

TThreadPoolDispatchQueue::~TThreadPoolDispatchQueue() {
  Suspend();
  FreeTasks();
  // The worker still reads this queue until it has let go of it.
  for (;;) {
    {
      Guard g(lock_);
      // When the worker itself destroys the queue, for instance from an idle handler, waiting for
      // it would never end.
      if (!worker_ || worker_->ThreadID() == platform::CurrentThreadId()) break;
    }
    AwaitServingSynchronize(workerGone_, 2);
  }
  // Waits for the pool threads while the queue's other members still exist, since a running task
  // may come back through DoProcessTask.
  pool_.reset();
}

void TThreadPoolDispatchQueue::Resume() {
  DebugLogText("TThreadPoolDispatchQueue.Resume", 4);
  Guard g(lock_);
  stopEvent_.Reset();
  // A worker that has been told to stop but has not let go yet is used again: its last check under
  // the lock finds the queue active.
  if (!worker_) {
    DebugLogText("TThreadPoolDispatchQueue.CreateWorkerThread", 6);
    workerGone_.Reset();
    worker_ = new TDispatchQueueWorkerThread(this);
  }
  pool_->SetActive(true);
  worker_->Resume();
}

// Does not wait for the worker, which ends when it sees the stop event. Tasks still queued stay
// there for a later Resume.
void TThreadPoolDispatchQueue::Suspend() {
  Guard g(lock_);
  stopEvent_.Set();
  pool_->SetActive(false);
}

// With this answer ProcessNextTask gives the task to the pool. An inline task would run on the
// worker thread, with null as its thread.
bool TThreadPoolDispatchQueue::CanProcessInline(TObject*) { return false; }

void TThreadPoolDispatchQueue::DoIdle() {
  DebugLogText("TThreadPoolDispatchQueue.DoIdle", 9);
  // Runs whenever a whole tick brought no task, so unused pool threads do not outlast a quiet
  // period.
  pool_->FreeIdleThreads();
  TNotifyEvent handler;
  {
    std::lock_guard<std::mutex> g(eventsLock_);
    handler = onIdle_;
  }
  if (!handler) return;
  try {
    handler(this);
  } catch (const Exception& e) {
    HandleException(this, e);
  }
}

void TThreadPoolDispatchQueue::HandleException(TObject* sender, const Exception& e) {
  ApplicationHandleException(sender, e);
}

void TThreadPoolDispatchQueue::DoProcessTask(TObject* thread, TObject* task) {
  DebugLogText("TThreadPoolDispatchQueue.DoProcessTask", 3);
  TProcessTaskEvent handler;
  {
    std::lock_guard<std::mutex> g(eventsLock_);
    handler = onProcessTask_;
  }
  if (!handler) return;
  // Exceptions stop here, so TPoolThread::Execute sees a normal return and the thread can serve
  // further tasks.
  try {
    handler(thread, task);
  } catch (const Exception& e) {
    HandleException(this, e);
  }
}

// Queued tasks are not owned by the queue: dropping one only forgets the pointer.
void TThreadPoolDispatchQueue::FreeTask(TObject*) {}

void TThreadPoolDispatchQueue::AddTask(TObject* task) {
  DebugLogText("TThreadPoolDispatchQueue.AddTask", 4);
  tasks_.Push(task);
}

bool TThreadPoolDispatchQueue::AddUniqueTask(TObject* task) {
  const bool queued = tasks_.PushUnique(task);
  DebugLog("TThreadPoolDispatchQueue.AddUniqueTask = %d", {static_cast<int32_t>(queued)}, 4);
  return queued;
}

bool TThreadPoolDispatchQueue::GetActive() {
  const bool active = !stopEvent_.IsSet() && pool_->Active();
  DebugLog("TThreadPoolDispatchQueue.GetActive = %d", {static_cast<int32_t>(active)}, 10);
  return active;
}

void TThreadPoolDispatchQueue::SetActive(bool value) {
  DebugLog("TThreadPoolDispatchQueue.SetActive = %d", {static_cast<int32_t>(value)}, 7);
  if (value == GetActive()) return;
  if (value)
    Resume();
  else
    Suspend();
}

void TThreadPoolDispatchQueue::FreeTasks() {
  DebugLogText("TThreadPoolDispatchQueue.FreeTasks", 4);
  // Resume and Suspend enter this lock again below, so it has to be re-entrant for its thread.
  Guard g(lock_);
  const bool was = GetActive();
  // Stops the worker from starting on more tasks while the queue is emptied; the earlier state is
  // restored afterwards.
  SetActive(false);
  TObject* task;
  while (tasks_.Pop(task)) FreeTask(task);
  SetActive(was);
}

void TThreadPoolDispatchQueue::ProcessNextTask() {
  DebugLogText("TThreadPoolDispatchQueue.ProcessNextTask", 5);
  TObject* task;
  // The queue may have been emptied by FreeTasks after the worker saw the event.
  if (!tasks_.Pop(task)) return;
  if (CanProcessInline(task)) {
    DoProcessTask(nullptr, task);
    return;
  }
  try {
    pool_->DispatchTask(task);
  } catch (const Exception&) {
    FreeTask(task);
    // The worker's loop catches this and reports it only while the queue is active, so a task
    // refused by a closing pool is dropped without a message.
    throw;
  }
}

platform::TThreadPriority TThreadPoolDispatchQueue::Priority() {
  Guard g(lock_);
  // Without a worker this is the stored value, which the next worker applies as it starts.
  return worker_ ? worker_->Priority() : priority_.load();
}

void TThreadPoolDispatchQueue::SetPriority(platform::TThreadPriority value) {
  Guard g(lock_);
  priority_.store(value);
  if (worker_) worker_->SetPriority(value);
}

void TThreadPoolDispatchQueue::SetOnIdle(TNotifyEvent handler) {
  std::lock_guard<std::mutex> g(eventsLock_);
  onIdle_ = std::move(handler);
}

void TThreadPoolDispatchQueue::SetOnProcessTask(TProcessTaskEvent handler) {
  std::lock_guard<std::mutex> g(eventsLock_);
  onProcessTask_ = std::move(handler);
}

bool TThreadPoolDispatchQueue::HasWorker() {
  Guard g(lock_);
  return worker_ != nullptr;
}

// ---------------------------------------------------------------- TDispatcher

TDispatcher::~TDispatcher() {
  // The queue is moved out under the lock but destroyed after it is released, because that waits
  // for the worker, and an idle tick on the worker needs lock_ in Idle.
  std::unique_ptr<TThreadPoolDispatchQueue> q;
  {
    std::lock_guard<std::mutex> g(lock_);
    q = std::move(queue_);
  }
  q.reset();
}

TThreadPoolDispatchQueue* TDispatcher::Queue() {
  std::lock_guard<std::mutex> g(lock_);
  if (!queue_) {
    auto q = std::make_unique<TThreadPoolDispatchQueue>();
    // Below its limit of 8 threads this pool waits up to 50 ms for an idle one, at the limit 10
    // ms, before it starts another.
    q->Pool().SetWaitForIdleFirst(true);
    q->Pool().SetThreadWaitTimeout(10);
    q->SetOnProcessTask([this](TObject* thread, TObject* task) { ProcessTask(thread, task); });
    q->SetActive(true);
    queue_ = std::move(q);
  }
  return queue_.get();
}

void TDispatcher::ProcessTask(TObject* thread, TObject* task) {
  DebugLogText("Entering TDispatcher.ProcessTask", 6);
  try {
    if (auto* intf = dynamic_cast<IDispatchTask*>(task)) {
      // Holds the task through AddRef and Release while it runs. The Release at the end of this
      // block may destroy it, as TSocketConnection's can, so task must not be used afterwards.
      ComPtr<IDispatchTask> holder(intf);
      holder->Process(dynamic_cast<platform::Thread*>(thread));
    }
  } catch (const Exception& e) {
    // The failure ends here with a log entry, so it does not reach the message box of the queue's
    // HandleException.
    DebugLog("TDispatcher.HandleException: %s", {e.ClassName()}, 0);
  }
  DebugLogText("Leaving TDispatcher.ProcessTask", 6);
}

void TDispatcher::SetIdleCallback(int32_t seconds, TDispatcherIdleCallback callback, void* data) {
  // Fetched before lock_ is taken, because Queue locks the same mutex, which is not recursive.
  TThreadPoolDispatchQueue* q = Queue();
  // Decided before the callback is moved into onIdle_, after which the parameter no longer tells
  // whether there was one.
  const bool on = callback && seconds > 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    onIdle_ = std::move(callback);
    idleData_ = data;
    idleSeconds_ = seconds;
  }
  if (on)
    q->SetOnIdle([this](TObject* sender) { Idle(sender); });
  else
    q->SetOnIdle(nullptr);
}

void TDispatcher::Idle(TObject*) {
  TDispatcherIdleCallback callback;
  void* data = nullptr;
  TThreadPoolDispatchQueue* q;
  {
    std::lock_guard<std::mutex> g(lock_);
    q = queue_.get();
    const int32_t n = idleTickCount_++;
    // The idle time, counted in ticks, has reached the interval.
    constexpr int32_t tickSeconds = kIdleTickMilliseconds / 1000;
    // n counts the earlier ticks, so the current one is added. If a tick were 10 seconds and the
    // interval 30, the sums would be 10, 20 and 30, and the third tick would run the callback.
    if (onIdle_ && n * tickSeconds + tickSeconds >= idleSeconds_) {
      callback = onIdle_;
      data = idleData_;
      idleTickCount_ = 0;
    }
  }
  // Called without lock_, so the callback may use the dispatcher's methods that take it.
  if (callback && q) callback(q, data);
  bool freeIdle = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    const uint32_t now = platform::GetTickCount();
    // True from 30000 ms on; the unsigned difference also holds when the tick count wraps.
    if (now - lastFreeTick_ > 29999) {
      lastFreeTick_ = now;
      freeIdle = true;
    }
  }
  if (freeIdle && q) q->Pool().FreeIdleThreads();
}

int32_t TDispatcher::IdleTickCount() {
  std::lock_guard<std::mutex> g(lock_);
  return idleTickCount_;
}

int32_t TDispatcher::IdleSeconds() {
  std::lock_guard<std::mutex> g(lock_);
  return idleSeconds_;
}

// ---------------------------------------------------------------- process-wide

namespace {

std::mutex g_dispatcherLock;
TDispatcher* g_dispatcher = nullptr;
bool g_finalizing = false;

// Lock held. Null while the dispatcher is being finalized.
TDispatcher* EnsureDispatcher() {
  if (g_finalizing) return nullptr;
  if (!g_dispatcher) g_dispatcher = new TDispatcher;
  return g_dispatcher;
}

// Ignores null, objects that are not an IDispatchTask, and tasks that arrive while the dispatcher
// is being finalized. The queue stores a bare pointer, with no AddRef before ProcessTask, so the
// object must stay alive until then.
void Dispatch(TObject* obj, bool unique) {
  if (!obj || !dynamic_cast<IDispatchTask*>(obj)) return;
  // Held until the task is queued, so FinalizeDispatcher cannot take the dispatcher away in
  // between.
  std::lock_guard<std::mutex> g(g_dispatcherLock);
  TDispatcher* d = EnsureDispatcher();
  if (!d) return;
  TThreadPoolDispatchQueue* q = d->Queue();
  if (unique)
    q->AddUniqueTask(obj);
  else
    q->AddTask(obj);
}

}  // namespace

void DispatchTask(TObject* obj) { Dispatch(obj, false); }

void DispatchUniqueTask(TObject* obj) { Dispatch(obj, true); }

void SetDispatcherIdleCallback(int32_t seconds, TDispatcherIdleCallback callback, void* data) {
  std::lock_guard<std::mutex> g(g_dispatcherLock);
  // Clearing a callback does not create a dispatcher, and with it a worker thread, just to have
  // nothing to call.
  if (!g_dispatcher && (!callback || seconds == 0)) return;
  TDispatcher* d = EnsureDispatcher();
  if (d) d->SetIdleCallback(seconds, std::move(callback), data);
}

// Null until the first task or idle callback creates the dispatcher; asking does not create it.
TDispatcher* Dispatcher() {
  std::lock_guard<std::mutex> g(g_dispatcherLock);
  return g_dispatcher;
}

void FinalizeDispatcher() {
  TDispatcher* d;
  {
    std::lock_guard<std::mutex> g(g_dispatcherLock);
    d = g_dispatcher;
    g_dispatcher = nullptr;
    // Set together with clearing the pointer, so a task still running cannot bring up a second
    // dispatcher during the delete.
    g_finalizing = true;
  }
  // Unlocked: tasks still running may dispatch (they are dropped) while we wait for them.
  delete d;
  std::lock_guard<std::mutex> g(g_dispatcherLock);
  // From here on a new task creates a fresh dispatcher.
  g_finalizing = false;
}

}  // namespace ferlo
