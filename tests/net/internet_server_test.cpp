/*
 * Drives a server through LineFixture: its log and listeners, the handing out of connections up to
 * the site's limit, aborting, clearing and freeing while pool threads work, and the registry that
 * keeps one server per site. The log tests call DoLogInformation directly and compare what the log
 * keeps with what listeners hear. Tests that need a running task dispatch it with
 * icaQueueForProcessing, so that a pool thread runs processor_.Body, and then wait for its end
 * with WaitForEnd. A test that frees server_ must set it to null, because TearDown frees whatever
 * it still holds.
 */
#include "net/internet_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "net/line_fixture.h"
#include "rtl/debug_log.h"
#include "rtl/format_settings.h"
#include "support/threads.h"

namespace ferlo {
namespace {

using namespace ferlo::test;

// Adds what the log tests need to the line fixture: log options put back after each test, and a
// locked view of the log.
class InternetServerTest : public LineFixture {
 protected:
  void TearDown() override {
    // The options are reached through GlobalOptions() and not through the fixture, so they are put
    // back here, before the base's TearDown resets startup_.
    TLogOptions& o = GlobalOptions().LogOptions();
    o.StatusOnly = false;
    o.AddTimeStamps = false;
    o.MaxLength = 100;
    LineFixture::TearDown();
  }
  std::vector<std::string> LogLines() {
    // Pool threads may add lines at the same time, so the copy is made under the server's lock and
    // the caller can look at it without the lock.
    Guard g(server_->Lock());
    return server_->Log().ToVector();
  }
  using Guard = platform::Guard;
};

TEST_F(InternetServerTest, TheLogDropsRepeatsAndStatusOnlyDropsTheDialogue) {
  server_->DoLogInformation(nullptr, "USER joe", liCommand);
  server_->DoLogInformation(nullptr, "331 password", liReply);
  server_->DoLogInformation(nullptr, "331 password", liError);  // a repeat, whatever its type
  server_->DoLogInformation(nullptr, "Connected", liInformation);
  // From here on commands and replies are dropped, while information and errors still pass. Of the
  // four calls that follow, only the last two leave a line.
  GlobalOptions().LogOptions().StatusOnly = true;
  server_->DoLogInformation(nullptr, "PWD", liCommand);
  server_->DoLogInformation(nullptr, "257 \"/\"", liReply);
  server_->DoLogInformation(nullptr, "Disconnected", liInformation);
  server_->DoLogInformation(nullptr, "Connection reset by peer", liError);
  const std::vector<std::string> expected = {"USER joe", "331 password", "Connected", "Disconnected",
                                             "Connection reset by peer"};
  EXPECT_EQ(LogLines(), expected);
  EXPECT_EQ(log_.All(), expected);  // the listeners hear exactly what the log keeps
  // The repeat came as liError, but it was dropped whole: the kept line still has the type of its
  // first arrival.
  EXPECT_EQ(server_->LogObject(1), liReply);
  EXPECT_EQ(server_->LogObject(4), liError);
}

TEST_F(InternetServerTest, TimeStampsAndTheLengthLimit) {
  TFormatSettings fs = FormatSettings();
  TLogOptions& o = GlobalOptions().LogOptions();
  o.AddTimeStamps = true;
  server_->DoLogInformation(nullptr, "Connected", liInformation);
  // Two equal lines and a different one make three calls but two log lines, so stamping must not
  // defeat the check for repeats.
  server_->DoLogInformation(nullptr, "Connected", liInformation);  // still a repeat
  server_->DoLogInformation(nullptr, "Disconnected", liInformation);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string suffix = " - Connected";
  // Guards the subtraction below: with a shorter line the unsigned difference would wrap round and
  // substr would throw.
  ASSERT_GT(lines[0].size(), suffix.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
  // The stamp is the short date, a blank and the short time.
  const std::string stamp = lines[0].substr(0, lines[0].size() - suffix.size());
  EXPECT_NE(stamp.find(' '), std::string::npos);
  // The stamp's text depends on the clock and the format settings, so only its rough shape is
  // checked.
  EXPECT_GE(stamp.size(), 8u);

  o.AddTimeStamps = false;
  o.MaxLength = 100;
  for (int i = 0; i < 101; ++i) server_->DoLogInformation(nullptr, Format("line %d", i), liInformation);
  lines = LogLines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 100");

  // Zero means no limit: the 100 lines held and the 49 numbered 101 to 149 give 149.
  o.MaxLength = 0;
  for (int i = 101; i < 150; ++i) server_->DoLogInformation(nullptr, Format("line %d", i), liInformation);
  EXPECT_EQ(LogLines().size(), 149u);
}

// One call must reach the server's log, both listeners and the item log of the connection it came
// from, even when the first listener throws. Two connections are made so that their indexes, 0 and
// 1, can be told apart in what is stored.
TEST_F(InternetServerTest, ListenersItemLogsAndConnectionIndexes) {
  SetDebugLogFolder(dir_.path());
  DebugInitialize(4);
  TLineConnection* first = NewConnection();
  TLineConnection* second = NewConnection();
  std::vector<std::string> view;
  // A listener that fails does not keep the line out of the log nor from the next listener.
  server_->SetOnLogInformation([](TInternetServer*, TSocketConnection*, const std::string&, TLogInfoType) {
    throw std::runtime_error("listener failed");
  });
  server_->SetOnViewLogInformation([&](TInternetServer* s, TSocketConnection* c, const std::string& text,
                                       TLogInfoType type) {
    EXPECT_EQ(s, server_);
    // Puts text, type and sender in one string. The last number is 1 or 2 for the two connections
    // and 0 for a line of the server itself, so "from the first|2|1" is information from the first
    // connection.
    view.push_back(Format("%s|%d|%d", text, static_cast<int32_t>(type), c == second ? 2 : c == first ? 1 : 0));
  });
  TStringList itemLog;
  second->SetItemLog(&itemLog);
  first->DoLogInformation("from the first", liInformation);
  second->DoLogInformation("250 from the second", liReply);
  server_->DoLogInformation(nullptr, "from the server", liError);
  EXPECT_EQ(view, (std::vector<std::string>{"from the first|2|1", "250 from the second|1|2", "from the server|3|0"}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"from the first", "250 from the second", "from the server"}));
  // The type is in the low 16 bits and the connection's index above them: a reply from index 1 is
  // stored as 1 + 65536 = 65537. A line without a connection has zero there, the same as one from
  // index 0.
  EXPECT_EQ(server_->LogObject(0), liInformation + 0 * 65536);
  EXPECT_EQ(server_->LogObject(1), liReply + 1 * 65536);
  EXPECT_EQ(server_->LogObject(2), liError);
  // Only the line of the connection that owns the item log arrives there. "#1" is put straight
  // before the text, so the reply code 250 reads as "#1250".
  EXPECT_EQ(itemLog.ToVector(), (std::vector<std::string>{"#1250 from the second"}));
  // The entry's object pointer is used as a plain number for the type and must not be
  // dereferenced.
  EXPECT_EQ(reinterpret_cast<intptr_t>(itemLog.Objects(0)), liReply);
  // itemLog is a local, while the connection lives until TearDown, so the connection must let go
  // of it here.
  second->SetItemLog(nullptr);
  // ... and what it raised is in the debug log, once a line.
  DebugInitialize(-1);
  const std::string debug = ReadFile(dir_ / "Debug.txt");
  int failures = 0;
  for (size_t p = debug.find("TInternetServer.DoLogInformation(Listener): listener failed"); p != std::string::npos;
       p = debug.find("TInternetServer.DoLogInformation(Listener): listener failed", p + 1))
    ++failures;
  // Three lines were logged, so the throwing listener was called, and its error caught, three
  // times.
  EXPECT_EQ(failures, 3) << debug;
}

// Follows a single connection through being handed out, finished and handed out again under a
// limit of one, then lifts the limit and clears the idle ones.
TEST_F(InternetServerTest, HandingOutConnectionsWithinTheLimit) {
  site_->SetMaxConnectionCount(1);
  TSocketConnection* c = server_->CheckForAvailableConnections(icaReturn, true);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Busy());
  EXPECT_EQ(server_->CheckForAvailableConnections(icaReturn, true), nullptr);  // busy, and at the limit
  EXPECT_EQ(server_->ConnectionCount(), 1);
  // Returned, not dispatched: the call decides that before it returns, and a
  // dispatched connection belongs to the pool.
  EXPECT_FALSE(c->InProcess());
  // Both counters are sums since the start of the test, so zero shows that the processor was never
  // entered.
  EXPECT_EQ(processor_.Runs.load() + processor_.Ends.load(), 0);
  EXPECT_TRUE(c->Busy());
  // Finishing must also wipe an abort that was asked for: a leftover flag or a set event would
  // stop the connection's next user at once.
  c->SetAborted(true);
  server_->DoConnectionActionCompleted(c);
  EXPECT_FALSE(c->Busy());
  EXPECT_FALSE(c->Aborted());
  EXPECT_FALSE(c->AbortEvent().IsSet());
  // The idle connection is reused and is busy again from here on, which matters for the counts
  // below.
  EXPECT_EQ(server_->CheckForAvailableConnections(icaReturn, false), c);

