#include "platform/sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/system.h"

namespace ferlo::platform {

namespace {

void WriteOne(int fd) {
  uint64_t one = 1;
  ssize_t r;
  do r = write(fd, &one, sizeof one); while (r < 0 && errno == EINTR);
}

void Drain(int fd) {
  uint64_t v;
  ssize_t r;
  do r = read(fd, &v, sizeof v); while (r < 0 && errno == EINTR);
}

// Each waiting thread has one descriptor that sources poke when the conditions
// it polls for have changed under it (a receive on another thread, a new
// association), so it polls again with the new set. The number itself is a
// plain thread_local, still usable while the thread's other objects go away.
thread_local int t_wakeFd = -1;

struct WakeCloser {
  ~WakeCloser() {
    if (t_wakeFd >= 0) close(t_wakeFd);
    t_wakeFd = -1;
  }
};
thread_local WakeCloser t_wakeCloser;

int ThreadWakeFd() {
  if (t_wakeFd < 0) {
    (void)&t_wakeCloser;  // constructed with the descriptor, so it closes it
    t_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t_wakeFd < 0) throw std::runtime_error("eventfd failed");
  }
  return t_wakeFd;
}

}  // namespace

namespace detail {

EventCore::EventCore(bool manualReset, bool initialState) : manual_(manualReset) {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::runtime_error("eventfd failed");
  if (initialState) Set();
}

EventCore::~EventCore() { close(fd_); }

void EventCore::Set() {
  std::lock_guard<std::mutex> g(m_);
  if (signalled_) return;
  WriteOne(fd_);
  signalled_ = true;
}

void EventCore::Reset() {
  std::lock_guard<std::mutex> g(m_);
  if (!signalled_) return;
  Drain(fd_);
  signalled_ = false;
}

bool EventCore::IsSet() const {
  std::lock_guard<std::mutex> g(m_);
  return signalled_;
}

bool EventCore::TryAcquire() {
  std::lock_guard<std::mutex> g(m_);
  if (!signalled_) return false;
  if (!manual_) {
    Drain(fd_);
    signalled_ = false;
  }
  return true;
}

void EventCore::AddSource(const std::shared_ptr<WaitSource>& source) {
  std::lock_guard<std::mutex> g(m_);
  sources_.emplace_back(source.get(), source);
}

void EventCore::RemoveSource(const WaitSource* source) {
  std::lock_guard<std::mutex> g(m_);
  for (auto it = sources_.begin(); it != sources_.end(); ++it)
    if (it->first == source) {
      sources_.erase(it);
      return;
    }
}

std::vector<std::shared_ptr<WaitSource>> EventCore::Sources() const {
  std::vector<std::shared_ptr<WaitSource>> out;
  std::lock_guard<std::mutex> g(m_);
  out.reserve(sources_.size());
  for (const auto& s : sources_)
    if (auto p = s.second.lock()) out.push_back(std::move(p));
  return out;
}

void EventCore::AddWaiter(int wakeFd) {
  std::lock_guard<std::mutex> g(m_);
  waiters_.push_back(wakeFd);
}

void EventCore::RemoveWaiter(int wakeFd) {
  std::lock_guard<std::mutex> g(m_);
  auto it = std::find(waiters_.begin(), waiters_.end(), wakeFd);
  if (it != waiters_.end()) waiters_.erase(it);
}

void EventCore::WakeWaiters() {
  std::lock_guard<std::mutex> g(m_);
  for (int fd : waiters_) WriteOne(fd);
}

}  // namespace detail

Event::Event(bool manualReset, bool initialState)
    : core_(std::make_shared<detail::EventCore>(manualReset, initialState)) {}

Event::~Event() = default;

bool Event::Wait(uint32_t timeoutMs) { return WaitAny({this}, timeoutMs) == 0; }

namespace {

// Registers the calling thread's wake descriptor with every event of a wait.
class WaiterRegistration {
 public:
  WaiterRegistration(const std::vector<Event*>& events, int wakeFd) : wakeFd_(wakeFd) {
    cores_.reserve(events.size());
    for (Event* e : events) {
      cores_.push_back(e->Core().get());
      cores_.back()->AddWaiter(wakeFd_);
    }
  }
  ~WaiterRegistration() {
    for (auto* c : cores_) c->RemoveWaiter(wakeFd_);
  }

 private:
  int wakeFd_;
  std::vector<detail::EventCore*> cores_;
};

}  // namespace

uint32_t WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs) {
  for (Event* e : events)
    if (!e) return kWaitFailed;
  const uint32_t start = GetTickCount();
  const int wakeFd = ThreadWakeFd();
  WaiterRegistration registration(events, wakeFd);
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<detail::WaitSource>> sources, polled;
  bool lastPass = false;
  for (;;) {
    // Drain pokes first: one that arrives after this is seen by the next poll.
    Drain(wakeFd);
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i]->TryAcquire()) return static_cast<uint32_t>(i);
    if (lastPass) return kWaitTimeout;
    int wait = -1;
    if (timeoutMs != kInfinite) {
      uint32_t elapsed = GetTickCount() - start;
      if (elapsed >= timeoutMs) {
        // One more look at the sockets without blocking, then give up.
        wait = 0;
        lastPass = true;
      } else {
        wait = static_cast<int>(timeoutMs - elapsed);
      }
    }

    fds.clear();
    sources.clear();
    polled.clear();
    for (Event* e : events) fds.push_back({e->Fd(), POLLIN, 0});
    fds.push_back({wakeFd, POLLIN, 0});
    for (Event* e : events)
      for (auto& s : e->Core()->Sources()) sources.push_back(std::move(s));
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    for (auto& s : sources) {
      short bits = 0;
      int fd = s->PollRequest(bits);
      if (fd < 0 || bits == 0) continue;
      fds.push_back({fd, bits, 0});
      polled.push_back(s);
    }

    int r = poll(fds.data(), fds.size(), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    const size_t first = events.size() + 1;
    for (size_t i = 0; i < polled.size(); ++i)
      if (fds[first + i].revents) polled[i]->PollResult(fds[first + i].revents);
    // Another waiter may take an auto-reset signal first; then wait again.
  }
}

}  // namespace ferlo::platform
