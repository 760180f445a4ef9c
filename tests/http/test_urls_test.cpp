// The URL-testing engine against real servers on loopback: nginx, pyftpdlib,
// vsftpd, and the scripted HTTP peer for what a real server will not do on
// demand (silence, an endless body, a refused HEAD).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "boundary/startup.h"
#include "ftp/ftp_test_url.h"
#include "http/test_urls.h"
#include "net/line_fixture.h"
#include "platform/message_window.h"
#include "platform/thread.h"
#include "rtl/debug_log.h"
#include "storage/global_options.h"
#include "storage/site_store.h"
#include "support/test_certificates.h"

namespace ferlo::test {
namespace {

namespace fs = std::filesystem;

// What the receiver copied of one report (the entry goes once "checked" returns).
struct Report {
  // True for the final result of a URL, false for the notice that an attempt starts.
  bool Checked = false;
  // Number of the attempt, counted from 1, as carried in the notice.
  int Attempt = 0;
  std::string URL, Log;
  // The caller's pointer from Add, expected back unchanged.
  void* Data = nullptr;
  TTestResponse Response = trFailed;
  // Stays 0 unless the answer was trOK.
  uint32_t ResponseTime = 0;
  int32_t AttemptCount = 0;
  uint32_t Thread = 0;
  // The engine's count of running tests at the moment the report was served, not when the test
  // reads it.
  int32_t ActiveCount = 0;
};

// Tests add URLs to urls_, which reports to window_ by message; OnMessage copies each report into
// reports_, and the test checks the copies. Messages are served by the test thread, so nothing
// arrives unless the test pumps, which PumpUntil does while it waits.
class TestURLsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first and is undone last: the window, the engine and the site servers all live inside
    // this startup.
    startup_.emplace(TStartupOptions{.Library = false, .QueueManagers = false});
    fs::create_directory(dir_.path() + "/classes");
    // Site classes and options are pointed into the temporary directory before the engine exists,
    // so a test works on its own settings.
    SetSiteClassesFolder(dir_.path() + "/classes");
    SetOptionsFileName(dir_.path() + "/options.cfg");
    root_ = dir_.path() + "/root";
    fs::create_directories(root_ + "/sub");
    std::ofstream(root_ + "/file.txt") << "hello\n";
    std::ofstream(root_ + "/sub/inner.txt") << "inner\n";
    // Made before the engine, whose constructor takes the handle.
    window_ = platform::AllocateHWnd([this](platform::TMessage& m) { OnMessage(m); });
    urls_ = std::make_unique<TTestURLs>(window_);
  }
  void TearDown() override {
    // The engine goes before the window it reports to, and the site servers before the startup. A
    // test that has already reset urls_ itself is fine, as resetting a null pointer does nothing.
    urls_.reset();
    platform::DeallocateHWnd(window_);
    FinalizeSiteServers();
    startup_.reset();
  }

  // Unpacks a report: WParam is the entry, the low word of LParam is 1 for a result, and the high
  // word is the attempt. An LParam of 0x00030000 is thus the start of attempt 3. Everything wanted
  // later has to be copied here.
  void OnMessage(platform::TMessage& m) {
    if (m.Msg != URLCheckEventMessage) return;
    auto* item = reinterpret_cast<TTestURL*>(m.WParam);
    Report r;
    r.Checked = (m.LParam & 0xFFFF) == 1;
    // Made unsigned before the shift, so a high word with its top bit set would not come out
    // negative.
    r.Attempt = static_cast<int>(static_cast<uint32_t>(m.LParam) >> 16);
    r.URL = item->URL;
    r.Log = item->Log;
    r.Data = item->Data;
    r.Response = item->Response;
    r.ResponseTime = item->ResponseTime;
    r.AttemptCount = item->AttemptCount;
    r.Thread = platform::CurrentThreadId();
    // unique_ptr::reset clears the pointer before it deletes the engine, so a report served during
    // destruction finds null here and records 0.
    r.ActiveCount = urls_ ? urls_->ActiveCount() : 0;
    std::lock_guard<std::mutex> g(lock_);
    reports_.push_back(r);
  }

