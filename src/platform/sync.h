// Locks, interlocked counts, events and waits: what the engine's threads share.
#pragma once
#include <atomic>
#include <cstdint>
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

// An event object backed by an eventfd, so that waits can poll it together with
// sockets and a GUI loop can watch it. Manual-reset events stay signalled until
// Reset; auto-reset events release exactly one waiter per Set.
class Event {
 public:
  explicit Event(bool manualReset = true, bool initialState = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  bool ManualReset() const { return manual_; }
  // Waits up to timeoutMs; true when signalled (and, for auto-reset, consumed).
  bool Wait(uint32_t timeoutMs = kInfinite);

  // For waits: the descriptor is readable while the event is signalled.
  int Fd() const { return fd_; }
  // Auto-reset: takes the signal if it is still there. Manual: tells whether set.
  bool TryAcquire();

 private:
  int fd_;
  bool manual_;
  mutable std::mutex m_;
  bool signalled_ = false;
};

// WaitForMultipleObjects with bWaitAll = FALSE: the index of the first signalled
// event in the list (auto-reset ones are consumed), or kWaitTimeout.
uint32_t WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs);

}  // namespace ferlo::platform
