/*
 * Prints folder entries as rows, either from a saved LIST reply or from a live server.
 * ListingCommand reads the reply from a file or standard input and runs it through the library's
 * parser; LsCommand checks its operand and has RunHostListing fetch the entries. Both turn what
 * they get into Row values and hand the whole list to PrintRows, so the two commands print alike.
 * Arguments are checked before a file is read or a server asked.
 */
#include "listing.h"


#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ftp/folder.h"
#include "ftp/listing_parsers.h"
#include "util/dates.h"
#include "util/url.h"

#include "host_transfer.h"
#include "tool_support.h"

namespace ferlo::tools {

namespace fs = std::filesystem;

namespace {

// Filled by position in both commands, so the field order matters: Owner comes before Group here,
// while the parser's callback delivers group first. Strings in the wrong order would swap without
// a compile error.
struct Row {
  std::string Name, Owner, Group;
  TItemAttributes Attributes = 0;
  double Date = 0;
  int64_t Size = 0;
};

// value counts days, with the time as the fraction: 2.75 gives day 2 and 0.75 * 1440 = 1080
// minutes, so 18:00. Rounding to the nearest minute can reach 1440, as for 2.9999 (1439.856); that
// is carried into day 3 at 00:00 instead of printing 24:00.
void DecodeDateTime(double value, int& y, int& mo, int& d, int& h, int& mi) {
  int64_t days = static_cast<int64_t>(std::floor(value));
  int64_t minutes = static_cast<int64_t>(std::llround((value - static_cast<double>(days)) * 1440.0));
  if (minutes >= 1440) {
    ++days;
    minutes -= 1440;
  }
  DecodeDate(static_cast<double>(days), y, mo, d);
  h = static_cast<int>(minutes / 60);
  mi = static_cast<int>(minutes % 60);
}

// Control characters would move a terminal's cursor or forge columns.
std::string Shown(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (const auto u = static_cast<unsigned char>(c); u < ' ' || u == 127) c = '?';
  return s;
}

void PrintRows(const std::vector<Row>& rows, bool longForm) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (const Row& r : rows) {
    int y, mo, d, h, mi;
    DecodeDateTime(r.Date, y, mo, d, h, mi);
    if (!longForm) {
      std::printf("%s\t%lld\t%04d-%02d-%02d %02d:%02d\t%04X\t%s\t%s\n", Shown(r.Name).c_str(),
                  static_cast<long long>(r.Size), y, mo, d, h, mi, static_cast<unsigned>(r.Attributes),
                  Shown(r.Owner).c_str(), Shown(r.Group).c_str());
      continue;
    }
    char mode[11] = "----------";
    // A link is tested first, so an entry with both bits shows as l, not d.
    if (r.Attributes & ItemAttributeBit(iaLink))
      mode[0] = 'l';
    else if (r.Attributes & ItemAttributeBit(iaFolder))
      mode[0] = 'd';
    static const char kRights[] = "rwxrwxrwx";
    // Relies on the nine right attributes having consecutive numbers from iaOwnerRead on, in the
    // order of kRights: i = 4 tests the fifth of them and puts w into mode[5].
    for (int i = 0; i < 9; ++i)
      if (r.Attributes & (1u << (iaOwnerRead + i))) mode[i + 1] = kRights[i];
    // Months are cut from one string by offset: March is 3 * 2 = 6, where Mar begins. The range
    // check keeps the offset inside the string whatever mo holds. An empty owner or group prints
    // as a dash, so the columns can still be counted.
    std::printf("%s %-8s %-8s %12lld %.3s %2d %04d %02d:%02d %s\n", mode,
                r.Owner.empty() ? "-" : Shown(r.Owner).c_str(), r.Group.empty() ? "-" : Shown(r.Group).c_str(),
                static_cast<long long>(r.Size), kMonths + 3 * (mo >= 1 && mo <= 12 ? mo - 1 : 0), d, y, h, mi,
                Shown(r.Name).c_str());
  }
}

bool ParseServerType(const std::string& text, TServerType& type) {
  // The position in ServerTypeNames is cast straight to the enum, so both must keep the same
  // order. An unknown name leaves type as it was.
  const int i = ServerTypeNames.IndexOf(text);
  if (i < 0) return false;
  type = static_cast<TServerType>(i);
  return true;
}

bool ParseToday(const std::string& text, int& y, int& m, int& d) {
  // Fixed positions only, so 2024-3-5 is refused; with the digits checked, atoi cannot meet a sign
  // or a blank.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  y = std::atoi(text.substr(0, 4).c_str());
  m = std::atoi(text.substr(5, 2).c_str());
  d = std::atoi(text.substr(8, 2).c_str());
  return y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// On standard output when asked for with --help, else a usage error.
int ListingUsage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: ferlo listing [--type SERVERTYPE] [--today YYYY-MM-DD] [--long] FILE\n"
               "  parses a saved LIST reply (FILE may be - for standard input) the way the library's\n"
               "  folders do and prints name, size, date, attributes (hex), owner and group, tab-separated;\n"
               "  SERVERTYPE is a stored identifier such as stUNIX (the default), stMicrosoftNT,\n"
               "  stVMS_UCX or stIBM_MVS; --today fixes the date used to infer missing years\n");
  return asked ? 0 : 2;
}

}  // namespace

