// The two containers the engine's threads hand data through: a queue of
// pointers that can signal waiting consumers, and a byte buffer read by lines.
// Both are growing rings behind their own critical section.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "rtl/object.h"

namespace ferlo {

// First in, first out. Does not own what its entries point to.
class TQueue : public TObject {
  FERLO_CLASS(TQueue, TObject)
 public:
  TQueue() = default;
  ~TQueue() override;
  TQueue(const TQueue&) = delete;
  TQueue& operator=(const TQueue&) = delete;

  void Push(void* p);
  // Appends unless already queued; true when appended.
  bool PushUnique(void* p);
  // False (and p null) when empty.
  bool Pop(void*& p);
  template <class T>
  bool Pop(T*& p) {
    void* v = nullptr;
    bool r = Pop(v);
    p = static_cast<T*>(v);
    return r;
  }
  bool InQueue(void* p);
  // Takes p out wherever it stands, keeping the order of the rest; true when
  // it was queued. For owners whose entries can go away while queued.
  bool Remove(void* p);
  // Read without the lock: may be stale by the time the caller acts on it.
  bool GetEmpty() const;
  int32_t Count();
  void Clear();
  // Manual reset, signalled while the queue holds entries; created on first call.
  platform::Event* GetDataEvent();
  int32_t Capacity();

  // For callers that need several steps under one lock.
  void Enter() { lock_.Enter(); }
  void Leave() { lock_.Leave(); }

 private:
  // Head and tail change only under the lock; they are atomic so that
  // GetEmpty may look without it, hence relaxed order.
  int32_t Head() const { return head_.load(std::memory_order_relaxed); }
  int32_t Tail() const { return tail_.load(std::memory_order_relaxed); }
  void SetHead(int32_t v) { head_.store(v, std::memory_order_relaxed); }
  void SetTail(int32_t v) { tail_.store(v, std::memory_order_relaxed); }
  bool InQueueLocked(void* p) const;
  void PushLocked(void* p);
  void ResetEventIfEmpty();

  int32_t capacity_ = 0;
  std::vector<void*> items_;
  std::unique_ptr<platform::Event> dataEvent_;
  int32_t growBy_ = 0;
  std::atomic<int32_t> head_{0};
  platform::CriticalSection lock_;
  std::atomic<int32_t> tail_{0};
};

// First in, first out bytes with line reading. A line ends at CR LF, LF or a
// lone CR.
class TDataQueue : public TObject {
  FERLO_CLASS(TDataQueue, TObject)
 public:
  static constexpr int32_t kGranularity = 8192;

  TDataQueue() = default;
  ~TDataQueue() override;
  TDataQueue(const TDataQueue&) = delete;
  TDataQueue& operator=(const TDataQueue&) = delete;

  int32_t Write(const void* data, int32_t n);
  int32_t Write(const std::string& data) { return Write(data.data(), static_cast<int32_t>(data.size())); }
  // Copy up to n bytes out; Read consumes them, Peek does not.
  int32_t Read(void* buffer, int32_t n);
  int32_t Peek(void* buffer, int32_t n);
  // One line without its terminator; false (line empty) while no complete line is held.
  bool ReadLine(std::string& line);
  bool PeekLine(std::string& line);
  void Clear();

  int32_t Count();
  int32_t Capacity();

 private:
  int32_t Used() const;
  void Grow(int32_t size);
  int32_t Copy(void* buffer, int32_t n, bool consume);
  bool GetLine(std::string& line, bool consume);

  int32_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  int32_t readPos_ = 0;
  platform::CriticalSection lock_;
  int32_t writePos_ = 0;
  int32_t count_ = 0;
  // A line ended at a CR that was the last byte held: an LF arriving next is
  // the rest of that terminator, not an empty line.
  bool pendingLF_ = false;
};

}  // namespace ferlo
