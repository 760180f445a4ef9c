// Decimal numbers read from protocol text, listings and URLs: one rule for all.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace ferlo {

// The whole of digits read as an unsigned decimal number (ASCII digits only: no
// sign, no blanks, no separators). False when digits is empty, holds anything
// else, or its value is above max; value is left alone then.
bool ParseDecimal(std::string_view digits, int64_t& value, int64_t max = INT64_MAX);

// The run of ASCII digits at the start of s: its length, and its value when it
// is at most max (false when there is no digit or the run is too large).
bool ParseLeadingDecimal(std::string_view s, int64_t& value, size_t& length, int64_t max = INT64_MAX);

// A comma-separated list of decimal numbers (column widths in the options),
// one value per item in order; an item that is no number at most max gives -1.
// An empty text has no items.
std::vector<int64_t> ParseDecimalList(std::string_view text, int64_t max = INT64_MAX);

}  // namespace ferlo
