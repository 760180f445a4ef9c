/*
 * Splits a mask text into a list and tests names against it. ParseMaskList reduces masks that
 * match everything to an empty or absent list, which MatchesMaskList in turn takes as a match for
 * any name. MatchesMask walks the mask once and only ever moves forward in the name.
 */
#include "util/masks.h"

#include "util/texts.h"

namespace ferlo {
namespace {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

void ParseMaskList(std::string_view text, std::unique_ptr<TStringList>& list) {
  // A list made here is dropped again if filling it raises.
  std::unique_ptr<TStringList> made;
  TStringList* target = list.get();
  if (!target) {
    made = std::make_unique<TStringList>();
    target = made.get();
  }
  std::string s(text);
  ReplaceChar(s, ';', '\n');
  target->SetText(s);
  target->Sort();
  bool matchesAll = target->Empty();
  for (int i = 0; !matchesAll && i < target->Count(); ++i)
    if (SameText(target->Get(i), "*.*")) matchesAll = true;
  if (!matchesAll) {
    if (made) list = std::move(made);
    return;
  }
  if (!made) list->Clear();
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  const size_t n = name.size();
  size_t pos = 0;
  bool star = false;
  for (char mc : mask) {
    const char m = Lower(mc);
    if (m == '*') {
      // Only noted here; the next literal character decides how far to jump, and a "?" in between
      // still takes one character.
      star = true;
    } else if (m == '?') {
      if (pos >= n) return false;
      ++pos;
    } else if (star) {
      star = false;
      if (m == '.') {
        // The extension of the rest: from its last "." with no "\" or ":" after it.
        size_t dot = std::string_view::npos;
        for (size_t i = n; i > pos; --i) {
          char c = name[i - 1];
          if (c == '.' || c == '\\' || c == ':') {
            if (c == '.') dot = i - 1;
            break;
          }
        }
        if (dot == std::string_view::npos) {
          // Without an extension the position moves to the end, so "*." matches "readme" but
          // "*.txt" fails at its "t".
          pos = n;
        } else {
          if (dot + 1 == n) return false;  // the extension is a lone "."
          pos = dot + 1;
        }
      } else {
        while (pos < n && Lower(name[pos]) != m) ++pos;
        // The first occurrence is final: "*ab" fails on "aab", since "a" is taken at the start and
        // "b" then meets the second "a".
        if (pos >= n) return false;
        ++pos;
      }
    } else {
      if (pos >= n || Lower(name[pos]) != m) return false;
      ++pos;
    }
  }
  // The name must be used up unless the mask ends in an open "*".
  return pos >= n || star;
}

bool MatchesMaskList(std::string_view name, const TStringList* list) {
  if (!list || list->Empty()) return true;
  for (int i = 0; i < list->Count(); ++i)
    if (MatchesMask(name, list->Get(i))) return true;
  return false;
}

}  // namespace ferlo
