#include "platform/message_window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hooks.h"
#include "platform/sync.h"
#include "platform/system.h"

namespace ferlo::platform {

namespace {

struct ThreadQueue;

struct WindowRec {
  HWND handle = 0;
  WindowProc proc;
  std::shared_ptr<ThreadQueue> owner;
  uint32_t ownerTid = 0;
  int busy = 0;         // procedure calls running on the owner
  bool removed = false;  // destroyed; the last running call lets go of proc
  std::shared_ptr<ThreadQueue> destroyWaiter;
};

struct SendRecord {
  HWND wnd = 0;
  uint32_t msg = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  uint64_t seq = 0;
  intptr_t result = 0;
  bool done = false;
  std::shared_ptr<ThreadQueue> sender;
};

struct PostedMsg {
  HWND wnd;
  uint32_t msg;
  uintptr_t wParam;
  intptr_t lParam;
  uint64_t seq;
};

// One per thread that owns windows, pumps or sends across threads. Everything in
// it is guarded by the registry's mutex; the condition variable wakes only its thread.
struct ThreadQueue {
  explicit ThreadQueue(uint32_t t) : tid(t) {
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::runtime_error("eventfd failed");
  }
  ~ThreadQueue() { close(fd); }
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  uint32_t tid;
  int fd;
  bool signalled = false;
  std::condition_variable cv;
  std::deque<std::shared_ptr<SendRecord>> sent;
  std::deque<PostedMsg> posted;
  uint64_t nextSeq = 0;
};

// One lock for all windows and queues: messages here are few (progress, events),
// and a single lock leaves no lock order to get wrong between sender and owner.
struct Registry {
  std::mutex mu;
  std::unordered_map<HWND, std::shared_ptr<WindowRec>> windows;
  HWND nextHandle = 1;
};

// Never destroyed: threads may still send while the process shuts down.
Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

using Lock = std::unique_lock<std::mutex>;

// Keeps the descriptor readable exactly while something waits. Lock held.
void SyncSignal(ThreadQueue& q) {
  bool want = !q.sent.empty() || !q.posted.empty();
  if (want == q.signalled) return;
  ssize_t r;
  if (want) {
    uint64_t one = 1;
    do r = write(q.fd, &one, sizeof one); while (r < 0 && errno == EINTR);
  } else {
    uint64_t v;
    do r = read(q.fd, &v, sizeof v); while (r < 0 && errno == EINTR);
  }
  q.signalled = want;
}

void Wake(ThreadQueue& q) {
  SyncSignal(q);
  q.cv.notify_all();
}

void Complete(SendRecord& r, intptr_t result) {
  r.result = result;
  r.done = true;
  r.sender->cv.notify_all();
}

std::shared_ptr<WindowRec> Lookup(HWND wnd) {
  auto& reg = R();
  auto it = reg.windows.find(wnd);
  return it == reg.windows.end() ? nullptr : it->second;
}

// Lock held. The record itself lives on while a running call holds it. The
// procedure comes back to be destroyed once the lock is released: its captures
// may reach this very API from their destructors.
WindowProc RemoveWindowLocked(const std::shared_ptr<WindowRec>& rec) {
  R().windows.erase(rec->handle);
  rec->removed = true;
  ThreadQueue& q = *rec->owner;
  for (auto it = q.posted.begin(); it != q.posted.end();)
    it = it->wnd == rec->handle ? q.posted.erase(it) : it + 1;
  for (auto it = q.sent.begin(); it != q.sent.end();) {
    if ((*it)->wnd == rec->handle) {
      Complete(**it, 0);
      it = q.sent.erase(it);
    } else {
      ++it;
    }
  }
  SyncSignal(q);
  WindowProc proc;
  if (rec->busy == 0) proc = std::exchange(rec->proc, nullptr);
  return proc;
}

void ReleaseQueue(const std::shared_ptr<ThreadQueue>& q);

struct QueueHolder {
  std::shared_ptr<ThreadQueue> q;
  ~QueueHolder();
};

thread_local bool t_queueGone = false;
thread_local QueueHolder t_holder;

QueueHolder::~QueueHolder() {
  t_queueGone = true;
  if (q) ReleaseQueue(q);
}

// The calling thread's queue. After the thread's own queue has gone (thread-local
// destructors running) a throw-away one still lets a send wait for its answer.
std::shared_ptr<ThreadQueue> Me() {
  if (t_queueGone) return std::make_shared<ThreadQueue>(CurrentThreadId());
  if (!t_holder.q) t_holder.q = std::make_shared<ThreadQueue>(CurrentThreadId());
  return t_holder.q;
}

// The thread ends: its windows go, and whoever waits on it is released.
void ReleaseQueue(const std::shared_ptr<ThreadQueue>& q) {
  std::vector<WindowProc> procs;
  Lock lk(R().mu);
  std::vector<std::shared_ptr<WindowRec>> owned;
  for (auto& [h, rec] : R().windows)
    if (rec->owner == q) owned.push_back(rec);
  for (auto& rec : owned) procs.push_back(RemoveWindowLocked(rec));
  for (auto& r : q->sent) Complete(*r, 0);
  q->sent.clear();
  q->posted.clear();
  SyncSignal(*q);
}

// Runs a procedure with the lock released; the lock is held again on return,
// also when the procedure throws.
void CallProc(Lock& lk, const std::shared_ptr<WindowRec>& rec, TMessage& m) {
  struct Relock {
    Lock& lk;
    WindowRec& rec;
    ~Relock() {
      lk.lock();
      if (--rec.busy != 0) return;
      if (rec.destroyWaiter) rec.destroyWaiter->cv.notify_all();
      if (rec.removed && rec.proc) {
        // Destroyed from inside its own procedure: let go of it now, unlocked.
        WindowProc proc = std::exchange(rec.proc, nullptr);
        lk.unlock();
        proc = nullptr;
        lk.lock();
      }
    }
  };
  ++rec->busy;
  lk.unlock();
  Relock relock{lk, *rec};
  if (rec->proc)
    rec->proc(m);
  else
    m.Result = DefWindowProc(rec->handle, m.Msg, m.WParam, m.LParam);
}

// A message another thread sent us; its exceptions stay here. Lock held.
void HandleSent(Lock& lk, const std::shared_ptr<SendRecord>& r) {
  intptr_t result = 0;
  if (auto rec = Lookup(r->wnd)) {
    TMessage m{r->msg, r->wParam, r->lParam, 0};
    try {
      CallProc(lk, rec, m);
      result = m.Result;
    } catch (...) {
      ReportSwallowedError("MessageWindow.Send");
      result = 0;
    }
  }
  Complete(*r, result);
}

// Takes the first incoming sent message, if any, and handles it. Lock held.
bool ServeOneSent(Lock& lk, ThreadQueue& me) {
  if (me.sent.empty()) return false;
  auto r = me.sent.front();
  me.sent.pop_front();
  SyncSignal(me);
  HandleSent(lk, r);
  return true;
}

}  // namespace

HWND AllocateHWnd(WindowProc proc) {
  if (t_queueGone) return 0;
  auto me = Me();
  auto rec = std::make_shared<WindowRec>();
  rec->proc = std::move(proc);
  rec->owner = me;
  rec->ownerTid = me->tid;
  Lock lk(R().mu);
  rec->handle = R().nextHandle++;
  R().windows.emplace(rec->handle, rec);
  return rec->handle;
}

void DeallocateHWnd(HWND wnd) {
  auto me = Me();
  WindowProc proc;
  Lock lk(R().mu);
  auto rec = Lookup(wnd);
  if (!rec) return;
  proc = RemoveWindowLocked(rec);
  // On the owner the running call, if any, is further up this very stack.
  if (rec->owner == me || rec->busy == 0) return;
  rec->destroyWaiter = me;
  while (rec->busy > 0)
    if (!ServeOneSent(lk, *me)) me->cv.wait(lk);
  rec->destroyWaiter.reset();
}

bool IsWindow(HWND wnd) {
  Lock lk(R().mu);
  return Lookup(wnd) != nullptr;
}

uint32_t WindowThread(HWND wnd) {
  Lock lk(R().mu);
  auto rec = Lookup(wnd);
  return rec ? rec->ownerTid : 0;
}

intptr_t SendMessage(HWND wnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  auto me = Me();
  Lock lk(R().mu);
  auto rec = Lookup(wnd);
  if (!rec) return 0;
  if (rec->owner == me) {
    TMessage m{msg, wParam, lParam, 0};
    CallProc(lk, rec, m);
    return m.Result;
  }
  auto r = std::make_shared<SendRecord>();
  r->wnd = wnd;
  r->msg = msg;
  r->wParam = wParam;
  r->lParam = lParam;
  r->sender = me;
  ThreadQueue& owner = *rec->owner;
  r->seq = owner.nextSeq++;
  owner.sent.push_back(r);
  Wake(owner);
  rec.reset();
  while (!r->done)
    if (!ServeOneSent(lk, *me)) me->cv.wait(lk);
  return r->result;
}

bool PostMessage(HWND wnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  Lock lk(R().mu);
  auto rec = Lookup(wnd);
  if (!rec) return false;
  ThreadQueue& owner = *rec->owner;
  owner.posted.push_back({wnd, msg, wParam, lParam, owner.nextSeq++});
  Wake(owner);
  return true;
}

intptr_t DefWindowProc(HWND wnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // Agree to end the session, like the system's default.
  return msg == WM_QUERYENDSESSION ? 1 : 0;
}

int ProcessMessages() {
  auto me = Me();
  Lock lk(R().mu);
  const uint64_t limit = me->nextSeq;
  int count = 0;
  for (;;) {
    if (!me->sent.empty() && me->sent.front()->seq < limit) {
      ServeOneSent(lk, *me);
      ++count;
      continue;
    }
    if (!me->posted.empty() && me->posted.front().seq < limit) {
      PostedMsg p = me->posted.front();
      me->posted.pop_front();
      SyncSignal(*me);
      if (auto rec = Lookup(p.wnd)) {
        TMessage m{p.msg, p.wParam, p.lParam, 0};
        ++count;
        CallProc(lk, rec, m);
      }
      continue;
    }
    return count;
  }
}

bool WaitMessage(uint32_t timeoutMs) {
  auto me = Me();
  Lock lk(R().mu);
  auto waiting = [&] { return !me->sent.empty() || !me->posted.empty(); };
  if (timeoutMs == kInfinite) {
    me->cv.wait(lk, waiting);
    return true;
  }
  return me->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), waiting);
}

int MessageQueueFd() { return Me()->fd; }

}  // namespace ferlo::platform