  // Hands out a copy, so callers walk the list without holding the lock; a report that arrives
  // meanwhile shows up in the next call.
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
  }
  int CountReports(bool checked) {
    int n = 0;
    for (const Report& r : Reports()) n += r.Checked == checked;
    return n;
  }
  // Serves the reports until done() holds or the deadline passes.
  template <class F>
  bool PumpUntil(F&& done, std::chrono::milliseconds limit = 20s) {
    // Each round serves messages, then tests the condition, then the deadline, so the condition is
    // tried at least once even with a limit of zero, and a report that has just come in still
    // counts.
    const auto end = Clock::now() + limit;
    for (;;) {
      platform::ProcessMessages();
      if (done()) return true;
      if (Clock::now() >= end) return false;
      // The wait is bounded, so conditions that no message announces, such as ProcessCount
      // reaching 0, are looked at again as well.
      platform::WaitMessage(50);
    }
  }
  // Counts all results since the test began, not new ones: after one result, waiting for the next
  // means passing 2.
  bool PumpUntilChecked(int count, std::chrono::milliseconds limit = 20s) {
    return PumpUntil([&] { return CountReports(true) >= count; }, limit);
  }
  // Finds the first result for the URL, so the URLs of a test have to differ for each to find its
  // own.
  std::optional<Report> CheckedReport(const std::string& url) {
    for (const Report& r : Reports())
      if (r.Checked && r.URL == url) return r;
    return std::nullopt;
  }

  // The routes are JSON text, passed to the peer as its one argument. Unlike StartPeer, this has
  // no null result for a peer that is not available.
  std::unique_ptr<PeerProcess> StartScripted(const std::string& routes) {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/http_server.py", routes});
  }
  // Null when the peer cannot run, with the reason in unavailable_; callers leave out what depends
  // on it.
  std::unique_ptr<PeerProcess> StartPeer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{FERLO_PYTHON};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartPeerIfAvailable(argv, unavailable_);
  }
  static std::string Peers(const std::string& name) { return std::string(FERLO_TEST_PEERS) + "/" + name; }
  static std::string At(const std::string& scheme, PeerProcess& p, const std::string& path,
                        const std::string& login = "") {
    return scheme + "://" + login + "127.0.0.1:" + std::to_string(p.Port()) + path;
  }

  TempDir dir_;
  std::string root_, unavailable_;
  std::optional<TFerloStartup> startup_;
  platform::HWND window_ = 0;
  std::unique_ptr<TTestURLs> urls_;
  std::mutex lock_;
  std::vector<Report> reports_;
};

// Most rows set two flags that are neighbours in the ranking, and the expected answer belongs to
// the higher one. Success beats all flags; then come aborted, timed out, connect failed, host not
// found and file not found. What remains is trFailed, with or without flags.
TEST(TestURLClassification, FlagsInTheirOrder) {
  struct Row {
    bool Succeeded;
    TTransactionFlags Flags;
    TTestResponse Expected;
  } rows[] = {
      {true, tfTimedOut, trOK},
      {false, tfAborted | tfTimedOut, trAborted},
      {false, tfTimedOut | tfConnectFailed, trTimedOut},
      {false, tfConnectFailed | tfHostNotFound, trUnableToConnect},
      {false, tfHostNotFound | tfFileNotFound, trHostNotFound},
      {false, tfFileNotFound | tfFatal, trFileNotFound},
      {false, tfFatal | tfInvalidURL, trFailed},
      {false, 0, trFailed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Flags);
    EXPECT_EQ(ClassifyTestOutcome(r.Succeeded, r.Flags), r.Expected);
  }
  EXPECT_EQ(ClassifySizeReply(213), svFound);
  EXPECT_EQ(ClassifySizeReply(550), svNotFound);
  // In FTP 502 means that the command is not implemented. That says nothing against the file, so
  // it is not counted as missing.
  EXPECT_EQ(ClassifySizeReply(502), svFound);
  // 0 is no FTP reply code and 421 announces that the service is closing, so neither tells whether
  // the file exists.
  EXPECT_EQ(ClassifySizeReply(0), svFailed);
  EXPECT_EQ(ClassifySizeReply(421), svFailed);
}

