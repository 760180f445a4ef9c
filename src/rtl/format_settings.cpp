#include "rtl/format_settings.h"

#include <cmath>
#include <mutex>

#include "platform/locale.h"

namespace ferlo {
namespace {

void EraseAll(std::string& s, std::string_view what) {
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// The locale has no long date of its own; its full date-and-time pattern
// without the time and zone, with full day and month names, comes closest.
std::string LongDateFrom(std::string f) {
  for (std::string_view t : {"%H:%M:%S", "%I:%M:%S", "%H.%M.%S", "%T", "%r", "%R", "%Z", "%z", "%p", "%P"})
    EraseAll(f, t);
  ReplaceAll(f, "%a", "%A");
  ReplaceAll(f, "%b", "%B");
  ReplaceAll(f, "%h", "%B");
  ReplaceAll(f, "%e", "%-d");
  std::string out;
  for (char c : f)
    if (!(c == ' ' && (out.empty() || out.back() == ' '))) out += c;
  while (!out.empty() && (out.back() == ' ' || out.back() == ',')) out.pop_back();
  return out;
}

// The locale names what the user chose; an empty thousands separator (the C
// locale) keeps the comma the texts were written for.
TFormatSettings ReadFromLocale() {
  TFormatSettings s;
  const platform::LocaleTexts loc = platform::UserLocaleTexts();
  if (!loc.DecimalSeparator.empty()) s.DecimalSeparator = loc.DecimalSeparator;
  if (!loc.ThousandSeparator.empty()) s.ThousandSeparator = loc.ThousandSeparator;
  if (!loc.DateFormat.empty()) s.ShortDateFormat = loc.DateFormat;
  if (const std::string& tf = loc.TimeFormat; !tf.empty()) {
    s.LongTimeFormat = tf;
    // Short time: the long one without its seconds.
    std::string shortTf = tf;
    for (const char* sec : {":%S", ".%S"})
      if (auto p = shortTf.find(sec); p != std::string::npos) shortTf.erase(p, 3);
    if (shortTf == "%T") shortTf = "%H:%M";
    if (shortTf == "%r") shortTf = "%I:%M %p";
    s.ShortTimeFormat = shortTf;
  }
  // The C and POSIX locales keep the default long date.
  if (!loc.Language.empty() && !loc.FullDateFormat.empty()) {
    std::string ld = LongDateFrom(loc.FullDateFormat);
    if (ld.find('%') != std::string::npos) s.LongDateFormat = ld;
  }
  return s;
}

std::mutex g_lock;
TFormatSettings* g_settings = nullptr;

}  // namespace

const TFormatSettings& FormatSettings() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_settings) g_settings = new TFormatSettings(ReadFromLocale());
  return *g_settings;
}

void SetFormatSettings(const TFormatSettings& settings) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_settings)
    g_settings = new TFormatSettings(settings);
  else
    *g_settings = settings;
}

std::string FormatDateTimeText(std::string_view pattern, double dateTime) {
  if (!std::isfinite(dateTime) || std::fabs(dateTime) > 3e6) return std::string();
  double secs = std::floor((dateTime - 25569.0) * 86400.0 + 0.5);
  // The TDateTime is local already: its parts are printed as they are.
  return platform::FormatUserTime(pattern, static_cast<int64_t>(secs));
}

std::string FormatShortDateTime(double dateTime) {
  const TFormatSettings& fs = FormatSettings();
  return FormatDateTimeText(fs.ShortDateFormat + " " + fs.ShortTimeFormat, dateTime);
}

}  // namespace ferlo
