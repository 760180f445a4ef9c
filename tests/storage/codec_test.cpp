#include "storage/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/lzw_reference.h"
#include "support/pattern.h"

namespace ferlo {
namespace {

using test::BitSink;
using test::RefCompress;
using test::RefDecoded;
using test::RefDecompress;


// ---- helpers

TMemoryStream Mem(const std::string& s) {
  TMemoryStream m;
  m.WriteBuffer(s.data(), int64_t(s.size()));
  return m;
}

std::string Str(TMemoryStream& m) {
  return std::string(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size()));
}

std::string Compress(const std::string& s) {
  TMemoryStream src = Mem(s), dst;
  CompressStream(src, dst);
  EXPECT_EQ(dst.Position(), 0);
  return Str(dst);
}

std::string Decompress(const std::string& s) {
  TMemoryStream src = Mem(s), dst;
  DecompressStream(src, dst);
  EXPECT_EQ(dst.Position(), 0);
  return Str(dst);
}

std::string RandomBytes(size_t n, uint32_t seed) { return test::Pattern(n, seed); }

// Words from a small vocabulary: compresses well, grows the dictionary slowly.
std::string TextLike(size_t n, uint32_t seed) {
  static const char* words[] = {"Host", "Port", "UserName", "Password", "=", "\r\n", "ftp.", ".com", "21",
                                "Folder", "/pub/", "Transfer", "Queue", "Site", " ", "0", "1", "true"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % (sizeof words / sizeof *words)];
  s.resize(n);
  return s;
}

std::string Hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// ---- the format's fixed examples

TEST(CodecTest, EmptyStreamIsTheBareHeader) {
  EXPECT_EQ(Compress(""), std::string(4, '\0'));
  EXPECT_EQ(Decompress(std::string(4, '\0')), "");
}

TEST(CodecTest, OneByteIsItsCodeAndTheEndCode) {
  EXPECT_EQ(Hex(Compress("A")), "01 00 00 00 41 02 02 ");
  // Any byte B: 9 bits of B, then 9 bits of 257, padded to three bytes.
  for (int b : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF}) {
    uint32_t bits = uint32_t(b) | (257u << 9);
    std::string want{1, 0, 0, 0, char(bits), char(bits >> 8), char(bits >> 16)};
    std::string one(1, char(b));
    EXPECT_EQ(Hex(Compress(one)), Hex(want)) << b;
    EXPECT_EQ(Decompress(want), one) << b;
  }
}

TEST(CodecTest, RunOfEqualBytesStaysNarrow) {
  std::string run(100000, 'x');
  std::string packed = Compress(run);
  EXPECT_EQ(packed.size(), 533u);
  EXPECT_EQ(packed.substr(0, 4), std::string("\xA0\x86\x01\x00", 4));
  RefDecoded ref = RefDecompress(packed);
  EXPECT_EQ(ref.data, run);
  EXPECT_EQ(ref.widths, (1u << 9) | (1u << 10));
  EXPECT_EQ(Decompress(packed), run);
}

TEST(CodecTest, RandomDataUsesEveryWidthAndResets) {
  std::string data = RandomBytes(100000, 7);
  std::string packed = Compress(data);
  EXPECT_GT(packed.size(), data.size());
  RefDecoded ref = RefDecompress(packed);
  EXPECT_EQ(ref.data, data);
  EXPECT_EQ(ref.widths, 0xFE00u);  // 9 to 15
  EXPECT_GE(ref.resets, 1);
  EXPECT_EQ(Decompress(packed), data);
}

// ---- agreement with the plain implementation

TEST(CodecTest, MatchesThePlainImplementationByteForByte) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"two bytes", "ab"},
      {"repeat pair", "abababababababababab"},
      {"kwkwk", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"all bytes", [] {
         std::string s;
         for (int r = 0; r < 3; ++r)
           for (int b = 0; b < 256; ++b) s += char(b);
         return s;
       }()},
      {"text", TextLike(200000, 1)},
      {"random", RandomBytes(200000, 2)},
      {"mixed", TextLike(70000, 3) + RandomBytes(70000, 4) + std::string(50000, '\0') + TextLike(70000, 5)},
      {"low alphabet", [] {
         std::mt19937 rng(9);
         std::string s(150000, 0);
         for (auto& c : s) c = char('a' + rng() % 3);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    std::string mine = Compress(c.data);
    std::string ref = RefCompress(c.data);
    ASSERT_EQ(mine.size(), ref.size()) << c.name;
    EXPECT_TRUE(mine == ref) << c.name;
    EXPECT_EQ(RefDecompress(mine).data, c.data) << c.name;
    EXPECT_TRUE(Decompress(ref) == c.data) << c.name;
  }
}