// One table over every kind of answer, all tested at once.
TEST_F(TestURLsTest, ResultsAgainstRealServers) {
  auto nginx = StartPeer({Peers("nginx_server.py"), "--root", root_, "--lifetime", "200"});
  auto ftp = StartPeer({Peers("ftp_server.py"), "--root", root_, "--user", "tester:s3cret", "--lifetime", "200",
                        "--auth-failed-delay", "0"});
  auto vsftpd = StartPeer({Peers("vsftpd_server.py"), "--root", root_, "--lifetime", "200"});
  const std::string file = root_ + "/file.txt";
  // The raw string is broken off where the file's path goes in. A "head" entry is the status with
  // which the route refuses HEAD, so that the engine has to ask again with GET.
  auto scripted = StartScripted(R"({"/silent": {"silent": true}, "/endless": {"endless": true},
      "/endless-get": {"endless": true, "head": 501},
      "/nohead": {"file": ")" + file + R"(", "head": 405},
      "/r1": {"redirect": "/r2", "status": 302}, "/r2": {"redirect": "/r3", "status": 301},
      "/r3": {"file": ")" + file + R"("}})");
  RefusedPort refused;
  // https on nginx with the throw-away authority's certificates: one for
  // 127.0.0.1 and one made out to another name.
  TestCertificates certificates(dir_.path() + "/certs");
  // Null on each way of failing, be it certificates, peer or port line, and the rows that need
  // this server are then left out. The port is written only on success.
  auto startTLS = [&](const std::string& cert, int& port) -> std::unique_ptr<PeerProcess> {
    if (!certificates.Ready()) return nullptr;
    auto p = StartPeer({Peers("nginx_server.py"), "--root", root_, "--lifetime", "200", "--cert",
                        certificates.Cert(cert), "--key", certificates.Key(cert)});
    if (!p) return nullptr;
    const std::string line = p->ReadLine(10000);
    if (line.rfind("TLSPORT ", 0) != 0) return nullptr;
    port = std::stoi(line.substr(8));
    return p;
  };
  int goodPort = 0, otherPort = 0;
  auto tlsGood = startTLS("good", goodPort);
  auto tlsOther = startTLS("other", otherPort);
  auto https = [](int port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  };

  // The defaults fit most rows: one attempt, a timeout of 10, and an empty InLog, which means that
  // the log is not searched for a particular text.
  struct Row {
    std::string Name, URL;
    TTestResponse Expected;
    int32_t Attempts = 1, TimeOut = 10;
    std::string InLog;
  };
  // The URLs have to be distinct, because results are found again by URL. Rows are added only for
  // servers that started; the scripted peer's rows are always there.
  std::vector<Row> rows;
  if (nginx) {
    rows.push_back({"http file", At("http", *nginx, "/file.txt"), trOK, 1, 10, "200"});
    rows.push_back({"http missing", At("http", *nginx, "/missing.txt"), trFileNotFound, 1, 10, "404"});
    rows.push_back({"http with password", At("http", *nginx, "/file.txt", "user:pw0rd@"), trOK});
  }
  if (ftp) {
    rows.push_back({"ftp file", At("ftp", *ftp, "/file.txt", "tester:s3cret@"), trOK, 1, 10, "PASS *****"});
    rows.push_back({"ftp missing", At("ftp", *ftp, "/missing.txt", "tester:s3cret@"), trFileNotFound, 1, 10, "550"});
    rows.push_back({"ftp folder", At("ftp", *ftp, "/sub/", "tester:s3cret@"), trOK});
    // Without the closing slash the URL looks like a file, yet an existing folder still has to
    // count as found.
    rows.push_back({"ftp folder named as a file", At("ftp", *ftp, "/sub", "tester:s3cret@"), trOK});
    // A refused login is reported as a failure to connect; the server's 530 is expected in the
    // log.
    rows.push_back({"ftp wrong password", At("ftp", *ftp, "/file.txt", "tester:wrong@"), trUnableToConnect, 1, 10,
                    "530"});
  }
  if (vsftpd) {
    // Here the URL carries the file's full path on disk, while the paths given to the other FTP
    // server start at root_.
    rows.push_back({"vsftpd file", At("ftp", *vsftpd, file), trOK});
    rows.push_back({"vsftpd missing", At("ftp", *vsftpd, root_ + "/nothing"), trFileNotFound});
  }
  rows.push_back({"refused port", "http://127.0.0.1:" + std::to_string(refused.Port()) + "/x", trUnableToConnect});
  // The .invalid domain is reserved and does not resolve. The expected answer is still
  // trUnableToConnect, which ranks above trHostNotFound when both flags are set.
  rows.push_back({"unresolvable host", "http://no-such-host.invalid/x", trUnableToConnect});
  if (tlsGood) {
    rows.push_back({"https file", https(goodPort, "/file.txt"), trOK, 1, 10, "200"});
    rows.push_back({"https missing", https(goodPort, "/missing.txt"), trFileNotFound, 1, 10, "404"});
  }
  // A refused certificate is trFailed rather than trUnableToConnect; the log has to name the
  // cause.
  if (tlsOther)
    rows.push_back({"https certificate for another name", https(otherPort, "/file.txt"), trFailed, 1, 10,
                    "Certificate verification failed"});
  // Asks for two attempts although the URL can never be tested: the report still has to carry 2 as
  // its AttemptCount.
  rows.push_back({"not ftp or http", "gopher://127.0.0.1/x", trInvalidURL, 2, 10, "Invalid URL"});
  rows.push_back({"not a URL", "no url at all", trInvalidURL, 1, 10, "Invalid URL"});
  rows.push_back({"no host", "http://", trInvalidURL});
  // The timeout of 1 lets this row run into its limit quickly; the others have 10.
  rows.push_back({"never answers", At("http", *scripted, "/silent"), trTimedOut, 1, 1});
  rows.push_back({"HEAD refused, then GET", At("http", *scripted, "/nohead"), trOK});
  rows.push_back({"redirect chain", At("http", *scripted, "/r1"), trOK});
  rows.push_back({"endless body", At("http", *scripted, "/endless"), trOK});
  rows.push_back({"GET fallback on an endless body", At("http", *scripted, "/endless-get"), trOK});

  // Room for every row at once, set before the first Add so that no URL has to wait for a free
  // place.
  urls_->SetMaxActiveCount(static_cast<int32_t>(rows.size()));
  // The index goes along as i + 1, so that the first row's pointer is not null and a lost one
  // would be noticed.
  for (size_t i = 0; i < rows.size(); ++i)
    urls_->Add(rows[i].URL, reinterpret_cast<void*>(i + 1), rows[i].Attempts, rows[i].TimeOut);
  ASSERT_TRUE(PumpUntilChecked(static_cast<int>(rows.size()), 60s));
  EXPECT_EQ(urls_->URLCount(), 0);

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.Name);
    std::optional<Report> r = CheckedReport(row.URL);
    // An ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(r);
    // Compares names rather than enum values, so a failure can be read without a lookup.
    EXPECT_EQ(TestResponseName(r->Response), TestResponseName(row.Expected)) << r->Log;
    EXPECT_EQ(r->Data, reinterpret_cast<void*>(i + 1));
    EXPECT_EQ(r->AttemptCount, row.Attempts);
    if (row.Expected != trOK) EXPECT_EQ(r->ResponseTime, 0u);
    if (!row.InLog.empty()) EXPECT_NE(r->Log.find(row.InLog), std::string::npos) << r->Log;
    // Passwords never reach the log.
    EXPECT_EQ(r->Log.find("s3cret"), std::string::npos) << r->Log;
    EXPECT_EQ(r->Log.find("pw0rd"), std::string::npos) << r->Log;
    EXPECT_EQ(r->Log.find("dXNlcjpwdzByZA"), std::string::npos) << r->Log;  // base64 of user:pw0rd
  }
  // A server that is not installed shortens the table but does not fail the test.
  if (!nginx || !ftp || !vsftpd) std::cout << "some rows left out: " << unavailable_ << "\n";

  // The refused HEAD was asked again with GET; neither endless body was read.
  std::vector<std::string> lines;
  int sentLines = 0;
  // Waits for two SENT lines, one for each endless route. The last field of such a line has to
  // stay below 64 << 20, which is 67,108,864. An empty read means that nothing has come yet, so
  // the loop goes on until its deadline.
  for (const auto end = Clock::now() + 10s; sentLines < 2 && Clock::now() < end;) {
    std::string l = scripted->ReadLine(100);
    if (l.empty()) continue;
    lines.push_back(l);
    if (l.rfind("SENT ", 0) == 0) {
      ++sentLines;
      EXPECT_LT(std::stoll(l.substr(l.rfind(' ') + 1)), 64 << 20) << l;
    }
  }
  EXPECT_EQ(sentLines, 2);
  // Adds what the peer has printed besides the lines read above. A line that turns up twice does
  // no harm, as the search below only asks whether it occurs.
  for (const std::string& l : scripted->LinesSoFar()) lines.push_back(l);
  bool head = false, get = false, endlessGet = false;
  for (const std::string& l : lines) {
    head = head || l.find(" HEAD /nohead") != std::string::npos;
    get = get || l.find(" GET /nohead") != std::string::npos;
    endlessGet = endlessGet || l.find(" GET /endless-get") != std::string::npos;
  }
  EXPECT_TRUE(head);
  EXPECT_TRUE(get);
  EXPECT_TRUE(endlessGet);
}

