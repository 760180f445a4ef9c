/*
 * Drives TStringList and the AnsiCompare functions through their public calls, each test building
 * its own lists. The first tests edit by index, probe the bounds and try the three duplicate rules
 * on sorted lists. The later ones turn lists into text, comma text and name=value lines and back,
 * then copy lists and compare strings. Items turns a list into a vector, so one check covers
 * content, order and count together.
 */
#include "rtl/string_list.h"

#include <gtest/gtest.h>

namespace ferlo {
namespace {

std::vector<std::string> Items(const TStringList& l) { return l.ToVector(); }
using V = std::vector<std::string>;

TEST(StringListTest, EditingAndBounds) {
  TStringList l;
  EXPECT_EQ(l.Add("b"), 0);
  EXPECT_EQ(l.Add("c"), 1);
  l.Insert(0, "a");
  EXPECT_EQ(Items(l), (V{"a", "b", "c"}));
  l.Put(1, "B");
  l.Exchange(0, 2);
  EXPECT_EQ(Items(l), (V{"c", "B", "a"}));
  // The target index counts after the removal: taking "c" out leaves "B", "a", and "c" then goes
  // in at 2, behind both.
  l.Move(0, 2);
  EXPECT_EQ(Items(l), (V{"B", "a", "c"}));
  l.Delete(1);
  EXPECT_EQ(Items(l), (V{"B", "c"}));
  int x = 7;
  l.PutObject(1, &x);
  EXPECT_EQ(l.Objects(1), &x);
  EXPECT_EQ(l.IndexOfObject(&x), 1);
  // With two entries left, -1 and 2 are the nearest indexes outside the valid range 0 to 1.
  for (int bad : {-1, 2}) {
    EXPECT_THROW(l.Get(bad), EStringListError);
    EXPECT_THROW(l.Delete(bad), EStringListError);
    EXPECT_THROW(l.Objects(bad), EStringListError);
  }
  // Insert also accepts Count itself, here 2, which appends; 3 would leave a gap.
  EXPECT_THROW(l.Insert(3, "x"), EStringListError);
  l.Insert(2, "end");
  EXPECT_EQ(l[2], "end");
  EXPECT_EQ(l.IndexOf("C"), 1);  // ignoring case
  EXPECT_EQ(l.IndexOf("zz"), -1);
  l.Clear();
  EXPECT_TRUE(l.Empty());
}

TEST(StringListTest, SortedAddFindAndDuplicates) {
  TStringList l;
  for (const char* s : {"pear", "Apple", "fig", "apple"}) l.Add(s);
  l.SetSorted(true);
  // Only the length is checked, since the two spellings compare equal and no order between them is
  // promised here. Sorting keeps both: duplicates are refused on Add, not removed afterwards.
  EXPECT_EQ(l[0].size(), 5u);  // both apples first
  EXPECT_EQ(l[2], "fig");
  // dupIgnore answers the index of the one held.
  int before = l.Count();
  EXPECT_EQ(l.Add("FIG"), 2);
  EXPECT_EQ(l.Count(), before);
  int index = -1;
  // A failed Find still sets index to where the text belongs: between "fig" at 2 and "pear" at 3.
  EXPECT_FALSE(l.Find("grape", index));
  EXPECT_EQ(index, 3);
  EXPECT_EQ(l.Add("grape"), 3);
  EXPECT_THROW(l.Insert(0, "x"), EStringListError);
  EXPECT_THROW(l.Put(0, "x"), EStringListError);

  TStringList many;
  many.SetSorted(true);
  many.SetDuplicates(dupAccept);
  for (const char* s : {"b", "a", "B", "b", "c"}) many.Add(s);
  EXPECT_EQ(many.Count(), 5);
  ASSERT_TRUE(many.Find("b", index));
  EXPECT_EQ(index, 1);  // the lowest of the three
  EXPECT_EQ(many.IndexOf("B"), 1);

  TStringList strict;
  strict.SetSorted(true);
  strict.SetDuplicates(dupError);
  strict.Add("x");
  EXPECT_THROW(strict.Add("X"), EStringListError);
}

TEST(StringListTest, TextSplitsAtEveryBreak) {
  TStringList l;
  // "\r\n" counts as one break but "\n\r" as two, hence the empty entry before "e". The final
  // break adds no entry.
  l.SetText("a\r\nb\nc\rd\n\re\n");
  EXPECT_EQ(Items(l), (V{"a", "b", "c", "d", "", "e"}));
  EXPECT_EQ(l.Text(), "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n");
  l.SetText("");
  EXPECT_EQ(l.Count(), 0);
  l.SetText("\n");
  EXPECT_EQ(Items(l), (V{""}));
  l.SetText("last");
  EXPECT_EQ(Items(l), (V{"last"}));
}

TEST(StringListTest, CommaText) {
  TStringList l;
  for (const char* s : {"plain", "with blank", "a,b", "say \"hi\"", ""}) l.Add(s);
  EXPECT_EQ(l.CommaText(), "plain,\"with blank\",\"a,b\",\"say \"\"hi\"\"\",");
  TStringList back;
  back.SetCommaText(l.CommaText());
  // The empty fifth entry is written as a bare trailing comma, which reads back as nothing, so
  // four of five return.
  EXPECT_EQ(Items(back), (V{"plain", "with blank", "a,b", "say \"hi\""}));
  back.SetCommaText(" a , b,,\"c\"  d");
  EXPECT_EQ(Items(back), (V{"a", "b", "", "c", "d"}));
  back.SetCommaText("\"unterminated");
  EXPECT_EQ(Items(back), (V{"unterminated"}));
  TStringList one;
  // A lone empty string is quoted, as it would otherwise look like an empty list.
  one.Add("");
  EXPECT_EQ(one.CommaText(), "\"\"");
}

TEST(StringListTest, NamesAndValues) {
  TStringList l;
  l.Add("Host=example.com");
  l.Add("Port=21");
  l.Add("novalue");
  EXPECT_EQ(l.IndexOfName("PORT"), 1);
  EXPECT_EQ(l.Values("port"), "21");
  EXPECT_EQ(l.Values("missing"), "");
  EXPECT_EQ(l.Names(0), "Host");
  EXPECT_EQ(l.Names(2), "");
  l.SetValue("Port", "2121");
  EXPECT_EQ(l[1], "Port=2121");
  l.SetValue("User", "me");
  EXPECT_EQ(l[3], "User=me");
  // An empty value removes the line, so the count is 3 + 1 - 1 = 3.
  l.SetValue("Host", "");
  EXPECT_EQ(l.IndexOfName("Host"), -1);
  EXPECT_EQ(l.Count(), 3);
}

TEST(StringListTest, AssignAndAddStrings) {
  TStringList a, b;
  a.Add("1");
  a.Add("2");
  b.Assign(a);
  // Adding a list to itself must stop at the original count, or it would chase its own growth.
  b.AddStrings(b);
  EXPECT_EQ(Items(b), (V{"1", "2", "1", "2"}));
  b.Assign(b);
  EXPECT_EQ(b.Count(), 4);
}

TEST(StringListTest, Comparisons) {
  EXPECT_EQ(AnsiCompareText("abc", "ABC"), 0);
  EXPECT_LT(AnsiCompareText("abc", "ABD"), 0);
  EXPECT_GT(AnsiCompareText("b", "A"), 0);
  EXPECT_NE(AnsiCompareStr("abc", "ABC"), 0);
  EXPECT_EQ(AnsiCompareStr("abc", "abc"), 0);
  EXPECT_EQ(AnsiCompareStr("", ""), 0);
  // Bytes after a NUL still count.
  EXPECT_NE(AnsiCompareStr(std::string("a\0b", 3), std::string("a\0c", 3)), 0);
  EXPECT_EQ(AnsiCompareStr("x", "y"), -AnsiCompareStr("y", "x"));
  // Malformed UTF-8 compares without harm.
  EXPECT_NE(AnsiCompareText("\xc3", "\xc3\xa4"), 0);
  EXPECT_EQ(AnsiCompareText("\xff\xfe", "\xff\xfe"), 0);
}

}  // namespace
}  // namespace ferlo
