/*
 * Drives line-oriented socket connections against a scripted peer and checks what the transaction,
 * the reply list, the log and the peer each saw. The simpler tests hand a body to Run or OnWorker
 * and copy results into locals, because the checks come only after that body has ended. Tests of
 * the whole cycle start at CheckForAvailableConnections and wait on processor_, which reports how
 * a run ended. PeerSays reads the peer's own account (ACCEPT, GOT), so a test can wait for a known
 * point in the conversation or show that nothing reached the peer.
 */
#include "net/socket_connection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "net/line_fixture.h"
#include "net/winsock.h"
#include "rtl/debug_log.h"
#include "support/threads.h"

namespace ferlo {
namespace {

using namespace ferlo::test;

class SocketConnectionTest : public LineFixture {};

// Received bytes become lines whatever the packets: split lines, several lines
// in one packet, a CR ending a read, mixed terminators.
TEST_F(SocketConnectionTest, LinesFromARealPeerWhateverThePackets) {
  // The same lines are expected twice, from RecvLine and from the reply list. Only the lone CR
  // case sets firstWithin, so it alone is timed.
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
    double firstWithin;  // seconds from the request to the first line; 0 for no bound
  };
  // In the first case the sleeps keep the three pieces "250 hel", "lo wor" and "ld" apart, so the
  // connection has to carry an unfinished line over from one read to the next.
  const std::vector<Case> cases = {
      {"split across packets",
       R"([[["send","220 hi\r\n"],["expect"],["send","250 hel"],["sleep",0.2],["send","lo wor"],["sleep",0.2],["send","ld\r\n"]]])",
       {"250 hello world"},
       0},
      {"two lines in one packet", R"([[["send","220 hi\r\n"],["expect"],["send","250-first\r\n250 second\r\n"]]])",
       {"250-first", "250 second"}, 0},
      // The CR ends the line at once; the LF that comes half a second later
      // belongs to it and starts nothing.
      {"a lone CR at the end of a read",
       R"([[["send","220 hi\r\n"],["expect"],["send","250 first\r"],["sleep",0.6],["send","\n250 second\r\n"]]])",
       {"250 first", "250 second"}, 0.45},
      {"CR LF then a lone LF", R"([[["send","220 hi\r\n"],["expect"],["send","250-a\r\n250 b\n"]]])",
       {"250-a", "250 b"}, 0},
  };
  // Each case has its own peer and its own connection, so bytes left over from one script cannot
  // reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer(c.script);
    TLineConnection* conn = NewConnection();
    std::vector<std::string> got, replies;
    double first = -1;
    Run(conn, [&](TFuncTransaction& t) {
      TStringList replyLines;
      conn->SetReplyLines(&replyLines);
      // The clock starts before GO, which the script waits for. In the lone CR case the LF follows
      // 0.6 s after the CR, so a first line inside 0.45 s cannot have waited for it.
      auto start = Clock::now();
      t.SendLine("GO");
      // RecvLine may come back with an empty string, which uses up a try but is not kept. The
      // bound, 2 + 3 = 5 reads for two lines, turns a missing line into a failed comparison
      // instead of an endless loop.
      for (size_t tries = 0; got.size() < c.lines.size() && tries < c.lines.size() + 3; ++tries) {
        std::string line;
        t.RecvLine(line);
        // The -1 marks "not measured yet", so later reads leave the first time alone.
        if (first < 0) first = SecondsSince(start);
        if (t.Terminated) break;
        if (!line.empty()) got.push_back(line);
      }
      replies = replyLines.ToVector();
      // replyLines is a local of this body while the connection lives on, so the pointer must be
      // taken back before the body returns.
      conn->SetReplyLines(nullptr);
      t.Succeeded = true;
    });
    EXPECT_EQ(got, c.lines);
    // Unlike got, this list is not filtered for empty strings, so an extra empty entry made from
    // the late LF would show here.
    EXPECT_EQ(replies, c.lines);
    if (c.firstWithin > 0) {
      EXPECT_LT(first, c.firstWithin);
    }
    EXPECT_TRUE(conn->LastSucceeded());
    server_->ClearConnections();
  }
}

