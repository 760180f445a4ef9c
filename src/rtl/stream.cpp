/*
 * Implements streams over memory, file handles and strings on top of three primitives: Read, Write
 * and Seek. The primitives report trouble by a short count or -1, while ReadBuffer and WriteBuffer
 * turn a short count into an exception; copying, loading and saving are built on those two. Memory
 * and string streams keep a position of their own that may lie beyond the end, and a later write
 * fills the gap with zeros. In the memory stream size_ never exceeds capacity_, and Reallocate
 * changes only the block and its capacity, leaving size and position to its callers.
 */
#include "rtl/stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtl/format.h"

namespace ferlo {

void RaiseLastOSError(int errorCode) {
  throw EOSError(Format("System Error.  Code: %d.\r\n%s", errorCode, platform::SysErrorMessage(errorCode)),
                 errorCode);
}

// Access value 3 is no valid mode and gives 0, on which the TFileStream constructor refuses to
// open. fmCreate has both low bits clear and would read as fmOpenRead here, so it must be tested
// for beforehand.
uint32_t FileAccessFromMode(uint32_t mode) {
  switch (mode & 3) {
    case fmOpenRead:
      return platform::faRead;
    case fmOpenWrite:
      return platform::faWrite;
    case fmOpenReadWrite:
      return platform::faRead | platform::faWrite;
    default:
      return 0;
  }
}

// fmCreate alone has bits 4-7 clear and so shares nothing.
uint32_t FileShareFromMode(uint32_t mode) {
  switch ((mode >> 4) & 0xF) {
    case 2:  // deny write
      return platform::fsRead;
    case 3:  // deny read
      return platform::fsWrite;
    case 4:  // deny none
      return platform::fsRead | platform::fsWrite;
    default:  // compatibility and exclusive both share nothing
      return 0;
  }
}

// ---- TStream ----

int64_t TStream::Size() {
  // Measures by moving to the end and back, so the position is disturbed for a moment and the
  // stream must be seekable.
  int64_t pos = Seek(0, soFromCurrent);
  int64_t result = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return result;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  // Makes a single Read call, and a short one is an error, not a reason to try again. Bytes that
  // did arrive stay in Buffer and the position stays moved.
  if (Count != 0 && (Count < 0 || Read(Buffer, Count) != Count)) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count != 0 && (Count < 0 || Write(Buffer, Count) != Count)) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  // An empty Source leaves Count at 0, so nothing is copied and 0 is returned.
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  // Also catches a Size of -1 from a source that cannot seek.
  if (Count < 0) throw EReadError("Stream read error");
  constexpr int64_t kMaxBuf = 0xF000;
  // Copies in pieces of at most 0xF000 (61440) bytes: 100000 bytes go as 61440 and then 38560. If
  // a later piece fails, the earlier ones are already written.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(Count, kMaxBuf)));
  int64_t left = Count;
  while (left > 0) {
    int64_t n = std::min(left, kMaxBuf);
    Source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return Count;
}

// ---- TMemoryStream ----

namespace {
constexpr int64_t kMemoryDelta = 0x2000;
// Rounds up to a multiple of 8192: 1 gives 8192, 8192 stays, 8193 gives 16384. The mask works only
// while the delta is a power of two.
int64_t RoundToDelta(int64_t n) { return (n + (kMemoryDelta - 1)) & ~(kMemoryDelta - 1); }
}  // namespace

TMemoryStream::~TMemoryStream() { std::free(memory_); }

void TMemoryStream::Reallocate(int64_t capacity) {
  if (capacity == capacity_) return;
  // Handled apart because realloc with size 0 does not behave the same everywhere.
  if (capacity == 0) {
    std::free(memory_);
    memory_ = nullptr;
    capacity_ = 0;
    return;
  }
  if (static_cast<uint64_t>(capacity) > SIZE_MAX) throw EStreamError("Out of memory while expanding memory stream");
  // The result goes to a local first: when realloc fails the old block is still valid, and memory_
  // must keep pointing to it.
  void* p = std::realloc(memory_, static_cast<size_t>(capacity));
  if (!p) throw EStreamError("Out of memory while expanding memory stream");
  memory_ = static_cast<uint8_t*>(p);
  capacity_ = capacity;
}

void TMemoryStream::SetCapacity(int64_t NewCapacity) {
  // Capacity never drops below the size, so no content is cut off.
  if (NewCapacity < size_) NewCapacity = size_;
  Reallocate(NewCapacity > 0 ? RoundToDelta(NewCapacity) : 0);
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || position_ >= size_) return 0;
  int64_t n = std::min(Count, size_ - position_);
  std::memcpy(Buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Refuses a write whose end would overflow; WriteBuffer reports the 0 as EWriteError.
  if (position_ > INT64_MAX - Count) return 0;
  int64_t end = position_ + Count;
  if (end > size_) {
    // Grows by at least half, so many small writes do not reallocate each time: with 8192 bytes
    // full, one more byte asks for 12288 and gets 16384. A failure throws before size_ or
    // position_ changes.
    if (end > capacity_) Reallocate(RoundToDelta(std::max(end, capacity_ + capacity_ / 2)));
    // A gap left by seeking beyond the end reads as zeros.
    if (position_ > size_) std::memset(memory_ + size_, 0, static_cast<size_t>(position_ - size_));
    size_ = end;
  }
  std::memcpy(memory_ + position_, Buffer, static_cast<size_t>(Count));
  position_ = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soFromBeginning ? 0 : Origin == soFromCurrent ? position_ : size_;
  // A refused move leaves the position alone. With size 10, -3 from the end gives 7 and -11 gives
  // -1. base is never negative, so only a positive Offset can overflow.
  if ((Offset > 0 && base > INT64_MAX - Offset) || base + Offset < 0) return -1;
  position_ = base + Offset;
  return position_;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  if (NewSize == 0) {
    Reallocate(0);
  } else if (NewSize > capacity_) {
    Reallocate(RoundToDelta(NewSize));
  }
  // Needed even without a new block, since an earlier shrink keeps the capacity and leaves old
  // bytes behind the end.
  if (NewSize > size_) std::memset(memory_ + size_, 0, static_cast<size_t>(NewSize - size_));
  size_ = NewSize;
  if (position_ > size_) position_ = size_;
}

void TMemoryStream::Clear() {
  Reallocate(0);
  size_ = 0;
  position_ = 0;
}

// The move constructor swaps with a fresh stream and leaves Other empty; move assignment hands
// Other this stream's former contents.
void TMemoryStream::Swap(TMemoryStream& Other) noexcept {
  std::swap(memory_, Other.memory_);
  std::swap(size_, Other.size_);
  std::swap(position_, Other.position_);
  std::swap(capacity_, Other.capacity_);
}

// Replaces the whole content and reads straight into the block, without moving position_ to the
// end. If the read fails, the new size is already set. A Size of -1 empties this stream and then
// raises EReadError.
void TMemoryStream::LoadFromStream(TStream& Stream) {
  Stream.SetPosition(0);
  int64_t count = Stream.Size();
  SetSize(count);
  if (count != 0) Stream.ReadBuffer(memory_, count);
}

// Writes everything whatever position_ is, starting at the target's current position.
void TMemoryStream::SaveToStream(TStream& Stream) {
  if (size_ != 0) Stream.WriteBuffer(memory_, size_);
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream stream(FileName, fmCreate);
  SaveToStream(stream);
}

// ---- THandleStream / TFileStream ----

int64_t THandleStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t n = platform::ReadFile(handle_, Buffer, Count);
  // A system error becomes 0, the same as end of file; ReadBuffer raises for both.
  return n < 0 ? 0 : n;
}

