// Test data: seeded bytes that differ from offset to offset and from seed to
// seed, so a shifted, repeated or truncated copy never passes for the original.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace ferlo::test {

namespace pattern_detail {
// xorshift64, eight bytes a step: fast enough for files of hundreds of megabytes.
struct Stream {
  explicit Stream(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  void Fill(char* out, size_t n) {
    while (n > 0) {
      const uint64_t w = Next();
      const size_t k = std::min(n, sizeof w);
      std::memcpy(out, &w, k);
      out += k;
      n -= k;
    }
  }
  uint64_t x;
};
}  // namespace pattern_detail

inline std::string Pattern(size_t size, uint64_t seed = 0) {
  std::string s(size, '\0');
  pattern_detail::Stream(seed).Fill(s.data(), size);
  return s;
}

// The same bytes as Pattern(size, seed), written to a file in large blocks.
inline void WritePattern(const std::string& path, int64_t size, uint64_t seed = 0) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  pattern_detail::Stream stream(seed);
  std::vector<char> block(1 << 20);
  for (int64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    stream.Fill(block.data(), n);
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= static_cast<int64_t>(n);
  }
}

}  // namespace ferlo::test