// Lines that arrive with the peer's close are not lost: they reach ReplyLines
// and the log, then "Disconnected", and the transaction learns of the reset.
TEST_F(SocketConnectionTest, APeerThatClosesStillDeliversItsLastLines) {
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["expect"],["send","250-one\r\n250 two\r\n"],["close"]]])");
  TLineConnection* conn = NewConnection();
  std::vector<std::string> replies;
  // A value that no script sends: finding "" afterwards proves that RecvLine cleared the string
  // and did not just leave it untouched.
  std::string line = "unset";
  bool terminated = false;
  Run(conn, [&](TFuncTransaction& t) {
    TStringList replyLines;
    conn->SetReplyLines(&replyLines);
    t.SendLine("GO");
    // The answer is not checked here; the call holds the body back until the peer has read GO, the
    // step before its two lines and the close.
    PeerSays(*peer, "GOT");
    // The lines and the close are both waiting now.
    EXPECT_TRUE(WaitForSocket(conn, POLLRDHUP));
    t.RecvLine(line);
    terminated = t.Terminated;
    replies = replyLines.ToVector();
    conn->SetReplyLines(nullptr);
  });
  EXPECT_EQ(line, "");
  EXPECT_TRUE(terminated);
  EXPECT_EQ(replies, (std::vector<std::string>{"250-one", "250 two"}));
  std::vector<std::string> all = log_.All();
  // A text that is missing yields all.size(). Once "Disconnected" is known to be present, a
  // missing "250 two" or "250-one" gets too large an index and fails the order checks as well.
  auto at = [&](const std::string& text) { return std::find(all.begin(), all.end(), text) - all.begin(); };
  ASSERT_LT(at("Disconnected"), static_cast<long>(all.size()));
  EXPECT_LT(at("250-one"), at("250 two"));
  EXPECT_LT(at("250 two"), at("Disconnected"));
  EXPECT_EQ(log_.Texts(liError), (std::vector<std::string>{"Connection reset by peer"}));
  EXPECT_FALSE(conn->LastSucceeded());
  EXPECT_TRUE(conn->LastFlags() & tfConnectionReset);
  EXPECT_EQ(conn->LastErrorText(), "Connection reset by peer");
  EXPECT_FALSE(conn->Connected());
  EXPECT_EQ(conn->Socket(), platform::INVALID_SOCKET);
}

// After its greeting the peer stays silent, so only the limit of one second can end RecvLine. The
// accepted range of 0.9 to 5.0 seconds leaves room for clock rounding below and a busy machine
// above.
TEST_F(SocketConnectionTest, APeerThatNeverAnswersTimesOutAfterTheSitesResponseTimeOut) {
  site_->SetResponseTimeOut(1);
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["silent"]]])");
  TLineConnection* conn = NewConnection();
  double waited = 0;
  std::string line = "unset";
  Run(conn, [&](TFuncTransaction& t) {
    auto start = Clock::now();
    t.RecvLine(line);
    waited = SecondsSince(start);
  });
  EXPECT_EQ(line, "");
  EXPECT_TRUE(conn->LastFlags() & tfTimedOut);
  // A time-out and an abort both end the wait without a line; the flags are what tells them apart.
  EXPECT_FALSE(conn->LastFlags() & tfAborted);
  EXPECT_FALSE(conn->LastSucceeded());
  EXPECT_EQ(conn->LastErrorText(), "");  // the time-out leaves the text alone
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 5.0);
  EXPECT_TRUE(log_.Texts(liError).empty());
}

// The response limit of 30 s lies far above the 1 s allowed after Abort, so a quick return can
// only be the work of the abort.
TEST_F(SocketConnectionTest, AnAbortFromTheMainThreadEndsTheWaitAtOnce) {
  site_->SetResponseTimeOut(30);
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["expect"],["silent"]]])");
  TLineConnection* conn = NewConnection();
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  // The transaction runs on a thread of its own because the main thread has to stay free to call
  // Abort while RecvLine is waiting.
  std::thread worker([&] {
    tid = test::ThreadId();
    server_->ManageTransaction(TTransaction::Create<TFuncTransaction>(conn, [&](TFuncTransaction& t) {
      t.SendLine("GO");
      waiting = true;
      std::string line;
      t.RecvLine(line);
    }));
    done = true;
  });
  // This flag says only that GO was sent. The peer's GOT and the check that the thread is blocked
  // then establish that the worker really sits in RecvLine before the abort is made.
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }, 10s));
  ASSERT_EQ(PeerSays(*peer, "GOT"), "GOT 0 GO");
  // Waiting for the reply.
  EXPECT_TRUE(test::WaitUntilBlocked(tid.load()));
  // If the wait had already ended by itself, the timing below would prove nothing about Abort.
  ASSERT_FALSE(done.load());
  auto start = Clock::now();
  conn->Abort();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 5s));
  EXPECT_LT(SecondsSince(start), 1.0);
  worker.join();
  EXPECT_TRUE(conn->LastFlags() & tfAborted);
  EXPECT_EQ(conn->LastErrorText(), "Aborted by user");
  EXPECT_EQ(log_.Count("Aborting queue processing..."), 1);
  EXPECT_TRUE(log_.Texts(liError).empty());  // a user's abort is not an error
}

