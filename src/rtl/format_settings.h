// The user's number, date and time settings, read once from the locale.
#pragma once
#include <string>
#include <string_view>

namespace ferlo {

struct TFormatSettings {
  std::string DecimalSeparator = ".";
  std::string ThousandSeparator = ",";
  // Date and time patterns in strftime form, from the locale.
  std::string ShortDateFormat = "%m/%d/%y";
  std::string LongDateFormat = "%A, %B %-d, %Y";
  std::string ShortTimeFormat = "%H:%M";
  std::string LongTimeFormat = "%H:%M:%S";
};

// The settings read at start-up (from LC_ALL/LC_NUMERIC/LC_TIME/LANG of the
// environment, without touching the host's own locale).
const TFormatSettings& FormatSettings();
// Replaces them (tests, or a host that wants fixed texts).
void SetFormatSettings(const TFormatSettings& settings);

// A local TDateTime written with a strftime pattern, with the user's day and
// month names.
std::string FormatDateTimeText(std::string_view pattern, double dateTime);

// A local TDateTime as short date, a space and short time.
std::string FormatShortDateTime(double dateTime);

}  // namespace ferlo
