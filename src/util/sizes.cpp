/*
 * Turns sizes, rates and durations into display text, choosing the unit by thresholds in powers of
 * 1024.
 */
#include "util/sizes.h"

#include "rtl/format.h"

namespace ferlo {

std::string FormatSize(bool inBytes, bool bytesWord, bool atMostKB, int64_t size) {
  if (size == 1 && bytesWord) return "1 byte";
  const double s = static_cast<double>(size);
  if (inBytes || size < 1024) {
    std::string r = Format("%.0n", s);
    if (bytesWord) r += " bytes";
    return r;
  }
  // Whole KB up to one byte below 1 MB, or at any size with atMostKB.
  if (size < 1048576 || atMostKB) return Format("%.0n%s", s / 1024, "KB");
  // Three significant digits: 1572864 bytes give "1.5MB".
  if (size < 1073741824) return Format("%.3g%s", s / 1048576, "MB");
  return Format("%.3g%s", s / 1073741824, "GB");
}

std::string FormatRate(int32_t bytesPerSecond, bool always) {
  if (bytesPerSecond == 0 && !always) return std::string();
  return Format("%f KB/s", bytesPerSecond / 1024.0);
}

std::string FormatDuration(int32_t seconds) {
  if (seconds < 0) return "?:??";
  if (seconds < 3600) return Format("%d:%0.2d", seconds / 60, seconds % 60);
  // The hour's remainder gives the minutes: 3661 seconds become "1:01:01".
  return Format("%d:%0.2d:%0.2d", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

}  // namespace ferlo
