#include "util/texts.h"

#include <gtest/gtest.h>

#include "rtl/string_list.h"
#include "util/case_sensitive_string_list.h"

namespace ferlo {
namespace {

struct SplitCase {
  std::string in, part, rest;
};

TEST(FetchTest, FetchLine) {
  const SplitCase cases[] = {
      {"a\r\nb", "a", "b"},       {"a\nb", "a", "b"},         {"a\rb", "a", "b"},
      {"a\n\nb", "a", "b"},       {"a\r\n\r\nb", "a", "\r\nb"}, {"a\r\rb", "a", "\rb"},
      {"a\n\rb", "a", "\rb"},     {"abc", "abc", ""},         {"", "", ""},
      {"\n", "", ""},             {"\r\n", "", ""},           {"a\n", "a", ""},
      {std::string("a\0b\nc", 5), std::string("a\0b", 3), "c"},
  };
  for (const auto& c : cases) {
    std::string s = c.in, line = "x";
    FetchLine(s, line);
    EXPECT_EQ(line, c.part) << testing::PrintToString(c.in);
    EXPECT_EQ(s, c.rest) << testing::PrintToString(c.in);
  }
}

TEST(FetchTest, FetchLineWalksAText) {
  std::string s = "one\r\ntwo\nthree\rfour", line;
  std::vector<std::string> lines;
  for (int guard = 0; !s.empty() && guard < 10; ++guard) {
    FetchLine(s, line);
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(FetchTest, FetchLastLine) {
  const SplitCase cases[] = {
      {"a\r\nb", "b", "a"},   {"a\nb\n", "", "a\nb"}, {"a\r\n", "", "a"},     {"ab", "ab", ""},
      {"a\rb", "b", "a"},     {"a\n\rb", "b", "a\n"}, {"a\r\r\n", "", "a\r"}, {"", "", ""},
      {"\r\n", "", ""},       {"\n", "", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in, line = "x";
    FetchLastLine(s, line);
    EXPECT_EQ(line, c.part) << testing::PrintToString(c.in);
    EXPECT_EQ(s, c.rest) << testing::PrintToString(c.in);
  }
}

TEST(FetchTest, Tokens) {
  const SplitCase first[] = {
      {"a,b,c", "a", "b,c"}, {"abc", "abc", ""}, {",a", "", "a"}, {"a,", "a", ""}, {"", "", ""}, {",", "", ""},
  };
  for (const auto& c : first) {
    std::string s = c.in, token = "x";
    FetchToken(s, ',', token);
    EXPECT_EQ(token, c.part) << c.in;
    EXPECT_EQ(s, c.rest) << c.in;
  }
  const SplitCase last[] = {
      {"a,b,c", "c", "a,b"}, {"abc", "abc", ""}, {",a", "a", ""}, {"a,", "", "a"}, {"", "", ""},
  };
  for (const auto& c : last) {
    std::string s = c.in, token = "x";
    FetchLastToken(s, ',', token);
    EXPECT_EQ(token, c.part) << c.in;
    EXPECT_EQ(s, c.rest) << c.in;
  }
}

TEST(TextTest, ReplaceAndFind) {
  std::string s = "a.b.c";
  ReplaceChar(s, '.', '/');
  EXPECT_EQ(s, "a/b/c");

  struct {
    std::string s, oldText, newText, want;
    bool replaced;
  } cases[] = {
      {"aXbXc", "X", "YY", "aYYbXc", true},
      {"abc", "x", "y", "abc", false},
      {"abc", "", "y", "abc", false},
      {"ABC", "b", "x", "ABC", false},
      {"abc", "abc", "", "", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ReplaceFirst(c.s, c.oldText, c.newText), c.replaced);
    EXPECT_EQ(c.s, c.want);
  }

  EXPECT_EQ(FindChar("abc", 'c'), 2u);
  EXPECT_EQ(FindChar("abc", 'x'), std::string::npos);
  EXPECT_EQ(FindChar("", 'x'), std::string::npos);
  EXPECT_TRUE(ContainsChar("abc", 'b'));
  EXPECT_FALSE(ContainsChar("abc", 'B'));
}

TEST(TextTest, TrimChars) {
  EXPECT_EQ(TrimLeadingChar("//a//", '/'), "a//");
  EXPECT_EQ(TrimTrailingChar("//a//", '/'), "//a");
  EXPECT_EQ(TrimChar("//a//", '/'), "a");
  for (auto f : {TrimLeadingChar, TrimTrailingChar, TrimChar}) {
    EXPECT_EQ(f("///", '/'), "");
    EXPECT_EQ(f("", '/'), "");
    EXPECT_EQ(f("a", '/'), "a");
  }
  EXPECT_EQ(Trim(" \t\r\n a b \x01\x20"), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("\xa0x\xa0"), "\xa0x\xa0");  // only codes up to 32
  EXPECT_EQ(TrimLeft("  a  "), "a  ");
  EXPECT_EQ(TrimRight("  a  "), "  a");
  EXPECT_TRUE(SameText("AbC", "aBc"));
  EXPECT_FALSE(SameText("abc", "abd"));
  EXPECT_FALSE(SameText("abc", "ab"));
}

TEST(TextTest, AddUniqueUsesTheListsOwnIndexOf) {
  TStringList plain;
  plain.Add("Readme");
  AddUnique(&plain, "README");
  AddUnique(&plain, "other");
  EXPECT_EQ(plain.Count(), 2);

  TCaseSensitiveStringList exact;
  exact.Add("Readme");
  AddUnique(&exact, "README");
  AddUnique(&exact, "Readme");
  EXPECT_EQ(exact.Count(), 2);
  AddUnique(nullptr, "x");
}

TEST(TextTest, DeleteEmptyLines) {
  DeleteEmptyLines(nullptr);
  TStringList list;
  for (const char* s : {"", "a", "", "", "b", ""}) list.Add(s);
  DeleteEmptyLines(&list);
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"a", "b"}));
  list.Clear();
  list.Add("");
  DeleteEmptyLines(&list);
  EXPECT_EQ(list.Count(), 0);
}

TEST(FingerprintTest, HashChecksumAndText) {
  // The hash keeps its top four bits, unlike the ELF hash it resembles:
  // "abcdefgh" gives 0x789AB888 here and 0x089ABAA8 there.
  struct {
    std::string s;
    uint32_t hash, adler;
    const char* fingerprint;
  } cases[] = {
      {"", 0, 1, "00000000000000000001"},
      {"a", 0x61, 0x620062, "00010000006100620062"},
      {"ab", 0x672, 0x12600C4, "000200000672012600C4"},
      {"abcdefgh", 0x789AB888, 0x0E000325, "0008789AB8880E000325"},
      {"Queue.dat", 0xBCB80204, 0x111E036D, "0009BCB80204111E036D"},
      {std::string(20, '\xff'), 0xFFFFFF0F, 0xD14213ED, "0014FFFFFF0FD14213ED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameHash(c.s), c.hash) << c.s;
    EXPECT_EQ(Adler32(c.s), c.adler) << c.s;
    EXPECT_EQ(NameFingerprint(c.s), c.fingerprint) << c.s;
  }
  EXPECT_EQ(Adler32("Wikipedia"), 0x11E60398u);
  // Long enough for the sums to need their periodic reduction.
  std::string big(100000, '\xff');
  EXPECT_EQ(Adler32(big), 0x149A302Cu);
  EXPECT_EQ(NameHash(big), 0x1111FFEFu);
  EXPECT_EQ(NameFingerprint(big).substr(0, 5), "186A0");
}

}  // namespace
}  // namespace ferlo
