// A plain second implementation of the stream codec, step by step as the
// format is defined: child and sibling links in the encoder, a byte stack in
// the decoder, one bit at a time. The library's codec must agree with it byte
// for byte, on damaged data too. Shared by the tests and the fuzz target.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ferlo::test {

struct BitSink {
  std::vector<uint8_t> bytes;
  uint64_t bit = 0;
  void Put(uint32_t code, int w) {
    for (int k = 0; k < w; ++k, ++bit) {
      if (bit / 8 >= bytes.size()) bytes.push_back(0);
      if (code >> k & 1) bytes[bit / 8] |= uint8_t(1u << (bit % 8));
    }
  }
};

inline std::string RefCompress(const std::string& in) {
  uint32_t n = static_cast<uint32_t>(in.size());
  std::string out{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  if (in.empty()) return out;
  std::vector<uint16_t> child(32768), sibling(32768);
  std::vector<uint8_t> byte(32768);
  BitSink sink;
  int w = 9;
  uint32_t next = 258, limit = 512;
  uint32_t prefix = uint8_t(in[0]);
  for (size_t i = 1; i < in.size(); ++i) {
    uint8_t c = uint8_t(in[i]);
    uint32_t e = child[prefix], last = 0;
    while (e != 0 && byte[e] != c) {
      last = e;
      e = sibling[e];
    }
    if (e != 0) {
      prefix = e;
      continue;
    }
    if (child[prefix] == 0)
      child[prefix] = uint16_t(next);
    else
      sibling[last] = uint16_t(next);
    sink.Put(prefix, w);
    byte[next] = c;
    prefix = c;
    ++next;
    if (next > limit && w < 15) {
      limit *= 2;
      ++w;
    } else if (next > 32767) {
      sink.Put(256, w);
      std::fill(child.begin(), child.end(), 0);
      std::fill(sibling.begin(), sibling.end(), 0);
      w = 9;
      next = 258;
      limit = 512;
    }
  }
  sink.Put(prefix, w);
  sink.Put(257, w);
  out.append(sink.bytes.begin(), sink.bytes.end());
  return out;
}

struct RefDecoded {
  std::string data;
  uint32_t widths = 0;   // bit w set: a code of w bits was read
  int resets = 0;        // reset codes inside the stream
};

inline RefDecoded RefDecompress(const std::string& src) {
  RefDecoded r;
  if (src.size() < 4) return r;
  uint32_t n = uint8_t(src[0]) | uint8_t(src[1]) << 8 | uint8_t(src[2]) << 16 | uint32_t(uint8_t(src[3])) << 24;
  int64_t total = int64_t(src.size() - 4) * 8, p = 0;
  auto bitAt = [&](int64_t k) { return (uint8_t(src[4 + k / 8]) >> (k % 8)) & 1; };
  auto read = [&](int w) {
    uint32_t v = 0;
    for (int k = 0; k < w; ++k) v |= uint32_t(bitAt(p + k)) << k;
    p += w;
    r.widths |= 1u << w;
    return v;
  };
  std::vector<uint16_t> prefix(32768);
  std::vector<uint8_t> byte(32768);
  std::vector<uint8_t> stack;
  int w = 0;
  bool first = true;
  uint32_t next = 258, limit = 512, old = 0;
  uint8_t firstByte = 0;
  while (r.data.size() < n) {
    if (!stack.empty()) {
      r.data.push_back(char(stack.back()));
      stack.pop_back();
      continue;
    }
    uint32_t code;
    if (first) {
      code = 256;
      first = false;
    } else {
      if (p > total - w) break;
      code = read(w);
      if (code == 256) ++r.resets;
    }
    if (code == 256) {
      w = 9;
      next = 258;
      limit = 512;
      bool out = false;
      do {
        if (p > total - 9) {
          out = true;
          break;
        }
        code = read(9);
      } while (code == 256);
      if (out) break;
      old = code;
      firstByte = uint8_t(code);
      r.data.push_back(char(firstByte));
      continue;
    }
    if (code == 257) break;
    uint32_t in = code;
    if (code >= next) {
      stack.push_back(firstByte);
      code = old;
    }
    bool looped = false;
    while (code >= 256) {
      if (stack.size() > 40000) {  // a loop: damaged links
        looped = true;
        break;
      }
      stack.push_back(byte[code]);
      code = prefix[code];
    }
    if (looped) break;
    firstByte = uint8_t(code);
    if (next <= 32767) {
      prefix[next] = uint16_t(old);
      byte[next] = firstByte;
      ++next;
      if (next >= limit && limit < 32767) {
        limit *= 2;
        ++w;
      }
    }
    old = in;
    r.data.push_back(char(firstByte));
  }
  return r;
}

}  // namespace ferlo::test
