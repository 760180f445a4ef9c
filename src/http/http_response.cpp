/*
 * Turns the lines of a response head into the fields of THTTPResponseHead, and prepares request
 * targets and media types for the client. The calls go in order: Reset, ParseStatusLine, then
 * ParseHeaderLine for each header, because how a header is read depends on the Status and Class
 * already stored. A false result leaves its reason in Error. Nothing here touches a socket.
 */
#include "http/http_response.h"

#include "rtl/format.h"
#include "util/numbers.h"
#include "util/texts.h"

namespace ferlo {

namespace {

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsHTTPStatusLine(std::string_view line) { return line.size() >= 5 && SameText(line.substr(0, 5), "HTTP/"); }

void THTTPResponseHead::Reset(int64_t range) {
  *this = THTTPResponseHead();
  // The assignment above also clears Error and the header count, so one object can serve several
  // responses; only the offset that was asked for survives.
  Range = range;
}

bool THTTPResponseHead::ParseStatusLine(std::string_view line) {
  if (!IsHTTPStatusLine(line)) {
    Error = "The server's answer is not an HTTP response";
    return false;
  }
  const size_t blank = line.find(' ');
  int64_t code = 0;
  // In "HTTP/1.1 200 OK" the blank is at 8, the code takes 9 to 11, and position 12 must be a
  // blank or the end of the line. "HTTP/1.1 2000" is therefore refused.
  if (blank == std::string_view::npos || line.size() < blank + 4 || !ParseDecimal(line.substr(blank + 1, 3), code) ||
      code < 100 || code > 599 || (line.size() > blank + 4 && line[blank + 4] != ' ')) {
    Error = "The server's status line cannot be read";
    return false;
  }
  Status = static_cast<int32_t>(code);
  Class = Status / 100;
  ReasonPhrase = line.size() > blank + 5 ? Trim(line.substr(blank + 5)) : std::string();
  // A whole entity: nothing of a partial local file is kept.
  if (Status == 200) Range = 0;
  return true;
}

bool THTTPResponseHead::ParseHeaderLine(std::string_view line) {
  // Counted before the line is looked at, so headers that are ignored use up the limit too.
  if (++HeaderLines > MaxHTTPHeaderLines) {
    Error = Format("The server's response has more than %d header lines", MaxHTTPHeaderLines);
    return false;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view name = TrimView(line.substr(0, colon));
  // The value as written, with or without a blank after the colon.
  const std::string_view value = TrimView(line.substr(colon + 1));
  if (SameText(name, "content-length")) {
    if (!value.empty() && value.front() == '-') {
      Error = "The server announced a negative Content-Length";
      return false;
    }
    int64_t n = 0;
    const bool number = ParseDecimal(value, n);
    // A length that is no number leaves ContentLength at -1, which the download treats as unknown.
    if (number) ContentLength = n;
    // In a 206 the Content-Length covers only the part sent; the size of the entity then comes
    // from the total in Content-Range.
    if (Status != 206) Size = number ? n : 0;
  } else if (SameText(name, "content-range")) {
    if (Status == 206 || Status == 416) {
      // "bytes first-last/total" or, for a range that cannot be served, "bytes */total".
      const size_t blank = value.find(' ');
      // For "bytes 100-199/500" this leaves "100-199/500": the dash is at 3 and the slash at 7,
      // giving first 100, last 199 and total 500.
      const std::string_view rangeText = blank == std::string_view::npos ? value : TrimView(value.substr(blank + 1));
      const size_t dash = rangeText.find('-'), slash = rangeText.find('/');
      int64_t first = 0, last = 0, total = 0;
      if (Status == 416) {
        if (slash != std::string_view::npos && ParseDecimal(rangeText.substr(slash + 1), total))
          UnsatisfiedTotal = total;
        return true;
      }
      if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash ||
          !ParseDecimal(rangeText.substr(0, dash), first) ||
          !ParseDecimal(rangeText.substr(dash + 1, slash - dash - 1), last) || last < first) {
        Error = "The server's Content-Range cannot be read";
        return false;
      }
      Range = first;
      // A total of "*" does not parse, and Size then keeps its value. Because last counts from 0,
      // a last of 199 needs a total of at least 200.
      if (ParseDecimal(rangeText.substr(slash + 1), total)) {
        if (total <= last) {
          Error = "The server's Content-Range cannot be read";
          return false;
        }
        Size = total;
      }
    }
  } else if (SameText(name, "content-type")) {
    ContentType = std::string(value);
  } else if (SameText(name, "transfer-encoding")) {
    Chunked = SameText(value, "chunked");
    // Any other coding is recorded as a 501, so SendRequest treats the response as a server error
    // and its body is not stored as the file.
    if (!Chunked) {
      ReasonPhrase = "Unimplemented Transfer-Encoding";
      Status = 501;
      Class = 5;
    }
  } else if (SameText(name, "last-modified")) {
    HasLastModified = true;
    LastModified = std::string(value);
  } else if (SameText(name, "location")) {
    // Only a redirection moves, and only once per response.
    if (Class == 3 && !HasLocation) {
      HasLocation = true;
      Location = std::string(value);
    }
  }
  return true;
}

std::string HTTPRequestTarget(std::string_view folder, std::string_view fileName) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto add = [&](std::string_view s) {
    // The unsigned type makes bytes from 0x80 up compare as large values and keeps both table
    // indexes within 0 to 15. A blank, 0x20, becomes "%20".
    for (unsigned char c : s) {
      // Blanks, controls and bytes outside ASCII would end or break the
      // request line; a line end would start a header of the peer's choosing.
      if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
          c == '|' || c == '}') {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
  };
  add(folder.empty() ? std::string_view("/") : folder);
  add(fileName);
  return out;
}

std::string MediaType(std::string_view contentType) {
  // Without a semicolon the position is npos, and substr then takes the whole value. "Text/HTML;
  // charset=x" gives "text/html".
  const size_t semicolon = contentType.find(';');
  return LowerCase(TrimView(contentType.substr(0, semicolon)));
}

}  // namespace ferlo
