/*
 * Splits ftp, http and https URLs into parts and joins them again, resolves references, hides
 * passwords, finds URLs in free text and encodes Base64. Both ParseURL overloads and
 * MaskURLPassword rest on one scanner, Parse, which notes offsets in a view of the URL and copies
 * text out once the scan has succeeded. Its return value tells whether the scheme is known, and
 * complete tells whether the rest made sense. ResolveURL takes its base apart with ParseURL and
 * rebuilds the root with BuildURL. The functions share no mutable state: results go into the
 * caller's objects or into new strings.
 */
#include "util/url.h"

#include <array>
#include <limits>

#include "util/numbers.h"
#include "util/texts.h"

namespace ferlo {
namespace {

constexpr size_t npos = std::string::npos;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The characters the URL scan stops at.
constexpr auto kURLMark = [] {
  // Parse skips each character that is not in this table before it looks at its branches, so a new
  // branch there needs its character added here too.
  std::array<bool, 256> t{};
  for (unsigned char c : {'/', ':', '@', '?', '[', ']'}) t[c] = true;
  return t;
}();

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A port too large for 32 bits is no port at all.
int32_t PortValue(std::string_view digits) {
  int64_t v = 0;
  // A failed conversion gives 0, which IsValidURL refuses.
  return ParseDecimal(digits, v, std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(v) : 0;
}

// The parse without the anonymous log-in (kept apart so that masking sees the
// password the URL itself carries). complete is false when the rest of the URL
// could not be read.
bool Parse(std::string_view url, TURLParts& r, bool& complete) {
  // Cleared, not replaced, so a caller parsing many URLs reuses its buffers.
  r.Protocol = ipUnknown;
  r.Port = 0;
  // The strings of r are emptied before url is read, so url must not be a view into one of them.
  r.Host.clear();
  r.UserName.clear();
  r.Password.clear();
  r.Folder.clear();
  r.FileName.clear();
  // Stays false on both ways out before the end of the scan: an unknown scheme (false) and a
  // malformed rest (true).
  complete = false;
  std::string_view u = url;
  while (!u.empty() && static_cast<unsigned char>(u.front()) <= ' ') u.remove_prefix(1);
  while (!u.empty() && static_cast<unsigned char>(u.back()) <= ' ') u.remove_suffix(1);
  const size_t colon = u.find(':');
  if (colon == npos) return false;
  if (colon == 3 && SameText(u.substr(0, 3), "ftp"))
    r.Protocol = ipFTP;
  else if (colon == 4 && SameText(u.substr(0, 4), "http"))
    r.Protocol = ipHTTP;
  else if (colon == 5 && SameText(u.substr(0, 5), "https"))
    r.Protocol = ipHTTPS;
  else
    return false;
  const int32_t defaultPort = InternetProtocolDefaultPorts[r.Protocol];
  r.Port = defaultPort;

  const size_t n = u.size();
  size_t i = colon + 1;
  while (i < n && u[i] == '/') ++i;
  const size_t authStart = i;
  size_t firstSlash = npos, lastSlash = npos, hostEnd = npos, hostStart = authStart;
  size_t userEnd = npos, passEnd = npos;
  bool portEnded = false, early = false, bracketed = false;
  int32_t port = defaultPort;

  for (; i < n; ++i) {
    const char c = u[i];
    if (!kURLMark[static_cast<unsigned char>(c)]) continue;  // the common case
    // An IPv6 address in brackets: its colons are no port.
    if (c == '[') {
      if (firstSlash == npos && i == hostStart) bracketed = true;
      continue;
    }
    if (c == ']') {
      bracketed = false;
      continue;
    }
    if (bracketed) continue;
    // A query ends the scan, so its slashes do not move lastSlash: "/a/b?x=/c" gives Folder "/a/"
    // and FileName "b?x=/c".
    if (c == '?') break;
    if (c == '/') {
      if (firstSlash == npos) {
        firstSlash = i;
        // After a port the host already ended at the colon; the slash must not stretch it over the
        // digits.
        if (!portEnded) hostEnd = i;
      }
      lastSlash = i;
    } else if (c == ':') {
      if (firstSlash != npos) continue;  // part of the path
      size_t k = i + 1;
      while (k < n && IsDigit(u[k])) ++k;
      // Digits up to a "/" or the end make this colon a port's. Anything else after them makes it
      // the one between user and password, so "joe:123@h" still has the password "123". With no
      // digits at all, as in "h:/", the default port stays.
      if (k == n || u[k] == '/') {
        hostEnd = i;
        portEnded = true;
        if (k > i + 1) port = PortValue(u.substr(i + 1, k - i - 1));
      } else {
        if (userEnd != npos) {
          early = true;
          break;
        }
        userEnd = i;
        hostEnd = npos;
        portEnded = false;
      }
    } else if (c == '@') {
      // Also in the path; the last one counts, so a password may hold "@".
      if (userEnd == npos) {
        early = true;
        break;
      }
      passEnd = i;
      hostStart = i + 1;
    }
  }
  if (!early && userEnd != npos && passEnd == npos) early = true;
  if (early) {
    r.Port = defaultPort;
    return true;
  }
  complete = true;

  if (userEnd != npos) {
    r.UserName.assign(u.substr(authStart, userEnd - authStart));
    r.Password.assign(u.substr(userEnd + 1, passEnd - userEnd - 1));
  }
  const size_t he = hostEnd != npos ? hostEnd : n;
  // An "@" in the path puts the host's start past its end: no host then.
  if (he > hostStart) r.Host.assign(u.substr(hostStart, he - hostStart));
  // Only the bare address is stored, "::1" for "[::1]"; BuildURL puts the brackets back.
  if (r.Host.size() > 2 && r.Host.front() == '[' && r.Host.back() == ']') r.Host = r.Host.substr(1, r.Host.size() - 2);
  r.Port = port;
  if (firstSlash != npos) {
    r.Folder.assign(u.substr(firstSlash, lastSlash - firstSlash + 1));
    r.FileName.assign(u.substr(lastSlash + 1));
  }
  if (r.Folder == "//") r.Folder = "/";
  if (r.Folder.size() == 1 && r.FileName.empty() && !(u.back() == '/' && !r.Host.empty())) r.Folder.clear();
  // Decoding comes after the split, so a "%2F" turns into a slash inside its part without having
  // divided it.
  PercentDecode(r.Folder);
  PercentDecode(r.FileName);
  return true;
}

// Case-insensitive search for an ASCII needle.
size_t FindNoCase(std::string_view s, std::string_view needle, size_t from) {
  if (needle.empty() || s.size() < needle.size()) return npos;
  // Adding the needle's length to i, rather than subtracting it from the size, keeps the unsigned
  // arithmetic from wrapping when from lies near the end.
  for (size_t i = from; i + needle.size() <= s.size(); ++i)
    if (SameText(s.substr(i, needle.size()), needle)) return i;
  return npos;
}

size_t FindURLStart(std::string_view s, size_t from) {
  // The whole text is searched for ftp first, so an ftp URL wins over an http URL that stands
  // before it.
  size_t p = FindNoCase(s, "ftp://", from);
  if (p == npos) p = FindNoCase(s, "http://", from);
  return p;
}

}  // namespace

void PercentDecode(std::string& s) {
  const size_t n = s.size();
  size_t r = s.find('%');
  if (r == npos) return;
  // Works in place: w never passes r, because every step writes one byte for one, two or three
  // read. Written bytes are not read again, so "%2541" becomes "%41" and not "A".
  size_t w = r;
  while (r < n) {
    const char c = s[r];
    if (c == '%') {
      if (r + 1 < n && s[r + 1] == '%') {
        s[w++] = '%';
        r += 2;
        continue;
      }
      if (r + 2 < n) {
        int hi = HexValue(s[r + 1]), lo = HexValue(s[r + 2]);
        // Codes below 32 stay encoded, so "%0A" does not put a line break into the text.
        // "%41%%%0A" becomes "A%%0A".
        if (hi >= 0 && lo >= 0 && hi * 16 + lo >= 32) {
          s[w++] = static_cast<char>(hi * 16 + lo);
          r += 3;
          continue;
        }
      }
    }
    s[w++] = c;
    ++r;
  }
  s.resize(w);
}

bool ParseURL(std::string_view url, std::string_view defaultPassword, TURLParts& parts) {
  bool complete;
  if (!Parse(url, parts, complete)) return false;
  // A malformed URL is left without a log-in, so its texts all stay empty.
  if (complete && parts.Protocol == ipFTP && parts.UserName.empty()) {
    parts.UserName = "anonymous";
    parts.Password = std::string(defaultPassword);
  }
  return true;
}

bool ParseURL(std::string_view url, std::string_view defaultPassword, TInternetProtocol& protocol, std::string& host,
              int32_t& port, std::string& userName, std::string& password, std::string& folder,
              std::string& fileName) {
  // Parsing into a local lets url be a view of one of the output strings. The outputs are
  // overwritten even when the answer is false, with ipUnknown, port 0 and empty texts.
  TURLParts p;
  bool ok = ParseURL(url, defaultPassword, p);
  protocol = p.Protocol;
  host = std::move(p.Host);
  port = p.Port;
  userName = std::move(p.UserName);
  password = std::move(p.Password);
  folder = std::move(p.Folder);
  fileName = std::move(p.FileName);
  return ok;
}

bool IsValidURL(std::string_view url) {
  TURLParts p;
  return ParseURL(url, "", p) && !p.Host.empty() && p.Port > 0;
}

std::string BuildURL(std::string_view host, int32_t port, std::string_view userName, std::string_view password,
                     std::string_view scheme, int32_t defaultPort) {
  std::string r(scheme.empty() ? std::string_view("ftp") : scheme);
  r += "://";
  // Leaving out the anonymous user drops its password too, so the log-in ParseURL adds to an ftp
  // base does not show up in what ResolveURL returns.
  if (!userName.empty() && !SameText(Trim(userName), "anonymous")) {
    r += userName;
    r += ':';
    r += password;
    r += '@';
  }
  // An IPv6 address keeps its colons apart from the port's.
  if (host.find(':') != std::string_view::npos) {
    r += '[';
    r += host;
    r += ']';
  } else {
    r += host;
  }
  if (port != defaultPort) {
    r += ':';
    r += std::to_string(port);
  }
  return r;
}

std::string ResolveURL(std::string_view base, std::string_view reference) {
  if (reference.empty()) return std::string(base);
  if (reference.find("://") != std::string_view::npos) return std::string(reference);
  TURLParts b;
  if (!ParseURL(base, "", b)) return std::string(reference);
  std::string root = BuildURL(b.Host, b.Port, b.UserName, b.Password, InternetProtocolSchemes[b.Protocol],
                              InternetProtocolDefaultPorts[b.Protocol]);
  if (reference.front() == '/') return root + std::string(reference);
  std::string folder = TrimChar(b.Folder, '/');
  std::string_view ref = reference;
  while (ref.size() >= 2 && ref[0] == '.' && ref[1] == '.' && (ref.size() == 2 || ref[2] == '/')) {
    ref.remove_prefix(ref.size() == 2 ? 2 : 3);
    size_t p = folder.rfind('/');
    folder.resize(p == npos ? 0 : p);
  }
  std::string r = root + "/";
  if (!folder.empty()) r += folder + "/";
  r += ref;
  return r;
}

std::string MaskURLPassword(std::string_view url, bool mask) {
  std::string r(url);
  if (!mask) return r;
  TURLParts p;
  bool complete;
  if (!Parse(url, p, complete) || p.Password.empty()) return r;
  size_t from = r.find("://");
  from = from != npos ? from + 3 : r.find(':') + 1;
  size_t c = r.find(':', from);
  if (c != npos && r.compare(c + 1, p.Password.size(), p.Password) == 0) r.replace(c + 1, p.Password.size(), "***");
  return r;
}

std::string ExtractFirstURL(std::string_view text) {
  std::string t = Trim(text);
  size_t p = FindURLStart(t, 0);
  if (p == npos) return std::string();
  t.erase(0, p);
  size_t q = FindURLStart(t, 6);
  if (q != npos && static_cast<unsigned char>(t[q - 1]) <= ' ') return TrimRight(std::string_view(t).substr(0, q));
  return t;
}

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to unsigned char keep bytes of 128 and above from being sign-extended over their
    // neighbours' bits.
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte left gives two characters and "==", two bytes give three and "=". "M" (77) becomes 19
  // and 16, hence "TQ==".
  if (rest) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace ferlo
