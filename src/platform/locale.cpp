/*
 * Answers locale questions through one shared locale_t, created on first use and passed to the
 * "_l" variants of the C functions. Without a handle the texts stay empty, formatting and
 * comparing use the plain C calls, and code points come back unchanged.
 */
#include "platform/locale.h"

#include <langinfo.h>
#include <locale.h>
#include <string.h>
#include <time.h>
#include <wctype.h>

namespace ferlo::platform {

namespace {

locale_t UserLocale() {
  // Initialised once even when threads race, and never freed, so the handle stays valid. An
  // environment naming an unavailable locale falls back to "C".
  static locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

std::string Info(nl_item item, locale_t loc) {
  // Copied at once, because a later call may overwrite the returned buffer.
  const char* s = nl_langinfo_l(item, loc);
  return s ? s : "";
}

}  // namespace

LocaleTexts UserLocaleTexts() {
  LocaleTexts t;
  locale_t loc = UserLocale();
  if (!loc) return t;
  t.DecimalSeparator = Info(RADIXCHAR, loc);
  t.ThousandSeparator = Info(THOUSEP, loc);
  t.DateFormat = Info(D_FMT, loc);
  t.TimeFormat = Info(T_FMT, loc);
  t.FullDateFormat = Info(_DATE_FMT, loc);
  t.Language = Info(_NL_IDENTIFICATION_LANGUAGE, loc);
  return t;
}

std::string FormatUserTime(std::string_view pattern, int64_t unixSeconds) {
  if (pattern.empty()) return std::string();
  time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  gmtime_r(&t, &parts);
  // A string_view need not end in NUL, which strftime requires.
  const std::string p(pattern);
  char buf[256];
  locale_t loc = UserLocale();
  // Text that does not fit in 256 bytes with its NUL yields 0, hence an empty string.
  size_t n = loc ? strftime_l(buf, sizeof buf, p.c_str(), &parts, loc) : strftime(buf, sizeof buf, p.c_str(), &parts);
  return std::string(buf, n);
}

int CollateUser(const std::string& a, const std::string& b) {
  locale_t loc = UserLocale();
  int r = loc ? strcoll_l(a.c_str(), b.c_str(), loc) : strcmp(a.c_str(), b.c_str());
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

uint32_t LowerUser(uint32_t codePoint) {
  locale_t loc = UserLocale();
  return loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(codePoint), loc)) : codePoint;
}

}  // namespace ferlo::platform
