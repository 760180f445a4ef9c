// https: downloads through TLS from nginx with certificates of a throw-away
// authority, the refusals of bad certificates with their reasons, redirects
// between http and https, and broken TLS streams from a scripted peer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "http/http_server.h"
#include "http/http_transaction.h"
#include "net/line_fixture.h"
#include "net/tls_layer.h"
#include "queue/queue_item.h"
#include "rtl/format.h"
#include "support/test_certificates.h"
#include "support/transfer_items.h"
#include "util/url.h"

namespace ferlo::test {
namespace {

namespace fs = std::filesystem;

// Fills a file with xorshift output that depends on nothing but the seed, so the same call gives
// the same bytes and files with different seeds differ. The + 1 matters for a seed of 0: xorshift
// started at zero would stay at zero.
void WritePattern(const std::string& path, int64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::vector<uint64_t> block(1 << 15);
  // A size of 0 skips the loop, yet the file still exists, empty, because opening the stream
  // created it.
  for (int64_t left = size; left > 0;) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The block holds 32768 words of 8 bytes, 262144 bytes, and the last write is cut to what is
    // left. For 5,000,000 bytes that is 19 full blocks and then 19,264 bytes.
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, not as an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A copy of what the connection says about its last operation. The connection is used again by
// later calls, so its own values change while an Outcome stays.
struct Outcome {
  bool Succeeded = false;
  TTransactionFlags Flags = 0;
  std::string Error;
};

// nginx serves what a test writes below root_, Item() describes a transfer from there into local_,
// and Resolve() or Download() runs it on a worker and copies the result. The connection is made on
// first use and shared by both, so the order of calls within a test is also the order of
// operations on one connection object.
class HTTPSDownloadTest : public SiteFixture<THTTPServer> {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // A failed ASSERT leaves SetUp at once and gtest then skips the test body, so the lines below
    // may use site_ freely.
    ASSERT_NE(site_, nullptr);
    site_->SoundEventsEnabled = false;
    root_ = dir_ / "root";
    local_ = dir_ / "local";
    // Also creates root_ itself, which nothing else here does; tests write straight into it.
    fs::create_directories(root_ + "/files");
    fs::create_directory(local_);
    certificates_ = std::make_unique<TestCertificates>(dir_ / "certs");
  }
  void TearDown() override {
    certificates_.reset();
    SiteFixture::TearDown();
  }

  // nginx with the named certificate; null (and why) when it cannot run.
  std::unique_ptr<PeerProcess> StartNginx(const std::string& cert, int& tlsPort) {
    // Missing certificates are handled like a missing nginx: null, with the reason in
    // unavailable_, which SKIP_WITHOUT then prints.
    if (!certificates_->Ready()) {
      unavailable_ = certificates_->Why();
      return nullptr;
    }
    auto p = StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/nginx_server.py", "--root", root_,
                                   "--lifetime", "200", "--cert", certificates_->Cert(cert), "--key",
                                   certificates_->Key(cert)},
                                  unavailable_);
    if (p) {
      // The peer's first line tells the TLS port: "TLSPORT 40123" gives 40123, the prefix being 8
      // characters. A line too short to hold a number gives 0 and a failed check instead of an
      // exception from stoi. The plain HTTP port comes from p->Port().
      const std::string line = p->ReadLine(10000);
      EXPECT_EQ(line.rfind("TLSPORT ", 0), 0u) << line;
      tlsPort = line.size() > 8 ? std::stoi(line.substr(8)) : 0;
    }
    return p;
  }

  // Splits the URL the way a transfer item stores it: scheme, login, host and port go into the
  // site's base URL, folder and file name are set apart. The destination is always a local file in
  // local_.
  TransferItem Item(const std::string& url, const std::string& localName) {
    TransferItem t;
    t.Item = t.Items->AddFile();
    TURLParts parts;
    EXPECT_TRUE(ParseURL(url, "", parts));
    TSiteDescription& source = t.Item->Source();
    source.SiteType = stHTTPServer;
    // The parsed protocol indexes both tables, so the scheme and the default port given to
    // BuildURL belong together.
    source.SetURLBase(BuildURL(parts.Host, parts.Port, parts.UserName, parts.Password,
                               InternetProtocolSchemes[parts.Protocol], InternetProtocolDefaultPorts[parts.Protocol]));
    source.SetFolder(parts.Folder);
    source.Name = parts.FileName;
    t.Item->Destination().SiteType = stLocalSystem;
    t.Item->Destination().SetFolder(WithSlash(local_));
    t.Item->Destination().Name = localName;
    // The tests hand the item straight to server_, so the submitted flag and the processing stage
    // are set by hand here.
    t.Item->Submitted = true;
    t.Item->TransferStage = tsProcessing;
    return t;
  }
  Outcome Resolve(TransferItem& t) {
    if (!connection_) connection_ = TSocketConnection::Create<THTTPConnection>(server_);
    THTTPConnection* c = connection_;
    // The lambda holds c and t by reference and the result is read on the next line, so this
    // relies on OnWorker coming back after the work is done.
    OnWorker([&] { server_->Resolve(c, t.Item); });
    return {c->LastSucceeded(), c->LastFlags(), c->LastErrorText()};
  }
  Outcome Download(TransferItem& t) {
    if (!connection_) connection_ = TSocketConnection::Create<THTTPConnection>(server_);
    THTTPConnection* c = connection_;
    OnWorker([&] { server_->DownloadToFile(c, t.Item); });
    return {c->LastSucceeded(), c->LastFlags(), c->LastErrorText()};
  }
  bool Same(const std::string& a, const std::string& b) { return ReadText(a) == ReadText(b); }

