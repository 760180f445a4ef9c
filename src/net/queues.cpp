/*
 * Two ring buffers that let threads hand work to one another: one holds untyped pointers, the
 * other bytes that can be taken in blocks or as text lines. In both, equal start and end positions
 * mean empty, so each grows before its last slot would make the positions meet. Storage is
 * allocated on the first write and given up by clearing. Pointer queues can also keep an event in
 * step with their contents, so a consumer can wait on it and then pop. Line reading and writing in
 * the byte queue share one flag that joins a CR LF pair split between two writes.
 */
#include "net/queues.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "rtl/debug_log.h"

namespace ferlo {

// ---------------------------------------------------------------- TQueue

TQueue::~TQueue() = default;

// The caller holds lock_. The pointer is stored as it is, null and duplicates included, and the
// queue never frees what it points to.
void TQueue::PushLocked(void* p) {
  if (capacity_ == 0) {
    capacity_ = 4;
    items_.assign(4, nullptr);
    SetHead(0);
    SetTail(0);
  }
  int32_t tail = Tail();
  items_[tail] = p;
  tail = tail + 1 == capacity_ ? 0 : tail + 1;
  const int32_t head = Head();
  // With capacity 4 and head 2, the fourth push brings tail round to 2. The items at 2, 3, 0 and 1
  // are copied in that order to slots 0 to 3 of the larger ring, head becomes 0 and tail 4.
  if (tail == head) {
    // Full: grow at once, so that equal indexes keep meaning empty.
    if (growBy_ == 0) growBy_ = capacity_ > 64 ? capacity_ / 4 : capacity_ > 8 ? 16 : 4;
    std::vector<void*> ring(static_cast<size_t>(capacity_) + growBy_, nullptr);
    auto next = std::copy(items_.begin() + head, items_.end(), ring.begin());
    std::copy(items_.begin(), items_.begin() + tail, next);
    items_.swap(ring);
    SetHead(0);
    tail = capacity_;
    capacity_ += growBy_;
  }
  SetTail(tail);
  if (dataEvent_) dataEvent_->Set();
}

void TQueue::Push(void* p) {
  DebugLogText("TQueue.Push", 9);
  platform::Guard g(lock_);
  PushLocked(p);
}

// Called with lock_ held, so that no push can slip in between the test and the reset and have its
// signal wiped out.
void TQueue::ResetEventIfEmpty() {
  if (dataEvent_ && Head() == Tail()) dataEvent_->Reset();
}

// Tell an empty queue by the result, not by p, since a null pointer can be queued too.
bool TQueue::Pop(void*& p) {
  bool result;
  {
    platform::Guard g(lock_);
    const int32_t head = Head();
    if (head == Tail()) {
      p = nullptr;
      result = false;
    } else {
      p = items_[head];
      SetHead(head + 1 == capacity_ ? 0 : head + 1);
      ResetEventIfEmpty();
      result = true;
    }
  }
  DebugLog("TQueue.Pop = %d", {static_cast<int32_t>(result)}, 9);
  return result;
}

bool TQueue::InQueueLocked(void* p) const {
  int32_t i = Head();
  const int32_t tail = Tail();
  while (i != tail) {
    if (items_[i] == p) return true;
    i = i + 1 == capacity_ ? 0 : i + 1;
  }
  return false;
}

bool TQueue::InQueue(void* p) {
  bool result;
  {
    platform::Guard g(lock_);
    result = InQueueLocked(p);
  }
  DebugLog("TQueue.InQueue = %d", {static_cast<int32_t>(result)}, 10);
  return result;
}

// One hold of the lock covers both test and push, so two threads can't both add p. InQueue and
// Push take lock_ again, which therefore has to be reentrant.
bool TQueue::PushUnique(void* p) {
  bool pushed = false;
  {
    platform::Guard g(lock_);
    if (!InQueue(p)) {
      Push(p);
      pushed = true;
    }
  }
  DebugLog("TQueue.PushUnique = %d", {static_cast<int32_t>(pushed)}, 9);
  return pushed;
}

// Drops only the first occurrence and keeps the order of the rest, which are packed from slot 0 of
// a ring of the same size.
bool TQueue::Remove(void* p) {
  platform::Guard g(lock_);
  if (!InQueueLocked(p)) return false;
  std::vector<void*> ring(items_.size(), nullptr);
  int32_t n = 0;
  bool removed = false;
  for (int32_t i = Head(), tail = Tail(); i != tail; i = i + 1 == capacity_ ? 0 : i + 1) {
    if (!removed && items_[i] == p) {
      removed = true;
      continue;
    }
    ring[n++] = items_[i];
  }
  items_.swap(ring);
  SetHead(0);
  SetTail(n);
  ResetEventIfEmpty();
  return true;
}

// Takes no lock, so the answer may be out of date by the time the caller acts on it.
bool TQueue::GetEmpty() const {
  const bool empty = Head() == Tail();
  DebugLog("TQueue.GetEmpty = %d", {static_cast<int32_t>(empty)}, 10);
  return empty;
}

int32_t TQueue::Count() {
  platform::Guard g(lock_);
  // Negative once the ring has wrapped: head 3 and tail 1 with capacity 4 give -2, so 2 items.
  int32_t n = Tail() - Head();
  if (n < 0) n += capacity_;
  return n;
}

void TQueue::Clear() {
  platform::Guard g(lock_);
  SetHead(0);
  SetTail(0);
  std::vector<void*>().swap(items_);
  capacity_ = 0;
  if (dataEvent_) dataEvent_->Reset();
}

// Created on first request, signalled if items are already waiting. The queue owns the event, so
// the pointer is good only as long as the queue lives.
platform::Event* TQueue::GetDataEvent() {
  platform::Guard g(lock_);
  if (!dataEvent_) dataEvent_ = std::make_unique<platform::Event>(true, Head() != Tail());
  return dataEvent_.get();
}

int32_t TQueue::Capacity() {
  platform::Guard g(lock_);
  return capacity_;
}

// ---------------------------------------------------------------- TDataQueue

TDataQueue::~TDataQueue() {
  if (count_ != 0) DebugLog("DataQueue error: %d bytes left over", {count_}, 2);
  Clear();
}

int32_t TDataQueue::Used() const {
  int32_t used = writePos_ - readPos_;
  if (used < 0) used += capacity_;
  return used;
}

// Needs lock_ held and a size above the bytes held, or the write position would fall outside the
// block. The block is allocated before any member changes, so a failed allocation leaves the
// contents intact.
void TDataQueue::Grow(int32_t size) {
  const int32_t held = Used();
  const int32_t capacity = (size + kGranularity - 1) / kGranularity * kGranularity;
  std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(capacity)]);
  if (held > 0) {
    if (readPos_ < writePos_) {
      std::memcpy(block.get(), buffer_.get() + readPos_, static_cast<size_t>(held));
    } else {
      const int32_t first = capacity_ - readPos_;
      std::memcpy(block.get(), buffer_.get() + readPos_, static_cast<size_t>(first));
      std::memcpy(block.get() + first, buffer_.get(), static_cast<size_t>(writePos_));
    }
  }
  buffer_ = std::move(block);
  capacity_ = capacity;
  readPos_ = 0;
  writePos_ = held;
}