// Three ways to fail before a connection exists: an empty host, a connection without a server, and
// a name that cannot be resolved.
TEST_F(SocketConnectionTest, ConnectingWithoutHostServerOrName) {
  TLineConnection* conn = NewConnection();
  EXPECT_FALSE(conn->ConnectControlSocket("", 21));

  // Without a server nothing is connected, even to an address that needs no look-up.
  auto peer = StartPeer(R"([[["silent"]]])");
  TLineConnection* lone = TSocketConnection::Create<TLineConnection>(nullptr);
  // Starts as true so that the false expected below has to come from the call.
  bool connected = true;
  OnWorker([&] { connected = lone->ConnectControlSocket("127.0.0.1", peer->Port()); });
  EXPECT_FALSE(connected);
  // An empty answer means the peer reported no ACCEPT in the time given, so the refusal came
  // before anything went over the network.
  EXPECT_EQ(PeerSays(*peer, "ACCEPT", 300), "");
  // This connection was created without a server, so the test frees it itself.
  TSocketConnection::Free(lone);

  // A name that does not resolve.
  TTransactionFlags flags = 0;
  std::string text;
  // The transaction lives on the worker's stack and is gone when the lambda ends, so its flags and
  // text are copied out while it still exists.
  OnWorker([&] {
    TFuncTransaction t(conn, nullptr);
    conn->SetTransaction(&t);
    // The top-level domain .invalid is reserved by standard, so this name is not expected to
    // resolve on any network.
    connected = conn->ConnectControlSocket("no-such-host.invalid", 21);
    flags = t.Flags;
    text = t.ErrorText;
  });
  EXPECT_FALSE(connected);
  EXPECT_TRUE(flags & tfHostNotFound);
  EXPECT_EQ(text, "Host not found [Authoritative]");
  EXPECT_EQ(conn->Transaction(), nullptr);  // the transaction took itself away
}

TEST_F(SocketConnectionTest, ADottedAddressIsUsedAsItIs) {
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["silent"]]])");
  TLineConnection* conn = NewConnection();
  bool connected = false;
  OnWorker([&] { connected = conn->ConnectControlSocket("127.0.0.1", peer->Port()); });
  EXPECT_TRUE(connected);
  // The address is held in network byte order, hence htonl around the loopback constant.
  EXPECT_EQ(conn->HostAddress(), platform::htonl(platform::INADDR_LOOPBACK));
  EXPECT_EQ(PeerSays(*peer, "ACCEPT"), "ACCEPT 0");
}

TEST_F(SocketConnectionTest, PausesComeInSlicesAndEndOnAbortOrDetach) {
  TLineConnection* conn = NewConnection();
  bool aborted = true;
  double waited = 0;
  OnWorker([&] {
    auto start = Clock::now();
    // 450 ms is no multiple of the slice: two slices make 400 ms, so a third runs in full and the
    // pause lasts about 600 ms. That is why the lower bound is 0.55 s and not 0.45 s.
    aborted = conn->PauseAndCheckForAbortion(450);
    waited = SecondsSince(start);
  });
  EXPECT_FALSE(aborted);
  EXPECT_GE(waited, 0.55);  // three slices of 200 ms
  EXPECT_LT(waited, 2.0);

  // An abort from another thread ends a long pause at once.
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    // The thread id is published before the pause begins; the main thread uses it to see when this
    // thread has blocked.
    tid = test::ThreadId();
    aborted = conn->PauseAndCheckForAbortion(20000);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
  EXPECT_TRUE(test::WaitUntilBlocked(tid.load()));  // in the pause
  auto start = Clock::now();
  conn->Abort();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 5s));
  worker.join();
  EXPECT_TRUE(aborted);
  EXPECT_LT(SecondsSince(start), 1.0);

  // A detached connection does not pause.
  conn->SetAborted(false);
  conn->Detach();
  OnWorker([&] { aborted = conn->PauseAndCheckForAbortion(5000); });
  EXPECT_TRUE(aborted);
  TSocketConnection::Free(conn);
}

