// HTTP downloads and resolving against real servers started on loopback:
// nginx for what a real server does, the scripted peer (http_server.py) for
// what one will not do on demand.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "http/http_server.h"
#include "http/http_transaction.h"
#include "net/line_fixture.h"
#include "platform/system.h"
#include "queue/queue_item.h"
#include "rtl/format.h"
#include "rtl/stream.h"
#include "support/transfer_items.h"
#include "util/url.h"

namespace ferlo::test {
namespace {

namespace fs = std::filesystem;

void WritePattern(const std::string& path, int64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t left = size; left > 0;) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool SameContents(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  if (fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return false;
  }
  return true;
}

struct Outcome {
  bool Succeeded = false;
  TTransactionFlags Flags = 0;
  std::string Error;
};

// What the scripted peer saw of one request.
struct SeenRequest {
  std::string Method, Target;
  std::vector<std::string> Headers;
  std::string Header(const std::string& name) const {
    for (const std::string& h : Headers)
      if (h.size() > name.size() && h.compare(0, name.size() + 1, name + ":") == 0) return h.substr(name.size() + 2);
    return "";
  }
};

class HTTPDownloadTest : public SiteFixture<THTTPServer> {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_NE(site_, nullptr);
    site_->SoundEventsEnabled = false;
    root_ = dir_ / "root";
    local_ = dir_ / "local";
    fs::create_directory(root_);
    fs::create_directory(local_);
  }

