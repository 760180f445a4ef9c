// Number, date and time settings pinned for a test, so that expected texts
// ("300,007", "2.50") do not depend on the locale the suite runs under.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "rtl/format_settings.h"

namespace ferlo::test {

// The C locale's settings, or the ones given, until the object goes.
class PinnedFormatSettings {
 public:
  PinnedFormatSettings() : PinnedFormatSettings(TFormatSettings{}) {}
  explicit PinnedFormatSettings(const TFormatSettings& pinned) : saved_(FormatSettings()) {
    SetFormatSettings(pinned);
  }
  ~PinnedFormatSettings() { SetFormatSettings(saved_); }
  PinnedFormatSettings(const PinnedFormatSettings&) = delete;
  PinnedFormatSettings& operator=(const PinnedFormatSettings&) = delete;

  // The C locale's settings with other separators.
  static TFormatSettings Separators(const std::string& decimal, const std::string& thousand) {
    TFormatSettings s;
    s.DecimalSeparator = decimal;
    s.ThousandSeparator = thousand;
    return s;
  }

 private:
  TFormatSettings saved_;
};

// A fixture whose tests see the C locale's settings.
class FormatPinnedTest : public ::testing::Test {
 protected:
  PinnedFormatSettings pinnedFormat_;
};

}  // namespace ferlo::test
