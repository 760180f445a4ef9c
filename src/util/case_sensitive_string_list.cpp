/*
 * Switches lookup, search and sorting to AnsiCompareStr while CaseSensitive is set, and hands them
 * to the plain list otherwise.
 */
#include "util/case_sensitive_string_list.h"

namespace ferlo {

TCaseSensitiveStringList::TCaseSensitiveStringList() { SetDuplicates(dupError); }

int TCaseSensitiveStringList::IndexOf(const std::string& s) const {
  if (!CaseSensitive || Sorted()) return TStringList::IndexOf(s);
  // Unsorted strings have no order to search by, so the scan returns the first match.
  for (int i = 0; i < Count(); ++i)
    if (AnsiCompareStr(Get(i), s) == 0) return i;
  return -1;
}

bool TCaseSensitiveStringList::Find(const std::string& s, int& index) const {
  if (!CaseSensitive) return TStringList::Find(s, index);
  return FindWith(s, index, AnsiCompareStr);
}

void TCaseSensitiveStringList::Sort() {
  if (!CaseSensitive) {
    TStringList::Sort();
    return;
  }
  SortWith(AnsiCompareStr);
}

}  // namespace ferlo