TEST_F(TestURLsTest, OneAtATimeInTheOrderAdded) {
  auto scripted = StartScripted(R"({"*": {"raw": ["HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"]}})");
  const std::vector<std::string> urls = {At("http", *scripted, "/a"), At("http", *scripted, "/b"),
                                         At("http", *scripted, "/c")};
  // The limit on running tests is left at its default, which this test expects to be one.
  for (const std::string& u : urls) urls_->Add(u, nullptr, 1, 10);
  ASSERT_TRUE(PumpUntilChecked(3));
  std::vector<Report> r = Reports();
  // Three URLs with two reports each, a start and a result. Report 2i is the start of URL i and 2i
  // + 1 its result, so two tests running at once would break the pattern.
  ASSERT_EQ(r.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_FALSE(r[2 * i].Checked);
    EXPECT_EQ(r[2 * i].Attempt, 1);
    EXPECT_EQ(r[2 * i].URL, urls[i]);
    EXPECT_EQ(r[2 * i].ActiveCount, 1);
    EXPECT_TRUE(r[2 * i + 1].Checked);
    EXPECT_EQ(r[2 * i + 1].URL, urls[i]);
    EXPECT_EQ(r[2 * i + 1].Response, trOK);
  }
}

TEST_F(TestURLsTest, EveryAttemptIsReportedThenOneResult) {
  // Has to live until the test ends, as it stands for the port that refuses connections.
  RefusedPort refused;
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.Port()) + "/x";
  urls_->Add(url, nullptr, 3, 10);
  ASSERT_TRUE(PumpUntilChecked(1));
  std::vector<Report> r = Reports();
  // Three starts and a single result: attempts that fail on the way give no result of their own.
  ASSERT_EQ(r.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(r[i].Checked);
    EXPECT_EQ(r[i].Attempt, i + 1);
  }
  EXPECT_TRUE(r[3].Checked);
  EXPECT_EQ(r[3].Response, trUnableToConnect);
  EXPECT_EQ(r[3].AttemptCount, 3);
  // The log of the last attempt's server.
  EXPECT_NE(r[3].Log.find("Connecting to 127.0.0.1"), std::string::npos) << r[3].Log;
}

