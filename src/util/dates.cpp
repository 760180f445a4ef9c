/*
 * Converts between calendar dates and day counts, reads HTTP header dates and writes dates in the
 * user's formats. ParseHTTPDate picks one of three layouts by the comma and the letters before it,
 * reads fields at set offsets, and passes them through TryEncodeDate and TryEncodeTime, which
 * reject values out of range. Dates are whole days and times fractions of a day, so the two can be
 * added. The value 0 stands for no date: failed parsing returns it, and both formatters answer it
 * with their default text.
 */
#include "util/dates.h"

#include <cmath>
#include <ctime>

#include "util/texts.h"

namespace ferlo {
namespace {

// Days from 0001-01-01 to 1899-12-30.
constexpr int kDateDelta = 693594;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Two digits at pos; a leading blank is allowed where the form pads with one.
bool Number2(const std::string& t, size_t pos, bool blankLead, int& v) {
  // The caller must have checked that pos + 1 lies within t; ParseHTTPDate does so with its
  // minimum lengths.
  char a = t[pos], b = t[pos + 1];
  if (!IsDigit(b)) return false;
  if (IsDigit(a))
    v = (a - '0') * 10 + (b - '0');
  else if (blankLead && a == ' ')
    v = b - '0';
  else
    return false;
  return true;
}

bool Number4(const std::string& t, size_t pos, int& v) {
  v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    if (!IsDigit(t[i])) return false;
    v = v * 10 + (t[i] - '0');
  }
  return true;
}

// JAN to NOV by their first three letters; any other name is December.
int MonthOf(const std::string& t, size_t pos) {
  static constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  std::string_view name = std::string_view(t).substr(pos, 3);
  for (int m = 0; m < 11; ++m)
    if (SameText(name, kMonths[m])) return m + 1;
  return 12;
}

// Integer division truncates toward zero, so a remainder with operands of unlike sign takes one
// more off: FloorDiv(-1, 100) is -1, not 0.
int FloorDiv(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, double& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  int days = day;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  // Counts the leap days of the full years before this one. For 1899-12-30, i is 1898: 692770 +
  // 474 - 18 + 4 + 364 - 693594 = 0, the origin of the scale.
  int i = year - 1;
  date = static_cast<double>(i * 365 + i / 4 - i / 100 + i / 400 + days - kDateDelta);
  return true;
}

void DecodeDate(double date, int& year, int& month, int& day) {
  // Days since 1970-01-01 shifted to a calendar whose years start in March, so
  // that the leap day ends a year (the civil-from-days conversion).
  const int64_t z = static_cast<int64_t>(std::floor(date)) - 25569 + 719468;
  // 146097 days make 400 years. Negative z is shifted by 146096 first, so that the division rounds
  // down and doe stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Each five months from March hold 153 days, and mp 0 is March. Date 0 gives doy 304 and mp 9,
  // hence 30 December 1899.
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // January and February close the shifted year, so they belong to the next calendar year, which
  // the year line makes up for.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

bool TryEncodeTime(int hour, int minute, int second, int msec, double& time) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
    return false;
  time = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / 86400000.0;
  return true;
}

int32_t CurrentTimeZoneBias() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  // tm_gmtoff counts seconds east of Greenwich, hence the minus: two hours east gives -120.
  return static_cast<int32_t>(-local.tm_gmtoff / 60);
}

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 1970;
  return local.tm_year + 1900;
}

double ParseHTTPDate(std::string_view text) { return ParseHTTPDate(text, CurrentYear(), CurrentTimeZoneBias()); }

double ParseHTTPDate(std::string_view text, int currentYear, int32_t biasMinutes) {
  const std::string t = Trim(text);
  if (t.empty()) return 0;
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  size_t timePos;
  const size_t comma = t.find(',');
  if (comma == std::string::npos) {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (t.size() < 24) return 0;
    month = MonthOf(t, 4);
    if (!Number2(t, 8, true, day) || !Number4(t, 20, year)) return 0;
    timePos = 11;
  } else if (comma >= 3 && SameText(std::string_view(t).substr(comma - 3, 3), "day")) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT", whatever the weekday's length.
    if (t.size() < comma + 20) return 0;
    int yy;
    if (!Number2(t, comma + 2, true, day) || !Number2(t, comma + 9, false, yy)) return 0;
    month = MonthOf(t, comma + 5);
    // Starts from the century of currentYear - 50 and moves on by one if the year falls before the
    // window. With 2024 the window opens at 1974: 94 becomes 1994, while 30 becomes 1930 and then
    // 2030.
    year = yy + 100 * FloorDiv(currentYear - 50, 100);
    if (year < currentYear - 50) year += 100;
    timePos = comma + 12;
  } else {
    // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (t.size() < 25) return 0;
    if (!Number2(t, 5, true, day) || !Number4(t, 12, year)) return 0;
    month = MonthOf(t, 8);
    timePos = 17;
  }
  // The length checks above keep all eight characters of the time inside t in each layout.
  if (!Number2(t, timePos, false, hour) || !Number2(t, timePos + 3, false, minute) ||
      !Number2(t, timePos + 6, false, second))
    return 0;
  double date, time;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time)) return 0;
  // The bias is what local time lacks to reach Greenwich, so it is subtracted: with -120, 08:49:37
  // becomes 10:49:37.
  return date + time - biasMinutes / 1440.0;
}

std::string FormatShortDateTime(std::string_view defaultText, double dateTime) {
  if (dateTime == 0) return std::string(defaultText);
  const TFormatSettings& fs = FormatSettings();
  return FormatDateTimeText(fs.ShortDateFormat + " " + fs.ShortTimeFormat, dateTime);
}

std::string FormatLongDateTime(std::string_view defaultText, double dateTime) {
  if (dateTime == 0) return std::string(defaultText);
  const TFormatSettings& fs = FormatSettings();
  std::string pattern = fs.LongDateFormat;
  if (dateTime - std::trunc(dateTime) > 0) pattern += " " + fs.LongTimeFormat;
  return FormatDateTimeText(pattern, dateTime);
}

}  // namespace ferlo
