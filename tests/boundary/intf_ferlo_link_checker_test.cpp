// The link checker's interface object as a host meets it: a TFerloLinkChecker
// component, its interface from GetFerloInterface, its events.
#include "boundary/intf_ferlo_link_checker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "boundary/host/ferlo_components.h"
#include "boundary/startup.h"
#include "net/line_fixture.h"
#include "platform/message_window.h"
#include "platform/thread.h"
#include "storage/global_options.h"
#include "storage/site_store.h"

namespace ferlo::test {
namespace {

namespace fs = std::filesystem;

// One handler call as it arrived. The strings are copies, so a test can look at them after the
// checker has dropped its entry. Text is the log for "checked", the line for "log" and empty for
// "checking".
struct Event {
  std::string Kind;  // "checking", "checked", "log"
  std::string URL, Text;
  void* Data = nullptr;
  int32_t Number = 0;  // attempt, response or log type
  // The thread the handler ran in, to be compared with hostThread_.
  uint32_t Thread = 0;
};

// Plays the host: a component whose three handlers append to events_, and an interface object made
// on first use. The tests queue URLs against a scripted local server, pump messages until enough
// events have arrived and then compare the record.
class LinkCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held in an optional so that the start-up and shut-down happen in SetUp and TearDown, not
    // with the fixture's construction and destruction.
    startup_.emplace(TStartupOptions{.Library = false, .QueueManagers = false});
    fs::create_directory(dir_.path() + "/classes");
    SetSiteClassesFolder(dir_.path() + "/classes");
    SetOptionsFileName(dir_.path() + "/options.cfg");
    checker_.SetName("LinkChecker1");
    checker_.SetOnChecking([this](TFerloLinkChecker* sender, const std::string& url, void* data, int32_t attempt) {
      Checking(this, sender, url, data, attempt);
    });
    checker_.SetOnChecked([this](TFerloLinkChecker* sender, const std::string& url, const std::string& log, void* data,
                                 TTestResponse response, uint32_t time) {
      Checked(this, sender, url, log, data, response, time);
    });
    checker_.SetOnLogInformation([this](TFerloLinkChecker* sender, const std::string& url, const std::string& text,
                                        void* data, TLogInfoType type) { Logged(this, sender, url, text, data, type); });
    // SetUp runs in the same thread as the test body, the one that pumps in PumpUntil.
    hostThread_ = platform::CurrentThreadId();
  }
  void TearDown() override {
    // The interface goes first, while the start-up object, the handlers' target and events_ are
    // all still there.
    Drop();
    FinalizeSiteServers();
    startup_.reset();
  }

  // Made on the first call, so a test can still set properties of checker_ beforehand. The fixture
  // owns the one reference kept in intf_; callers borrow the pointer and leave its release to
  // Drop.
  IFerloLinkChecker* Intf() {
    if (!intf_) {
      IFerloComponent* c = nullptr;
      GetFerloInterface(&checker_, &c);
      EXPECT_NE(c, nullptr);
      if (!c) return nullptr;
      void* p = nullptr;
      EXPECT_EQ(c->QueryInterface(IID_IFerloLinkChecker, &p), S_OK);
      // QueryInterface handed out a reference of its own, so the one from GetFerloInterface is
      // given back here.
      c->Release();
      intf_ = static_cast<IFerloLinkChecker*>(p);
    }
    return intf_;
  }
  // The implementation behind the interface, for looking into its URL list. The cast is unchecked
  // and relies on GetFerloInterface having built this class for a link checker.
  TIntfFerloLinkChecker* Object() { return static_cast<TIntfFerloLinkChecker*>(Intf()); }
  void Drop() {
    if (intf_) intf_->Release();
    // Cleared so that the Drop in TearDown does nothing after a test has already dropped the
    // interface itself.
    intf_ = nullptr;
  }

