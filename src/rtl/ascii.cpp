/*
 * Copies text and folds the copy byte by byte, or compares two views in place without allocating.
 */
#include "rtl/ascii.h"

namespace ferlo {

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

bool SameText(std::string_view a, std::string_view b) {
  // Folding keeps length, so unequal sizes cannot match; two empty views do.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace ferlo
