/*
 * Checks the strict reading of decimal numbers: a whole text, the digits at the start of a text,
 * and a comma-separated list. Only digits count, so signs and blanks make a text unreadable, and
 * values above a bound are refused instead of wrapped.
 */
#include "util/numbers.h"

#include <gtest/gtest.h>

namespace ferlo {
namespace {

TEST(NumbersTest, ParseDecimal) {
  struct {
    const char* text;
    // The bound is inclusive: with 65535, "65535" is read and "65536" is not.
    int64_t max;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", INT64_MAX, true, 0},
      {"007", INT64_MAX, true, 7},
      {"5368709120", INT64_MAX, true, 5368709120},
      {"9223372036854775807", INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", INT64_MAX, false, -1},
      {"99999999999999999999999", INT64_MAX, false, -1},
      {"65535", 65535, true, 65535},
      {"65536", 65535, false, -1},
      {"", INT64_MAX, false, -1},
      {"-1", INT64_MAX, false, -1},
      {"+1", INT64_MAX, false, -1},
      {" 1", INT64_MAX, false, -1},
      {"1 ", INT64_MAX, false, -1},
      {"12a", INT64_MAX, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from -1 shows that a failed call leaves the output untouched.
    int64_t v = -1;
    EXPECT_EQ(ParseDecimal(c.text, v, c.max), c.ok);
    EXPECT_EQ(v, c.value);
  }
}

TEST(NumbersTest, ParseLeadingDecimal) {
  int64_t v = -1;
  size_t n = 0;
  EXPECT_TRUE(ParseLeadingDecimal("1234 bytes", v, n));
  EXPECT_EQ(v, 1234);
  EXPECT_EQ(n, 4u);
  EXPECT_FALSE(ParseLeadingDecimal("bytes", v, n));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(ParseLeadingDecimal("99999999999999999999 x", v, n));
  // The length covers the whole run of digits even when the value does not fit, here 20.
  EXPECT_EQ(n, 20u);
}

// Column widths as the options store them: one value per item, -1 where an
// item is no number within the bound.
TEST(NumbersTest, ParseDecimalList) {
  const std::pair<const char*, std::vector<int64_t>> cases[] = {
      {"", {}},
      {"120,x,80", {120, -1, 80}},
      {"120,,80,", {120, -1, 80, -1}},
      {" 5,6", {-1, 6}},
      {"100000,100001", {100000, -1}},
      {"99999999999999999999", {-1}},
  };
  // Empty text gives no items, but a trailing comma adds an empty one: "120,,80," has four.
  for (const auto& [text, values] : cases) EXPECT_EQ(ParseDecimalList(text, 100000), values) << text;
}

}  // namespace
}  // namespace ferlo
