// ParseDecimalList over any text: one value per comma-separated item, each a
// number within the bound or -1, and the numbers written back read the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kMax = 100000;
  const std::vector<int64_t> values = ferlo::ParseDecimalList(text, kMax);
  size_t items = text.empty() ? 0 : 1;
  for (char c : text) items += c == ',';
  if (values.size() != items) __builtin_trap();
  std::string again;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] < -1 || values[i] > kMax) __builtin_trap();
    if (i) again += ',';
    // An item that is no number is written as one, so that a lone item stays an item.
    again += values[i] >= 0 ? std::to_string(values[i]) : std::string("x");
  }
  if (ferlo::ParseDecimalList(again, kMax) != values) __builtin_trap();
  return 0;
}