  static void Checking(void* self, TFerloLinkChecker* sender, const std::string& url, void* data, int32_t attempt) {
    // The braces fill Event in the order of its fields, so reordering the struct would mix up the
    // values here and in the two handlers below.
    static_cast<LinkCheckerTest*>(self)->Add({"checking", url, "", data, attempt, platform::CurrentThreadId()});
    EXPECT_EQ(sender, &static_cast<LinkCheckerTest*>(self)->checker_);
  }
  static void Checked(void* self, TFerloLinkChecker*, const std::string& url, const std::string& log, void* data,
                      TTestResponse response, uint32_t) {
    // Copied: the entry is gone once the handler returns.
    static_cast<LinkCheckerTest*>(self)->Add({"checked", url, log, data, response, platform::CurrentThreadId()});
  }
  static void Logged(void* self, TFerloLinkChecker*, const std::string& url, const std::string& text, void* data,
                     TLogInfoType type) {
    static_cast<LinkCheckerTest*>(self)->Add({"log", url, text, data, type, platform::CurrentThreadId()});
  }
  void Add(Event e) {
    // Log events arrive in the threads of the running tests while the host's thread adds or reads
    // others, so each access to events_ takes the lock.
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(std::move(e));
  }
  // The checking and checked events, in order.
  std::vector<Event> Reports() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Event> out;
    for (const Event& e : events_)
      if (e.Kind != "log") out.push_back(e);
    // Returns copies, so the caller can walk through them without holding the lock.
    return out;
  }
  std::vector<Event> Logs() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Event> out;
    for (const Event& e : events_)
      if (e.Kind == "log") out.push_back(e);
    return out;
  }
  // Counts within Reports, so asking for "log" would give 0.
  int Count(const std::string& kind) {
    int n = 0;
    for (const Event& e : Reports()) n += e.Kind == kind;
    return n;
  }
  template <class F>
  bool PumpUntil(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    for (;;) {
      // The checking and checked handlers run in the host's thread, so a test that merely slept
      // would not see them. The condition is tested before the limit, so success in the last round
      // still counts.
      platform::ProcessMessages();
      if (done()) return true;
      if (Clock::now() >= end) return false;
      platform::WaitMessage(50);
    }
  }
  // The caller has to keep the returned process for as long as its URLs are being checked.
  std::unique_ptr<PeerProcess> StartScripted(const std::string& routes) {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/http_server.py", routes});
  }
  static std::string At(PeerProcess& p, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(p.Port()) + path;
  }

  // Declared first and so destroyed last, after the members that use files in the folder.
  TempDir dir_;
  std::optional<TFerloStartup> startup_;
  TFerloLinkChecker checker_;
  IFerloLinkChecker* intf_ = nullptr;
  uint32_t hostThread_ = 0;
  // The lock and the events are destroyed before checker_, whose handlers write to them; Drop in
  // TearDown has to end the reports before that.
  std::mutex lock_;
  std::vector<Event> events_;
};

// A fragment without the outer braces, to be placed after a test's own routes. In the raw string
// "\r\n" stays an escape for the peer to decode.
constexpr const char* kOK = R"("*": {"raw": ["HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"]})";

