#include "ftp/listing_parsers.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/system.h"
#include "rtl/debug_log.h"
#include "util/dates.h"
#include "util/numbers.h"

namespace ferlo {

namespace {

constexpr std::string_view kMonths = "JAN FEB MAR APR MAY JUN JUL AUG SEP OCT NOV DEC ";

// yyyymmdd, 0 for the system's date.
std::atomic<int32_t> g_fixedToday{0};

// Per thread: a listing is parsed on one thread from GetParser to its end, and
// two connections may list at the same time.
struct TParseState {
  int Year = 1900, Month = 1, Day = 1;
  std::string PendingVMSLine;
  std::vector<std::pair<uint32_t, uint32_t>> Columns;  // start, length
};
thread_local TParseState t_state;

bool IsLineEnd(char c) { return c == 0 || c == '\r' || c == '\n'; }

// The bytes a column is made of: all but the blank and the line ends.
struct TColumnBytes {
  bool Of[256];
  constexpr TColumnBytes() : Of() {
    for (int i = 0; i < 256; ++i) Of[i] = i != ' ' && i != 0 && i != '\r' && i != '\n';
  }
  constexpr bool operator[](unsigned char c) const { return Of[c]; }
};
constexpr TColumnBytes kColumnByte;

// One line split into columns: maximal runs of non-blank characters.
struct TLine {
  std::string_view Text;
  std::vector<std::pair<uint32_t, uint32_t>>& Columns;
  TLine() : Columns(t_state.Columns) {}
  size_t Count() const { return Columns.size(); }
  uint32_t Length(size_t i) const { return i < Columns.size() ? Columns[i].second : 0; }
  std::string_view Column(size_t i) const {
    return i < Columns.size() ? Text.substr(Columns[i].first, Columns[i].second) : std::string_view();
  }
  // The line from the start of column i to its end; empty beyond the last.
  std::string_view From(size_t i) const { return i < Columns.size() ? Text.substr(Columns[i].first) : std::string_view(); }
  // The character right after column i, 0 at the end of the line.
  char After(size_t i) const {
    if (i >= Columns.size()) return 0;
    const size_t p = Columns[i].first + Columns[i].second;
    return p < Text.size() ? Text[p] : 0;
  }
  // Reads the line at cursor and splits it in the same pass.
  void Read(const char*& cursor) {
    Columns.clear();
    const char* start = cursor;
    const char* p = start;
    for (;;) {
      while (*p == ' ') ++p;
      const char* s = p;
      while (kColumnByte[static_cast<unsigned char>(*p)]) ++p;
      if (p == s) break;
      Columns.emplace_back(static_cast<uint32_t>(s - start), static_cast<uint32_t>(p - s));
    }
    Text = std::string_view(start, static_cast<size_t>(p - start));
    while (*p == '\r' || *p == '\n') ++p;
    cursor = p;
    if (DebugEnabled(7)) DebugLog("Parser Line: \"%s\"", {std::string(Text)}, 7);
  }
  void Split() {
    Columns.clear();
    const char* p = Text.data();
    const size_t n = Text.size();
    size_t i = 0;
    // Columns are short: a plain loop beats a library search per column.
    while (i < n) {
      while (i < n && p[i] == ' ') ++i;
      if (i >= n) break;
      const size_t s = i;
      while (i < n && p[i] != ' ') ++i;
      Columns.emplace_back(static_cast<uint32_t>(s), static_cast<uint32_t>(i - s));
    }
  }
};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }


// The text up to the first NUL, CR or LF; the cursor then skips every CR and
// LF after it, so blank lines are never returned. Empty at the end.
std::string_view ReadListingLine(const char*& cursor) {
  const char* start = cursor;
  const char* p = start;
  while (!IsLineEnd(*p)) ++p;
  std::string_view line(start, static_cast<size_t>(p - start));
  while (*p == '\r' || *p == '\n') ++p;
  cursor = p;
  if (DebugEnabled(7)) DebugLog("Parser Line: \"%s\"", {std::string(line)}, 7);
  return line;
}

// The month (1 to 12) of three upper-case letters, 0 for none.
inline int MonthOf3(char a, char b, char c) {
  switch (a) {
    case 'J':
      return b == 'A' && c == 'N' ? 1 : b == 'U' && c == 'N' ? 6 : b == 'U' && c == 'L' ? 7 : 0;
    case 'F':
      return b == 'E' && c == 'B' ? 2 : 0;
    case 'M':
      return b == 'A' && c == 'R' ? 3 : b == 'A' && c == 'Y' ? 5 : 0;
    case 'A':
      return b == 'P' && c == 'R' ? 4 : b == 'U' && c == 'G' ? 8 : 0;
    case 'S':
      return b == 'E' && c == 'P' ? 9 : 0;
    case 'O':
      return b == 'C' && c == 'T' ? 10 : 0;
    case 'N':
      return b == 'O' && c == 'V' ? 11 : 0;
    case 'D':
      return b == 'E' && c == 'C' ? 12 : 0;
    default:
      return 0;
  }
}

// Whether the upper-cased text, followed by next when next is not 0, occurs
// in the month list; pos receives the 0-based position.
inline bool InMonths(std::string_view text, char next, size_t& pos) {
  const size_t n = text.size() + (next ? 1 : 0);
  if (text.empty() || n > kMonths.size()) return false;
  // Every four characters of the list hold a blank: a longer text without
  // one, or a blank anywhere but after the third letter, cannot occur.
  if (text.size() == 3 && (next == 0 || next == ' ')) {
    const int m = MonthOf3(Upper(text[0]), Upper(text[1]), Upper(text[2]));
    if (m == 0) return false;
    pos = static_cast<size_t>(m - 1) * 4;
    return true;
  }
  if (n > 4) return false;
  char buf[4];
  for (size_t i = 0; i < text.size(); ++i) buf[i] = Upper(text[i]);
  if (next) buf[text.size()] = Upper(next);
  pos = kMonths.find(std::string_view(buf, n));
  return pos != std::string_view::npos;
}

int MonthOf(std::string_view text, char next) {
  size_t pos = 0;
  if (!InMonths(text, next, pos)) return 1;
  return static_cast<int>((pos + 1) / 4 + 1);
}

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

std::string_view Part(std::string_view s, size_t from, size_t count) {
  if (from >= s.size()) return {};
  return s.substr(from, count);
}

// A date without a year is in the past: last year when its month or day is
// still to come this year.
int InferYear(int month, int day) {
  const TParseState& t = t_state;
  if (month > t.Month || (month == t.Month && day > t.Day)) return t.Year - 1;
  return t.Year;
}

// Days since 1899-12-30 of a valid date.
double DateValue(int year, int month, int day) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<double>(era * 146097 + doe - 719468 + 25569);
}