// A password goes to the peer as it is, but never to a log.
TEST_F(SocketConnectionTest, PasswordsAreMaskedInBothLogsAndLongEntriesArriveWhole) {
  // The log's folder is fixed when it is first switched on: one for the process.
  static TempDir debugDir;
  SetDebugLogFolder(debugDir.path());
  // The debug log stays on just for this test; it is switched off again below before its file is
  // read.
  DebugInitialize(3);
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["expect"],["expect"],["expect"],["expect"],["expect"]]])");
  TLineConnection* conn = NewConnection();
  // 5 + 10000 = 10005 characters. Both the peer's report and the log entry are compared with the
  // whole string, so a cut at any length would show.
  const std::string longLine = "SITE " + std::string(10000, 'z');
  Run(conn, [&](TFuncTransaction& t) {
    t.SendLine("PASS s3cret-word");
    t.SendLine("pass lower");
    // One call, two commands: the embedded CR LF splits the text, the peer reports NOOP and HELP
    // apart and the log has an entry for each. Four SendLine calls therefore need five expect
    // steps in the script.
    t.SendLine("NOOP\r\nHELP");
    t.SendLine(longLine);
    t.Succeeded = true;
  });
  EXPECT_EQ(PeerSays(*peer, "GOT"), "GOT 0 PASS s3cret-word");
  EXPECT_EQ(PeerSays(*peer, "GOT"), "GOT 0 pass lower");
  EXPECT_EQ(PeerSays(*peer, "GOT"), "GOT 0 NOOP");
  EXPECT_EQ(PeerSays(*peer, "GOT"), "GOT 0 HELP");
  EXPECT_EQ(PeerSays(*peer, "GOT"), "GOT 0 " + longLine);
  EXPECT_EQ(log_.Texts(liCommand), (std::vector<std::string>{"PASS *****", "pass lower", "NOOP", "HELP", longLine}));
  DebugInitialize(-1);
  const std::string debug = ReadFile(DebugLogFileName());
  EXPECT_NE(debug.find("TTransaction.SendLine(PASS *****)"), std::string::npos);
  // Searching for the bare word covers the whole file, not just the SendLine entry.
  EXPECT_EQ(debug.find("s3cret-word"), std::string::npos);
}

TEST_F(SocketConnectionTest, TheMainThreadNeverWaits) {
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["silent"]]])");
  TLineConnection* conn = NewConnection();
  auto start = Clock::now();
  // Called directly on the test's own thread, where ProcessEvents has to return false at once
  // instead of waiting.
  EXPECT_FALSE(conn->ProcessEvents());
  EXPECT_LT(SecondsSince(start), 0.5);
}

// Process: attempts with pauses between them against a refused port, then it gives up.
TEST_F(SocketConnectionTest, ARefusedPortIsTriedMaxConnectionAttemptsTimesWithPauses) {
  site_->SetMaxConnectionAttempts(3);
  site_->SetSecondsBetweenConnectionAttempts(1);
  RefusedPort refused;
  ASSERT_NE(refused.Port(), 0);
  // Points the site at a port that refuses connections, so every attempt fails quickly and the
  // time taken comes from the pauses.
  site_->Port = refused.Port();
  auto start = Clock::now();
  TSocketConnection* conn = server_->CheckForAvailableConnections(icaQueueForProcessing, true);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(processor_.WaitForEnd(1, 20s));
  const double took = SecondsSince(start);
  // The queue body is never reached; the run still ends, with qcBusy, once the attempts are used
  // up.
  EXPECT_EQ(processor_.Runs.load(), 0);
  EXPECT_EQ(processor_.LastCompletion.load(), qcBusy);
  EXPECT_EQ(log_.Texts(liError),
            (std::vector<std::string>{"Connection refused", "Connection refused", "Connection refused",
                                      "Unable to connect to 127.0.0.1 within 3 attempts"}));
  // The pauses lie between attempts: three attempts have two gaps of 1 s each, which gives the
  // lower bound of 1.9 s below.
  EXPECT_EQ(log_.Count("Delaying for 1 seconds before next attempt..."), 2);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 10.0);
  // It did not connect, so it goes away.
  EXPECT_TRUE(WaitUntil([] { return TLineConnection::Alive.load() == 0; }, 5s));
  EXPECT_EQ(server_->ConnectionCount(), 0);
}

