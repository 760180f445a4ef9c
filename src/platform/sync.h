// Locks, interlocked counts, events and waits: what the engine's threads share.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ferlo::platform {

// Recursive, like the critical sections the engine was written for.
class CriticalSection {
 public:
  void Enter() { m_.lock(); }
  bool TryEnter() { return m_.try_lock(); }
  void Leave() { m_.unlock(); }
  // For std::lock_guard / std::unique_lock.
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

using Guard = std::lock_guard<CriticalSection>;

inline int32_t InterlockedIncrement(std::atomic<int32_t>& v) { return ++v; }
inline int32_t InterlockedDecrement(std::atomic<int32_t>& v) { return --v; }
inline int32_t InterlockedExchange(std::atomic<int32_t>& v, int32_t n) { return v.exchange(n); }

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitTimeout = 258;  // WAIT_TIMEOUT
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

namespace detail {

// Something a wait has to watch besides the event itself: a socket whose
// network events or pending overlapped transfer signal the event. The wait asks
// for the descriptor and exactly the conditions that can still be recorded, and
// hands back what poll saw; the source records it and signals its events.
class WaitSource {
 public:
  virtual ~WaitSource() = default;
  // The descriptor to poll and its poll bits, or -1 when nothing is to be watched now.
  virtual int PollRequest(short& events) = 0;
  virtual void PollResult(short revents) = 0;
};

// The shared part of an Event. Sockets keep it alive through their association,
// so an event destroyed while a socket still names it never dangles.
class EventCore {
 public:
  EventCore(bool manualReset, bool initialState);
  ~EventCore();
  EventCore(const EventCore&) = delete;
  EventCore& operator=(const EventCore&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  bool TryAcquire();
  bool ManualReset() const { return manual_; }
  int Fd() const { return fd_; }

  // One entry per association (a socket may appear more than once).
  void AddSource(const std::shared_ptr<WaitSource>& source);
  void RemoveSource(const WaitSource* source);
  std::vector<std::shared_ptr<WaitSource>> Sources() const;

  // Threads waiting on this event register a wake descriptor; a source whose
  // conditions change pokes them so they poll the new conditions.
  void AddWaiter(int wakeFd);
  void RemoveWaiter(int wakeFd);
  void WakeWaiters();

 private:
  int fd_;
  bool manual_;
  mutable std::mutex m_;
  bool signalled_ = false;
  std::vector<std::pair<const WaitSource*, std::weak_ptr<WaitSource>>> sources_;
  std::vector<int> waiters_;
};

}  // namespace detail

// An event object backed by an eventfd, so that waits can poll it together with
// sockets and a GUI loop can watch it. Manual-reset events stay signalled until
// Reset; auto-reset events release exactly one waiter per Set. An event that is
// associated with sockets (WSAEventSelect, overlapped transfers) is also
// signalled by a wait or an enumeration that finds one of their conditions met;
// IsSet alone does not look at the sockets.
class Event {
 public:
  explicit Event(bool manualReset = true, bool initialState = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() { core_->Set(); }
  void Reset() { core_->Reset(); }
  bool IsSet() const { return core_->IsSet(); }
  bool ManualReset() const { return core_->ManualReset(); }
  // Waits up to timeoutMs; true when signalled (and, for auto-reset, consumed).
  bool Wait(uint32_t timeoutMs = kInfinite);

  // For waits: the descriptor is readable while the event is signalled.
  int Fd() const { return core_->Fd(); }
  // Auto-reset: takes the signal if it is still there. Manual: tells whether set.
  bool TryAcquire() { return core_->TryAcquire(); }

  const std::shared_ptr<detail::EventCore>& Core() const { return core_; }

 private:
  std::shared_ptr<detail::EventCore> core_;
};

// WaitForMultipleObjects with bWaitAll = FALSE: the index of the first signalled
// event in the list (auto-reset ones are consumed), or kWaitTimeout. Sockets
// associated with the events are polled for their enabled, not yet reported
// conditions only, so an idle connection costs no CPU. A time-out of 0 still
// looks at the sockets once.
uint32_t WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs);

}  // namespace ferlo::platform
