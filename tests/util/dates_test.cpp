/*
 * Checks the conversion of HTTP date texts to TDateTime values, the encoding and decoding of
 * dates, and their display as text. Expected values come from Gmt, which relies on the C library,
 * so the parser is measured against an independent calendar. Zero stands for "no date" throughout:
 * the parser returns it on failure and the formatters answer it with the caller's fallback text.
 * Tests that depend on the time zone or the format settings set these up through their fixtures.
 */
#include "util/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "rtl/format_settings.h"
#include "support/pinned_format.h"

namespace ferlo {
namespace {

// Greenwich time as a TDateTime, from the C library's own calendar.
double Gmt(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  // The tm structure counts years from 1900 and months from 0, so November 1994 is stored as 94
  // and 10.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // A TDateTime counts days from 30 December 1899, which puts 1 January 1970 at 25569. For 6
  // November 1994, 08:49:37 this gives 25569 + 9075 days, plus 31777 / 86400 for the time, about
  // 34644.3678. timegm reads the fields as UTC, so the machine's zone has no influence.
  return 25569.0 + static_cast<double>(timegm(&t)) / 86400.0;
}

TEST(HTTPDateTest, ThreeForms) {
  const double sunday = Gmt(1994, 11, 6, 8, 49, 37);
  struct {
    const char* text;
    double want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
      {"Sunday, 06-Nov-94 08:49:37 GMT", sunday},
      {"Sun Nov  6 08:49:37 1994", sunday},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\r\n", sunday},
      {"Sun, 06 Nov 1994 08:49:37", sunday},
      {"Sunday, 06-Nov-94 08:49:37", sunday},
      {"sun, 06 nov 1994 08:49:37 gmt", sunday},
      {"Wednesday, 09-Nov-94 08:49:37 GMT", Gmt(1994, 11, 9, 8, 49, 37)},
      {"Monday, 07-Nov-94 08:49:37 GMT", Gmt(1994, 11, 7, 8, 49, 37)},
      {"Sun Nov 16 08:49:37 1994", Gmt(1994, 11, 16, 8, 49, 37)},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 25569.0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", Gmt(2000, 2, 29, 23, 59, 59)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", Gmt(9999, 12, 31, 23, 59, 59)},
      // Names outside JAN..NOV are December.
      {"Sun, 06 Xyz 1994 08:49:37 GMT", Gmt(1994, 12, 6, 8, 49, 37)},
      {"Sunday, 06-Dec-94 08:49:37 GMT", Gmt(1994, 12, 6, 8, 49, 37)},
  };
  // Passing the current year and a bias of 0 keeps the results independent of the clock and zone
  // of the machine.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParseHTTPDate(c.text, 2026, 0), c.want) << c.text;
}

// A two-digit year lands between 50 years before and 49 years after the year of reading. Read in
// 2026, "76" is 1976, exactly 50 back, while "75" would be 51 back and so becomes 2075.
TEST(HTTPDateTest, TwoDigitYears) {
  struct {
    const char* yy;
    int readIn, year;
  } cases[] = {
      {"94", 2026, 1994}, {"05", 2026, 2005}, {"76", 2026, 1976}, {"75", 2026, 2075},
      {"00", 2026, 2000}, {"99", 1999, 1999}, {"49", 1999, 1949}, {"48", 1999, 2048}, {"01", 2051, 2001},
      {"00", 2051, 2100},
  };
  for (const auto& c : cases) {
    // The weekday stays Thursday for every year, which works because the parser does not compare
    // it with the date.
    std::string text = std::string("Thursday, 10-Mar-") + c.yy + " 12:00:00 GMT";
    EXPECT_DOUBLE_EQ(ParseHTTPDate(text, c.readIn, 0), Gmt(c.year, 3, 10, 12, 0, 0)) << text << " in " << c.readIn;
  }
}

// Each text breaks one of the three forms or a range. A second of 60 is refused, so leap seconds
// are unreadable, and the form without commas needs its day padded to two columns: "Nov 6" with a
// single blank fails.
TEST(HTTPDateTest, UnreadableTextsGiveZero) {
  for (const char* text : {
           "",
           "   ",
           ",",
           "day,",
           "Sun, 06 Nov 1994 08:49",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun Nov  6 08:49:37 199",
           "Sun Nov  6 08:49",
           "Sunday, 06-Nov-94 08:49",
           "Wednesday, 09-Nov-94",
           "Sun, 32 Nov 1994 08:49:37 GMT",
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Wed, 29 Feb 1995 08:49:37 GMT",
           "Sun, 31 Apr 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:60 GMT",
           "Sun, 0x Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 19x4 08:49:37 GMT",
           "Sun, 06 Nov 0000 08:49:37 GMT",
           "Sun, 06 Nov 1994 0a:49:37 GMT",
           "Sun, 06 Nov 1994 -8:49:37 GMT",
           "Sunday, 06-Nov-9x 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",
           "not a date at all, really no",
       })
    EXPECT_EQ(ParseHTTPDate(text, 2026, 0), 0.0) << text;
}

TEST(HTTPDateTest, ShiftedByTheTimeZoneBias) {
  const char* text = "Sun, 06 Nov 1994 08:49:37 GMT";
  const double gmt = Gmt(1994, 11, 6, 8, 49, 37);
  // The bias is in minutes and is what local time lacks to reach GMT, so it is subtracted: -60
  // adds 60 / 1440 of a day.
  EXPECT_DOUBLE_EQ(ParseHTTPDate(text, 2026, -60), gmt + 1.0 / 24);   // an hour east
  EXPECT_DOUBLE_EQ(ParseHTTPDate(text, 2026, 300), gmt - 5.0 / 24);   // five hours west
  EXPECT_DOUBLE_EQ(ParseHTTPDate(text, 2026, -330), gmt + 5.5 / 24);  // half hours too
}

// Changing TZ affects the whole process, so the fixture puts the old value back after each test.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // A variable that is set but empty differs from one that is not set, hence a flag beside the
    // text. The text is copied because a later setenv may invalidate the pointer from getenv.
    hadTz_ = tz != nullptr;
    if (tz) savedTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library takes up the changed variable here; setenv alone need not update its zone
    // data.
    tzset();
  }
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_F(TimeZoneTest, BiasOfThePresentMoment) {
  Use("UTC0");
  EXPECT_EQ(CurrentTimeZoneBias(), 0);
  // POSIX zone strings count hours west of Greenwich as positive, the same sign as the bias, so
  // EST5 gives 5 * 60 = 300.
  Use("EST5");
  EXPECT_EQ(CurrentTimeZoneBias(), 300);
  Use("IST-5:30");
  EXPECT_EQ(CurrentTimeZoneBias(), -330);
  // With daylight saving, whichever offset holds now, not the one of the date.
  Use("CET-1CEST,M3.5.0,M10.5.0/3");
  int32_t bias = CurrentTimeZoneBias();
  // The answer depends on the season in which the test runs: -60 in winter, -120 in summer.
  EXPECT_TRUE(bias == -60 || bias == -120) << bias;
  const char* text = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_DOUBLE_EQ(ParseHTTPDate(text), Gmt(1994, 11, 6, 8, 49, 37) - bias / 1440.0);
  const char* summer = "Sun, 06 Jul 1994 08:49:37 GMT";
  // The July date is shifted by the same bias as the November one, although the zone's own offset
  // differs between them.
  EXPECT_DOUBLE_EQ(ParseHTTPDate(summer), Gmt(1994, 7, 6, 8, 49, 37) - bias / 1440.0);
}