  site_->SetMaxConnectionCount(0);  // no limit
  std::vector<TSocketConnection*> handed;
  for (int i = 0; i < 5; ++i) handed.push_back(server_->CheckForAvailableConnections(icaReturn, true));
  // Sorting puts equal pointers side by side, so unique returns the end only if no connection was
  // handed out twice.
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(std::unique(handed.begin(), handed.end()), handed.end());
  EXPECT_EQ(std::count(handed.begin(), handed.end(), nullptr), 0);
  // The five new ones and c, which is still handed out.
  EXPECT_EQ(server_->ConnectionCount(), 6);

  // Clearing the idle ones leaves those handed out.
  for (int i = 0; i < 3; ++i) server_->DoConnectionActionCompleted(handed[static_cast<size_t>(i)]);
  server_->ClearIdleConnections();
  EXPECT_EQ(server_->ConnectionCount(), 3);
  // The live objects are counted too: the cleared connections must be destroyed and not merely
  // taken off the list.
  EXPECT_EQ(TLineConnection::Alive.load(), 3);
  EXPECT_FALSE(server_->HasIdleConnection());
}

TEST_F(InternetServerTest, NoSiteNoConnection) {
  // The fixture doesn't know this server, so the test has to free it itself.
  TLineServer* bare = TInternetServer::Create<TLineServer>(nullptr);
  EXPECT_FALSE(bare->CreateConnection());
  EXPECT_EQ(bare->CheckForAvailableConnections(icaReturn, true), nullptr);
  EXPECT_EQ(bare->GetSiteName(), "");
  TInternetServer::Free(bare);
}

TEST_F(InternetServerTest, AbortingTheBusyConnectionsEndsAPauseBetweenAttempts) {
  site_->SetMaxConnectionAttempts(3);
  site_->SetSecondsBetweenConnectionAttempts(30);
  // Connecting to this port fails at once, so the task soon reaches the 30-second pause after its
  // first attempt.
  RefusedPort refused;
  site_->Port = refused.Port();
  server_->CheckForAvailableConnections(icaQueueForProcessing, true);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Delaying for 30 seconds before next attempt...") == 1; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return server_->BusyConnectionCount() == 1; }, 5s));
  auto start = Clock::now();
  EXPECT_TRUE(server_->AbortAllBusyConnections());
  ASSERT_TRUE(processor_.WaitForEnd(1, 5s));
  // The limit is far below the 30 seconds of the pause, so it holds only if the abort wakes the
  // waiting thread.
  EXPECT_LT(SecondsSince(start), 1.5);
  // Read after WaitForEnd, because EndProcessing stores the completion before it counts the end.
  EXPECT_EQ(processor_.LastCompletion.load(), qcAborted);
  EXPECT_EQ(log_.Count("Aborting queue processing..."), 1);
  EXPECT_EQ(log_.Count("Queue processing aborted."), 1);
  // An aborted run must not be reported as one that used up its attempts.
  EXPECT_EQ(log_.Count("Unable to connect to 127.0.0.1 within 3 attempts"), 0);
  EXPECT_TRUE(WaitUntil([&] { return server_->BusyConnectionCount() == 0; }, 5s));
  // With no connection busy there is nothing to abort, and the result says so.
  EXPECT_FALSE(server_->AbortAllBusyConnections());
}

// Clearing or freeing the server while a pool thread works on one of its
// connections neither waits for the response time-out nor frees what the
// thread still uses; the connection frees itself when the thread lets go.
TEST_F(InternetServerTest, ClearingWhileAPoolThreadWorks) {
  enum Work { inTransaction, inPause };
  enum Action { clearConnections, freeServer };
  struct Case {
    const char* name;
    Work work;
    Action action;
  };
  const std::vector<Case> cases = {
      {"ClearConnections during a transaction", inTransaction, clearConnections},
      {"freeing the server during a transaction", inTransaction, freeServer},
      {"freeing the server during a pause between attempts", inPause, freeServer},
      {"ClearConnections during a pause between attempts", inPause, clearConnections},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that freed the server leaves server_ null, so the next one makes a new server and
    // attaches the recorder again.
    if (!server_) {
      server_ = TSiteServer::Create<TLineServer>(site_);
      log_.Attach(server_);
    }
    // Ten times the limit checked below, so a clear or free that waits for the reply can't pass.
    site_->SetResponseTimeOut(30);
    std::unique_ptr<PeerProcess> peer;
    RefusedPort refused;
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    if (c.work == inTransaction) {
      peer = StartPeer(R"([[["send","220 hi\r\n"],["expect"],["silent"]]])");
      // The closure refers to locals of this round of the loop, so the task must have ended before
      // the round does; the WaitForEnd below sees to that.
      processor_.Body = [&](TSocketConnection* conn) {
        conn->Server()->ManageTransaction(TTransaction::Create<TFuncTransaction>(conn, [&](TFuncTransaction& t) {
          t.SendLine("WAIT");
          inside = true;
          std::string line;
          t.RecvLine(line);
        }));
        returned = true;
        return qcAllDone;
      };
    } else {
      site_->SetMaxConnectionAttempts(3);
      site_->SetSecondsBetweenConnectionAttempts(30);
      site_->Port = refused.Port();
      // Drops the closure of an earlier case, whose locals are gone. Without a body, Process
      // returns qcAllDone.
      processor_.Body = nullptr;
    }
    // The processor and the recorder live through all the cases, so each case waits for one more
    // than was there before it.
    const int endsBefore = processor_.Ends.load();
    const int delaysBefore = log_.Count("Delaying for 30 seconds before next attempt...");
    ASSERT_NE(server_->CheckForAvailableConnections(icaQueueForProcessing, true), nullptr);
    if (c.work == inTransaction) {
      ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 10s));
      // The peer's answer shows that the line has arrived. As the script is silent from here on,
      // the task is left waiting in RecvLine.
      ASSERT_EQ(PeerSays(*peer, "GOT"), "GOT 0 WAIT");
    } else {
      // The pause begins with its log line; the connection is listed as busy for it.
      ASSERT_TRUE(WaitUntil(
          [&] { return log_.Count("Delaying for 30 seconds before next attempt...") == delaysBefore + 1; }, 10s));
      ASSERT_TRUE(WaitUntil([&] { return server_->BusyConnectionCount() == 1; }, 10s));
    }
    auto start = Clock::now();
    if (c.action == clearConnections) {
      server_->ClearConnections();
      // The server's list is empty at once, though the thread may still hold the connection
      // object; its end is awaited through Alive below.
      EXPECT_EQ(server_->ConnectionCount(), 0);
    } else {
      TInternetServer::Free(server_);
      server_ = nullptr;
    }
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_TRUE(processor_.WaitForEnd(endsBefore + 1, 5s));
    EXPECT_TRUE(WaitUntil([] { return TLineConnection::Alive.load() == 0; }, 5s));
    if (c.work == inTransaction) {
      // The interrupted RecvLine must let the transaction return to the body in the normal way.
      EXPECT_TRUE(returned.load());
    }
  }
}

