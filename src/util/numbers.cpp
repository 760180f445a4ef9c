/*
 * Reads unsigned decimal numbers strictly, with ParseDecimal making the decision for the other two
 * functions.
 */
#include "util/numbers.h"

#include <charconv>

namespace ferlo {

bool ParseDecimal(std::string_view digits, int64_t& value, int64_t max) {
  // from_chars would accept a leading minus, so the first character must be a digit.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v < 0 || v > max) return false;
  value = v;
  return true;
}

bool ParseLeadingDecimal(std::string_view s, int64_t& value, size_t& length, int64_t max) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // Set before parsing, so the caller learns the run's length even when the value is too large.
  length = n;
  return ParseDecimal(s.substr(0, n), value, max);
}

std::vector<int64_t> ParseDecimalList(std::string_view text, int64_t max) {
  std::vector<int64_t> values;
  if (text.empty()) return values;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    int64_t v = -1;
    if (!ParseDecimal(item, v, max)) v = -1;
    // Empty items count too: "1,,3" gives 1, -1, 3, and a trailing comma adds a final -1.
    values.push_back(v);
    if (comma == std::string_view::npos) return values;
    start = comma + 1;
  }
}

}  // namespace ferlo
