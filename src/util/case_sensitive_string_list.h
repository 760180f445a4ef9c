// A string list that tells strings apart by case; sorted, it refuses a string
// it already holds.
#pragma once
#include <string>

#include "rtl/string_list.h"

namespace ferlo {

class TCaseSensitiveStringList : public TStringList {
  FERLO_CLASS(TCaseSensitiveStringList, TStringList)
 public:
  TCaseSensitiveStringList();

  // The comparison is the user's collation with case taken into account
  // (AnsiCompareStr); with CaseSensitive cleared, the list behaves as a plain
  // one.
  bool CaseSensitive = true;

  int IndexOf(const std::string& s) const override;
  bool Find(const std::string& s, int& index) const override;
  void Sort() override;
};

}  // namespace ferlo