TEST(EncodeTest, DatesAndTimes) {
  double d = -1;
  ASSERT_TRUE(TryEncodeDate(1899, 12, 30, d));
  EXPECT_EQ(d, 0);
  ASSERT_TRUE(TryEncodeDate(1970, 1, 1, d));
  EXPECT_EQ(d, 25569);
  ASSERT_TRUE(TryEncodeDate(1, 1, 1, d));
  // Days before the zero day are negative, down to the first day of year 1.
  EXPECT_EQ(d, -693593);
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, d));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, d));
  // 1900 is no leap year because a century must be divisible by 400, which 2000 is.
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, d));
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, d));
  EXPECT_FALSE(TryEncodeDate(2000, 13, 1, d));
  double t = -1;
  ASSERT_TRUE(TryEncodeTime(12, 0, 0, 0, t));
  EXPECT_DOUBLE_EQ(t, 0.5);
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, t));
}

// Fixed formats make the expected texts independent of the user's settings. The "-" in "%-d" drops
// the leading zero, giving "6" and not "06".
TFormatSettings DayFirstDates() {
  TFormatSettings s;
  s.ShortDateFormat = "%d.%m.%Y";
  s.ShortTimeFormat = "%H:%M";
  s.LongDateFormat = "%A, %B %-d, %Y";
  s.LongTimeFormat = "%H:%M:%S";
  return s;
}