TEST_F(TestURLsTest, AbortKeepsTheWaitingURLsUntilStartedAgain) {
  auto scripted = StartScripted(R"({"/silent": {"silent": true},
      "*": {"raw": ["HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"]}})");
  const std::string first = At("http", *scripted, "/silent"), second = At("http", *scripted, "/b"),
                    third = At("http", *scripted, "/c");
  // The timeout of 60 is far beyond the 10 seconds allowed to the abort below, so a quick end
  // cannot be a timeout.
  for (const std::string& u : {first, second, third}) urls_->Add(u, nullptr, 1, 60);
  ASSERT_TRUE(PumpUntil([&] { return CountReports(false) == 1; }));
  // An END line shows that the request has reached the server, so the abort meets a test that
  // waits for its answer and not one that is still connecting.
  ASSERT_FALSE(scripted->LinesUntil("END ", 10000).empty());

  // Under test: not removed. Waiting: removed.
  EXPECT_FALSE(urls_->RemoveURL(first));
  EXPECT_FALSE(urls_->RemoveURL("http://not.queued/"));

  const auto started = Clock::now();
  EXPECT_TRUE(urls_->Abort(false));
  ASSERT_TRUE(PumpUntilChecked(1));
  EXPECT_LT(SecondsSince(started), 10.0);
  EXPECT_EQ(CheckedReport(first)->Response, trAborted);
  EXPECT_EQ(CheckedReport(first)->ResponseTime, 0u);
  // The result is reported before the engine has quite finished with the test, so its counters are
  // read only once ProcessCount is 0.
  ASSERT_TRUE(PumpUntil([&] { return urls_->ProcessCount() == 0; }));
  EXPECT_EQ(urls_->ActiveCount(), 0);
  EXPECT_FALSE(urls_->Aborting());
  EXPECT_EQ(urls_->URLCount(), 2);
  // Still the one start from before the abort: the two waiting URLs were kept but not begun.
  EXPECT_EQ(CountReports(false), 1);

  EXPECT_TRUE(urls_->RemoveURL(third));
  EXPECT_EQ(urls_->URLCount(), 1);
  EXPECT_TRUE(urls_->StartProcessing());
  // Two results in all, the aborted one and the one for second.
  ASSERT_TRUE(PumpUntilChecked(2));
  EXPECT_EQ(CheckedReport(second)->Response, trOK);
  EXPECT_FALSE(CheckedReport(third));
  EXPECT_EQ(urls_->URLCount(), 0);
}