TEST_F(InternetServerTest, FreeingOnTheMainThreadServesATaskWaitingForIt) {
  // The server's end waits for its connection's task, and that task waits
  // for the main thread, which is the one freeing the server: the wait must
  // run the call, whether it came before or during the wait.
  Watchdog dog(30s, "freeing a server whose task waits for the main thread");
  platform::InitSynchronize();
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["silent"]]])");
  std::atomic<bool> inside{false};
  std::atomic<bool> ranOnMain{false};
  // The task reads the state through this copy while Free is running. The object still exists
  // then, because its end waits for the task.
  TInternetServer* server = server_;
  processor_.Body = [&](TSocketConnection* conn) {
    inside = true;
    // Asked once the server is on its way out, so that the main thread is
    // in (or close to) its wait for this task by then.
    WaitUntil([&] { return (server->State() & TInternetServer::StateDestroying) != 0; }, 10s);
    // Blocks the pool thread until the main thread has run the function, and at this moment the
    // main thread is inside Free.
    conn->Synchronize([&] { ranOnMain = platform::IsMainThread(); });
    return qcAllDone;
  };
  const int endsBefore = processor_.Ends.load();
  ASSERT_NE(server_->CheckForAvailableConnections(icaQueueForProcessing, true), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 10s));
  TInternetServer::Free(server_);
  server_ = nullptr;
  EXPECT_TRUE(ranOnMain.load());
  EXPECT_TRUE(processor_.WaitForEnd(endsBefore + 1, 5s));
  EXPECT_TRUE(WaitUntil([] { return TLineConnection::Alive.load() == 0; }, 5s));
  platform::DoneSynchronize();
}

