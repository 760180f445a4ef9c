/*
 * Pins down the text that Format and FormatBuf produce, and the EConvertError raised when
 * directives and arguments do not fit together. The tests share one fixture and expect a point for
 * decimals and a comma for thousands, except where a test installs other separators. Separators
 * are tested as settings, apart from the C locale of the process.
 */
#include "rtl/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "rtl/format_settings.h"
#include "support/pinned_format.h"

namespace ferlo {
namespace {

using FormatTest = test::FormatPinnedTest;

TEST_F(FormatTest, Directives) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%.8x", 255), "000000FF"},
      {Format("%0.8x", 255), "000000FF"},
      {Format("%x", 255), "FF"},
      {Format("%x", -1), "FFFFFFFF"},
      {Format("%x", int64_t{-1}), "FFFFFFFFFFFFFFFF"},
      {Format("%0.2d", 5), "05"},
      {Format("%0.2d", 123), "123"},
      {Format("%.3d", -7), "-007"},
      {Format("%d", int64_t{5000000000}), "5000000000"},
      {Format("%u", uint32_t{4000000000u}), "4000000000"},
      {Format("%.0n", 1234567.0), "1,234,567"},
      {Format("%.0n", 999.0), "999"},
      {Format("%.0n", -1234.0), "-1,234"},
      {Format("%n", 1234.5), "1,234.50"},
      {Format("%f", 2.0), "2.00"},
      {Format("%f", 2), "2.00"},
      {Format("%f", -0.001), "0.00"},
      {Format("%.1f", 2.25), "2.3"},
      {Format("%.0n", 2.5), "3"},
      {Format("%.0n", -2.5), "-3"},
      {Format("%.0f", 0.5), "1"},
      {Format("%.3g", 2.5), "2.5"},
      {Format("%.3g", 1.2345), "1.23"},
      {Format("%.3g", 100.0), "100"},
      {Format("%.3g", 0.0), "0"},
      {Format("%.3g", 1234.0), "1.23E+03"},
      {Format("%s and %s", "a", std::string("b")), "a and b"},
      {Format("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {Format("%.2s", "abcdef"), "ab"},
      {Format("100%%"), "100%"},
      {Format("%1:s %0:s", "a", "b"), "b a"},
      {Format("%*d", 4, 7), "   7"},
      {Format("%0.1x  %0.6dms", 10, 3), "A  000003ms"},
      {Format("%s", 'c'), "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(FormatTest, UsesTheUsersSeparators) {
  test::PinnedFormatSettings german(test::PinnedFormatSettings::Separators(",", "."));
  EXPECT_EQ(Format("%f", 2.5), "2,50");
  EXPECT_EQ(Format("%.0n", 1234567.0), "1.234.567");
  EXPECT_EQ(Format("%.3g", 2.5), "2,5");
}

// A host may set the process locale to one with a decimal comma (a Qt
// application does so at start); the separator stays the one of the settings.
TEST_F(FormatTest, TheProcessLocaleDoesNotChooseTheSeparator) {
  // Copied into a string because a later setlocale call may overwrite the storage the returned
  // pointer refers to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
  // The strings are made under the German locale but compared after it is restored, so the change
  // covers just the Format calls.
  const std::string f = Format("%f", 2.5), g = Format("%.3g", 2.5), big = Format("%.3g", 1234.0),
                    e = Format("%e", 12345.678), n = Format("%n", 1234.5);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(f, "2.50");
  EXPECT_EQ(g, "2.5");
  EXPECT_EQ(big, "1.23E+03");
  EXPECT_EQ(e, "1.23456780000000E+004");
  EXPECT_EQ(n, "1,234.50");
}

TEST_F(FormatTest, WrongOrMissingArgumentsRaise) {
  EXPECT_THROW(Format("%d"), EConvertError);
  EXPECT_THROW(Format("%d", "text"), EConvertError);
  EXPECT_THROW(Format("%s", 5), EConvertError);
  EXPECT_THROW(Format("%f", "x"), EConvertError);
  EXPECT_THROW(Format("%"), EConvertError);
  EXPECT_THROW(Format("%5:d", 1), EConvertError);
  EXPECT_THROW(Format("%q", 1), EConvertError);
}

// The first result would be 2001 characters, 2000 from the argument and the exclamation mark, and
// is cut to 512. A shorter result keeps its own length, with no padding.
TEST_F(FormatTest, BufferCutsInsteadOfFailing) {
  std::string big(2000, 'x');
  EXPECT_EQ(FormatBuf(512, "%s!", {big}).size(), 512u);
  EXPECT_EQ(FormatBuf(512, "%s", {"short"}), "short");
}

}  // namespace
}  // namespace ferlo
