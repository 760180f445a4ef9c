#include "storage/codec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace ferlo {

namespace {

constexpr uint32_t kResetCode = 256;
constexpr uint32_t kEndCode = 257;
constexpr uint32_t kFirstEntry = 258;
constexpr uint32_t kMaxCode = 32767;
constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 15;
constexpr int64_t kMinGrowth = 8192;

// An output buffer inside a memory stream, grown by doubling up to a known
// most (callers never ask beyond it).
class Output {
 public:
  Output(int64_t initial, int64_t most) : most_(std::max<int64_t>(most, 1)) {
    Grow(std::min(std::max<int64_t>(initial, kMinGrowth), most_));
  }
  // The buffer, holding at least pos + need bytes.
  uint8_t* Reserve(int64_t pos, int64_t need) {
    if (pos + need > cap_) Grow(std::min(std::max(cap_ * 2, pos + need), most_));
    return base_;
  }
  int64_t Capacity() const { return cap_; }
  void Finish(int64_t size, TMemoryStream& dest) {
    stream_.SetSize(size);
    stream_.SetCapacity(size);
    dest.Swap(stream_);
    dest.SetPosition(0);
  }

 private:
  void Grow(int64_t cap) {
    stream_.SetSize(cap);
    base_ = static_cast<uint8_t*>(stream_.Memory());
    cap_ = cap;
  }
  TMemoryStream stream_;
  uint8_t* base_ = nullptr;
  int64_t cap_ = 0;
  int64_t most_;
};

inline void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The encoder's dictionary: (prefix code, byte) -> code. A hash with linear
// probing finds the same entries as walking child and sibling links, at a
// cost that does not depend on how many bytes follow a prefix. A slot holds
// the key with a generation in its low 32 bits and the code above them, so a
// reset empties the table without clearing it.
struct Dictionary {
  static constexpr int kBits = 16;
  static constexpr uint32_t kMask = (1u << kBits) - 1;
  static constexpr uint32_t kKeyBits = 23;  // 15-bit prefix, 8-bit byte
  static constexpr uint32_t kGenerations = 1u << (32 - kKeyBits);

  std::unique_ptr<uint64_t[]> slots{new uint64_t[kMask + 1]()};
  uint32_t generation = 1;

  void Reset() {
    if (++generation == kGenerations) {
      std::memset(slots.get(), 0, sizeof(uint64_t) * (kMask + 1));
      generation = 1;
    }
  }
};

// The tables live as long as their thread, so that the many small streams of
// a settings file cost no allocation each.
Dictionary& EmptyDictionary() {
  thread_local Dictionary dict;
  dict.Reset();
  return dict;
}

// The decoder keeps each entry twice. As links (previous code and byte), the
// form that also defines what damaged data decodes to. And, while the codes
// are all ones an encoder can write, as the place in the output where the
// entry's string already stands: an entry is the previous code's string plus
// the first byte after it, so a copy replaces walking the links.
struct Entry {
  uint16_t prefix;
  uint8_t byte;
};

struct DecoderTables {
  Entry entries[kMaxCode + 1];
  uint32_t offsets[kMaxCode + 1];
  uint16_t lengths[kMaxCode + 1];
  // Without a loop a walk meets each entry once: at most 32512 of them, and
  // the byte pushed first for a code that is not yet defined.
  static constexpr int kStackSize = kMaxCode + 1;
  uint8_t stack[kStackSize];
  uint32_t dirtyEnd = kMaxCode + 1;  // links at and above it are still zero
};

// Links are zero until written, so codes that damaged data points at still
// lead somewhere defined: an unwritten entry is byte 0 after literal 0.
DecoderTables& CleanDecoderTables() {
  thread_local std::unique_ptr<DecoderTables> tables(new DecoderTables());
  DecoderTables& t = *tables;
  std::memset(t.entries + kFirstEntry, 0, (t.dirtyEnd - kFirstEntry) * sizeof(Entry));
  t.dirtyEnd = kFirstEntry;
  return t;
}

// Copies an earlier piece of the output to its end. The pieces never overlap;
// short ones move as two words, reading and writing up to 16 bytes (the
// buffer keeps that much spare room).
inline void CopyEarlier(uint8_t* o, int64_t to, int64_t from, int64_t count) {
  if (count <= 16) {
    uint64_t a, b;
    std::memcpy(&a, o + from, 8);
    std::memcpy(&b, o + from + 8, 8);
    std::memcpy(o + to, &a, 8);
    std::memcpy(o + to + 8, &b, 8);
  } else {
    std::memcpy(o + to, o + from, static_cast<size_t>(count));
  }
}

}  // namespace

