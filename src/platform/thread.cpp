#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include "platform/message_window.h"
#include "platform/system.h"

namespace ferlo::platform {

namespace {

// The synchronize window's own message; the window serves nothing else.
constexpr uint32_t kSyncMessage = WM_USER + 1;

struct SyncRecord {
  const std::function<void()>* method = nullptr;
  std::exception_ptr error;
  bool done = false;
  bool abandoned = false;
};

struct SyncState {
  std::mutex m;
  std::condition_variable cv;  // a record became done
  std::deque<SyncRecord*> pending;
  HWND wnd = 0;
  uint32_t owner = 0;
  Event signal{true, false};  // set while records are pending
};

// Never destroyed: workers may still synchronize while the process shuts down.
SyncState& S() {
  static SyncState* s = new SyncState;
  return *s;
}

void UpdateSignal(SyncState& s) {
  if (s.pending.empty())
    s.signal.Reset();
  else
    s.signal.Set();
}

// Lock held. True when the record was still waiting and is now withdrawn.
bool Withdraw(SyncState& s, SyncRecord* r) {
  auto it = std::find(s.pending.begin(), s.pending.end(), r);
  if (it == s.pending.end()) return false;
  s.pending.erase(it);
  UpdateSignal(s);
  return true;
}

bool IsSyncOwner() {
  SyncState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  return s.wnd != 0 && s.owner == CurrentThreadId();
}

}  // namespace

void InitSynchronize() {
  SyncState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  // A window whose thread has ended is gone; a new owner takes over.
  if (s.wnd != 0 && IsWindow(s.wnd)) return;
  s.wnd = AllocateHWnd([](TMessage& m) {
    if (m.Msg == kSyncMessage) CheckSynchronize();
  });
  s.owner = s.wnd ? CurrentThreadId() : 0;
}

void DoneSynchronize() {
  SyncState& s = S();
  HWND wnd;
  {
    std::lock_guard<std::mutex> g(s.m);
    wnd = s.wnd;
    s.wnd = 0;
    s.owner = 0;
    for (SyncRecord* r : s.pending) {
      r->abandoned = true;
      r->done = true;
    }
    s.pending.clear();
    UpdateSignal(s);
  }
  s.cv.notify_all();
  if (wnd) DeallocateHWnd(wnd);
}

bool CheckSynchronize() {
  SyncState& s = S();
  bool any = false;
  for (;;) {
    SyncRecord* r;
    {
      std::lock_guard<std::mutex> g(s.m);
      if (s.wnd == 0 || s.owner != CurrentThreadId() || s.pending.empty()) return any;
      r = s.pending.front();
      s.pending.pop_front();
      UpdateSignal(s);
    }
    try {
      (*r->method)();
    } catch (...) {
      r->error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> g(s.m);
      r->done = true;  // the waiter may free r from here on
    }
    s.cv.notify_all();
    any = true;
  }
}

Event& SynchronizeEvent() { return S().signal; }

void Thread::Synchronize(Thread*, const std::function<void()>& method) {
  SyncState& s = S();
  const uint32_t me = CurrentThreadId();
  SyncRecord r;
  r.method = &method;
  HWND wnd;
  bool direct;
  {
    std::lock_guard<std::mutex> g(s.m);
    // The main thread runs its own calls, also when the window went with the
    // thread that owned it.
    direct = s.wnd != 0 && s.owner == me;
    if (!direct && IsMainThread() && (s.wnd == 0 || !IsWindow(s.wnd))) direct = true;
    wnd = s.wnd;
    if (!direct) {
      if (wnd == 0) throw ESynchronizeError("Synchronize: no main thread to run the call");
      s.pending.push_back(&r);
      UpdateSignal(s);
    }
  }
  if (direct) {
    method();
    return;
  }
  if (!PostMessage(wnd, kSyncMessage, 0, 0)) {
    std::lock_guard<std::mutex> g(s.m);
    if (Withdraw(s, &r)) throw ESynchronizeError("Synchronize: the main thread is gone");
  }
  {
    std::unique_lock<std::mutex> lk(s.m);
    while (!r.done) {
      if (s.cv.wait_for(lk, std::chrono::milliseconds(200)) != std::cv_status::timeout || r.done) continue;
      // The owner may have ended without taking the call.
      lk.unlock();
      const bool alive = IsWindow(wnd);
      lk.lock();
      if (!alive && Withdraw(s, &r)) throw ESynchronizeError("Synchronize: the main thread is gone");
    }
  }
  if (r.abandoned) throw ESynchronizeError("Synchronize: the main thread is gone");
  if (r.error) std::rethrow_exception(r.error);
}

Thread::Thread(Proc proc, bool createSuspended) : proc_(std::move(proc)) {
  if (IsMainThread()) InitSynchronize();
  if (!createSuspended) Resume();
}

Thread::Thread() {
  if (IsMainThread()) InitSynchronize();
}

Thread::~Thread() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  Terminate();
  WaitFor();
  thread_.join();
}

void Thread::Resume() {
  std::unique_lock<std::mutex> lk(startLock_);
  if (!suspended_.load() || thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
  suspended_.store(false);
  // The id is known once the thread runs; it may not end before we let go.
  startCv_.wait(lk, [this] { return threadId_.load() != 0; });
  launched_ = true;
  startCv_.notify_all();
}

void Thread::Run() {
  {
    std::unique_lock<std::mutex> lk(startLock_);
    threadId_.store(CurrentThreadId());
    startCv_.notify_all();
    startCv_.wait(lk, [this] { return launched_; });
  }
  if (!Terminated()) {
    try {
      Execute();
    } catch (...) {
      std::lock_guard<std::mutex> g(fatalLock_);
      fatal_ = std::current_exception();
    }
  }
  if (FreeOnTerminate()) {
    thread_.detach();
    delete this;
    return;
  }
  finished_.Set();
}

void Thread::Execute() {
  if (proc_) proc_(*this);
}

int32_t Thread::WaitFor() {
  // Never started, or asked from inside: there is nothing to wait for.
  if (Suspended() || ThreadID() == CurrentThreadId()) return ReturnValue();
  if (IsSyncOwner()) {
    std::vector<Event*> waits{&finished_, &SynchronizeEvent()};
    while (WaitAny(waits, kInfinite) != 0) CheckSynchronize();
  } else {
    finished_.Wait();
  }
  return ReturnValue();
}

void Thread::StopAndWait() {
  Terminate();
  WaitFor();
}

std::exception_ptr Thread::FatalException() const {
  std::lock_guard<std::mutex> g(fatalLock_);
  return fatal_;
}

}  // namespace ferlo::platform
