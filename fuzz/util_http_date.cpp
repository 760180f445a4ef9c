// ParseHTTPDate on arbitrary text, with fixed reading year and bias.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/dates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  double d = ferlo::ParseHTTPDate(text, 2026, -60);
  // Nothing outside the years 1 to 9999 (with a day either side for the bias).
  if (!std::isfinite(d) || d < -693595.0 || d > 2958467.0) __builtin_trap();
  ferlo::ParseHTTPDate(text, 1, 0);
  ferlo::ParseHTTPDate(text, 9999, 720);
  return 0;
}