TEST_F(LinkCheckerTest, OneAtATimeWithEveryAttemptInTheHostsThread) {
  auto peer = StartScripted(std::string("{") + R"("/missing": {"raw": ["HTTP/1.1 404 Not Found\r\n\r\n"]}, )" + kOK +
                            "}");
  RefusedPort refused;
  const std::string ok = At(*peer, "/ok"), missing = At(*peer, "/missing"),
                    failing = "http://127.0.0.1:" + std::to_string(refused.Port()) + "/x";
  IFerloLinkChecker* c = Intf();
  ASSERT_TRUE(c);
  // The exact order of events compared below depends on this limit: with two tests at once, the
  // events of different URLs could mix.
  EXPECT_EQ(c->GetMaxActiveCount(), 1);
  // Only the addresses matter: they are tags that must come back unchanged with the events of
  // their URL.
  int data[3];
  EXPECT_TRUE(c->CheckURL(ok.c_str(), &data[0], 1, 10));
  // Three attempts are allowed and each one is refused, which gives three "checking" events
  // numbered 1 to 3 but a single "checked".
  EXPECT_TRUE(c->CheckURL(failing.c_str(), &data[1], 3, 10));
  EXPECT_TRUE(c->CheckURL(missing.c_str(), &data[2], 1, 10));
  ASSERT_TRUE(PumpUntil([&] { return Count("checked") == 3; }));
  EXPECT_FALSE(c->IsBusy());
  EXPECT_FALSE(c->IsPaused());

  struct Want {
    std::string Kind, URL;
    int32_t Number;
    void* Data;
  } want[] = {
      {"checking", ok, 1, &data[0]},           {"checked", ok, trOK, &data[0]},
      {"checking", failing, 1, &data[1]},      {"checking", failing, 2, &data[1]},
      {"checking", failing, 3, &data[1]},      {"checked", failing, trUnableToConnect, &data[1]},
      {"checking", missing, 1, &data[2]},      {"checked", missing, trFileNotFound, &data[2]},
  };
  std::vector<Event> got = Reports();
  // Has to stop the test on a mismatch, since the loop indexes want with positions from got.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Kind, want[i].Kind);
    EXPECT_EQ(got[i].URL, want[i].URL);
    EXPECT_EQ(got[i].Number, want[i].Number);
    EXPECT_EQ(got[i].Data, want[i].Data);
    EXPECT_EQ(got[i].Thread, hostThread_);
  }
  // The copies outlive the entries.
  EXPECT_NE(got[7].Text.find("404"), std::string::npos) << got[7].Text;

  // Log lines come from the tests' threads, with their entry's URL and data.
  std::vector<Event> logs = Logs();
  ASSERT_FALSE(logs.empty());
  bool sawOK = false;
  for (const Event& e : logs) {
    // Unlike the reports, log lines are not passed over to the host's thread, so a host's log
    // handler must cope with being called from another one.
    EXPECT_NE(e.Thread, hostThread_);
    if (e.URL == ok) {
      EXPECT_EQ(e.Data, &data[0]);
      sawOK = sawOK || e.Text.find("Connecting to 127.0.0.1") != std::string::npos;
    }
  }
  EXPECT_TRUE(sawOK);
}

TEST_F(LinkCheckerTest, TimeOutsAndCountsComeFromTheComponent) {
  checker_.SetMaxActiveCount(4);  // set before the first use
  IFerloLinkChecker* c = Intf();
  EXPECT_EQ(c->GetMaxActiveCount(), 4);
  // With one test at a time, the silent peer keeps the first URL busy and the other three waiting
  // in the list.
  c->SetMaxActiveCount(1);
  EXPECT_EQ(c->GetMaxActiveCount(), 1);
  EXPECT_EQ(c->GetTimeOut(), 30);
  auto peer = StartScripted(R"({"*": {"silent": true}})");
  // The first one occupies the only test; the others wait and keep their time-outs.
  c->CheckURL(At(*peer, "/first").c_str(), nullptr, 1, 60);
  c->SetTimeOut(7);
  // A time-out of 0 or less means the component's value at the moment of the call. This entry
  // takes 7 and keeps it after the change to 0 below; a component value of 0 in turn gives the
  // default 30, and "/own" keeps its 12.
  c->CheckURL(At(*peer, "/pushed").c_str(), nullptr, 1, 0);
  c->SetTimeOut(0);
  c->CheckURL(At(*peer, "/default").c_str(), nullptr, 1, -5);
  c->CheckURL(At(*peer, "/own").c_str(), nullptr, 1, 12);
  TTestURLs& urls = Object()->URLs();
  // The URL under test is still in the list, as item 0, so the waiting ones start at 1.
  ASSERT_EQ(urls.URLCount(), 4);
  EXPECT_EQ(urls.GetItem(1)->TimeOut, 7);
  EXPECT_EQ(urls.GetItem(2)->TimeOut, 30);
  EXPECT_EQ(urls.GetItem(3)->TimeOut, 12);
  EXPECT_FALSE(c->RemoveURL(nullptr));
}