class DateTextTest : public ::testing::Test {
 protected:
  test::PinnedFormatSettings pinned_{DayFirstDates()};
};

// Decoding gives back every date that encoding takes, across leap days,
// centuries and both ends of the range; a time of day does not move the date.
TEST(EncodeTest, DecodeIsTheInverseOfEncode) {
  for (int year : {1, 4, 100, 1600, 1899, 1900, 1970, 2000, 2024, 2100, 9999}) {
    for (int month = 1; month <= 12; ++month) {
      // In a February of 28 days the last two values coincide, so that date is merely checked
      // twice.
      for (int day : {1, 28, DaysInMonth(year, month)}) {
        SCOPED_TRACE(std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day));
        double date = 0;
        ASSERT_TRUE(TryEncodeDate(year, month, day, date));
        int y = 0, m = 0, d = 0;
        // The fraction is close to the next midnight. For dates before 1899-12-30 the number is
        // negative: -693593 + 0.999 is -693592.001, which must be rounded down, since cutting
        // toward zero would give the following day.
        DecodeDate(date + 0.999, y, m, d);
        EXPECT_EQ(y, year);
        EXPECT_EQ(m, month);
        EXPECT_EQ(d, day);
      }
    }
  }
  int y = 0, m = 0, d = 0;
  DecodeDate(0, y, m, d);
  // Packing the three parts into one number checks them together: 1899 * 10000 + 12 * 100 + 30.
  EXPECT_EQ(y * 10000 + m * 100 + d, 18991230);
}

TEST_F(DateTextTest, ShortAndLong) {
  const double when = Gmt(1994, 11, 6, 8, 49, 37);  // a local TDateTime here
  const double midnight = Gmt(1994, 11, 6, 0, 0, 0);
  EXPECT_EQ(FormatShortDateTime("n/a", 0.0), "n/a");
  EXPECT_EQ(FormatLongDateTime("unknown", 0.0), "unknown");
  EXPECT_EQ(FormatShortDateTime("n/a", when), "06.11.1994 08:49");
  // The short form keeps a time of 00:00, whereas the long form below leaves midnight out.
  EXPECT_EQ(FormatShortDateTime("n/a", midnight), "06.11.1994 00:00");
  // The day and month names are the locale's; the C locale's are English.
  const char* lang = std::getenv("LC_ALL");
  // The variables are tried in the C library's order of precedence, and an empty one counts as not
  // set.
  if (!lang || !*lang) lang = std::getenv("LC_TIME");
  if (!lang || !*lang) lang = std::getenv("LANG");
  std::string l = lang ? lang : "C";
  if (l == "C" || l.rfind("C.", 0) == 0 || l == "POSIX" || l.rfind("en", 0) == 0) {
    EXPECT_EQ(FormatLongDateTime("", when), "Sunday, November 6, 1994 08:49:37");
    EXPECT_EQ(FormatLongDateTime("", midnight), "Sunday, November 6, 1994");
  }
  EXPECT_EQ(FormatShortDateTime(when), "06.11.1994 08:49");
}

}  // namespace
}  // namespace ferlo
