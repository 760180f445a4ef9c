// TDataQueue against a plain string: the input is a program of writes, reads,
// peeks, line reads and clears. The ring (wrapping, growth, linearising for
// lines) must give exactly what a flat buffer gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/queues.h"

namespace {

struct Model {
  std::string held;
  bool pendingLF = false;

  void Write(std::string s) {
    if (s.empty()) return;
    if (pendingLF) {
      pendingLF = false;
      if (s[0] == '\n') s.erase(0, 1);
    }
    held += s;
  }
  bool Line(std::string& line, bool consume) {
    line.clear();
    size_t eol = held.find_first_of("\r\n");
    if (eol == std::string::npos) return false;
    line = held.substr(0, eol);
    if (!consume) return true;
    size_t p = eol;
    if (held[p] == '\r') ++p;
    if (p < held.size() && held[p] == '\n') ++p;
    pendingLF = p == held.size() && held[p - 1] == '\r';
    held.erase(0, p);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ferlo::TDataQueue q;
  Model m;
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  std::string buf, line, want;
  while (i < size) {
    const uint8_t op = next();
    // Lengths up to 64 KB, so that the ring grows several times.
    const size_t n = (static_cast<size_t>(next()) << 8 | next()) % 65536;
    switch (op % 6) {
      case 0: {  // write n bytes: from the input, padded with a pattern of line ends
        std::string s;
        for (size_t k = 0; k < n; ++k) s += i < size ? static_cast<char>(data[i++]) : "ab\r\n\n\rc"[k % 7];
        if (q.Write(s) != static_cast<int32_t>(s.size())) __builtin_trap();
        m.Write(s);
        break;
      }
      case 1:
      case 2: {  // read or peek
        buf.assign(n, '\0');
        const bool consume = op % 6 == 1;
        int32_t got = consume ? q.Read(buf.data(), static_cast<int32_t>(n)) : q.Peek(buf.data(), static_cast<int32_t>(n));
        want = m.held.substr(0, n);
        if (got != static_cast<int32_t>(want.size()) || buf.compare(0, want.size(), want) != 0) __builtin_trap();
        if (consume) m.held.erase(0, want.size());
        break;
      }
      case 3:
      case 4: {  // line read or peek
        const bool consume = op % 6 == 3;
        bool a = consume ? q.ReadLine(line) : q.PeekLine(line);
        bool b = m.Line(want, consume);
        if (a != b || line != want) __builtin_trap();
        break;
      }
      case 5:
        if (n % 16 == 0) {
          q.Clear();
          m.held.clear();
          m.pendingLF = false;
        }
        break;
    }
    const int32_t count = q.Count(), capacity = q.Capacity();
    if (count != static_cast<int32_t>(m.held.size())) __builtin_trap();
    if (capacity % ferlo::TDataQueue::kGranularity != 0) __builtin_trap();
    if (count > 0 && capacity <= count) __builtin_trap();
  }
  q.Clear();
  return 0;
}