TEST_F(InternetServerTest, OneServerPerSiteInTheRegistry) {
  EXPECT_EQ(site_->Server, server_);
  EXPECT_EQ(server_->GetSiteInformation(), site_);
  EXPECT_EQ(server_->GetSiteName(), "site");
  // Whatever class is asked for, the site keeps its server.
  EXPECT_EQ(FindOrCreateSiteServer(site_, TSiteServer::ClassOf<TOtherServer>()), server_);
  EXPECT_EQ(FindOrCreateSiteServerByName(dir_ / "site.ftp", TSiteServer::ClassOf<TOtherServer>()), server_);

  TSiteInformation* other = FindSite(dir_ / "other.ftp");
  // This reference keeps the site usable after its server is freed, so the count and the Server
  // pointer can still be read. It is given back at the end.
  other->AddRef();
  const int32_t refs = other->RefCount();
  TSiteServer* made = FindOrCreateSiteServer(other, TSiteServer::ClassOf<TOtherServer>());
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made, server_);
  EXPECT_EQ(made->ClassName(), "TOtherServer");
  EXPECT_EQ(other->RefCount(), refs + 1);  // the server holds the site
  EXPECT_EQ(other->Server, made);
  // Asking for another class later doesn't replace the server: the class counts only when the site
  // has none yet.
  EXPECT_EQ(FindOrCreateSiteServer(other, TSiteServer::ClassOf<TLineServer>()), made);

  std::vector<TSiteServer*> lines, others;
  GetSiteServersOfClass(TLineServer::StaticClass(), lines);
  GetSiteServersOfClass(TOtherServer::StaticClass(), others);
  // TOtherServer derives from TLineServer, yet made is not in this list: the search takes the
  // exact class and leaves out derived ones.
  EXPECT_EQ(lines, std::vector<TSiteServer*>{server_});
  EXPECT_EQ(others, std::vector<TSiteServer*>{made});

  TInternetServer::Free(made);
  EXPECT_EQ(other->RefCount(), refs);
  EXPECT_EQ(other->Server, nullptr);
  EXPECT_FALSE(SiteServers().Contains(made));
  other->Release();
}

