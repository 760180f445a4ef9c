#include "util/sizes.h"

#include <gtest/gtest.h>

#include <climits>

#include "rtl/format_settings.h"
#include "support/pinned_format.h"

namespace ferlo {
namespace {

using SizesTest = test::FormatPinnedTest;

constexpr int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

TEST_F(SizesTest, FormatSize) {
  struct {
    bool inBytes, bytesWord, atMostKB;
    int64_t size;
    const char* want;
  } cases[] = {
      {false, true, false, 1, "1 byte"},
      {true, true, false, 1, "1 byte"},
      {false, false, false, 1, "1"},
      {false, true, false, 0, "0 bytes"},
      {false, true, false, 1023, "1,023 bytes"},
      {false, false, false, 1023, "1,023"},
      {false, false, false, 1024, "1KB"},
      {false, false, false, 2048, "2KB"},
      {false, false, false, 1536, "2KB"},
      {false, false, false, MiB - 1, "1,024KB"},
      {false, false, false, MiB, "1MB"},
      {false, false, false, MiB * 3 / 2, "1.5MB"},
      {false, false, false, MiB * 1234 / 100, "12.3MB"},
      {false, false, false, MiB * 999, "999MB"},
      {false, false, false, GiB, "1GB"},
      {false, false, false, GiB * 5 / 2, "2.5GB"},
      {false, false, true, 5 * GiB, "5,242,880KB"},
      {false, false, true, 1000, "1,000"},
      {true, true, false, 5 * GiB, "5,368,709,120 bytes"},
      {true, false, true, 2048, "2,048"},
      {false, true, false, -5, "-5 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatSize(c.inBytes, c.bytesWord, c.atMostKB, c.size), c.want) << c.size;
  // 1000 MB and more cannot be three significant digits in fixed form.
  EXPECT_EQ(FormatSize(false, false, false, GiB - 1), "1.02E+03MB");
  EXPECT_EQ(FormatSize(false, false, false, 2000 * GiB), "2E+03GB");
}

TEST_F(SizesTest, UsesTheUsersSeparators) {
  test::PinnedFormatSettings german(test::PinnedFormatSettings::Separators(",", "."));
  EXPECT_EQ(FormatSize(false, true, false, 1023), "1.023 bytes");
  EXPECT_EQ(FormatSize(false, false, false, MiB * 3 / 2), "1,5MB");
  EXPECT_EQ(FormatRate(2048, false), "2,00 KB/s");
}

TEST_F(SizesTest, FormatRate) {
  EXPECT_EQ(FormatRate(0, false), "");
  EXPECT_EQ(FormatRate(0, true), "0.00 KB/s");
  EXPECT_EQ(FormatRate(2048, false), "2.00 KB/s");
  EXPECT_EQ(FormatRate(1536, true), "1.50 KB/s");
  EXPECT_EQ(FormatRate(-1024, false), "-1.00 KB/s");
  EXPECT_EQ(FormatRate(INT32_MAX, false), "2097152.00 KB/s");
}

TEST_F(SizesTest, FormatDuration) {
  struct {
    int32_t seconds;
    const char* want;
  } cases[] = {
      {0, "0:00"},        {59, "0:59"},          {60, "1:00"},       {3599, "59:59"},
      {3600, "1:00:00"},  {3661, "1:01:01"},     {86400, "24:00:00"}, {-1, "?:??"},
      {INT32_MIN, "?:??"}, {INT32_MAX, "596523:14:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace ferlo