// Inputs that end right where the width grows or the dictionary resets: the
// decoder, which adds each entry one code later, must widen one code earlier.
TEST(CodecTest, EndingAtEveryWidthChangeAndResetRoundTrips) {
  std::string data = RandomBytes(70000, 11);
  // How many input bytes the encoder has consumed when Next reaches each
  // boundary, found with a prefix scan of the plain encoder's dictionary.
  std::vector<size_t> boundaries;
  {
    std::vector<uint16_t> child(32768), sibling(32768);
    std::vector<uint8_t> byte(32768);
    uint32_t next = 258, prefix = uint8_t(data[0]);
    for (size_t i = 1; i < data.size() && boundaries.size() < 7; ++i) {
      uint8_t c = uint8_t(data[i]);
      uint32_t e = child[prefix], last = 0;
      while (e != 0 && byte[e] != c) last = e, e = sibling[e];
      if (e != 0) {
        prefix = e;
        continue;
      }
      (child[prefix] == 0 ? child[prefix] : sibling[last]) = uint16_t(next);
      byte[next] = c;
      prefix = c;
      ++next;
      if (next == 513 || next == 1025 || next == 2049 || next == 4097 || next == 8193 || next == 16385 ||
          next == 32768) {
        boundaries.push_back(i + 1);
        if (next == 32768) {
          std::fill(child.begin(), child.end(), 0);
          std::fill(sibling.begin(), sibling.end(), 0);
          next = 258;
        }
      }
    }
  }
  ASSERT_EQ(boundaries.size(), 7u);
  for (size_t b : boundaries) {
    for (size_t len = b - 1; len <= b + 1; ++len) {
      std::string part = data.substr(0, len);
      std::string packed = Compress(part);
      ASSERT_EQ(packed, RefCompress(part)) << len;
      ASSERT_EQ(Decompress(packed), part) << len;
    }
  }
}

// ---- streams

TEST(CodecTest, SourceAndDestMayBeTheSameStream) {
  std::string data = TextLike(50000, 21);
  TMemoryStream m = Mem(data);
  CompressStream(m, m);
  EXPECT_EQ(Str(m), Compress(data));
  EXPECT_EQ(m.Position(), 0);
  DecompressStream(m, m);
  EXPECT_EQ(Str(m), data);
  EXPECT_EQ(m.Position(), 0);
}

TEST(CodecTest, AnyStreamCompressesWhole) {
  std::string data = TextLike(20000, 22);
  TStringStream s(data);
  s.SetPosition(123);  // the whole stream counts, not the rest
  TMemoryStream dst;
  CompressStream(s, dst);
  EXPECT_EQ(Str(dst), Compress(data));
  // An old Dest content is replaced.
  TMemoryStream reused = Mem(std::string(100000, 'z'));
  reused.SetPosition(500);
  CompressStream(s, reused);
  EXPECT_EQ(Str(reused), Compress(data));
  EXPECT_EQ(reused.Position(), 0);
}

TEST(CodecTest, SourceShorterThanHeaderLeavesDestAlone) {
  for (std::string shortSrc : {std::string(), std::string("\x01"), std::string("\x01\x00\x00", 3)}) {
    TMemoryStream src = Mem(shortSrc);
    TMemoryStream dst = Mem("keep me");
    dst.SetPosition(3);
    DecompressStream(src, dst);
    EXPECT_EQ(Str(dst), "keep me");
    EXPECT_EQ(dst.Position(), 3);
  }
}