TEST_F(LinkCheckerTest, PauseAbortsTheTestAndKeepsTheWaitingOnes) {
  auto peer = StartScripted(std::string(R"({"/silent": {"silent": true}, )") + kOK + "}");
  const std::string first = At(*peer, "/silent"), second = At(*peer, "/b"), third = At(*peer, "/c");
  IFerloLinkChecker* c = Intf();
  EXPECT_FALSE(c->Pause());  // nothing held
  for (const std::string& u : {first, second, third}) c->CheckURL(u.c_str(), nullptr, 1, 60);
  ASSERT_TRUE(PumpUntil([&] { return Count("checking") == 1; }));
  ASSERT_FALSE(peer->LinesUntil("END ", 10000).empty());
  EXPECT_TRUE(c->IsBusy());
  EXPECT_FALSE(c->IsPaused());
  // A URL can't be removed while it is being tested.
  EXPECT_FALSE(c->RemoveURL(first.c_str()));  // under test

  EXPECT_TRUE(c->Pause());
  ASSERT_TRUE(PumpUntil([&] { return Count("checked") == 1; }));
  EXPECT_EQ(Reports().back().URL, first);
  EXPECT_EQ(Reports().back().Number, trAborted);
  // The "checked" report alone is not taken as the end of the test; the paused state is looked at
  // once the count of running tests is 0.
  ASSERT_TRUE(PumpUntil([&] { return Object()->URLs().ProcessCount() == 0; }));
  EXPECT_TRUE(c->IsPaused());
  EXPECT_FALSE(c->IsBusy());
  EXPECT_FALSE(c->Pause());
  // Nothing under test: nothing cancelled, not even the waiting URLs.
  EXPECT_FALSE(c->Cancel());
  // The aborted URL has left the list and is not tried again after Resume; the two that were
  // waiting remain.
  EXPECT_EQ(Object()->URLs().URLCount(), 2);

  EXPECT_TRUE(c->Resume());
  ASSERT_TRUE(PumpUntil([&] { return Count("checked") == 3; }));
  std::vector<Event> r = Reports();
  // Two reports for each URL: 0 and 1 belong to the aborted first, 2 and 3 to the second, 4 and 5
  // to the third.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[2].URL, second);
  EXPECT_EQ(r[3].Number, trOK);
  EXPECT_EQ(r[4].URL, third);
  EXPECT_FALSE(c->IsPaused());
  EXPECT_FALSE(c->Resume());
}

TEST_F(LinkCheckerTest, CancelAndReleaseWhileTestsRun) {
  auto peer = StartScripted(R"({"*": {"silent": true}})");
  IFerloLinkChecker* c = Intf();
  c->SetMaxActiveCount(2);
  // Each c_str() points into a temporary that dies with its statement, while the entry lives on,
  // so CheckURL has to keep its own copy.
  for (const char* p : {"/a", "/b", "/c"}) c->CheckURL(At(*peer, p).c_str(), nullptr, 1, 60);
  ASSERT_TRUE(PumpUntil([&] { return Count("checking") == 2; }));
  EXPECT_TRUE(c->Cancel());
  ASSERT_TRUE(PumpUntil([&] { return Count("checked") == 2; }));
  // Unlike Pause, Cancel also empties the list: "/c" was still waiting and goes without any
  // report, which is why only two "checked" events are expected.
  EXPECT_EQ(Object()->URLs().URLCount(), 0);
  for (const Event& e : Reports())
    if (e.Kind == "checked") EXPECT_EQ(e.Number, trAborted);

  // Released with tests running: they end, and nothing more is reported.
  for (const char* p : {"/d", "/e"}) c->CheckURL(At(*peer, p).c_str(), nullptr, 1, 60);
  // The total includes the two from before the Cancel, so 4 means that both "/d" and "/e" are
  // under test.
  ASSERT_TRUE(PumpUntil([&] { return Count("checking") == 4; }));
  const auto started = Clock::now();
  Drop();
  // The peer stays silent, so a quick return shows that Release ended the tests and did not sit
  // out their time-outs.
  EXPECT_LT(SecondsSince(started), 10.0);
  // Gives a report still queued at the release the chance to arrive, so that the unchanged count
  // below means something.
  platform::ProcessMessages();
  EXPECT_EQ(Count("checked"), 2);
}

}  // namespace
}  // namespace ferlo::test