void CompressStream(TStream& Source, TMemoryStream& Dest) {
  const uint8_t* in = nullptr;
  int64_t n = 0;
  std::vector<uint8_t> copy;
  if (auto* mem = dynamic_cast<TMemoryStream*>(&Source)) {
    in = static_cast<const uint8_t*>(mem->Memory());
    n = mem->Size();
  } else {
    n = Source.Size();
    if (n > INT64_C(0xFFFFFFFF)) throw EStreamError("Stream too large to compress");
    if (n > 0) {
      copy.resize(static_cast<size_t>(n));
      Source.SetPosition(0);
      Source.ReadBuffer(copy.data(), n);
      in = copy.data();
    }
  }
  if (n < 0) n = 0;
  if (n > INT64_C(0xFFFFFFFF)) throw EStreamError("Stream too large to compress");

  // A first guess; the buffer doubles when the data does not shrink.
  Output out(4 + n / 2, INT64_MAX);
  uint8_t* base = out.Reserve(0, 4);
  PutLE32(base, static_cast<uint32_t>(n));
  int64_t outPos = 4;
  if (n == 0) {
    out.Finish(outPos, Dest);
    return;
  }

  Dictionary& dict = EmptyDictionary();
  uint64_t* const slots = dict.slots.get();
  uint32_t generation = dict.generation;
  int64_t outLimit = out.Capacity() - 8;  // room for one whole store

  uint64_t acc = 0;  // bits not yet stored, least significant first
  int accBits = 0;
  auto put = [&](uint32_t code, int w) {
    acc |= static_cast<uint64_t>(code) << accBits;
    accBits += w;
    if (accBits >= 32) {
      if (outPos > outLimit) {
        base = out.Reserve(outPos, 8);
        outLimit = out.Capacity() - 8;
      }
      PutLE32(base + outPos, static_cast<uint32_t>(acc));
      outPos += 4;
      acc >>= 32;
      accBits -= 32;
    }
  };

  int w = kMinWidth;
  uint32_t next = kFirstEntry;
  uint32_t limit = 512;
  uint32_t prefix = in[0];
  for (int64_t i = 1; i < n; ++i) {
    const uint32_t c = in[i];
    const uint32_t key = (prefix << 8) | c;
    const uint32_t tagged = (generation << Dictionary::kKeyBits) | key;
    uint32_t slot = (key * 2654435761u) >> (32 - Dictionary::kBits);
    uint64_t s;
    for (;;) {
      s = slots[slot];
      if (static_cast<uint32_t>(s) == tagged || (static_cast<uint32_t>(s) >> Dictionary::kKeyBits) != generation)
        break;
      slot = (slot + 1) & Dictionary::kMask;
    }
    if (static_cast<uint32_t>(s) == tagged) {
      prefix = static_cast<uint32_t>(s >> 32);
      continue;
    }
    slots[slot] = (static_cast<uint64_t>(next) << 32) | tagged;
    put(prefix, w);
    prefix = c;
    ++next;
    if (next > limit && w < kMaxWidth) {
      limit *= 2;
      ++w;
    } else if (next > kMaxCode) {
      put(kResetCode, w);
      dict.Reset();
      generation = dict.generation;
      w = kMinWidth;
      next = kFirstEntry;
      limit = 512;
    }
  }
  put(prefix, w);
  put(kEndCode, w);
  // The last bits, padded with zeros to a whole byte.
  int tail = (accBits + 7) / 8;
  base = out.Reserve(outPos, tail);
  for (int k = 0; k < tail; ++k) base[outPos + k] = static_cast<uint8_t>(acc >> (8 * k));
  outPos += tail;
  out.Finish(outPos, Dest);
}