  std::string root_, local_, unavailable_;
  std::unique_ptr<TestCertificates> certificates_;
  // Null until the first Resolve or Download. gtest builds a new fixture for each test, so a
  // connection is not carried from one test to the next.
  THTTPConnection* connection_ = nullptr;
};

// A macro because GTEST_SKIP returns from the function it stands in: in a helper it would leave
// the helper and the test would run on. The semicolon comes from the place of use.
#define SKIP_WITHOUT(peer) \
  if (!(peer)) GTEST_SKIP() << unavailable_

TEST_F(HTTPSDownloadTest, DownloadsAndResumesAreByteExact) {
  const std::vector<int64_t> sizes = {0, 1, 70001, 5'000'000};
  // Seeds 1 to 4 make f0 to f3 differ, so a mix-up of files would show in the comparison. The
  // sizes cover an empty body, a single byte and a body of several megabytes.
  for (size_t i = 0; i < sizes.size(); ++i) WritePattern(root_ + "/f" + std::to_string(i), sizes[i], i + 1);
  int tls = 0;
  auto nginx = StartNginx("good", tls);
  SKIP_WITHOUT(nginx);
  // Verification is on, so the "good" certificate has to be valid for the IP address as well as
  // for the name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(std::string(host) + " " + std::to_string(sizes[i]));
      const std::string name = "f" + std::to_string(i);
      TransferItem t = Item(Format("https://%s:%d/%s", host, tls, name), name + ".got");
      Outcome o = Download(t);
      ASSERT_TRUE(o.Succeeded) << o.Error;
      EXPECT_TRUE(Same(root_ + "/" + name, local_ + "/" + name + ".got"));
      EXPECT_EQ(t->Source().Size(), sizes[i]);
      // The next host downloads to the same local name and has to start without a file there.
      fs::remove(local_ + "/" + name + ".got");
    }
  }
  // One request for each of the four sizes under this host name. The counts here and below are
  // taken before the HEAD and the resumed download, which add log lines of the same kind.
  EXPECT_EQ(log_.Count("Host: localhost:" + std::to_string(tls)), 4);
  int established = 0;
  // rfind with position 0 is a prefix test; its bool adds 0 or 1. The prefix stops before the
  // minor version, so TLS 1.2 and 1.3 both count.
  for (const std::string& line : log_.All()) established += line.rfind("TLS connection established (TLSv1.", 0) == 0;
  // Two hosts times four sizes: each download makes its own TLS connection.
  EXPECT_EQ(established, 8);

  // Resumed from the middle over TLS.
  {
    std::string whole = ReadText(root_ + "/f3");
    // The temporary stream closes at the end of this statement, so the partial file is complete on
    // disk before the download looks at it.
    std::ofstream(local_ + "/f3", std::ios::binary).write(whole.data(), 2'000'001);
  }
  // Resolved as http is: a HEAD over TLS gives the size.
  TransferItem head = Item(Format("https://localhost:%d/f2", tls), "f2");
  Outcome o = Resolve(head);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_EQ(head->Source().Size(), 70001);
  EXPECT_EQ(log_.Count("HEAD /f2 HTTP/1.1"), 1);

  TransferItem t = Item(Format("https://localhost:%d/f3", tls), "f3");
  t->CollisionAction = caResume;
  o = Download(t);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  // The local part holds bytes 0 to 2000000, so the first missing offset equals its length,
  // 2000001. The 206 below shows that the server sent just the rest, and the comparison that the
  // two parts join without a gap.
  EXPECT_EQ(log_.Count("Range: bytes=2000001-"), 1);
  EXPECT_EQ(log_.Count("HTTP/1.1 206 Partial Content"), 1);
  EXPECT_TRUE(Same(root_ + "/f3", local_ + "/f3"));
}