  std::unique_ptr<PeerProcess> StartScripted(const std::string& routes) {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/http_server.py", routes});
  }
  std::unique_ptr<PeerProcess> StartNginx() {
    return StartPeerIfAvailable(
        {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/nginx_server.py", "--root", root_, "--lifetime", "200"},
        unavailable_);
  }
  // The requests the scripted peer reports, waiting for count of them to end.
  static std::vector<SeenRequest> Requests(PeerProcess& p, size_t count, int timeoutMs = 5000) {
    std::vector<SeenRequest> out;
    std::map<int, SeenRequest> open;
    size_t ended = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ended < count && Clock::now() < end) {
      std::string l = p.ReadLine(100);
      if (l.empty()) continue;
      std::istringstream in(l);
      std::string kind;
      int index = 0;
      in >> kind >> index;
      std::string rest;
      std::getline(in, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (kind == "REQUEST") {
        SeenRequest r;
        r.Method = rest.substr(0, rest.find(' '));
        r.Target = rest.substr(rest.find(' ') + 1);
        open[index] = r;
      } else if (kind == "HEADER") {
        open[index].Headers.push_back(rest);
      } else if (kind == "END") {
        out.push_back(open[index]);
        ++ended;
      }
    }
    return out;
  }

  // An item for url, saved as localName (empty: as the server names it).
  TransferItem Item(const std::string& url, const std::string& localName) {
    TransferItem t;
    t.Item = t.Items->AddFile();
    TURLParts parts;
    EXPECT_TRUE(ParseURL(url, "", parts));
    TSiteDescription& source = t.Item->Source();
    source.SiteType = stHTTPServer;
    source.SetURLBase(BuildURL(parts.Host, parts.Port, parts.UserName, parts.Password, "http", 80));
    source.SetFolder(parts.Folder);
    source.Name = parts.FileName;
    t.Item->Destination().SiteType = stLocalSystem;
    t.Item->Destination().SetFolder(WithSlash(local_));
    t.Item->Destination().Name = localName;
    t.Item->Submitted = true;
    t.Item->TransferStage = tsProcessing;
    return t;
  }
  static std::string URL(PeerProcess& p, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(p.Port()) + path;
  }

  THTTPConnection* Connection() {
    if (!connection_) connection_ = TSocketConnection::Create<THTTPConnection>(server_);
    return connection_;
  }
  Outcome Run(const std::function<void(THTTPConnection*)>& op) {
    THTTPConnection* c = Connection();
    OnWorker([&] { op(c); });
    return {c->LastSucceeded(), c->LastFlags(), c->LastErrorText()};
  }
  Outcome Download(TransferItem& t) {
    return Run([&](THTTPConnection* c) { server_->DownloadToFile(c, t.Item); });
  }
  Outcome Resolve(TransferItem& t) {
    return Run([&](THTTPConnection* c) { server_->Resolve(c, t.Item); });
  }

  std::string root_, local_, unavailable_;
  THTTPConnection* connection_ = nullptr;
};

#define SKIP_WITHOUT(peer) \
  if (!(peer)) GTEST_SKIP() << unavailable_

// ---------------------------------------------------------------------------
// nginx

TEST_F(HTTPDownloadTest, NginxDownloadsAreByteExact) {
  const std::vector<int64_t> sizes = {0, 1, 70001, 100'000'000};
  for (size_t i = 0; i < sizes.size(); ++i) WritePattern(root_ + "/f" + std::to_string(i), sizes[i], i + 1);
  auto nginx = StartNginx();
  SKIP_WITHOUT(nginx);
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::string name = "f" + std::to_string(i);
    TransferItem t = Item(URL(*nginx, "/" + name), name + ".got");
    Outcome o = Download(t);
    ASSERT_TRUE(o.Succeeded) << o.Error;
    EXPECT_TRUE(SameContents(root_ + "/" + name, local_ + "/" + name + ".got"));
    EXPECT_EQ(t->Source().Size(), sizes[i]);
  }
  // The request as the log shows it: the port in Host, no credentials.
  EXPECT_EQ(log_.Count("Host: 127.0.0.1:" + std::to_string(nginx->Port())), 4);
  EXPECT_EQ(log_.Count("User-Agent: Ferlo/version 2"), 4);
  EXPECT_EQ(log_.Count("HTTP/1.1 200 OK"), 4);
}

TEST_F(HTTPDownloadTest, NginxResumesFromTheMiddle) {
  WritePattern(root_ + "/big", 5'000'000, 7);
  {
    std::ifstream in(root_ + "/big", std::ios::binary);
    std::vector<char> half(2'000'000);
    in.read(half.data(), static_cast<std::streamsize>(half.size()));
    std::ofstream(local_ + "/big", std::ios::binary).write(half.data(), static_cast<std::streamsize>(half.size()));
  }
  auto nginx = StartNginx();
  SKIP_WITHOUT(nginx);
  TransferItem t = Item(URL(*nginx, "/big"), "big");
  t->CollisionAction = caResume;
  Outcome o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(log_.Count("Range: bytes=2000000-"), 1);
  EXPECT_EQ(log_.Count("HTTP/1.1 206 Partial Content"), 1);
  EXPECT_EQ(log_.Count("Content-Range: bytes 2000000-4999999/5000000"), 1);
  EXPECT_TRUE(SameContents(root_ + "/big", local_ + "/big"));
  EXPECT_EQ(t->Source().Size(), 5'000'000);

  // Asked again when it is complete: nginx answers 416, which is success.
  t->CollisionAction = caResume;
  o = Download(t);
  EXPECT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(log_.Count("HTTP/1.1 416 Requested Range Not Satisfiable"), 1);
  EXPECT_TRUE(SameContents(root_ + "/big", local_ + "/big"));
}

TEST_F(HTTPDownloadTest, NginxRedirectsAreFollowed) {
  fs::create_directories(root_ + "/dir");
  fs::create_directories(root_ + "/files");
  WriteText(root_ + "/dir/index.html", "<p>the folder</p>\n");
  WritePattern(root_ + "/files/real.bin", 12345, 3);
  auto nginx = StartNginx();
  SKIP_WITHOUT(nginx);

  // A folder named without its "/": nginx's own redirect; the body is
  // text/html and the URL names no file, so it is saved as index.html.
  TransferItem folder = Item(URL(*nginx, "/dir"), "dir");
  Outcome o = Download(folder);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(folder->Destination().Name, "index.html");
  EXPECT_EQ(ReadText(local_ + "/index.html"), "<p>the folder</p>\n");
  EXPECT_FALSE(fs::exists(local_ + "/dir"));

  // A 301 then a 302: the file takes the final name, the source the final address.
  TransferItem alias = Item(URL(*nginx, "/alias"), "alias");
  o = Download(alias);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(alias->Destination().Name, "real.bin");
  EXPECT_TRUE(SameContents(root_ + "/files/real.bin", local_ + "/real.bin"));
  EXPECT_EQ(alias->Source().URL(), URL(*nginx, "/files/real.bin"));
  EXPECT_EQ(alias->Source().RefererURL, URL(*nginx, "/step"));
  EXPECT_EQ(log_.Count("HTTP/1.1 301 Moved Permanently"), 2);
  EXPECT_EQ(log_.Count("HTTP/1.1 302 Moved Temporarily"), 1);
}

TEST_F(HTTPDownloadTest, NginxMissingFileAndResolve) {
  WritePattern(root_ + "/known", 4321, 5);
  fs::last_write_time(root_ + "/known", fs::file_time_type::clock::now());
  auto nginx = StartNginx();
  SKIP_WITHOUT(nginx);

  WriteText(local_ + "/missing", "mine");
  TransferItem missing = Item(URL(*nginx, "/missing"), "missing");
  Outcome o = Download(missing);
  EXPECT_FALSE(o.Succeeded);
  EXPECT_TRUE(o.Flags & tfFileNotFound);
  EXPECT_EQ(o.Error, "Not Found");
  EXPECT_EQ(ReadText(local_ + "/missing"), "mine");
  EXPECT_EQ(log_.Count("Not Found"), 1);  // the error line

  TransferItem known = Item(URL(*nginx, "/known"), "known");
  o = Resolve(known);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(log_.Count("HEAD /known HTTP/1.1"), 1);
  EXPECT_EQ(known->Source().Size(), 4321);
  EXPECT_NEAR(known->Source().Date(), platform::FileModifiedDateTime(root_ + "/known"), 1.0 / 86400);
  EXPECT_FALSE(fs::exists(local_ + "/known"));

  // Through redirections: the final address, its size, HEAD all the way.
  fs::create_directories(root_ + "/files");
  WritePattern(root_ + "/files/real.bin", 777, 6);
  TransferItem moved = Item(URL(*nginx, "/alias"), "");
  o = Resolve(moved);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(moved->Source().URL(), URL(*nginx, "/files/real.bin"));
  EXPECT_EQ(moved->Source().Size(), 777);
  EXPECT_EQ(log_.Count("HEAD /files/real.bin HTTP/1.1"), 1);
  EXPECT_EQ(log_.Count("GET /files/real.bin HTTP/1.1"), 0);
}

TEST_F(HTTPDownloadTest, NginxChunkedResponse) {
  fs::create_directories(root_ + "/ssi");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  WriteText(root_ + "/ssi/page.txt", text + "<!--#echo var=\"DOCUMENT_URI\" -->\n");
  auto nginx = StartNginx();
  SKIP_WITHOUT(nginx);
  TransferItem t = Item(URL(*nginx, "/ssi/page.txt"), "page.txt");
  Outcome o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(log_.Count("Transfer-Encoding: chunked"), 1);
  EXPECT_EQ(ReadText(local_ + "/page.txt"), text + "/ssi/page.txt\n");
}

// ---------------------------------------------------------------------------
// The scripted peer

TEST_F(HTTPDownloadTest, ChunkedBodiesSplitAnywhere) {
  const std::string head = "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n";
  auto peer =
      StartScripted(R"({
    "/size-line": {"raw": [")" +
                    head + R"(4", "\r\nWi", "ki\r\n5\r", "\npedia\r\n0\r\n\r\n"]},
    "/cr-lf": {"raw": [")" +
                    head + R"(4\r", "\nWiki\r", "\n5\r\npedia\r", "\n0\r", "\n\r\n"]},
    "/trailer": {"raw": [")" +
                    head + R"(4\r\nWiki\r\n5\r\npedia\r\n0\r\nExp", "ires: 0\r", "\n\r\n"]},
    "/bytewise": {"raw": [)" +
                    [&] {
                      std::string body =
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
                      std::string out;
                      for (size_t i = 0; i < body.size(); ++i) {
                        std::string c = body[i] == '\r' ? "\\r" : body[i] == '\n' ? "\\n" : std::string(1, body[i]);
                        out += (i ? ",\"" : "\"") + c + "\"";
                      }
                      return out;
                    }() +
                    R"(]}
  })");
  for (const char* path : {"/size-line", "/cr-lf", "/trailer", "/bytewise"}) {
    SCOPED_TRACE(path);
    TransferItem t = Item(URL(*peer, path), "wiki");
    Outcome o = Download(t);
    ASSERT_TRUE(o.Succeeded) << o.Error;
    EXPECT_EQ(ReadText(local_ + "/wiki"), "Wikipedia");
  }
}

TEST_F(HTTPDownloadTest, AServerThatIgnoresRangeStartsTheFileAgain) {
  WritePattern(root_ + "/whole", 300'000, 9);
  WriteText(local_ + "/whole", std::string(1000, 'x'));
  auto peer = StartScripted(R"({"/whole": {"file": ")" + root_ + R"(/whole", "range": false}})");
  TransferItem t = Item(URL(*peer, "/whole"), "whole");
  t->CollisionAction = caResume;
  Outcome o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  std::vector<SeenRequest> seen = Requests(*peer, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Range"), "bytes=1000-");
  EXPECT_TRUE(SameContents(root_ + "/whole", local_ + "/whole"));
}

TEST_F(HTTPDownloadTest, BodiesCutShortFail) {
  WritePattern(root_ + "/cut", 200'000, 11);
  auto peer = StartScripted(R"({
    "/with-length": {"file": ")" +
                            root_ + R"(/cut", "cut": 150000},
    "/without-length": {"file": ")" +
                            root_ + R"(/cut", "cut": 150000, "no_length": true},
    "/chunked": {"raw": ["HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npe"]},
    "/reset": {"file": ")" + root_ +
                            R"(/cut", "cut": 150000, "close": "reset"}
  })");
  {
    TransferItem t = Item(URL(*peer, "/with-length"), "a");
    Outcome o = Download(t);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_EQ(o.Error, "Transfer incomplete: 150000 of 200000 bytes received");
  }
  {
    // Without a length only a size known before (as a resolve gives it) tells.
    TransferItem t = Item(URL(*peer, "/without-length"), "b");
    t->Source().SetSize(200'000);
    Outcome o = Download(t);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_EQ(o.Error, "Transfer incomplete: 150000 of 200000 bytes received");
    EXPECT_EQ(fs::file_size(local_ + "/b"), 150'000u);
  }
  {
    TransferItem t = Item(URL(*peer, "/chunked"), "c");
    Outcome o = Download(t);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_EQ(o.Error, "Transfer incomplete: the chunked body ended after 6 bytes, before its last chunk");
  }
  {
    TransferItem t = Item(URL(*peer, "/reset"), "d");
    Outcome o = Download(t);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_NE(o.Error, "");
  }
}

TEST_F(HTTPDownloadTest, RedirectLoopStopsAfterFive) {
  auto peer = StartScripted(R"({"/a": {"redirect": "/b"}, "/b": {"redirect": "/a", "status": 302}})");
  TransferItem t = Item(URL(*peer, "/a"), "loop");
  Outcome o = Download(t);
  EXPECT_FALSE(o.Succeeded);
  EXPECT_EQ(o.Error, "File not found");
  EXPECT_TRUE(o.Flags & tfFileNotFound);
  EXPECT_EQ(Requests(*peer, 6).size(), 6u);
  EXPECT_EQ(peer->ReadLine(300).rfind("REQUEST", 0), std::string::npos);
  EXPECT_FALSE(fs::exists(local_ + "/loop"));
}

TEST_F(HTTPDownloadTest, CredentialsStayWithTheirServer) {
  WriteText(root_ + "/pub", "public");
  auto other = StartScripted(R"({"/pub": {"file": ")" + root_ + R"(/pub"}})");
  auto peer = StartScripted(R"({"/secret": {"redirect": ")" + URL(*other, "/pub") + R"("}})");
  TransferItem t = Item("http://bob:s3cr3t@127.0.0.1:" + std::to_string(peer->Port()) + "/secret", "pub");
  Outcome o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(ReadText(local_ + "/pub"), "public");
  std::vector<SeenRequest> first = Requests(*peer, 1), second = Requests(*other, 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].Header("Authorization"), "Basic " + Base64Encode("bob:s3cr3t"));
  EXPECT_EQ(second[0].Header("Authorization"), "");
  EXPECT_EQ(second[0].Header("Referer"), URL(*peer, "/secret"));
  // The log shows that credentials were sent, never what they were.
  EXPECT_EQ(log_.Count("Authorization: *****"), 1);
  for (const std::string& line : log_.All()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  for (const std::string& line : log_.All())
    EXPECT_EQ(line.find(Base64Encode("bob:s3cr3t")), std::string::npos) << line;
}

TEST_F(HTTPDownloadTest, ARedirectToAnotherSchemeIsRefused) {
  // (https is followed: see the https tests.)
  auto peer =
      StartScripted(R"({"/gopher": {"redirect": "gopher://127.0.0.1/x"}, "/ftp": {"redirect": "ftp://127.0.0.1/x"}})");
  for (const char* path : {"/gopher", "/ftp"}) {
    TransferItem t = Item(URL(*peer, path), "x");
    Outcome o = Download(t);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_NE(o.Error.find("which is not an http URL and cannot be followed"), std::string::npos) << o.Error;
    EXPECT_TRUE(o.Flags & tfFatal);
  }
}

TEST_F(HTTPDownloadTest, RefusedHeadIsAskedAgainWithGet) {
  WriteText(root_ + "/f", "0123456789");
  auto peer = StartScripted(R"({"/f": {"file": ")" + root_ + R"(/f", "head": 405}})");
  TransferItem t = Item(URL(*peer, "/f"), "f");
  Outcome o = Resolve(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  std::vector<SeenRequest> seen = Requests(*peer, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "HEAD");
  EXPECT_EQ(seen[1].Method, "GET");
  EXPECT_EQ(t->Source().Size(), 10);
  EXPECT_FALSE(fs::exists(local_ + "/f"));
}

TEST_F(HTTPDownloadTest, HeadersWithoutABlankAfterTheColon) {
  auto peer = StartScripted(
      R"({"/tight": {"raw": ["HTTP/1.1 200 OK\r\nContent-Length:5\r\nContent-Type:text/plain\r\n\r\nhello"]}})");
  TransferItem t = Item(URL(*peer, "/tight"), "tight");
  Outcome o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(ReadText(local_ + "/tight"), "hello");
  EXPECT_EQ(t->Source().Size(), 5);
}

TEST_F(HTTPDownloadTest, ARedirectionsPageSaysNothingAboutTheFile) {
  // The final answer is chunked and shorter than the redirection's page.
  auto peer = StartScripted(R"({
    "/old": {"raw": ["HTTP/1.1 301 Moved\r\nLocation: /new\r\nContent-Type: text/html\r\nContent-Length: 500\r\n",
                     "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n\r\n", ["m", 500]]},
    "/new": {"raw": ["HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nnew\r\n0\r\n\r\n"]}})");
  TransferItem t = Item(URL(*peer, "/old"), "");
  Outcome o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(t->Destination().Name, "new");
  EXPECT_EQ(ReadText(local_ + "/new"), "new");
  EXPECT_EQ(t->Source().Size(), 3);
  EXPECT_EQ(t->Source().Date(), 0);
}

TEST_F(HTTPDownloadTest, InterimAnswersAndBytesBeyondTheLength) {
  auto peer = StartScripted(R"({
    "/continue": {"raw": ["HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"]},
    "/extra": {"raw": ["HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "def"]},
    "/extra-large": {"raw": ["HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", ["x", 300000], "def"]}})");
  TransferItem t = Item(URL(*peer, "/continue"), "continue");
  Outcome o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(ReadText(local_ + "/continue"), "ok");
  // A server that sends more than it announced does not lengthen the file.
  t = Item(URL(*peer, "/extra"), "extra");
  o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(ReadText(local_ + "/extra"), "abc");
  // Also when the body goes straight from the socket into the file.
  t = Item(URL(*peer, "/extra-large"), "extra-large");
  o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_TRUE(ReadText(local_ + "/extra-large") == std::string(300000, 'x'));
}

TEST_F(HTTPDownloadTest, AHeadWhoseLastLineEndIsSplitKeepsItsBody) {
  // The LF after the empty line comes in a packet of its own, with the body.
  auto peer = StartScripted(
      R"({"/split": {"raw": ["HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r", "\nbody"]},
          "/split-nolength": {"raw": ["HTTP/1.1 200 OK\r\n\r", "\n\nbody"]}})");
  TransferItem t = Item(URL(*peer, "/split"), "split");
  Outcome o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(ReadText(local_ + "/split"), "body");
  t = Item(URL(*peer, "/split-nolength"), "split2");
  o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(ReadText(local_ + "/split2"), "\nbody");
}

TEST_F(HTTPDownloadTest, MalformedResponsesLeaveTheResumedFileAlone) {
  struct Case {
    const char* Path;
    std::string Raw;
    const char* Error;
  };
  const std::vector<Case> cases = {
      {"/no-status", "hello world\\r\\nmore\\r\\n", "The server's answer is not an HTTP response"},
      {"/bad-status", "HTTP/1.1 2x0 OK\\r\\n\\r\\n", "The server's status line cannot be read"},
      {"/long-line", "HTTP/1.1 200 OK\\r\\nX-Long: \", [\"h\", 70000], \"\\r\\n\\r\\n",
       "The server's response has a header line longer than 65536 bytes"},
      {"/many-lines", "HTTP/1.1 200 OK\\r\\n\", [\"X-Filler: 1\\r\\n\", 1001], \"\\r\\n",
       "The server's response has more than 1000 header lines"},
      {"/long-head", "HTTP/1.1 200 OK\\r\\n\", [\"X-Big: " + std::string(6000, 'b') + "\\r\\n\", 200], \"\\r\\n",
       "The server's response head is longer than 1048576 bytes"},
      {"/negative", "HTTP/1.1 200 OK\\r\\nContent-Length: -1\\r\\n\\r\\n",
       "The server announced a negative Content-Length"},
      {"/huge-chunk",
       "HTTP/1.1 206 Partial Content\\r\\nContent-Range: bytes 4-9/10\\r\\nTransfer-Encoding: "
       "chunked\\r\\n\\r\\nfffffffffffffffff\\r\\n",
       "Invalid chunk size: more than 63 bits"},
      {"/coding", "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: gzip\\r\\n\\r\\nxx", "Unimplemented Transfer-Encoding"},
      {"/far-range", "HTTP/1.1 206 Partial Content\\r\\nContent-Range: bytes 8-9/10\\r\\n\\r\\nxx",
       "The server sent bytes from 8 on, not from 4"},
      {"/nothing", "", "The server sent no response"},
      {"/no-location", "HTTP/1.1 302 Found\\r\\nContent-Length: 0\\r\\n\\r\\n",
       "The server answered 302 without a new location"},
      {"/not-found", "HTTP/1.1 404 Not Found\\r\\nContent-Length: 4\\r\\n\\r\\ngone", "Not Found"},
      {"/head-cut", "HTTP/1.1 200 OK\\r\\nContent-Le",
       "The server closed the connection before the response headers ended"},
  };
  std::string routes = "{";
  for (const Case& c : cases)
    routes += std::string(routes.size() > 1 ? "," : "") + "\"" + c.Path + "\": {\"raw\": [\"" + c.Raw + "\"]}";
  auto peer = StartScripted(routes + "}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    WriteText(local_ + "/partial", "keep");
    TransferItem t = Item(URL(*peer, c.Path), "partial");
    t->CollisionAction = caResume;
    Outcome o = Download(t);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_EQ(o.Error, c.Error);
    EXPECT_EQ(ReadText(local_ + "/partial"), "keep");
  }
}

TEST_F(HTTPDownloadTest, AResumedCompleteFileIsSuccess) {
  WriteText(root_ + "/done", "all of it");
  WriteText(local_ + "/done", "all of it");
  auto peer = StartScripted(R"({"/done": {"file": ")" + root_ + R"(/done"}})");
  TransferItem t = Item(URL(*peer, "/done"), "done");
  t->CollisionAction = caResume;
  Outcome o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(ReadText(local_ + "/done"), "all of it");
  EXPECT_EQ(log_.Count("The file is complete already"), 1);
}

TEST_F(HTTPDownloadTest, ARefusedConnectionIsReportedPerAttempt) {
  site_->SetMaxConnectionAttempts(2);
  site_->SetSecondsBetweenConnectionAttempts(0);
  const RefusedPort refused;
  const int port = refused.Port();
  TransferItem t = Item("http://127.0.0.1:" + std::to_string(port) + "/x", "x");
  Outcome o = Download(t);
  EXPECT_FALSE(o.Succeeded);
  EXPECT_TRUE(o.Flags & tfConnectFailed);
  EXPECT_EQ(o.Error, "Connection refused");
  EXPECT_EQ(log_.Count("Aborted by user"), 0);
  EXPECT_EQ(log_.Count(Format("Connecting to 127.0.0.1 on port %d. Attempt 1 of 2...", port)), 1);
  EXPECT_EQ(log_.Count(Format("Connecting to 127.0.0.1 on port %d. Attempt 2 of 2...", port)), 1);
  EXPECT_EQ(log_.Count("Unable to connect to 127.0.0.1 within 2 attempts"), 1);
  EXPECT_FALSE(fs::exists(local_ + "/x"));
}

// Chunks large enough to go straight from the socket into the file, between
// small ones that take the buffered way, and a body cut inside a large
// chunk: the file holds exactly the chunks' data, on either path.
TEST_F(HTTPDownloadTest, LargeChunksIntoAFile) {
  WritePattern(root_ + "/large", 3'500'000, 23);
  auto peer = StartScripted(R"({"/large": {"file": ")" + root_ + R"(/large",
                                           "chunks": [300000, 1, 262144, 700001, 5, 16384, 1048577]},
                                "/cut": {"file": ")" + root_ + R"(/large",
                                         "chunks": [300000, 1, 700001], "cut": 900000}})");
  {
    TransferItem t = Item(URL(*peer, "/large"), "large");
    Outcome o = Download(t);
    ASSERT_TRUE(o.Succeeded) << o.Error;
    EXPECT_TRUE(ReadText(local_ + "/large") == ReadText(root_ + "/large"));
  }
  {
    TransferItem t = Item(URL(*peer, "/cut"), "cut");
    Outcome o = Download(t);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_EQ(o.Error, "Transfer incomplete: the chunked body ended after 900000 bytes, before its last chunk");
    EXPECT_TRUE(ReadText(local_ + "/cut") == ReadText(root_ + "/large").substr(0, 900000));
  }
}

TEST_F(HTTPDownloadTest, DownloadToAStream) {
  WritePattern(root_ + "/s", 100'000, 13);
  auto peer = StartScripted(R"({"/s": {"file": ")" + root_ + R"(/s", "chunks": [1, 4096, 7, 65536]}})");
  TransferItem t = Item(URL(*peer, "/s"), "");
  auto* memory = new TStringStream("");
  t->Destination().SetStream(memory, false);
  Outcome o = Run([&](THTTPConnection* c) { server_->DownloadToStream(c, t.Item); });
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(memory->DataString(), ReadText(root_ + "/s"));
  EXPECT_FALSE(fs::exists(local_ + "/index.html"));
}

}  // namespace
}  // namespace ferlo::test

namespace ferlo::test {
namespace {

TEST_F(HTTPDownloadTest, TimeStampsFollowLastModified) {
  WritePattern(root_ + "/dated", 1000, 17);
  fs::last_write_time(root_ + "/dated", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  auto nginx = StartNginx();
  SKIP_WITHOUT(nginx);
  for (bool preserve : {true, false}) {
    SCOPED_TRACE(preserve);
    site_->SetPreserveDownloadTimeStampsOverRidden(true);
    site_->SetPreserveDownloadTimeStamps(preserve);
    TransferItem t = Item(URL(*nginx, "/dated"), "dated");
    Outcome o = Download(t);
    ASSERT_TRUE(o.Succeeded) << o.Error;
    const double remote = platform::FileModifiedDateTime(root_ + "/dated");
    const double local = platform::FileModifiedDateTime(local_ + "/dated");
    if (preserve)
      EXPECT_NEAR(local, remote, 1.0 / 86400);
    else
      EXPECT_GT(local - remote, 300.0);
  }
}

TEST_F(HTTPDownloadTest, AnAbortStopsALimitedDownloadAndKeepsWhatCame) {
  WritePattern(root_ + "/slow", 2'000'000, 19);
  auto peer = StartScripted(R"({"/slow": {"file": ")" + root_ + R"(/slow"}})");
  site_->SetMaxDownloadSpeedInBPSOverRidden(true);
  site_->SetMaxDownloadSpeedInBPS(100'000);
  TransferItem t = Item(URL(*peer, "/slow"), "slow");
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
  t->OnItemProgress = [&](TTransferQueueItem& i) {
    if (i.Progress() && i.Progress()->Stage == 1) {
      std::lock_guard<std::mutex> g(m);
      running = true;
      cv.notify_all();
    }
  };
  THTTPConnection* c = Connection();
  Clock::time_point aborted;
  std::thread aborter([&] {
    std::unique_lock<std::mutex> lk(m);
    if (cv.wait_for(lk, 20s, [&] { return running; })) {
      aborted = Clock::now();
      c->Abort();
    }
  });
  Outcome o = Download(t);
  const double after = SecondsSince(aborted);
  aborter.join();
  ASSERT_TRUE(running);
  EXPECT_FALSE(o.Succeeded);
  EXPECT_TRUE(o.Flags & tfAborted);
  EXPECT_LT(after, 2.0);
  const auto kept = fs::file_size(local_ + "/slow");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 2'000'000u);
}

}  // namespace
}  // namespace ferlo::test

namespace ferlo::test {
namespace {

TEST_F(HTTPDownloadTest, TheSitesServerIsFoundByName) {
  EXPECT_EQ(FindOrCreateHTTPServer(site_->FileName()), server_);
  // Another site gets a server of its own.
  THTTPServer* other = FindOrCreateHTTPServer(dir_ / "other.ftp");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, server_);
  EXPECT_EQ(FindOrCreateHTTPServer(dir_ / "other.ftp"), other);
}

}  // namespace
}  // namespace ferlo::test

namespace ferlo::test {
namespace {

TEST_F(HTTPDownloadTest, TheSpeedLimitCountsTheBytesReadWithTheHead) {
  // Small enough to arrive whole with the head, before the data socket runs.
  WritePattern(root_ + "/limited", 300'000, 23);
  auto peer = StartScripted(R"({"/limited": {"file": ")" + root_ + R"(/limited"}})");
  site_->SetMaxDownloadSpeedInBPSOverRidden(true);
  site_->SetMaxDownloadSpeedInBPS(100'000);
  TransferItem t = Item(URL(*peer, "/limited"), "limited");
  const auto start = Clock::now();
  Outcome o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_GE(SecondsSince(start), 2.5);
  EXPECT_TRUE(SameContents(root_ + "/limited", local_ + "/limited"));
}

}  // namespace
}  // namespace ferlo::test