int32_t TDataQueue::Write(const void* data, int32_t n) {
  if (n <= 0 || !data) return 0;
  const int32_t accepted = n;
  auto src = static_cast<const uint8_t*>(data);
  platform::Guard g(lock_);
  // The last line taken ended in a CR with nothing after it. An LF arriving first now belongs to
  // that line end and is dropped, but still counts as accepted.
  if (pendingLF_) {
    pendingLF_ = false;
    if (src[0] == '\n') {
      ++src;
      if (--n == 0) return accepted;
    }
  }
  const int32_t used = Used();
  // Also true while capacity_ is 0, so the modulo below never divides by zero. The sum is 64-bit
  // because two large counts could overflow 32 bits.
  if (static_cast<int64_t>(used) + n >= capacity_) {
    // Keep a byte free: equal positions mean empty.
    const int64_t want = static_cast<int64_t>(used) + n + 1;
    // Leaves room for the rounding up in Grow, which is done in 32 bits.
    if (want > std::numeric_limits<int32_t>::max() - kGranularity) throw std::bad_alloc();
    Grow(static_cast<int32_t>(want));
  }
  // With capacity 16 and write position 14, 5 bytes go in as 2 at the end and 3 at the start,
  // leaving the position at 3.
  const int32_t first = std::min(n, capacity_ - writePos_);
  std::memcpy(buffer_.get() + writePos_, src, static_cast<size_t>(first));
  if (n > first) std::memcpy(buffer_.get(), src + first, static_cast<size_t>(n - first));
  writePos_ = (writePos_ + n) % capacity_;
  count_ += n;
  return accepted;
}