TEST_F(InternetServerTest, DestructionStopsTheLogAndTellsTheOwner) {
  std::vector<std::string> seen;
  // The handler logs on purpose. The line must reach no listener, so logging has to be off before
  // the owner is told.
  server_->SetOnDestroy([&](TInternetServer* s) {
    seen.push_back("destroy");
    s->DoLogInformation(nullptr, "too late", liInformation);
  });
  server_->DoLogInformation(nullptr, "in time", liInformation);
  TInternetServer::Free(server_);
  server_ = nullptr;
  EXPECT_EQ(seen, std::vector<std::string>{"destroy"});
  EXPECT_EQ(log_.All(), std::vector<std::string>{"in time"});
  EXPECT_EQ(site_->Server, nullptr);

  // Unload frees whatever is still registered.
  TSiteServer* left = TSiteServer::Create<TLineServer>(site_);
  // Leaves a connection handed out, so that unloading has to free it along with its server: Alive
  // goes from 1 to 0.
  left->CheckForAvailableConnections(icaReturn, true);
  EXPECT_EQ(TLineConnection::Alive.load(), 1);
  FinalizeSiteServers();
  EXPECT_EQ(TLineConnection::Alive.load(), 0);
  EXPECT_EQ(site_->Server, nullptr);
}

}  // namespace
}  // namespace ferlo
