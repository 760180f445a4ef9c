// The user's locale, read from the environment once; the host's own locale
// (setlocale) is left alone. Number and date texts, collation and the case of
// letters beyond ASCII follow it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace ferlo::platform {

// What the locale says, each empty where it says nothing.
struct LocaleTexts {
  std::string DecimalSeparator, ThousandSeparator;
  std::string DateFormat, TimeFormat;  // strftime patterns
  std::string FullDateFormat;          // date and time with names, as `date` prints them
  std::string Language;                // empty for the C and POSIX locales
};
LocaleTexts UserLocaleTexts();

// strftime in the user's locale over the calendar parts of unixSeconds, taken
// as they are (no time zone is applied).
std::string FormatUserTime(std::string_view pattern, int64_t unixSeconds);

// strcoll in the user's locale (up to a NUL byte): -1, 0 or 1.
int CollateUser(const std::string& a, const std::string& b);

// The lower case of a code point in the user's locale.
uint32_t LowerUser(uint32_t codePoint);

}  // namespace ferlo::platform