TEST_F(TestURLsTest, MoreTestsAtOnceThanThePoolKeepsThreads) {
  auto scripted = StartScripted(R"({"*": {"silent": true}})");
  constexpr int kTests = 12;
  // Raised before the URLs are added, so that all twelve may start.
  urls_->SetMaxActiveCount(kTests);
  for (int i = 0; i < kTests; ++i) urls_->Add(At("http", *scripted, "/" + std::to_string(i)), nullptr, 1, 60);
  // Every test has its request at the server before any ends.
  int ended = 0;
  const auto end = Clock::now() + 20s;
  // Serves messages between the reads, because every start is reported through the window and this
  // thread is the one that serves it. The tests' timeout of 60 outlasts the 20 seconds allowed
  // here, so none ends by itself.
  while (ended < kTests && Clock::now() < end) {
    platform::ProcessMessages();
    std::string l = scripted->ReadLine(50);
    if (l.rfind("END ", 0) == 0) ++ended;
  }
  EXPECT_EQ(ended, kTests);
  EXPECT_EQ(urls_->ActiveCount(), kTests);
  EXPECT_EQ(CountReports(true), 0);
  EXPECT_TRUE(urls_->Abort(true));
  ASSERT_TRUE(PumpUntilChecked(kTests));
  for (const Report& r : Reports())
    if (r.Checked) EXPECT_EQ(r.Response, trAborted);
}

TEST_F(TestURLsTest, DestroyedWhileTestsRun) {
  auto scripted = StartScripted(R"({"*": {"silent": true}})");
  urls_->SetMaxActiveCount(2);
  // Two may run, so the third is still waiting when the engine is destroyed, which covers both
  // states.
  for (const char* p : {"/a", "/b", "/c"}) urls_->Add(At("http", *scripted, p), nullptr, 1, 60);
  ASSERT_TRUE(PumpUntil([&] { return CountReports(false) == 2; }));
  // Both requests are at the server.
  int ends = 0;
  for (const auto end = Clock::now() + 10s; ends < 2 && Clock::now() < end;)
    if (scripted->ReadLine(100).rfind("END ", 0) == 0) ++ends;
  ASSERT_EQ(ends, 2);
  const auto started = Clock::now();
  urls_.reset();
  // Far below the tests' timeout of 60: the destructor has to break off the running requests
  // instead of waiting for them.
  EXPECT_LT(SecondsSince(started), 10.0);
  // Nothing is reported once the engine is going.
  EXPECT_EQ(CountReports(true), 0);
  // Both connections were closed.
  int closed = 0;
  // The peer is another process and may notice the closed connections a little later, hence the
  // wait.
  const auto end = Clock::now() + 10s;
  while (closed < 2 && Clock::now() < end) {
    std::string l = scripted->ReadLine(100);
    if (l.rfind("CLOSED ", 0) == 0) ++closed;
  }
  EXPECT_EQ(closed, 2);
}

