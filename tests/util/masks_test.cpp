/*
 * Checks file name masks one at a time and as semicolon-separated lists. ParseMaskList fills a
 * sorted list which MatchesMaskList then tests a name against; one matching mask is enough. A null
 * list and an empty list both mean that every name matches, so a mask that accepts everything
 * needs no entry.
 */
#include "util/masks.h"

#include <gtest/gtest.h>

#include "util/case_sensitive_string_list.h"

namespace ferlo {
namespace {

// Letter case is ignored. A "*" picks one place to resume and does not go back: in "banana.txt"
// the mask "*a.txt" takes the first a, then compares ".txt" with "nana.txt" and fails. Before a
// dot it takes the last one, so "*.tar.gz" lands on ".gz" in "x.tar.gz" and fails too.
TEST(MasksTest, OneMask) {
  struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"a.txt", "*.txt", true},
      {"a.b.txt", "*.txt", true},  // the jump goes to the last dot
      {"ReadMe.TXT", "*.txt", true},
      {"a.txt", "*.TXT", true},
      {"a.txt.bak", "*.txt", false},
      {"x.tar.gz", "*.gz", true},
      {"x.tar.gz", "*.tar.gz", false},
      {"abc", "*.", true},  // no extension
      {"abc.txt", "*.", false},
      {"abc", "*.*", true},
      {"abc.", "*.*", false},  // a lone dot fails
      {".profile", "*.*", true},
      {"dir\\file", "*.", true},  // "\" ends the search for an extension
      {"dir.d\\file", "*.", true},
      {"c:file", "*.", true},
      {"banana.txt", "*a.txt", false},  // the first a is taken
      {"a.txt", "*a.txt", true},
      {"abcc", "*c", false},
      {"abc", "*c", true},
      {"README", "readme", true},
      {"README", "readm", false},
      {"README", "readmex", false},
      {"file.txt", "?ile.txt", true},
      {"file.txt", "f?le.*", true},
      {"f", "f?", false},
      {"fx", "f?", true},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"abc", "a*", true},
      {"abc", "a**c", true},
      {"abc", "*?", true},
      {"", "?", false},
      {"", "*?", false},
      {"a.b", "a.b", true},
      {"axb", "a.b", false},
      {"x.htm", "*.htm?", false},
      {"x.html", "*.htm?", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

TEST(MasksTest, ParseMaskListMakesASortedList) {
  std::unique_ptr<TStringList> list;
  ParseMaskList("*.txt;*.htm", list);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->ToVector(), (std::vector<std::string>{"*.htm", "*.txt"}));
  EXPECT_TRUE(MatchesMaskList("a.htm", list.get()));
  EXPECT_TRUE(MatchesMaskList("A.TXT", list.get()));
  EXPECT_FALSE(MatchesMaskList("a.html", list.get()));

  // Items are not trimmed: the blank stays part of the mask.
  list.reset();
  ParseMaskList("*.txt; *.htm", list);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->ToVector(), (std::vector<std::string>{" *.htm", "*.txt"}));
  // With the blank kept, " *.htm" accepts only names that begin with a blank.
  EXPECT_FALSE(MatchesMaskList("a.htm", list.get()));
}

TEST(MasksTest, MasksThatMatchEverythingLeaveNoList) {
  // One "*.*" anywhere outweighs the other items, whether it comes before or after them.
  for (const char* text : {"", "*.*", "x;*.*", "*.*;*.txt"}) {
    std::unique_ptr<TStringList> list;
    ParseMaskList(text, list);
    EXPECT_FALSE(list) << text;
    EXPECT_TRUE(MatchesMaskList("anything.at.all", list.get()));
  }
  // A list the caller passes is cleared, not freed.
  auto list = std::make_unique<TStringList>();
  list->Add("old");
  // The raw pointer only serves to compare identity; the unique_ptr stays the owner.
  TStringList* before = list.get();
  ParseMaskList("*.txt;*.*", list);
  EXPECT_EQ(list.get(), before);
  EXPECT_EQ(list->Count(), 0);
  EXPECT_TRUE(MatchesMaskList("x", list.get()));

  ParseMaskList("b;a", list);
  // The same object is filled again, and its old contents do not return.
  EXPECT_EQ(list.get(), before);
  EXPECT_EQ(list->ToVector(), (std::vector<std::string>{"a", "b"}));
}

TEST(MasksTest, ARaisingListPassesTheErrorOn) {
  std::unique_ptr<TStringList> list = std::make_unique<TCaseSensitiveStringList>();
  // Sorting is needed for the refusal: this list class starts with dupError, so the second "a"
  // throws inside ParseMaskList, and the caller still owns the list afterwards.
  list->SetSorted(true);
  EXPECT_THROW(ParseMaskList("a;a", list), EStringListError);
  EXPECT_TRUE(list);
}

}  // namespace
}  // namespace ferlo