int64_t THandleStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t n = platform::WriteFile(handle_, Buffer, Count);
  return n < 0 ? 0 : n;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  return platform::SeekFile(handle_, Offset, Origin);
}

void THandleStream::SetSize(int64_t NewSize) {
  // Leaves the position at the new end, unlike the memory stream, which moves it only when it lies
  // beyond.
  if (Seek(NewSize, soFromBeginning) < 0 || !platform::SetEndOfFile(handle_)) RaiseLastOSError(platform::LastError());
}

TFileStream::TFileStream(const std::string& AFileName, uint32_t Mode, uint32_t Rights)
    : THandleStream(platform::InvalidFileHandle), fileName_(AFileName) {
  // The whole mask is compared, because a sharing flag may be added to fmCreate.
  if ((Mode & fmCreate) == fmCreate) {
    handle_ = platform::OpenFile(AFileName, platform::faRead | platform::faWrite, FileShareFromMode(Mode),
                                 platform::CREATE_ALWAYS, false, Rights);
    if (handle_ == platform::InvalidFileHandle) throw EFCreateError(Format("Cannot create file %s", AFileName));
  } else {
    uint32_t access = FileAccessFromMode(Mode);
    // Without valid access handle_ stays invalid, and the check below raises the usual open error.
    // A throwing constructor never reaches the destructor, so no invalid handle is closed.
    if (access != 0)
      handle_ = platform::OpenFile(AFileName, access, FileShareFromMode(Mode), platform::OPEN_EXISTING, false, Rights);
    if (handle_ == platform::InvalidFileHandle) throw EFOpenError(Format("Cannot open file %s", AFileName));
  }
}

TFileStream::~TFileStream() { platform::CloseFile(handle_); }

// ---- TStringStream ----

int64_t TStringStream::Read(void* Buffer, int64_t Count) {
  int64_t size = Size();
  if (Count <= 0 || position_ >= size) return 0;
  int64_t n = std::min(Count, size - position_);
  std::memcpy(Buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TStringStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0 || position_ > INT64_MAX - Count) return 0;
  int64_t end = position_ + Count;
  if (end > Size()) data_.resize(static_cast<size_t>(end));  // a gap fills with zeros
  std::memcpy(data_.data() + position_, Buffer, static_cast<size_t>(Count));
  position_ = end;
  return Count;
}

int64_t TStringStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soFromBeginning ? 0 : Origin == soFromCurrent ? position_ : Size();
  if ((Offset > 0 && base > INT64_MAX - Offset) || base + Offset < 0) return -1;
  position_ = base + Offset;
  return position_;
}

void TStringStream::SetSize(int64_t NewSize) {
  data_.resize(static_cast<size_t>(std::max<int64_t>(NewSize, 0)));
  if (position_ > Size()) position_ = Size();
}

std::string TStringStream::ReadString(int64_t Count) {
  // The inner max covers a position beyond the end, where the remainder would be negative and
  // clamp would get an upper bound below its lower one.
  int64_t n = std::clamp<int64_t>(Count, 0, std::max<int64_t>(Size() - position_, 0));
  if (n == 0) return {};
  std::string result = data_.substr(static_cast<size_t>(position_), static_cast<size_t>(n));
  position_ += n;
  return result;
}

}  // namespace ferlo
