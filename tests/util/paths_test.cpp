/*
 * Checks helpers that work on paths purely as text: adding separators, joining, cleaning file
 * names and finding a common folder. The separator is a parameter, so slash and backslash paths go
 * through the same functions.
 */
#include "util/paths.h"

#include <gtest/gtest.h>

#include "rtl/string_list.h"

namespace ferlo {
namespace {

// A run of separators at the end shrinks to one, while "//a//" keeps both at the front. A drive
// such as "C:" gets no leading separator, but only with a backslash; a separator of '\0' changes
// nothing.
TEST(PathsTest, IncludeSeparators) {
  struct {
    const char* in;
    char sep;
    const char* want;
  } cases[] = {
      {"", '/', "/"},           {"a", '/', "/a/"},          {"/a", '/', "/a/"},
      {"a/", '/', "/a/"},       {"//a//", '/', "//a/"},     {"/", '/', "/"},
      {"///", '/', "/"},        {"a/b", '/', "/a/b/"},      {"C:\\dir", '\\', "C:\\dir\\"},
      {"C:", '\\', "C:\\"},     {"dir\\x", '\\', "\\dir\\x\\"}, {"x:", '/', "/x:/"},
      {"a//", '\0', "a//"},     {"", '\0', ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IncludeSeparators(c.in, c.sep), c.want) << c.in;
}

TEST(PathsTest, JoinPath) {
  EXPECT_EQ(JoinPath("/pub", "sub/dir", '/'), "/pub/sub/dir/");
  EXPECT_EQ(JoinPath("", "//x", '/'), "/x/");
  EXPECT_EQ(JoinPath("/a/", "", '/'), "/a/");
  EXPECT_EQ(JoinPath("pub", "/sub/", '/'), "/pub/sub/");
  EXPECT_EQ(JoinPath("C:\\a", "b", '\\'), "C:\\a\\b\\");
}

// A colon survives only as the second character, so "a:b:c" becomes "a:b_c". Dots are dropped only
// at the end, which leaves nothing of "..".
TEST(PathsTest, MakeValidFileName) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\a:b*c?.txt..", "C:\\a_b_c_.txt"},
      {"a/b", "a_b"},
      {"..", ""},
      {".", ""},
      {"x<y>|\"z\"", "x_y___z_"},
      {":ab", "_ab"},
      {"a:b:c", "a:b_c"},
      {"file.", "file"},
      {"a.b", "a.b"},
      {"", ""},
      {"../../etc/passwd", ".._.._etc_passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeValidFileName(c.in), c.want) << c.in;
}

// The list stays unsorted, so CommonFolder sees the paths in the order given.
std::string Common(std::initializer_list<const char*> paths) {
  TStringList list;
  for (const char* p : paths) list.Add(p);
  return CommonFolder(&list);
}

TEST(PathsTest, CommonFolder) {
  EXPECT_EQ(CommonFolder(nullptr), "");
  EXPECT_EQ(Common({}), "");
  EXPECT_EQ(Common({"/home/u/a.txt"}), "/home/u");
  EXPECT_EQ(Common({"/home/u/a.txt", "/home/u/b.txt"}), "/home/u");
  // Siblings do not yield their shared parent: the result must be the folder of one of the files
  // and contain the others.
  EXPECT_EQ(Common({"/home/u/x/a", "/home/u/y/b"}), "");
  EXPECT_EQ(Common({"/home/u/a", "/home/u/sub/b"}), "/home/u");
  EXPECT_EQ(Common({"/home/u/sub/b", "/home/u/a"}), "/home/u");
  EXPECT_EQ(Common({"/home/u/sub/b", "/home/u/a", "/other/c"}), "");
  // "/a/b" is a prefix of "/a/bc" as text but not as a folder.
  EXPECT_EQ(Common({"/a/bc/x", "/a/b/y"}), "");
  EXPECT_EQ(Common({"/a/b/y", "/a/bc/x"}), "");
  EXPECT_EQ(Common({"/a.txt", "/b.txt"}), "/");
  EXPECT_EQ(Common({"/a.txt", "/d/b.txt"}), "/");
  EXPECT_EQ(Common({"/d/b.txt", "/a.txt"}), "/");
  EXPECT_EQ(Common({"a.txt"}), "");
  EXPECT_EQ(Common({"/home/U/a", "/home/u/b"}), "");
  EXPECT_EQ(Common({"/x//y.txt"}), "/x");
}

}  // namespace
}  // namespace ferlo
