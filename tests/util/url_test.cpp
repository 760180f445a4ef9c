#include "util/url.h"

#include <gtest/gtest.h>

namespace ferlo {
namespace {

struct ParseCase {
  const char* url;
  bool ok;
  TInternetProtocol protocol;
  const char* host;
  int32_t port;
  const char* user;
  const char* password;
  const char* folder;
  const char* file;
};

TEST(ParseURLTest, Table) {
  const ParseCase cases[] = {
      // Plain hosts, ports and paths.
      {"ftp://host", true, ipFTP, "host", 21, "anonymous", "guest@", "", ""},
      {"FTP://HOST", true, ipFTP, "HOST", 21, "anonymous", "guest@", "", ""},
      {"  ftp://host/pub/f.txt \r\n", true, ipFTP, "host", 21, "anonymous", "guest@", "/pub/", "f.txt"},
      {"http://www.example.com:8080/a/b.html", true, ipHTTP, "www.example.com", 8080, "", "", "/a/", "b.html"},
      {"http://www.example.com/a/b.html", true, ipHTTP, "www.example.com", 80, "", "", "/a/", "b.html"},
      {"ftp://h:2121", true, ipFTP, "h", 2121, "anonymous", "guest@", "", ""},
      {"http://h:/x", true, ipHTTP, "h", 80, "", "", "/", "x"},
      {"ftp://host/", true, ipFTP, "host", 21, "anonymous", "guest@", "/", ""},
      {"ftp://host//", true, ipFTP, "host", 21, "anonymous", "guest@", "/", ""},
      {"http://h/a/b/c/", true, ipHTTP, "h", 80, "", "", "/a/b/c/", ""},
      // Queries.
      {"http://h/a/b.html?x=1", true, ipHTTP, "h", 80, "", "", "/a/", "b.html?x=1"},
      {"http://h/a/?q=/x/y", true, ipHTTP, "h", 80, "", "", "/a/", "?q=/x/y"},
      {"http://h/?q", true, ipHTTP, "h", 80, "", "", "/", "?q"},
      {"http://h?x=1", true, ipHTTP, "h?x=1", 80, "", "", "", ""},
      {"http://h:80?x=1", true, ipHTTP, "", 80, "", "", "", ""},
      // Credentials.
      {"ftp://user:pw@host:2121/pub/f.txt", true, ipFTP, "host", 2121, "user", "pw", "/pub/", "f.txt"},
      {"http://user:pw@host/", true, ipHTTP, "host", 80, "user", "pw", "/", ""},
      {"ftp://user:@host/", true, ipFTP, "host", 21, "user", "", "/", ""},
      {"ftp://:pw@host/", true, ipFTP, "host", 21, "anonymous", "guest@", "/", ""},
      {"ftp://anonymous:me@mail.com@host/", true, ipFTP, "host", 21, "anonymous", "me@mail.com", "/", ""},
      {"ftp://user@host/", true, ipFTP, "", 21, "", "", "", ""},
      {"ftp://user:pw/x", true, ipFTP, "", 21, "", "", "", ""},
      {"ftp://u:p:q@host/", true, ipFTP, "", 21, "", "", "", ""},
      // Colons and "@" in the path.
      {"http://h/a:b/c:d", true, ipHTTP, "h", 80, "", "", "/a:b/", "c:d"},
      {"http://h/a@b", true, ipHTTP, "", 80, "", "", "", ""},
      {"http://u:p@h/x/a@b", true, ipHTTP, "", 80, "u", "p@h/x/a", "/x/", "a@b"},
      // Percent escapes: folder and file name only.
      {"ftp://h/a%20b/c%%d%0Ae%zz%4", true, ipFTP, "h", 21, "anonymous", "guest@", "/a b/", "c%d%0Ae%zz%4"},
      {"ftp://h%41/%", true, ipFTP, "h%41", 21, "anonymous", "guest@", "/", "%"},
      {"ftp://u%41:p%42@h/", true, ipFTP, "h", 21, "u%41", "p%42", "/", ""},
      // Odd remains.
      {"ftp:", true, ipFTP, "", 21, "anonymous", "guest@", "", ""},
      {"http://", true, ipHTTP, "", 80, "", "", "", ""},
      {"ftp:///x", true, ipFTP, "x", 21, "anonymous", "guest@", "", ""},
      {"ftp:host", true, ipFTP, "host", 21, "anonymous", "guest@", "", ""},
      {"http://h:99999999999/", true, ipHTTP, "h", 0, "", "", "/", ""},
      {"http://h:1a/", true, ipHTTP, "", 80, "", "", "", ""},
      // Not ftp or http.
      {"https://h/", true, ipHTTPS, "h", 443, "", "", "/", ""},
      // IPv6 addresses in brackets.
      {"http://[::1]:8080/a/b", true, ipHTTP, "::1", 8080, "", "", "/a/", "b"},
      {"ftp://u:p@[2001:db8::7]/x", true, ipFTP, "2001:db8::7", 21, "u", "p", "/", "x"},
      {"https://[::1]/", true, ipHTTPS, "::1", 443, "", "", "/", ""},
      {"HTTPS://u:p@h:8443/d/f?q", true, ipHTTPS, "h", 8443, "u", "p", "/d/", "f?q"},
      {"httpx://h/", false, ipUnknown, "", 0, "", "", "", ""},
      {"ftps://h/", false, ipUnknown, "", 0, "", "", "", ""},
      {"mailto:x@y", false, ipUnknown, "", 0, "", "", "", ""},
      {"host/path", false, ipUnknown, "", 0, "", "", "", ""},
      {"", false, ipUnknown, "", 0, "", "", "", ""},
      {":", false, ipUnknown, "", 0, "", "", "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.url);
    TInternetProtocol protocol = ipHTTPS;
    std::string host = "x", user = "x", password = "x", folder = "x", file = "x";
    int32_t port = -1;
    EXPECT_EQ(ParseURL(c.url, "guest@", protocol, host, port, user, password, folder, file), c.ok);
    EXPECT_EQ(protocol, c.protocol);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(file, c.file);
  }
}

TEST(ParseURLTest, IsValidURLNeedsHostAndPort) {
  struct {
    const char* url;
    bool valid;
  } cases[] = {
      {"ftp://h", true},          {"http://h:8080/x", true}, {"ftp:host", true},
      {"ftp://", false},          {"http://h:80?x", false},  {"http://h:99999999999/", false},
      {"http://h:0/", false},     {"https://h/", true},     {"ftp://user@host/", false},
      {"http://u:p@h/a@b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidURL(c.url), c.valid) << c.url;
}

TEST(PercentDecodeTest, Table) {
  struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"%%", "%"},     {"%41", "A"},     {"%4a%4A", "JJ"}, {"%20", " "},     {"%0A", "%0A"},   {"%1F", "%1F"},
      {"%zz", "%zz"},  {"%", "%"},       {"%4", "%4"},     {"a%", "a%"},     {"%%41", "%41"},  {"%%%", "%%"},
      {"%FF", "\xff"}, {"%%%41", "%A"},  {"%g1%41", "%g1A"}, {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    PercentDecode(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(BuildURLTest, Table) {
  struct {
    std::string got, want;
  } cases[] = {
      {BuildURL("h", 21, "", "", "ftp", 21), "ftp://h"},
      {BuildURL("h", 21, "anonymous", "me@x", "ftp", 21), "ftp://h"},
      {BuildURL("h", 21, " AnonyMous ", "me@x", "ftp", 21), "ftp://h"},
      {BuildURL("h", 2121, "u", "p", "ftp", 21), "ftp://u:p@h:2121"},
      {BuildURL("h", 80, "u", "p", "", 21), "ftp://u:p@h:80"},
      {BuildURL("h", 80, "u", "p", "http", 80), "http://u:p@h"},
      {BuildURL("h", 8080, "", "", "http", 80), "http://h:8080"},
      {BuildURL("::1", 8080, "", "", "http", 80), "http://[::1]:8080"},
      {BuildURL("2001:db8::7", 21, "u", "p", "ftp", 21), "ftp://u:p@[2001:db8::7]"},
      {BuildURL("h", 21, "u", "", "ftp", 21), "ftp://u:@h"},
      {BuildURL("h", 21, "a b", "p@q", "ftp", 21), "ftp://a b:p@q@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ResolveURLTest, Table) {
  struct {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://h/a/b/c.html", "../d.html", "http://h/a/d.html"},
      {"http://h/a/b/c.html", "../../d.html", "http://h/d.html"},
      {"http://h/a/b/c.html", "../../../../d.html", "http://h/d.html"},
      {"http://h/a/b/c.html", "/x/y.html", "http://h/x/y.html"},
      {"http://h/a/b/c.html", "ftp://o/z", "ftp://o/z"},
      {"http://h/a/b/c.html", "", "http://h/a/b/c.html"},
      {"http://h/a/b/c.html", "d.html", "http://h/a/b/d.html"},
      {"http://h/a/b/c.html", "sub/", "http://h/a/b/sub/"},
      {"http://h/a/b/", "..", "http://h/a/"},
      {"http://h/a/b/", "./x/../y", "http://h/a/b/./x/../y"},
      {"http://h/a/b/", "..x", "http://h/a/b/..x"},
      {"http://h:8080/a/", "x?y=1", "http://h:8080/a/x?y=1"},
      {"http://u:p@h/a/f", "g", "http://u:p@h/a/g"},
      {"ftp://h/pub/f", "g", "ftp://h/pub/g"},
      {"ftp://u:p@h:2121/pub/f", "/g", "ftp://u:p@h:2121/g"},
      {"http://h", "x", "http://h/x"},
      {"nonsense", "x", "x"},
      {"https://h/a/", "x", "https://h/a/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveURL(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

TEST(MaskURLPasswordTest, Table) {
  struct {
    const char* url;
    bool mask;
    const char* want;
  } cases[] = {
      {"ftp://u:secret@h/", true, "ftp://u:***@h/"},
      {"http://u:secret@h:8080/x", true, "http://u:***@h:8080/x"},
      {"ftp://u:secret@h/", false, "ftp://u:secret@h/"},
      {"ftp://h/", true, "ftp://h/"},
      {"http://h:8080/", true, "http://h:8080/"},
      {"ftp://anonymous:me@mail.com@host/", true, "ftp://anonymous:***@host/"},
      {"ftp://:secret@h/", true, "ftp://:***@h/"},
      {"ftp:u:secret@h/", true, "ftp:u:***@h/"},
      {"https://u:secret@h/", true, "https://u:***@h/"},
      {"ftp://u:@h/", true, "ftp://u:@h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLPassword(c.url, c.mask), c.want) << c.url;
}

TEST(ExtractFirstURLTest, Table) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"see ftp://a/x http://b/y", "ftp://a/x"},
      {"ftp://a/xhttp://b/y", "ftp://a/xhttp://b/y"},
      {"nothing here", ""},
      {"", ""},
      {"go http://a/ and ftp://b/", "ftp://b/"},
      {"  HTTP://A/  ", "HTTP://A/"},
      {"x ftp://a/\tftp://b/", "ftp://a/"},
      {"ftp://a/\r\nftp://b/", "ftp://a/"},
      {"ftp://", "ftp://"},
      {"http://a/ then text", "http://a/ then text"},
      {"ftp:/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractFirstURL(c.text), c.want) << c.text;
}

TEST(Base64EncodeTest, Rfc4648Vectors) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out);
}

TEST(InternetProtocolTest, TablesAndSet) {
  EXPECT_STREQ(InternetProtocolSchemes[ipFTP], "ftp");
  EXPECT_STREQ(InternetProtocolSchemes[ipHTTP], "http");
  EXPECT_STREQ(InternetProtocolSchemes[ipUnknown], "");
  EXPECT_EQ(InternetProtocolDefaultPorts[ipFTP], 21);
  EXPECT_EQ(InternetProtocolDefaultPorts[ipHTTP], 80);
  TInternetProtocols set{ipFTP, ipHTTP};
  EXPECT_TRUE(set.Contains(ipFTP));
  EXPECT_TRUE(set.Contains(ipHTTP));
  EXPECT_FALSE(set.Contains(ipHTTPS));
  EXPECT_EQ(set.Bits, 0x06);
  set.Exclude(ipFTP);
  EXPECT_FALSE(set.Contains(ipFTP));
}

}  // namespace
}  // namespace ferlo