int ListingCommand(int argc, char** argv, int first) {
  TServerType type = stUNIX;
  bool longForm = false;
  std::vector<std::string> operands;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      return ListingUsage(true);
    }
    if (a == "--type" || a == "--today") {
      if (i + 1 >= argc) return ListingUsage();
      std::string v = argv[++i];
      if (a == "--type" && !ParseServerType(v, type)) {
        std::fprintf(stderr, "ferlo: unknown server type %s\n", v.c_str());
        return 2;
      }
      int y, m, d;
      if (a == "--today") {
        if (!ParseToday(v, y, m, d)) {
          std::fprintf(stderr, "ferlo: --today wants a date as YYYY-MM-DD\n");
          return 2;
        }
        // Has to come before the parse below, which takes its date for missing years from here and
        // not from an argument.
        SetListingToday(y, m, d);
      }
    } else if (a == "--long") {
      longForm = true;
    } else if (a == "--") {
      for (++i; i < argc; ++i) operands.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "ferlo: unknown option %s\n", a.c_str());
      return ListingUsage();
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 1) return ListingUsage();
  std::string bytes;
  // A lone dash gets past the option test above, which wants more than one character, and so
  // arrives here as an operand.
  if (operands[0] == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    // Binary mode hands the parser the saved bytes as they are, with no line-end translation.
    std::ifstream in(operands[0], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "ferlo: cannot read %s\n", operands[0].c_str());
      return 1;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<Row> rows;
  ParseListingBuffer(bytes.c_str(), type, '/',
                     [&](std::string_view name, TItemAttributes attributes, std::string_view group,
                         std::string_view owner, double date, int64_t size) {
                       // The callback gets views, so the texts are copied into the row before it
                       // returns.
                       rows.push_back(Row{std::string(name), std::string(owner), std::string(group), attributes,
                                          date, size});
                     });
  PrintRows(rows, longForm);
  return 0;
}

namespace {

// The folder the log-in lands in, for URL paths that are relative to it.
// On standard output when asked for with --help, else a usage error.
int LsUsage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: ferlo ls [--long] [--type SERVERTYPE] [--active] [--verbose | --quiet] "
               "ftp[es]://[user[:password]@]host[:port]/folder/\n"
               "       ferlo ls [OPTIONS] --site PROFILE /folder/\n"
               "  lists one server folder through the library and prints the entries as ferlo listing does;\n"
               "  the path is the server's path from its root (%%2F at its start is taken as well);\n"
               "  --verbose shows the server log on standard error, --quiet not even a progress line;\n"
               "  the password may come from FERLO_FTP_PASSWORD instead of the URL;\n"
               "  ftpes:// requires TLS, --insecure takes the server's certificate unchecked;\n"
               "  --site takes the server and log-in from a stored site profile (.ftp file)\n");
  return asked ? 0 : 2;
}

}  // namespace

int LsCommand(int argc, char** argv, int first, const std::string& library) {
  bool longForm = false;
  HostListingRequest request;
  request.Library = library;
  std::vector<std::string> operands;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      return LsUsage(true);
    } else if (a == "--long" || a == "-l") {
      longForm = true;
    } else if (a == "--active") {
      request.Active = true;
    } else if (a == "--verbose") {
      request.Verbose = true;
    } else if (a == "--quiet") {
      request.Quiet = true;
    } else if (a == "--type") {
      if (i + 1 >= argc) return LsUsage();
      // type serves only to check the name; the request carries the identifier as text.
      TServerType type = stAutoDetect;
      if (!ParseServerType(argv[++i], type)) {
        std::fprintf(stderr, "ferlo: unknown server type %s\n", argv[i]);
        return 2;
      }
      request.ServerType = argv[i];
    } else if (a == "--site" || a.rfind("--site=", 0) == 0) {
      request.SitePath = a == "--site" ? (i + 1 < argc ? argv[++i] : "") : a.substr(7);
      if (request.SitePath.empty()) return LsUsage();
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "ferlo: unknown option %s\n", a.c_str());
      return LsUsage();
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 1) return LsUsage();

  std::string url = operands[0];
  // A bare path is accepted only with --site, where the profile names the server. Anything with
  // :// in it is checked as a full URL, even beside --site.
  const bool barePath = !request.SitePath.empty() && url.find("://") == std::string::npos;
  if (barePath) {
    if (HasControlCharacter(url)) {
      std::fprintf(stderr, "ferlo: Invalid URL\n");
      return 2;
    }
    if (url.empty() || url[0] != '/') url = "/" + url;
  } else {
    // Must run before ParseURL, since the check below accepts only ipFTP as the protocol.
    request.TLS = TakeFTPESScheme(url);
    if (WithEmptyPassword(url))
      if (const char* pw = std::getenv("FERLO_FTP_PASSWORD")) request.Password = pw;
    TURLParts parts;
    // The parts are tested as well as the whole text, so that a control character that shows up
    // only once the URL is taken apart is refused too. The port has to be within 1 to 65535.
    if (HasControlCharacter(url) || !ParseURL(url, "", parts) || parts.Protocol != ipFTP || parts.Host.empty() ||
        parts.Port <= 0 || parts.Port > 65535 || HasControlCharacter(parts.UserName) ||
        HasControlCharacter(parts.Password) || HasControlCharacter(parts.Folder) ||
        HasControlCharacter(parts.FileName)) {
      std::fprintf(stderr, "ferlo: Invalid URL\n");
      return 2;
    }
  }
  request.URL = url;
  std::vector<HostListedEntry> entries;
  const int status = RunHostListing(request, entries);
  // RunHostListing has already put the reason on standard error, so its status is passed on with
  // nothing more printed.
  if (status != 0) return status;
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const HostListedEntry& e : entries) rows.push_back(Row{e.Name, e.Owner, e.Group, e.Attributes, e.Date, e.Size});
  PrintRows(rows, longForm);
  return 0;
}

}  // namespace ferlo::tools
