#include "rtl/format_settings.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <cmath>

namespace ferlo {
namespace {

// The locale names what the user chose; an empty thousands separator (the C
// locale) keeps the comma the texts were written for.
TFormatSettings ReadFromLocale() {
  TFormatSettings s;
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  if (!loc) loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!loc) return s;
  if (const char* d = nl_langinfo_l(RADIXCHAR, loc); d && *d) s.DecimalSeparator = d;
  if (const char* t = nl_langinfo_l(THOUSEP, loc); t && *t) s.ThousandSeparator = t;
  if (const char* df = nl_langinfo_l(D_FMT, loc); df && *df) s.ShortDateFormat = df;
  if (const char* tf = nl_langinfo_l(T_FMT, loc); tf && *tf) {
    s.LongTimeFormat = tf;
    // Short time: the long one without its seconds.
    std::string shortTf = tf;
    for (const char* sec : {":%S", ".%S"})
      if (auto p = shortTf.find(sec); p != std::string::npos) shortTf.erase(p, 3);
    if (shortTf == "%T") shortTf = "%H:%M";
    if (shortTf == "%r") shortTf = "%I:%M %p";
    s.ShortTimeFormat = shortTf;
  }
  freelocale(loc);
  return s;
}

TFormatSettings& Settings() {
  static TFormatSettings settings = ReadFromLocale();
  return settings;
}

}  // namespace

const TFormatSettings& FormatSettings() { return Settings(); }

void SetFormatSettings(const TFormatSettings& settings) { Settings() = settings; }

std::string FormatShortDateTime(double dateTime) {
  const TFormatSettings& fs = FormatSettings();
  double secs = std::floor((dateTime - 25569.0) * 86400.0 + 0.5);
  time_t t = static_cast<time_t>(secs);
  tm parts{};
  gmtime_r(&t, &parts);  // the TDateTime is local already
  char buf[128];
  std::string pattern = fs.ShortDateFormat + " " + fs.ShortTimeFormat;
  size_t n = strftime(buf, sizeof buf, pattern.c_str(), &parts);
  return std::string(buf, n);
}

}  // namespace ferlo