// Returns what is there, up to n, without waiting; 0 when empty.
int32_t TDataQueue::Copy(void* buffer, int32_t n, bool consume) {
  platform::Guard g(lock_);
  n = std::min(n, Used());
  if (n <= 0) return 0;
  auto dst = static_cast<uint8_t*>(buffer);
  const int32_t first = std::min(n, capacity_ - readPos_);
  std::memcpy(dst, buffer_.get() + readPos_, static_cast<size_t>(first));
  if (n > first) std::memcpy(dst + first, buffer_.get(), static_cast<size_t>(n - first));
  if (consume) {
    readPos_ = (readPos_ + n) % capacity_;
    count_ -= n;
  }
  return n;
}

int32_t TDataQueue::Read(void* buffer, int32_t n) { return Copy(buffer, n, true); }
int32_t TDataQueue::Peek(void* buffer, int32_t n) { return Copy(buffer, n, false); }

// False leaves line empty and the bytes of an unfinished line in the queue, to be completed by
// later writes.
bool TDataQueue::GetLine(std::string& line, bool consume) {
  line.clear();
  platform::Guard g(lock_);
  if (readPos_ == writePos_) return false;
  // The searches below need the bytes in one contiguous run.
  if (readPos_ > writePos_) Grow(capacity_);  // linearise, same size
  const uint8_t* begin = buffer_.get() + readPos_;
  const uint8_t* end = buffer_.get() + writePos_;
  // The first CR or LF: two memchr passes, the second bounded by the first.
  const size_t held = static_cast<size_t>(end - begin);
  const uint8_t* eol = static_cast<const uint8_t*>(std::memchr(begin, '\n', held));
  // For "ab\r\ncd" the LF is found at 3, then the CR at 2, so the line is "ab".
  if (const void* cr = std::memchr(begin, '\r', static_cast<size_t>((eol ? eol : end) - begin)))
    eol = static_cast<const uint8_t*>(cr);
  if (!eol) return false;
  line.assign(reinterpret_cast<const char*>(begin), static_cast<size_t>(eol - begin));
  if (!consume) return true;
  const uint8_t* p = eol;
  if (*p == '\r') ++p;
  if (p < end && *p == '\n') ++p;
  // A CR that ends the bytes held may be the first half of CR LF.
  pendingLF_ = p == end && p[-1] == '\r';
  const int32_t consumed = static_cast<int32_t>(p - begin);
  // No wrap is needed, as the bytes are contiguous here and the position can at most reach
  // writePos_.
  readPos_ += consumed;
  count_ -= consumed;
  return true;
}

bool TDataQueue::ReadLine(std::string& line) { return GetLine(line, true); }
bool TDataQueue::PeekLine(std::string& line) { return GetLine(line, false); }

void TDataQueue::Clear() {
  platform::Guard g(lock_);
  readPos_ = writePos_ = count_ = 0;
  buffer_.reset();
  capacity_ = 0;
  // Otherwise a leading LF in the next, unrelated data would be swallowed.
  pendingLF_ = false;
}

int32_t TDataQueue::Count() {
  platform::Guard g(lock_);
  return count_;
}

int32_t TDataQueue::Capacity() {
  platform::Guard g(lock_);
  return capacity_;
}

}  // namespace ferlo
