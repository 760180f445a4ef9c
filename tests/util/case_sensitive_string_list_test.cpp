/*
 * Adds mixed-case strings to a TCaseSensitiveStringList and checks lookup, order and duplicates,
 * first sorted, then unsorted, then through a TStringList reference. Sorted state decides the
 * outcome: a repeated string throws once sorting is on and is stored while it is off. A plain
 * TStringList at the end gives the contrast, since it treats "abc" and "ABC" as equal.
 */
#include "util/case_sensitive_string_list.h"

#include <gtest/gtest.h>

namespace ferlo {
namespace {

TEST(CaseSensitiveStringListTest, SortedKeepsCasesApartAndRefusesDuplicates) {
  TCaseSensitiveStringList list;
  EXPECT_TRUE(list.CaseSensitive);
  EXPECT_EQ(list.Duplicates(), dupError);
  list.SetSorted(true);
  for (const char* s : {"abc", "ABC", "Abc", "b", "B", "a"}) list.Add(s);
  EXPECT_EQ(list.Count(), 6);
  for (const char* s : {"abc", "ABC", "Abc", "b", "B", "a"}) {
    int index = -1;
    ASSERT_TRUE(list.Find(s, index)) << s;
    EXPECT_EQ(list[index], s);
    EXPECT_EQ(list.IndexOf(s), index);
  }
  EXPECT_EQ(list.IndexOf("aBC"), -1);
  int index = -1;
  EXPECT_FALSE(list.Find("aBC", index));
  // The refused Add must leave the list as it was, so the count stays 6.
  EXPECT_THROW(list.Add("ABC"), EStringListError);
  EXPECT_EQ(list.Count(), 6);
  // Strictly ordered by the case-sensitive comparison.
  for (int i = 1; i < list.Count(); ++i) EXPECT_LT(AnsiCompareStr(list[i - 1], list[i]), 0);
}

TEST(CaseSensitiveStringListTest, UnsortedAndCleared) {
  TCaseSensitiveStringList list;
  list.Add("Readme");
  list.Add("README");  // unsorted lists take duplicates as they come
  list.Add("Readme");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.IndexOf("README"), 1);
  EXPECT_EQ(list.IndexOf("readme"), -1);

  // The flag takes effect on the next lookup without refilling the list; "Readme" at 0 now matches
  // before "README" at 1.
  list.CaseSensitive = false;
  EXPECT_EQ(list.IndexOf("readme"), 0);
}

TEST(CaseSensitiveStringListTest, OverridesReachThroughTheBase) {
  TCaseSensitiveStringList exact;
  TStringList& base = exact;
  base.Add("b");
  base.Add("B");
  base.Add("a");
  base.Sort();
  EXPECT_EQ(base.IndexOf("B"), exact.IndexOf("B"));
  EXPECT_EQ(base[base.IndexOf("B")], "B");
  int index = -1;
  // Find is called only after sorting is switched on; IndexOf above needed no such step.
  base.SetSorted(true);
  EXPECT_TRUE(base.Find("b", index));
  EXPECT_EQ(base[index], "b");
  EXPECT_TRUE(ClassMatches(&exact, TStringList::StaticClass()));
  EXPECT_EQ(exact.ClassName(), "TCaseSensitiveStringList");

  // A plain list finds either case and refuses the other as a duplicate.
  TStringList plain;
  plain.SetSorted(true);
  plain.SetDuplicates(dupError);
  plain.Add("abc");
  EXPECT_THROW(plain.Add("ABC"), EStringListError);
  EXPECT_EQ(plain.IndexOf("ABC"), 0);
}

}  // namespace
}  // namespace ferlo