TEST_F(HTTPSDownloadTest, RedirectsBetweenHttpAndHttpsOnTheSameHost) {
  WritePattern(root_ + "/files/real.bin", 123457, 9);
  int tls = 0;
  auto nginx = StartNginx("good", tls);
  SKIP_WITHOUT(nginx);
  struct Case {
    std::string From, Final;
  } cases[] = {
      {Format("http://localhost:%d/to-tls", nginx->Port()), Format("https://localhost:%d/files/real.bin", tls)},
      {Format("https://localhost:%d/to-plain", tls), Format("http://localhost:%d/files/real.bin", nginx->Port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.From);
    // The local name "x" is expected to give way to "real.bin", the name in the final URL, and the
    // item's source to move to that URL with the first one as its referer.
    TransferItem t = Item(c.From, "x");
    Outcome o = Download(t);
    ASSERT_TRUE(o.Succeeded) << o.Error;
    EXPECT_EQ(t->Destination().Name, "real.bin");
    EXPECT_EQ(t->Source().URL(), c.Final);
    EXPECT_EQ(t->Source().RefererURL, c.From);
    EXPECT_TRUE(Same(root_ + "/files/real.bin", local_ + "/real.bin"));
    // Both cases end in the same local name; without this the second could pass on the first one's
    // file.
    fs::remove(local_ + "/real.bin");
  }
}

TEST_F(HTTPSDownloadTest, BadCertificatesAreRefusedWithTheirReason) {
  WritePattern(root_ + "/f", 5000, 1);
  struct Case {
    const char* Cert;
    const char* Reason;
  } cases[] = {
      {"other", "Certificate verification failed: host name mismatch"},
      {"expired", "Certificate verification failed: certificate has expired"},
      {"stranger", "Certificate verification failed: unable to get local issuer certificate"},
  };
  // GET requests expected in the log so far. The log runs on through all rounds, and each round
  // adds one GET, from its unverified download: 0 in the first round, 1 in the second, 2 in the
  // third. An unchanged count after the refusal shows that no request was sent to the refused
  // server.
  int gets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Cert);
    int tls = 0;
    auto nginx = StartNginx(c.Cert, tls);
    SKIP_WITHOUT(nginx);
    TransferItem t = Item(Format("https://localhost:%d/f", tls), "f");
    Outcome o = Download(t);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_EQ(o.Error, c.Reason);
    EXPECT_TRUE(o.Flags & tfFatal);
    EXPECT_FALSE(fs::exists(local_ + "/f"));
    // Refused once: another attempt would meet the same certificate.
    EXPECT_EQ(log_.Count(Format("Unable to connect to localhost: %s", c.Reason)), 1);
    EXPECT_EQ(log_.Count("GET /f HTTP/1.1"), gets);

    // Without verification (the tool's --insecure) the same server is taken.
    const bool before = SetTLSVerification(false);
    o = Download(t);
    SetTLSVerification(before);
    EXPECT_TRUE(o.Succeeded) << o.Error;
    EXPECT_TRUE(Same(root_ + "/f", local_ + "/f"));
    // The next round checks that a refused download leaves no local file, which needs this one
    // gone.
    fs::remove(local_ + "/f");
    ++gets;
  }
}

TEST_F(HTTPSDownloadTest, BrokenTLSStreamsFailWithAClearError) {
  if (!certificates_->Ready()) GTEST_SKIP() << certificates_->Why();
  struct Case {
    const char* Mode;
    const char* Error;  // the start of the error text
  } cases[] = {
      {"garbage", "TLS handshake failed: "},
      {"close-handshake", "TLS handshake failed: the server closed the connection"},
      {"cut-record", "Transfer incomplete: "},
      {"bad-record", "TLS error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode);
    // Each case gets a peer of its own, told by its mode how to break the stream. It needs Python
    // and the certificates but no nginx, so the skip above looks at the certificates alone.
    PeerProcess peer({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/tls_fault_peer.py", c.Mode,
                      certificates_->Cert("good"), certificates_->Key("good")});
    TransferItem t = Item(Format("https://localhost:%d/f", peer.Port()), "f");
    Outcome o = Download(t);
    EXPECT_FALSE(o.Succeeded);
    // Compared as a prefix: what follows the given start may vary, and a mismatch prints the whole
    // text.
    EXPECT_EQ(o.Error.rfind(c.Error, 0), 0u) << o.Error;
  }
}

// A server that renegotiates in the middle of the body (TLS 1.2): the
// session goes on (OpenSSL takes a secure renegotiation), or the download
// fails with a TLS error; it never hangs or takes a short body for a whole one.
TEST_F(HTTPSDownloadTest, ARenegotiationInTheMiddleOfTheBody) {
  if (!certificates_->Ready()) GTEST_SKIP() << certificates_->Why();
  PeerProcess peer({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/tls_fault_peer.py", "renegotiate",
                    certificates_->Cert("good"), certificates_->Key("good")});
  TransferItem t = Item(Format("https://localhost:%d/r", peer.Port()), "r");
  Outcome o = Download(t);
  // Both endings are pinned down: success needs all 100000 bytes, so a shortened body reported as
  // success fails here, and a failure has to be named as a TLS error.
  if (o.Succeeded)
    EXPECT_EQ(ReadText(local_ + "/r"), std::string(100000, 'r'));
  else
    EXPECT_EQ(o.Error.rfind("TLS error: ", 0), 0u) << o.Error;
}

}  // namespace
}  // namespace ferlo::test