void DecompressStream(TMemoryStream& Source, TMemoryStream& Dest) {
  const int64_t size = Source.Size();
  if (size < 4) return;
  const uint8_t* src = static_cast<const uint8_t*>(Source.Memory());
  const uint32_t header = static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 |
                          static_cast<uint32_t>(src[2]) << 16 | static_cast<uint32_t>(src[3]) << 24;
  const int64_t n = header;
  const uint8_t* const data = src + 4;
  const int64_t dataLen = size - 4;
  const int64_t total = dataLen * 8;

  // The header is not trusted for the allocation: the buffer grows with what
  // the codes really produce.
  constexpr int64_t kSpare = 32;
  Output out(dataLen * 4 + 4096, n + kSpare);
  uint8_t* o = out.Reserve(0, kSpare);
  int64_t produced = 0;

  auto read = [data, dataLen](int64_t p, int w) -> uint32_t {
    int64_t b = p >> 3;
    uint32_t v;
    if (b + 4 <= dataLen) {
      v = static_cast<uint32_t>(data[b]) | static_cast<uint32_t>(data[b + 1]) << 8 |
          static_cast<uint32_t>(data[b + 2]) << 16 | static_cast<uint32_t>(data[b + 3]) << 24;
    } else {
      v = 0;
      for (int k = 0; k < 4 && b + k < dataLen; ++k) v |= static_cast<uint32_t>(data[b + k]) << (8 * k);
    }
    return (v >> (p & 7)) & ((1u << w) - 1);
  };

  DecoderTables& tables = CleanDecoderTables();
  Entry* const entries = tables.entries;
  uint32_t* const offsets = tables.offsets;
  uint16_t* const lengths = tables.lengths;
  uint8_t* const stack = tables.stack;
  constexpr int kStackSize = DecoderTables::kStackSize;

  int64_t p = 0;
  int w = 0;
  bool first = true;
  // Until a code appears that no encoder writes, strings are copied from the
  // output; from then on they are spelled out from the links.
  bool wellFormed = true;
  uint32_t next = kFirstEntry, limit = 512, old = 0;
  uint8_t firstByte = 0;
  int64_t oldAt = 0, oldLength = 0;  // where the previous code's string stands

  while (produced < n) {
    uint32_t code;
    if (first) {
      code = kResetCode;
      first = false;
    } else {
      if (p > total - w) break;
      code = read(p, w);
      p += w;
    }

    if (code == kResetCode) {
      w = kMinWidth;
      next = kFirstEntry;
      limit = 512;
      bool ranOut = false;
      do {
        if (p > total - kMinWidth) {
          ranOut = true;
          break;
        }
        code = read(p, kMinWidth);
        p += kMinWidth;
      } while (code == kResetCode);
      if (ranOut) break;
      if (code >= 256) wellFormed = false;
      old = code;
      firstByte = static_cast<uint8_t>(code);
      o = out.Reserve(produced, kSpare);
      oldAt = produced;
      oldLength = 1;
      o[produced++] = firstByte;
      continue;
    }
    if (code == kEndCode) break;
    if (code > next) wellFormed = false;

    const uint32_t inCode = code;
    if (wellFormed) {
      int64_t from, length;
      if (code < 256) {
        from = -1;
        length = 1;
      } else if (code < next) {
        from = offsets[code];
        length = lengths[code];
      } else {  // the entry being defined: the previous string and its first byte
        from = oldAt;
        length = oldLength + 1;
      }
      const int64_t count = std::min(length, n - produced);
      o = out.Reserve(produced, count + kSpare);
      if (from < 0) {
        o[produced] = static_cast<uint8_t>(code);
      } else if (count == length) {
        CopyEarlier(o, produced, from, code < next ? length : length - 1);
        if (code >= next) o[produced + length - 1] = o[from];
      } else {
        // The announced size ends inside this string.
        for (int64_t k = 0; k < count; ++k) o[produced + k] = k < length - 1 || code < next ? o[from + k] : o[from];
      }
      firstByte = o[produced];
      if (next <= kMaxCode) {
        entries[next] = Entry{static_cast<uint16_t>(old), firstByte};
        offsets[next] = static_cast<uint32_t>(oldAt);
        lengths[next] = static_cast<uint16_t>(oldLength + 1);
      }
      oldAt = produced;
      oldLength = length;
      produced += count;
    } else {
      int sp = 0;
      if (code >= next) {
        stack[sp++] = firstByte;
        code = old;
      }
      bool looped = false;
      while (code >= 256) {
        // Longer than any real entry: a loop in damaged links.
        if (sp == kStackSize) {
          looped = true;
          break;
        }
        stack[sp++] = entries[code].byte;
        code = entries[code].prefix;
      }
      if (looped) break;
      firstByte = static_cast<uint8_t>(code);
      int64_t count = std::min<int64_t>(sp + 1, n - produced);
      o = out.Reserve(produced, count);
      o[produced] = firstByte;
      for (int64_t k = 1; k < count; ++k) o[produced + k] = stack[sp - k];
      produced += count;
      if (next <= kMaxCode) entries[next] = Entry{static_cast<uint16_t>(old), firstByte};
    }

    if (next <= kMaxCode) {
      ++next;
      if (next > tables.dirtyEnd) tables.dirtyEnd = next;
      if (next >= limit && limit < kMaxCode) {
        limit *= 2;
        ++w;
      }
    }
    old = inCode;
  }
  out.Finish(produced, Dest);
}

}  // namespace ferlo
