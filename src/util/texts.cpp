/*
 * Trims, splits, replaces and hashes byte strings, and tidies string lists. The Fetch functions
 * consume their input: each moves one piece from the front or back of s into its output and drops
 * the separator, so repeated calls walk through the text. When no separator is left, the whole
 * rest is handed over and s ends up empty.
 */
#include "util/texts.h"

#include <algorithm>

#include "rtl/format.h"
#include "rtl/string_list.h"

namespace ferlo {
namespace {

// The cast matters where char is signed: bytes above 127, as in UTF-8 letters, would otherwise be
// negative and count as blanks.
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

void FetchLine(std::string& s, std::string& line) {
  size_t p = s.find_first_of("\r\n");
  if (p == std::string::npos) {
    line = std::move(s);
    // A moved-from string has an unspecified value, so it is cleared explicitly; s and line must
    // be different strings.
    s.clear();
    return;
  }
  size_t next = p + 1;
  // CR LF counts as one break: "a\r\nb" gives "a" and leaves "b". Two LFs are two breaks with an
  // empty line between.
  if (next < s.size() && s[next] == '\n') ++next;
  line = s.substr(0, p);
  s.erase(0, next);
}

void FetchLastLine(std::string& s, std::string& line) {
  size_t p = s.find_last_of("\r\n");
  if (p == std::string::npos) {
    line = std::move(s);
    s.clear();
    return;
  }
  line = s.substr(p + 1);
  size_t cut = p;
  // Takes the CR of a CR LF pair away too, so it is not left at the end of s.
  if (s[p] == '\n' && p > 0 && s[p - 1] == '\r') --cut;
  s.resize(cut);
}

void FetchToken(std::string& s, char separator, std::string& token) {
  size_t p = s.find(separator);
  if (p == std::string::npos) {
    token = std::move(s);
    s.clear();
    return;
  }
  token = s.substr(0, p);
  // "a,b,c" gives "a" and leaves "b,c". Both "a" and "a," leave s empty, so the caller cannot tell
  // them apart afterwards.
  s.erase(0, p + 1);
}

void FetchLastToken(std::string& s, char separator, std::string& token) {
  size_t p = s.rfind(separator);
  if (p == std::string::npos) {
    token = std::move(s);
    s.clear();
    return;
  }
  token = s.substr(p + 1);
  s.resize(p);
}

void ReplaceChar(std::string& s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
}

bool ReplaceFirst(std::string& s, std::string_view oldText, std::string_view newText) {
  // An empty text would be found at position 0 and newText inserted there.
  if (oldText.empty()) return false;
  size_t p = s.find(oldText);
  if (p == std::string::npos) return false;
  s.replace(p, oldText.size(), newText);
  return true;
}

size_t FindChar(std::string_view s, char c) { return s.find(c); }

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length keeps the NUL in the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool ContainsChar(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

std::string TrimLeadingChar(std::string_view s, char c) {
  size_t b = 0;
  while (b < s.size() && s[b] == c) ++b;
  return std::string(s.substr(b));
}

std::string TrimTrailingChar(std::string_view s, char c) {
  size_t e = s.size();
  while (e > 0 && s[e - 1] == c) --e;
  return std::string(s.substr(0, e));
}

std::string TrimChar(std::string_view s, char c) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return std::string(s.substr(b, e - b));
}

void AddUnique(TStringList* list, const std::string& s) {
  // The list's own IndexOf decides what counts as equal, including its treatment of case.
  if (list && list->IndexOf(s) < 0) list->Add(s);
}

void DeleteEmptyLines(TStringList* list) {
  if (!list) return;
  // Runs backwards so that a deletion does not shift lines still to be visited.
  for (int i = list->Count() - 1; i >= 0; --i)
    if (list->Get(i).empty()) list->Delete(i);
}

uint32_t NameHash(std::string_view s) {
  uint32_t h = 0;
  for (unsigned char c : s) {
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h &= ~(g >> 24);
  }
  return h;
}

uint32_t Adler32(std::string_view s) {
  constexpr uint32_t kMod = 65521;
  uint32_t a = 1, b = 0;
  size_t i = 0;
  while (i < s.size()) {
    // 5552 bytes is the most that cannot overflow b before the reduction.
    size_t end = std::min(s.size(), i + 5552);
    for (; i < end; ++i) {
      a += static_cast<unsigned char>(s[i]);
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  // The sum of bytes sits in the low half and the sum of sums in the high half; an empty text
  // gives 1.
  return (b << 16) | a;
}

std::string NameFingerprint(std::string_view s) {
  // Length, hash and checksum in hexadecimal: 20 digits for names under 65536 bytes, more above
  // that, since 4 is only a minimum width.
  return Format("%0.4x%0.8x%0.8x", static_cast<uint32_t>(s.size()), NameHash(s), Adler32(s));
}

}  // namespace ferlo