TEST_F(TestURLsTest, CredentialsStayWithTheHostTheURLNamed) {
  const std::string file = root_ + "/file.txt";
  auto other = StartScripted(R"({"/landing": {"file": ")" + file + R"("}})");
  auto first = StartScripted(R"({"/away": {"redirect": "http://localhost:)" + std::to_string(other->Port()) +
                             R"(/landing", "status": 302}})");
  const std::string url = At("http", *first, "/away", "user:pw0rd@");
  urls_->Add(url, nullptr, 1, 10);
  ASSERT_TRUE(PumpUntilChecked(1));
  EXPECT_EQ(CheckedReport(url)->Response, trOK) << CheckedReport(url)->Log;
  std::vector<std::string> asked = first->LinesUntil("END ");
  std::vector<std::string> landed = other->LinesUntil("END ");
  auto hasAuthorization = [](const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
      if (l.find("Authorization:") != std::string::npos) return true;
    return false;
  };
  // Shows that the login was sent to the host in the URL; otherwise its absence at the second host
  // would prove nothing.
  EXPECT_TRUE(hasAuthorization(asked));
  // With no lines at all the check below would pass without a request having arrived.
  ASSERT_FALSE(landed.empty());
  EXPECT_FALSE(hasAuthorization(landed));
}

TEST_F(TestURLsTest, DebugLinesMaskPasswords) {
  // The log is opened before the first Add, whose line is among those looked for.
  DebugLogStartup();
  SetDebugLogFolder(dir_.path());
  DebugInitialize(10);
  auto scripted = StartScripted(R"({"/silent": {"silent": true},
      "*": {"raw": ["HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"]}})");
  const std::string running = At("http", *scripted, "/silent", "user:Hidden-Pw1@");
  const std::string waiting = At("http", *scripted, "/later", "user:Hidden-Pw1@");
  urls_->Add(running, nullptr, 1, 60);
  urls_->Add(waiting, nullptr, 1, 60);
  // One URL is running and the other still waiting, so RemoveURL writes both its outcomes to the
  // log, 1 and 0.
  ASSERT_TRUE(PumpUntil([&] { return CountReports(false) == 1; }));
  ASSERT_FALSE(scripted->LinesUntil("END ", 10000).empty());
  EXPECT_TRUE(urls_->RemoveURL(waiting));
  EXPECT_FALSE(urls_->RemoveURL(running));
  EXPECT_TRUE(urls_->Abort(true));
  ASSERT_TRUE(PumpUntilChecked(1));
  // Every pool thread has ended before the log goes: they log to the last.
  urls_.reset();
  FinalizeDispatcher();
  DebugInitialize(-1);
  DebugLogShutdown();

  const std::string log = ReadFile(dir_.path() + "/Debug.txt");
  // Built with the same helper as the real URLs, so the expected text differs from them in the
  // password alone.
  const std::string shownRunning = At("http", *scripted, "/silent", "user:***@");
  const std::string shownWaiting = At("http", *scripted, "/later", "user:***@");
  for (const std::string& line :
       {"TTestURLs.Add(" + shownRunning + ")", "TTestURLs.Add(" + shownWaiting + ")", std::string("TTestURLs.Process"),
        "TTestURLs.ProcessNext(" + shownRunning + ")", "TTestURLs.RemoveURL(" + shownWaiting + ") - Freeing Item",
        "TTestURLs.RemoveURL(" + shownWaiting + ") = 1", "TTestURLs.RemoveURL(" + shownRunning + ") = 0",
        std::string("TTestURLs.Abort(1) = 1")})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The lines found above prove that these URLs were logged, so the missing password means that it
  // was masked and not that nothing was written.
  EXPECT_EQ(log.find("Hidden-Pw1"), std::string::npos);
}

}  // namespace
}  // namespace ferlo::test
