// The user's regional settings as a German user has them: the test runs
// itself again with a German locale compiled into a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rtl/format_settings.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "util/case_sensitive_string_list.h"
#include "util/dates.h"
#include "util/sizes.h"

namespace ferlo {
namespace {

constexpr const char* kChildVariable = "FERLO_REGIONAL_CHILD";

using test::RunCommand;

TEST(RegionalSettingsTest, GermanUser) {
  if (std::getenv(kChildVariable)) GTEST_SKIP() << "runs in the parent only";
  test::TempDir dir;
  int status = 0;
  std::string made = RunCommand("localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 2>&1", status);
  if (status != 0) GTEST_SKIP() << "no German locale data: " << made;
  char self[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  // glibc keeps a few bytes of a locale loaded through LOCPATH for good;
  // that is not ours to count.
  std::string out = RunCommand(std::string("env -u LC_ALL -u LC_TIME -u LC_NUMERIC -u LC_COLLATE -u LC_CTYPE "
                                           "ASAN_OPTIONS=detect_leaks=0 LOCPATH=") +
                            dir.path() + " LANG=de_DE.UTF-8 " + kChildVariable + "=1 '" + self +
                            "' --gtest_filter='RegionalSettingsChild.*' 2>&1",
                        status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(RegionalSettingsChild, Checks) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs in the child only";
  const TFormatSettings& fs = FormatSettings();
  EXPECT_EQ(fs.DecimalSeparator, ",");
  EXPECT_EQ(fs.ThousandSeparator, ".");
  EXPECT_EQ(fs.ShortDateFormat, "%d.%m.%Y");
  EXPECT_EQ(fs.ShortTimeFormat, "%H:%M");

  double when;
  ASSERT_TRUE(TryEncodeDate(1994, 11, 6, when));
  double time;
  ASSERT_TRUE(TryEncodeTime(8, 49, 37, 0, time));
  EXPECT_EQ(FormatShortDateTime("-", when + time), "06.11.1994 08:49");
  EXPECT_EQ(FormatLongDateTime("-", when + time), "Sonntag 6. November 1994 08:49:37");
  EXPECT_EQ(FormatLongDateTime("-", when), "Sonntag 6. November 1994");

  EXPECT_EQ(FormatSize(false, true, false, 1023), "1.023 bytes");
  EXPECT_EQ(FormatSize(false, false, false, 1536 * 1024), "1,5MB");
  EXPECT_EQ(FormatRate(2048, false), "2,00 KB/s");

  // The locale's collation, not byte order: lower case before upper case,
  // and both before the next letter.
  EXPECT_LT(AnsiCompareStr("a", "B"), 0);
  EXPECT_LT(AnsiCompareStr("a", "A"), 0);
  EXPECT_LT(AnsiCompareText("a", "B"), 0);
  EXPECT_EQ(AnsiCompareText("\xc3\x84pfel", "\xc3\xa4PFEL"), 0);  // Äpfel, äPFEL
  TCaseSensitiveStringList list;
  list.SetSorted(true);
  for (const char* s : {"B", "b", "A", "a"}) list.Add(s);
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"a", "A", "b", "B"}));
}

}  // namespace
}  // namespace ferlo
