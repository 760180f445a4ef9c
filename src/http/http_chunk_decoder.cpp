/*
 * Takes the chunk framing off an HTTP body and passes the data on to a target stream. Write runs a
 * state machine over size line, data and line end, and keeps its state between calls, so a piece
 * may break off anywhere. While chunk data is due, a caller may instead put bytes into the target
 * itself, asking DirectRoom first and reporting them to WroteDirectly. After a failure, further
 * writes answer 0.
 */
#include "http/http_chunk_decoder.h"

#include <algorithm>
#include <limits>

namespace ferlo {

namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

THTTPChunkDecoderStream::THTTPChunkDecoderStream(TStream* target, bool ownsTarget)
    : ownsTarget_(ownsTarget), target_(target) {}

THTTPChunkDecoderStream::~THTTPChunkDecoderStream() {
  if (ownsTarget_) delete target_;
}

bool THTTPChunkDecoderStream::Fail(const char* text) {
  ErrorText = text;
  pending_.Clear();
  return false;
}

int64_t THTTPChunkDecoderStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || finished_) return count > 0 ? count : 0;
  if (Failed()) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  const uint8_t* end = p + count;
  while (p < end && !finished_) {
    switch (state_) {
      case dsSize: {
        const int v = HexValue(*p);
        if (v >= 0) {
          // Leading zeros are allowed; a size beyond 63 bits is not.
          if (size_ > (INT64_MAX >> 4)) return Fail("Invalid chunk size: more than 63 bits"), 0;
          // For "1A" size_ goes from 0 to 1 to 26. The check above keeps the result within
          // INT64_MAX even when the digit is 15.
          size_ = size_ * 16 + v;
          ++digits_;
          ++p;
          break;
        }
        // A size of 0 is valid and ends the body, so an empty line is told apart by its digit
        // count.
        if (digits_ == 0) return Fail("Invalid chunk size line"), 0;
        if (*p == ';' || *p == ' ' || *p == '\t') {
          state_ = dsExtension;
        } else if (*p == '\r') {
          state_ = dsSizeLF;
          ++p;
        } else if (*p == '\n') {
          state_ = dsSizeLF;
        } else {
          return Fail("Invalid chunk size line"), 0;
        }
        break;
      }
      case dsExtension: {
        // Extensions mean nothing to us: skipped, but not without limit.
        const uint8_t* nl = std::find_if(p, end, [](uint8_t c) { return c == '\r' || c == '\n'; });
        const int64_t skipped = nl - p;
        if (pending_.Size() + skipped > MaxSizeLine) return Fail("Invalid chunk size line: too long"), 0;
        // Only the size of pending_ matters: it adds up the skipped bytes over several writes, and
        // none are copied into it.
        pending_.SetSize(pending_.Size() + skipped);
        p = nl;
        if (p < end) {
          state_ = dsSizeLF;
          if (*p == '\r') ++p;
        }
        break;
      }
      case dsSizeLF:
        // A CR may stand alone at the end of a piece; the LF belongs to it.
        if (*p == '\n') ++p;
        pending_.Clear();
        if (size_ == 0) {
          finished_ = true;
          break;
        }
        remaining_ = size_;
        chunk_ = size_;
        state_ = dsData;
        break;
      case dsData: {
        const int64_t n = std::min<int64_t>(remaining_, end - p);
        const int64_t written = target_ ? target_->Write(p, n) : 0;
        // n is at least 1 here, so a null target fails as well. Bytes of a short write are not
        // added to decoded_.
        if (written != n) return Fail("Stream write error"), 0;
        decoded_ += n;
        remaining_ -= n;
        p += n;
        if (remaining_ == 0) state_ = dsDataCR;
        break;
      }
      case dsDataCR:
        if (*p == '\r') {
          state_ = dsDataLF;
          ++p;
        } else if (*p == '\n') {
          state_ = dsDataLF;
        } else {
          return Fail("Invalid chunk: no line end after its data"), 0;
        }
        break;
      case dsDataLF:
        if (*p == '\n') ++p;
        // Both must be reset before dsSize takes digits again, or the next size would grow from
        // the old one.
        size_ = 0;
        digits_ = 0;
        state_ = dsSize;
        break;
    }
  }
  // Whatever follows the last chunk (trailers) is dropped.
  return count;
}

int64_t THTTPChunkDecoderStream::DirectRoom() {
  return !finished_ && !Failed() && target_ && state_ == dsData ? remaining_ : 0;
}

// Does the bookkeeping of dsData for bytes that did not pass through Write; a count beyond the
// chunk is cut to its rest.
void THTTPChunkDecoderStream::WroteDirectly(int64_t count) {
  if (count <= 0 || state_ != dsData) return;
  count = std::min(count, remaining_);
  decoded_ += count;
  remaining_ -= count;
  if (remaining_ == 0) state_ = dsDataCR;
}

uint32_t THTTPChunkDecoderStream::BufferedStep() {
  // After the last chunk only trailers come, read the buffered way.
  if (finished_ || Failed() || !target_) return 0;
  // Small chunks: whole passes through the buffer, many chunks each.
  if (chunk_ < LeastDirectChunk) return std::numeric_limits<uint32_t>::max();
  // With 1000 bytes left of a large chunk the answer is 1512; on the way to the next chunk's data
  // it is 512.
  const int64_t rest = state_ == dsData ? remaining_ : 0;
  return static_cast<uint32_t>(std::min<int64_t>(rest + SizeLineStep, std::numeric_limits<uint32_t>::max()));
}

// Reading, seeking and size concern the decoded data in the target, not the raw body.
int64_t THTTPChunkDecoderStream::Read(void* buffer, int64_t count) {
  return target_ ? target_->Read(buffer, count) : 0;
}

int64_t THTTPChunkDecoderStream::Seek(int64_t offset, TSeekOrigin origin) {
  return target_ ? target_->Seek(offset, origin) : -1;
}

int64_t THTTPChunkDecoderStream::Size() { return target_ ? target_->Size() : 0; }

}  // namespace ferlo
