// The response head and the chunk decoder on arbitrary bytes, and the chunk
// decoder's round trip: a body derived from the input, chunked in sizes the
// input picks and written in pieces it picks, decodes to exactly that body.
#include "http/http_response.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/http_chunk_decoder.h"
#include "rtl/stream.h"

namespace {

using namespace ferlo;

// A little generator over the input's bytes, round and round, each round
// a little different.
struct Bytes {
  const uint8_t* p;
  size_t n, i = 0;
  uint8_t Next() {
    if (n == 0) return 0;
    const size_t k = i++;
    return static_cast<uint8_t>(p[k % n] + k / n);
  }
};

void Head(const std::string& text) {
  THTTPResponseHead h;
  h.Reset(100);
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool ok = first ? h.ParseStatusLine(line) : h.ParseHeaderLine(line);
    if (!ok) {
      if (h.Error.empty()) __builtin_trap();
      break;
    }
    if (h.Status < 100 || h.Status > 599 || h.Class != h.Status / 100) __builtin_trap();
    if (h.Range < 0 || h.ContentLength < -1 || h.Size < -1) __builtin_trap();
    first = false;
    start = end + 1;
  }
}

void RawChunks(const uint8_t* data, size_t size) {
  TStringStream out;
  THTTPChunkDecoderStream d(&out, false);
  d.Write(data, static_cast<int64_t>(size));
  // Never more data than bytes, and a failure is said.
  if (static_cast<size_t>(out.Size()) > size) __builtin_trap();
  if (d.Failed() && d.ErrorText.empty()) __builtin_trap();
}

void RoundTrip(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  // The body comes from the input without using it up: the chunking and the
  // pieces are drawn from the same bytes.
  std::string body(size * 2, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(data[i % size] ^ static_cast<uint8_t>(i * 131));
  static const char* kExt[] = {"", ";a=b", " ", "\t;x", ";"};
  std::string chunked;
  for (size_t pos = 0; pos < body.size();) {
    size_t n = 1 + in.Next() % 64;
    if (in.Next() & 1) n *= 97;
    n = std::min(n, body.size() - pos);
    char hex[32];
    snprintf(hex, sizeof hex, (in.Next() & 1) ? "%zx" : "%zX", n);
    chunked += std::string(in.Next() & 3 ? "" : "00") + hex + kExt[in.Next() % 5] + ((in.Next() & 7) ? "\r\n" : "\n");
    chunked += body.substr(pos, n) + "\r\n";
    pos += n;
  }
  chunked += "0\r\n";
  if (in.Next() & 1) chunked += "Trailer: yes\r\n";
  chunked += "\r\n";

  TStringStream out;
  THTTPChunkDecoderStream d(&out, false);
  for (size_t pos = 0; pos < chunked.size();) {
    const size_t n = std::min<size_t>(chunked.size() - pos, 1 + in.Next() % 17);
    // Now and then a chunk's data goes past the decoder straight to the
    // target, as a transfer into a file moves it, and the decoder is told.
    const int64_t room = d.DirectRoom();
    if (room > 0 && (in.Next() & 1)) {
      const size_t direct = std::min<size_t>(static_cast<size_t>(room), n);
      out.Write(chunked.data() + pos, static_cast<int64_t>(direct));
      d.WroteDirectly(static_cast<int64_t>(direct));
      pos += direct;
      continue;
    }
    if (d.Write(chunked.data() + pos, static_cast<int64_t>(n)) != static_cast<int64_t>(n)) __builtin_trap();
    pos += n;
  }
  if (!d.Finished() || d.Failed() || out.DataString() != body) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  Head(std::string(reinterpret_cast<const char*>(data), size));
  RawChunks(data, size);
  RoundTrip(data, size);
  return 0;
}