double MakeDate(int year, int month, int day, int hour, int minute) {
  if (year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) &&
      hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59)
    return DateValue(year, month, day) + (hour * 60 + minute) / 1440.0;
  return DateValue(t_state.Year, 1, 1);
}

// Splits text at every character of separators.
size_t SplitAt(std::string_view text, std::string_view separators, std::string_view* parts, size_t max) {
  size_t n = 0, start = 0;
  for (size_t i = 0; i <= text.size() && n < max; ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      parts[n++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  return n;
}

TItemAttributes ParseUnixPermissions(std::string_view line) {
  TItemAttributes a = 0;
  if (line.empty()) return a;
  if (line[0] == 'd') a |= ItemAttributeBit(iaFolder);
  if (line[0] == 'l') a |= ItemAttributeBit(iaLink);
  static const char kRights[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (static_cast<size_t>(i + 1) < line.size() && line[static_cast<size_t>(i + 1)] == kRights[i])
      a |= static_cast<TItemAttributes>(1u << (iaOwnerRead + i));
  return a;
}

// Two consecutive digits at from, as the layouts with fixed columns write them.
int Digits(std::string_view s, size_t from, size_t count) { return IntLoose(Part(s, from, count)); }

int64_t SignedLoose(std::string_view text, int64_t max) {
  int64_t v = 0;
  if (ParseDecimal(text, v, max)) return v;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string_view t = text.substr(i);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (ParseDecimal(t, v, negative ? max + 1 : max)) return negative ? -v : v;
  const size_t first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return 0;
  const size_t last = text.find_last_of("0123456789");
  if (ParseDecimal(text.substr(first, last - first + 1), v, max)) return v;
  return 0;
}

}  // namespace

int32_t IntLoose(std::string_view text) { return static_cast<int32_t>(SignedLoose(text, INT32_MAX)); }

int64_t SizeLoose(std::string_view text) {
  const int64_t v = SignedLoose(text, INT64_MAX - 1);
  return v < 0 ? 0 : v;
}

int MonthFromName(std::string_view name) { return MonthOf(name.substr(0, 3), name.size() >= 3 ? ' ' : 0); }

void SetListingToday(int year, int month, int day) {
  g_fixedToday.store(year > 0 ? year * 10000 + month * 100 + day : 0);
}

TListingParser GetParser(TServerType type) {
  TParseState& t = t_state;
  if (int32_t fixed = g_fixedToday.load(); fixed > 0) {
    t.Year = fixed / 10000;
    t.Month = fixed / 100 % 100;
    t.Day = fixed % 100;
  } else {
    DecodeDate(platform::Now(), t.Year, t.Month, t.Day);
  }
  // A name line left from another listing must not join this one's first line.
  t.PendingVMSLine.clear();
  switch (type) {
    case stIBM_VM:
      return ParseVMLine;
    case stVMSMultiNet:
    case stVMS_UCX:
      return ParseVMSLine;
    case stMicrosoftNT:
      return ParseDOSLine;
    case stIBM_MVS:
      return ParseMVSLine;
    case stIBM_OS2_Warp:
    case stOS2200:
    case stIBM_OS2:
      return ParseOS2Line;
    default:
      return ParseUnixLine;
  }
}

bool ParseUnixLine(const char*& cursor, TListingEntryCallback callback, void* data) {
  if (*cursor == 0) return false;
  TLine l;
  l.Read(cursor);
  if (l.Count() < 6) return true;
  std::string_view owner, group;
  size_t start = 5;
  if (!l.Column(1).empty() && l.Column(1)[0] == '[') {
    start = 4;
  } else {
    owner = l.Column(2);
    group = l.Column(3);
  }
  size_t m = 0, pos = 0;
  bool found = false;
  int month = 0;
  for (size_t i = start; i >= 1 && !found; --i)
    if (InMonths(l.Column(i), 0, pos)) {
      m = i;
      found = true;
      // The usual case: three letters and a blank, the month itself.
      if (l.Length(i) == 3 && l.After(i) == ' ') month = static_cast<int>(pos / 4 + 1);
    }
  for (size_t i = 0; i < l.Count() && !found; ++i)
    if (char next = l.After(i); next && InMonths(l.Column(i), next, pos)) {
      m = i;
      found = true;
    }
  if (!found) m = start;

  const std::string_view name = l.From(m + 3);
  const TItemAttributes attributes = ParseUnixPermissions(l.Text);
  const int64_t size = (attributes & ItemAttributeBit(iaFolder)) ? 0 : (m >= 1 ? SizeLoose(l.Column(m - 1)) : 0);

  int year = 0, day = 0, hour = 0, minute = 0;
  static constexpr std::string_view kGBKMonth = "\xD4\xC2";
  // Chinese listings write the month as a number followed by its sign; the
  // sign elsewhere (in a name) leaves the line an ordinary one.
  if (Contains(l.Column(5), kGBKMonth)) {
    month = IntLoose(l.Column(5));
    day = IntLoose(l.Column(6));
    const std::string_view t = l.Column(7);
    hour = Digits(t, 0, 2);
    minute = Digits(t, 3, 2);
    year = InferYear(month, day);
  } else if (Contains(l.Column(6), kGBKMonth)) {
    month = IntLoose(l.Column(6));
    day = IntLoose(l.Column(7));
    year = IntLoose(l.Column(5));
  } else {
    if (month == 0) month = MonthOf(l.Column(m), l.After(m));
    day = IntLoose(l.Column(m + 1));
    const std::string_view t = l.Column(m + 2);
    if (Contains(t, ":")) {
      hour = Digits(t, 0, 2);
      minute = Digits(t, 3, 2);
      year = InferYear(month, day);
    } else {
      year = IntLoose(t);
    }
  }
  callback(data, name, attributes, group, owner, MakeDate(year, month, day, hour, minute), size);
  return true;
}

namespace {

// MM-DD-YY (or MM-DD-YYYY), two blanks, HH:MM: the layout of Microsoft's servers.
bool LooksLikeDOS(const char* p) {
  // Reads only up to the first line end, so it never runs past the buffer.
  char c[16];
  size_t n = 0;
  while (n < sizeof c && !IsLineEnd(p[n])) {
    c[n] = p[n];
    ++n;
  }
  if (n >= 13 && c[2] == '-' && c[12] == ':') return true;
  return n >= 15 && c[2] == '-' && c[5] == '-' && c[14] == ':';
}

}  // namespace

bool ParseDOSLine(const char*& cursor, TListingEntryCallback callback, void* data) {
  if (!LooksLikeDOS(cursor)) return ParseUnixLine(cursor, callback, data);
  TLine l;
  l.Read(cursor);
  if (l.Count() < 4) return true;
  TItemAttributes attributes = 0;
  int64_t size = 0;
  if (l.Column(2) == "<DIR>")
    attributes = ItemAttributeBit(iaFolder);
  else
    size = SizeLoose(l.Column(2));
  const std::string_view d = l.Column(0);
  const std::string_view t = l.Column(1);
  const int month = Digits(d, 0, 2);
  const int day = Digits(d, 3, 2);
  int year = IntLoose(Part(d, 6, 4));
  if (Part(d, 6, 4).size() <= 2) year += year < 80 ? 2000 : 1900;
  int hour = Digits(t, 0, 2);
  const int minute = Digits(t, 3, 2);
  const char half = Upper(t.size() > 5 ? t[5] : 0);
  if (half == 'P' && hour < 12) hour += 12;
  // 12:05AM is five past midnight.
  if (half == 'A' && hour == 12) hour = 0;
  callback(data, l.From(3), attributes, {}, {}, MakeDate(year, month, day, hour, minute), size);
  return true;
}

bool ParseVMLine(const char*& cursor, TListingEntryCallback callback, void* data) {
  if (*cursor == 0) return false;
  TLine l;
  l.Read(cursor);
  if (l.Count() < 8) return true;
  std::string name;
  name.reserve(l.Column(0).size() + 1 + l.Column(1).size());
  name.append(l.Column(0)).append(".").append(l.Column(1));
  const TParseState& t = t_state;
  callback(data, name, 0, {}, {}, MakeDate(t.Year, t.Month, t.Day, 0, 0), SizeLoose(l.Column(3)));
  return true;
}

bool ParseVMSLine(const char*& cursor, TListingEntryCallback callback, void* data) {
  if (*cursor == 0) return false;
  TParseState& st = t_state;
  std::string joined;
  TLine l;
  const std::string_view fresh = ReadListingLine(cursor);
  l.Text = fresh;
  const bool continued = !st.PendingVMSLine.empty();
  if (continued) {
    joined.swap(st.PendingVMSLine);
    joined.append(l.Text);
    l.Text = joined;
  }
  if (!Contains(l.Text, ";")) {
    st.PendingVMSLine.clear();
    return true;
  }
  l.Split();
  if (l.Count() == 1) {
    // A long name whose details follow on the next line. Only one line is
    // carried over, so a run of name lines cannot grow without end.
    st.PendingVMSLine.assign(continued ? fresh : l.Text);
    return true;
  }
  std::string_view name = l.Column(0);
  name = name.substr(0, name.find(';'));
  TItemAttributes attributes = 0;
  if (const size_t dir = name.find(".DIR"); dir != std::string_view::npos) {
    name = name.substr(0, dir);
    attributes = ItemAttributeBit(iaFolder);
  }
  const std::string_view blocks = l.Column(1);
  const int64_t used = SizeLoose(blocks.substr(0, blocks.find('/')));
  const int64_t size = used > INT64_MAX / 512 ? 0 : used * 512;
  std::string stamp;
  stamp.append(l.Column(2)).append("-").append(l.Column(3));
  std::string_view parts[6];
  const size_t n = SplitAt(stamp, "-:", parts, 6);
  const int day = n > 0 ? IntLoose(parts[0]) : 0;
  const int month = n > 1 ? MonthOf(parts[1].substr(0, 3), parts[1].size() >= 3 ? ' ' : 0) : 0;
  const int year = n > 2 ? IntLoose(parts[2]) : 0;
  const int hour = n > 3 ? IntLoose(parts[3]) : 0;
  const int minute = n > 4 ? IntLoose(parts[4]) : 0;
  callback(data, name, attributes, {}, {}, MakeDate(year, month, day, hour, minute), size);
  return true;
}

bool ParseMVSLine(const char*& cursor, TListingEntryCallback callback, void* data) {
  if (*cursor == 0) return false;
  TLine l;
  l.Read(cursor);
  const TParseState& st = t_state;
  const size_t count = l.Count();
  if (count == 4) {
    callback(data, l.Column(3), 0, {}, {}, MakeDate(st.Year, 1, 1, 0, 0), 0);
    return true;
  }
  if (count < 9) return true;
  std::string_view p[3];
  const std::string_view c1 = l.Column(1);
  if (c1.size() == 5 && c1[2] == '.') {
    // A member of a partitioned data set, with its version (01.03).
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    if (SplitAt(l.Column(3), "/", p, 3) == 3) {
      year = IntLoose(p[0]);
      month = IntLoose(p[1]);
      day = IntLoose(p[2]);
    }
    if (SplitAt(l.Column(4), ":", p, 2) == 2) {
      hour = IntLoose(p[0]);
      minute = IntLoose(p[1]);
    }
    callback(data, l.Column(0), 0, {}, {}, MakeDate(year, month, day, hour, minute), 0);
    return true;
  }
  // A data set: its name is the last column.
  const size_t k = count - 9;
  const std::string_view date = l.Column(k + 1);
  int year = 0, month = 0, day = 0;
  const size_t n = SplitAt(date, "/", p, 3);
  if (date.find('/') == 4) {
    if (n > 0) year = IntLoose(p[0]);
    if (n > 1) month = IntLoose(p[1]);
    if (n > 2) day = IntLoose(p[2]);
  } else {
    if (n > 0) month = IntLoose(p[0]);
    if (n > 1) day = IntLoose(p[1]);
    if (n > 2) year = IntLoose(p[2]) + 1900;
  }
  TItemAttributes attributes = 0;
  int64_t size = 0;
  const std::string_view org = l.Column(k + 7);
  if (org.size() >= 2 && org[1] == 'O')
    attributes = ItemAttributeBit(iaFolder);
  else
    size = SizeLoose(l.Column(k + 6));
  callback(data, l.Column(k + 8), attributes, {}, {}, MakeDate(year, month, day, 0, 0), size);
  return true;
}

bool ParseOS2Line(const char*& cursor, TListingEntryCallback callback, void* data) {
  if (*cursor == 0) return false;
  TLine l;
  l.Read(cursor);
  if (l.Count() < 4) return true;
  const int64_t size = SizeLoose(l.Column(0));
  size_t d = 1;
  while (d < l.Count() && !Contains(l.Column(d), "-")) ++d;
  if (d >= l.Count()) return false;
  std::string_view p[3];
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  const size_t n = SplitAt(l.Column(d), "-", p, 3);
  if (n == 3) {
    if (p[0].size() == 4) {
      year = IntLoose(p[0]);
      month = IntLoose(p[1]);
      day = IntLoose(p[2]);
    } else {
      // OS/2 servers write MM-DD-YY.
      month = IntLoose(p[0]);
      day = IntLoose(p[1]);
      year = IntLoose(p[2]);
      if (p[2].size() <= 2) year += year < 80 ? 2000 : 1900;
    }
  }
  if (SplitAt(l.Column(d + 1), ":", p, 2) == 2) {
    hour = IntLoose(p[0]);
    minute = IntLoose(p[1]);
  }
  const TItemAttributes attributes = l.Column(d - 1) == "DIR" ? ItemAttributeBit(iaFolder) : TItemAttributes(0);
  // HPFS names may hold blanks: the name runs to the end of the line.
  callback(data, l.From(d + 2), attributes, {}, {}, MakeDate(year, month, day, hour, minute), size);
  return true;
}

int32_t AttributesToMode(TItemAttributes a) {
  static const int32_t kValues[9] = {400, 200, 100, 40, 20, 10, 4, 2, 1};
  int32_t mode = 0;
  for (int i = 0; i < 9; ++i)
    if (a & (1u << (iaOwnerRead + i))) mode += kValues[i];
  return mode;
}

TItemAttributes ModeToAttributes(int32_t mode) {
  TItemAttributes a = 0;
  const int32_t digits[3] = {mode / 100 % 10, mode / 10 % 10, mode % 10};
  for (int who = 0; who < 3; ++who) {
    if (digits[who] & 4) a |= static_cast<TItemAttributes>(1u << (iaOwnerRead + who * 3));
    if (digits[who] & 2) a |= static_cast<TItemAttributes>(1u << (iaOwnerWrite + who * 3));
    if (digits[who] & 1) a |= static_cast<TItemAttributes>(1u << (iaOwnerExecute + who * 3));
  }
  return a;
}

}  // namespace ferlo
