// HTTP header dates, date encoding, and date texts in the user's regional
// settings. TDateTime is a double: days since 1899-12-30, local time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/format_settings.h"

namespace ferlo {

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// False for a date outside 1-1-1 .. 9999-12-31 or a time outside 0:00:00 .. 23:59:59.
bool TryEncodeDate(int year, int month, int day, double& date);
bool TryEncodeTime(int hour, int minute, int second, int msec, double& time);
// The calendar date of a date value (days since 1899-12-30); the fraction, the
// time of day, is ignored.
void DecodeDate(double date, int& year, int& month, int& day);

// Minutes to add to local time to get Greenwich time, for the present moment
// (daylight saving included).
int32_t CurrentTimeZoneBias();
int CurrentYear();

// A date of an HTTP header (RFC 1123, RFC 850 or asctime form, read as
// Greenwich time) as local time; 0 when the text cannot be read. Two-digit
// years fall within the 100 years from 50 years ago. The time-zone bias is
// that of the present moment, not of the date.
double ParseHTTPDate(std::string_view text);
// The same with the reading year and bias given.
double ParseHTTPDate(std::string_view text, int currentYear, int32_t biasMinutes);

// defaultText when dateTime is exactly 0; otherwise short date, a blank and
// short time.
std::string FormatShortDateTime(std::string_view defaultText, double dateTime);
// defaultText when dateTime is exactly 0; otherwise the long date, followed by
// a blank and the long time only when there is a time of day.
std::string FormatLongDateTime(std::string_view defaultText, double dateTime);

}  // namespace ferlo