// A 530 greeting is a permanent refusal, so the result is qcFailed and not qcBusy, with no pause
// and no second connection although three attempts are allowed.
TEST_F(SocketConnectionTest, ARefusalForGoodStopsTheAttempts) {
  site_->SetMaxConnectionAttempts(3);
  auto peer = StartPeer(R"([[["send","530 go away\r\n"],["silent"]]])");
  server_->CheckForAvailableConnections(icaQueueForProcessing, true);
  ASSERT_TRUE(processor_.WaitForEnd(1, 20s));
  EXPECT_EQ(processor_.LastCompletion.load(), qcFailed);
  EXPECT_EQ(log_.Count("Delaying for 1 seconds before next attempt..."), 0);
  // Logged once: as the reply (the error that repeats it is a repeated line).
  EXPECT_EQ(log_.Count("530 go away"), 1);
  EXPECT_EQ(log_.Count("Unable to connect to 127.0.0.1 within 3 attempts"), 0);
  EXPECT_EQ(PeerSays(*peer, "ACCEPT"), "ACCEPT 0");
  EXPECT_EQ(PeerSays(*peer, "ACCEPT", 300), "");
}

// A connection that processed the queue stays connected and idle for the next run.
TEST_F(SocketConnectionTest, AfterProcessingTheConnectionIsIdleAndStillConnected) {
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["expect"],["send","250 ok\r\n"],["expect"],["send","250 ok\r\n"]]])");
  std::vector<std::string> answers;
  std::mutex m;
  // The body runs on the connection's thread while the test reads answers from the main thread, so
  // both sides take m.
  processor_.Body = [&](TSocketConnection* c) {
    server_->ManageTransaction(TTransaction::Create<TFuncTransaction>(c, [&](TFuncTransaction& t) {
      t.SendLine("NOOP");
      std::string line;
      t.RecvLine(line);
      std::lock_guard<std::mutex> g(m);
      answers.push_back(line);
      t.Succeeded = true;
    }));
    return qcAllDone;
  };
  TSocketConnection* first = server_->CheckForAvailableConnections(icaQueueForProcessing, true);
  ASSERT_TRUE(processor_.WaitForEnd(1, 10s));
  // The end reported by processor_ does not yet mean that the connection has left its process, so
  // its idle state is read only after InProcess turns false.
  ASSERT_TRUE(WaitUntil([&] { return !first->InProcess(); }, 5s));
  EXPECT_FALSE(first->Busy());
  EXPECT_TRUE(first->Connected());
  EXPECT_TRUE(server_->HasIdleConnection());
  EXPECT_EQ(processor_.LastCompletion.load(), qcAllDone);
  EXPECT_EQ(site_->Statistics().TimesConnected, 1u);

  TSocketConnection* second = server_->CheckForAvailableConnections(icaQueueForProcessing, true);
  // The idle connection has to be picked again: same object, one ACCEPT at the peer and
  // TimesConnected still 1.
  EXPECT_EQ(second, first);
  ASSERT_TRUE(processor_.WaitForEnd(2, 10s));
  ASSERT_TRUE(WaitUntil([&] { return !first->InProcess(); }, 5s));
  EXPECT_EQ(server_->ConnectionCount(), 1);
  EXPECT_EQ(PeerSays(*peer, "ACCEPT"), "ACCEPT 0");
  EXPECT_EQ(PeerSays(*peer, "ACCEPT", 300), "");  // no second log-in
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(answers, (std::vector<std::string>{"250 ok", "250 ok"}));
  EXPECT_EQ(site_->Statistics().TimesConnected, 1u);
}

TEST_F(SocketConnectionTest, ASurplusConnectionGoesAwayAfterProcessing) {
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["silent"]]])");
  site_->SetMaxConnectionCount(2);
  // Both connections exist before the run starts. When the body lowers the limit from 2 to 1, one
  // of them is surplus and has to go once the processing ends.
  ASSERT_TRUE(server_->CreateConnection());
  ASSERT_TRUE(server_->CreateConnection());
  processor_.Body = [&](TSocketConnection*) {
    site_->SetMaxConnectionCount(1);  // the limit went down while it worked
    return qcAllDone;
  };
  server_->CheckForAvailableConnections(icaQueueForProcessing, false);
  ASSERT_TRUE(processor_.WaitForEnd(1, 10s));
  EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 1; }, 5s));
  EXPECT_TRUE(WaitUntil([] { return TLineConnection::Alive.load() == 1; }, 5s));
}

}  // namespace
}  // namespace ferlo
