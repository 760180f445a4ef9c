// The tags and the byte reader of the stored property stream, shared by the
// property reader and the stream dump.
#pragma once
#include <cstdint>
#include <string>

namespace ferlo::propstream {

// How deep stored values may nest (lists, collections, a queue's folder tree
// with one level per folder). Every walk over stored data stops there, so a
// hostile file cannot exhaust a pool thread's stack; 128 folders below a drive
// root already fill a 260-character path.
inline constexpr int kMaxPropertyDepth = 128;

// Stream tags.
enum : uint8_t {
  vaNull = 0, vaList = 1, vaInt8 = 2, vaInt16 = 3, vaInt32 = 4, vaExtended = 5, vaString = 6, vaIdent = 7,
  vaFalse = 8, vaTrue = 9, vaBinary = 10, vaSet = 11, vaLString = 12, vaCollection = 14, vaDate = 17, vaInt64 = 19
};


// Reading: any fault throws this and the reading stops at that entry.
struct BadEntry {};

class TPropertyReader {
 public:
  TPropertyReader(const uint8_t* data, size_t size) : p_(data), end_(data + size), begin_(data) {}
  bool AtEnd() const { return p_ >= end_; }
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }
  uint8_t Byte() {
    if (p_ >= end_) throw BadEntry{};
    return *p_++;
  }
  uint8_t Peek() const {
    if (p_ >= end_) throw BadEntry{};
    return *p_;
  }
  uint64_t LE(int bytes) {
    if (end_ - p_ < bytes) throw BadEntry{};
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += bytes;
    return v;
  }
  std::string Bytes(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) throw BadEntry{};
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  std::string ShortString() { return Bytes(Byte()); }

  int64_t Integer(uint8_t tag, bool allow64) {
    switch (tag) {
      case vaInt8: return static_cast<int8_t>(LE(1));
      case vaInt16: return static_cast<int16_t>(LE(2));
      case vaInt32: return static_cast<int32_t>(LE(4));
      case vaInt64:
        if (allow64) return static_cast<int64_t>(LE(8));
        throw BadEntry{};
      default: throw BadEntry{};
    }
  }
  std::string String(uint8_t tag) {
    if (tag == vaString) return ShortString();
    if (tag == vaLString) return Bytes(LE(4));
    throw BadEntry{};
  }

  // Steps over one value of any known tag.
  void SkipValue(uint8_t tag, int depth = 0) {
    if (depth > kMaxPropertyDepth) throw BadEntry{};
    switch (tag) {
      case vaNull: case vaFalse: case vaTrue: return;
      case vaList:
        for (uint8_t t = Byte(); t != vaNull; t = Byte()) SkipValue(t, depth + 1);
        return;
      case vaInt8: LE(1); return;
      case vaInt16: LE(2); return;
      case vaInt32: LE(4); return;
      case vaExtended: Bytes(10); return;
      case vaString: case vaIdent: ShortString(); return;
      case vaBinary: case vaLString: Bytes(LE(4)); return;
      case vaSet:
        while (Byte() != 0) {
          --p_;
          ShortString();
        }
        return;
      case vaCollection:
        for (uint8_t t = Byte(); t != vaNull; t = Byte()) {
          if (t == vaInt8 || t == vaInt16 || t == vaInt32) {
            SkipValue(t, depth + 1);
            t = Byte();
          }
          if (t != vaList || depth + 1 > kMaxPropertyDepth) throw BadEntry{};
          for (uint8_t n = Byte(); n != 0; n = Byte()) {
            Bytes(n);
            SkipValue(Byte(), depth + 1);
          }
        }
        return;
      case vaDate: case vaInt64: LE(8); return;
      default: throw BadEntry{};
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* begin_;
};


}  // namespace ferlo::propstream