// Settings load and save on worker threads as well: each thread has its own
// working tables.
TEST(CodecTest, ThreadsCodeIndependently) {
  std::vector<std::string> inputs;
  for (uint32_t t = 0; t < 4; ++t) inputs.push_back(TextLike(60000, 70 + t) + RandomBytes(30000, 80 + t));
  std::vector<std::string> want;
  for (const auto& in : inputs) want.push_back(RefCompress(in));
  std::vector<int> good(inputs.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < inputs.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        TMemoryStream m = Mem(inputs[t]);
        CompressStream(m, m);
        bool same = Str(m) == want[t];
        DecompressStream(m, m);
        if (same && Str(m) == inputs[t]) ++good[t];
      }
    });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < inputs.size(); ++t) EXPECT_EQ(good[t], 5) << t;
}

// ---- damaged input

TEST(CodecTest, TruncatedStreamGivesAPrefixOfTheData) {
  std::string data = TextLike(3000, 31) + RandomBytes(1000, 32);
  std::string packed = Compress(data);
  // Every cut near both ends, a spread in between.
  for (size_t len = 0; len < packed.size(); len += (len < 64 || len + 64 > packed.size()) ? 1 : 13) {
    std::string cut = packed.substr(0, len);
    std::string out = Decompress(cut);
    if (len < 4) {
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_LE(out.size(), data.size()) << len;
    ASSERT_EQ(out, data.substr(0, out.size())) << len;
    ASSERT_EQ(out, RefDecompress(cut).data) << len;
  }
  // All but the end code's last byte still gives nearly everything.
  EXPECT_GT(Decompress(packed.substr(0, packed.size() - 1)).size(), data.size() - 40);
}

TEST(CodecTest, HeaderLengthBoundsTheOutput) {
  std::string data = TextLike(10000, 41);
  std::string packed = Compress(data);
  // Fewer bytes announced: the output stops there.
  std::string shorter = packed;
  shorter[0] = char(0xE8), shorter[1] = char(0x03), shorter[2] = 0, shorter[3] = 0;  // 1000
  EXPECT_EQ(Decompress(shorter), data.substr(0, 1000));
  // More announced than the codes hold (even 4 GB): the end code stops it,
  // and nothing of the announced size is allocated up front.
  std::string longer = packed;
  longer[0] = longer[1] = longer[2] = longer[3] = char(0xFF);
  EXPECT_EQ(Decompress(longer), data);
  EXPECT_EQ(Decompress(std::string("\xFF\xFF\xFF\xFF", 4)), "");
}

TEST(CodecTest, DamagedCodesNeverCrashAndMatchThePlainDecoder) {
  std::mt19937 rng(51);
  std::string base = Compress(TextLike(20000, 52) + RandomBytes(20000, 53));
  for (int round = 0; round < 40; ++round) {
    std::string bad = base;
    int flips = 1 + int(rng() % 20);
    for (int k = 0; k < flips; ++k) bad[4 + rng() % (bad.size() - 4)] ^= char(1u << (rng() % 8));
    std::string out = Decompress(bad);
    ASSERT_LE(out.size(), 40000u);
    ASSERT_TRUE(out == RefDecompress(bad).data) << round;
  }
  // Pure noise, with every header size.
  for (int round = 0; round < 40; ++round) {
    std::string noise = RandomBytes(4 + rng() % 3000, 1000 + round);
    std::string out = Decompress(noise);
    ASSERT_TRUE(out == RefDecompress(noise).data) << round;
  }
}

// Codes that point ahead of the dictionary make entries whose links run in a
// circle; decoding must stop instead of looping.
TEST(CodecTest, CircularLinksStopDecoding) {
  BitSink sink;
  // After the literal 'a', codes far beyond Next become the previous code of
  // later entries; then a loop of entries is walked.
  sink.Put('a', 9);
  uint32_t next = 258, limit = 512;
  int w = 9;
  std::mt19937 rng(61);
  for (int i = 0; i < 40000; ++i) {
    uint32_t code = 258 + rng() % ((1u << w) - 258);
    sink.Put(code, w);
    if (next <= 32767) {
      ++next;
      if (next >= limit && limit < 32767) limit *= 2, ++w;
    }
  }
  std::string bad("\x00\x00\x00\x10", 4);  // 256 MB announced
  bad.append(sink.bytes.begin(), sink.bytes.end());
  std::string out = Decompress(bad);
  EXPECT_TRUE(out == RefDecompress(bad).data);
  EXPECT_LT(out.size(), size_t(0x10000000));
}

}  // namespace
}  // namespace ferlo
