/*
 * Runs transactions against scripted peers and checks the result, flags, error text and log
 * entries they leave behind. In most tests a lambda passed to Run is the transaction's body: it
 * talks to the peer and samples whatever can only be seen while the transaction is active. Once
 * Run returns, the outcome is read from the connection's Last* values, and Transaction() is
 * expected to be null again. Two tests call ManageTransaction directly, to see what escapes it and
 * how it nests.
 */
#include "net/transaction.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "net/line_fixture.h"

namespace ferlo {
namespace {

using namespace ferlo::test;

class TransactionTest : public LineFixture {};

TEST_F(TransactionTest, AConnectionIsRequired) {
  try {
    // The throw has to come from the constructor, since nothing else is called; FAIL() is reached
    // only if construction returns normally.
    TFuncTransaction t(nullptr, nullptr);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Valid connection required to process transaction");
  }
}

// Exceptions in Execute become tfException; only the library's own exceptions
// give their message as the error text, and anything else passes on.
TEST_F(TransactionTest, ExceptionsInExecuteBecomeAnOutcome) {
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["silent"]]])");
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string errorText;
  };
  // The first two cases replace the text set in the body with the exception's own.
  // std::logic_error is not one of the library's exceptions, so "before" must survive and
  // "vector::at" must not show up.
  const std::vector<Case> cases = {
      {"library exception", [] { throw EConvertError("'x' is not a number"); }, "'x' is not a number"},
      {"silent abort", [] { Abort(); }, "Operation aborted"},
      {"runtime failure keeps the text", [] { throw std::logic_error("vector::at"); }, "before"},
  };
  TLineConnection* conn = NewConnection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection and the log are shared by all cases, so each one counts its errors from here.
    const size_t errorsBefore = log_.Texts(liError).size();
    Run(conn, [&](TFuncTransaction& t) {
      t.ErrorText = "before";
      // Set before the throw, so the later check that LastSucceeded() is false proves that an
      // exception overrides a success already claimed.
      t.Succeeded = true;
      c.raise();
    });
    EXPECT_FALSE(conn->LastSucceeded());
    EXPECT_TRUE(conn->LastFlags() & tfException);
    EXPECT_EQ(conn->LastErrorText(), c.errorText);
    std::vector<std::string> errors = log_.Texts(liError);
    // An ASSERT, because back() on an empty vector would be undefined behaviour.
    ASSERT_EQ(errors.size(), errorsBefore + 1);
    EXPECT_EQ(errors.back(), c.errorText);
    EXPECT_EQ(conn->Transaction(), nullptr);
  }
  // Not an exception of any family: it is the caller's.
  bool passed = false;
  // The try block sits inside the worker's lambda, right around ManageTransaction, so it catches
  // exactly what that call lets through.
  OnWorker([&] {
    try {
      server_->ManageTransaction(TTransaction::Create<TFuncTransaction>(conn, [](TFuncTransaction&) { throw 42; }));
    } catch (int) {
      passed = true;
    }
  });
  EXPECT_TRUE(passed);
  EXPECT_EQ(conn->Transaction(), nullptr);
}

TEST_F(TransactionTest, AFailureIsLoggedOnceUnlessTheUserAborted) {
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["silent"]]])");
  TLineConnection* conn = NewConnection();
  // Neither pass sets Succeeded, so both fail. The log is compared as a whole afterwards: "it
  // broke" from the first pass must be its only error, and "broke after abort" must be missing.
  for (bool userAbort : {false, true}) {
    SCOPED_TRACE(userAbort ? "after a user abort" : "without abort");
    Run(conn, [&](TFuncTransaction& t) {
      t.ErrorText = userAbort ? "broke after abort" : "it broke";
      if (userAbort) conn->Abort();
    });
  }
  EXPECT_EQ(log_.Texts(liError), (std::vector<std::string>{"it broke"}));
}

TEST_F(TransactionTest, AfterAnAbortRecvLineReturnsAtOnceWithoutReading) {
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["expect"],["send","250 waiting\r\n"],["silent"]]])");
  TLineConnection* conn = NewConnection();
  std::string line = "unset", later;
  // Starts huge, so the time check fails if the body never gets as far as measuring.
  double took = 1e9;
  Run(conn, [&](TFuncTransaction& t) {
    t.SendLine("GO");
    PeerSays(*peer, "GOT");
    EXPECT_TRUE(WaitForSocket(conn, POLLIN));  // the reply is there to be read
    // The abort comes only after the reply is known to be readable; otherwise an empty line could
    // just mean that nothing had arrived.
    conn->SetAborted(true);
    t.Abort();
    auto start = Clock::now();
    t.RecvLine(line);
    took = SecondsSince(start);
    t.RecvLineNoBlock(later);  // the line was left where it was
  });
  EXPECT_EQ(line, "");
  EXPECT_LT(took, 0.1);
  EXPECT_EQ(later, "250 waiting");
  EXPECT_TRUE(conn->LastFlags() & tfAborted);
  EXPECT_EQ(conn->LastErrorText(), "Aborted by user");
}

TEST_F(TransactionTest, ANestedTransactionLeavesTheOuterOneRunning) {
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["silent"]]])");
  TLineConnection* conn = NewConnection();
  TTransaction* during = nullptr;
  TTransaction* after = nullptr;
  TTransaction* outer = nullptr;
  bool innerSucceeded = false;
  Run(conn, [&](TFuncTransaction& t) {
    outer = &t;
    server_->ManageTransaction(TTransaction::Create<TFuncTransaction>(conn, [&](TFuncTransaction& inner) {
      during = conn->Transaction();
      inner.Succeeded = true;
    }));
    // Read before the outer body ends, because the outer transaction's failure then overwrites the
    // inner one's result.
    innerSucceeded = conn->LastSucceeded();
    after = conn->Transaction();
    t.ErrorText = "outer failed";
  });
  EXPECT_NE(during, outer);
  // The outer transaction has ended by now, so the saved pointers are only compared, not
  // dereferenced.
  EXPECT_EQ(after, outer);
  EXPECT_TRUE(innerSucceeded);
  EXPECT_FALSE(conn->LastSucceeded());
  EXPECT_EQ(conn->LastErrorText(), "outer failed");
  EXPECT_EQ(conn->Transaction(), nullptr);
}

TEST_F(TransactionTest, PeekingReadingWithoutWaitingAndRawBytes) {
  // Two full lines and three loose bytes go out in a single send, so the reads after the first
  // need no further step from the peer.
  auto peer = StartPeer(R"([[["send","220 hi\r\n"],["expect"],["send","250-a\r\n250 b\r\nRAW"],["silent"]]])");
  TLineConnection* conn = NewConnection();
  std::vector<std::string> got;
  std::string raw;
  Run(conn, [&](TFuncTransaction& t) {
    t.SendLine("GO");
    std::string line;
    t.PeekLine(line);
    got.push_back(line);
    t.PeekLine(line);
    got.push_back(line);
    t.RecvLine(line);
    got.push_back(line);
    t.RecvLineNoBlock(line);
    got.push_back(line);
    t.RecvLineNoBlock(line);  // "RAW" is not a line yet
    got.push_back(line);
    char buf[16];
    // The returned count sets the length, as buf has no terminating NUL.
    raw.assign(buf, static_cast<size_t>(t.ReadData(buf, sizeof buf)));
    t.Succeeded = true;
  });
  // Two peeks and the read that consumes the line give "250-a" three times. The last entry is
  // empty, not a leftover "250 b", so a read that finds no line clears its argument.
  EXPECT_EQ(got, (std::vector<std::string>{"250-a", "250-a", "250-a", "250 b", ""}));
  EXPECT_EQ(raw, "RAW");
}

TEST_F(TransactionTest, WhereNothingCanWaitPeekLineReturns) {
  TLineConnection* conn = NewConnection();
  std::string line = "unset";
  auto start = Clock::now();
  {
    // A null function is accepted as long as the transaction is never executed; only the
    // connection is mandatory.
    TFuncTransaction t(conn, nullptr);
    t.PeekLine(line);  // on the main thread
  }
  EXPECT_EQ(line, "");
  EXPECT_LT(SecondsSince(start), 1.0);
  conn->Detach();
  OnWorker([&] {
    TFuncTransaction t(conn, nullptr);
    t.PeekLine(line);
    t.RecvLine(line);  // makes itself the running transaction
    EXPECT_EQ(conn->Transaction(), &t);
  });
  EXPECT_EQ(conn->Transaction(), nullptr);  // and took itself away when destroyed
  TSocketConnection::Free(conn);
}

// Hostile replies: no crash, no endless growth, the transaction fails with a
// reason and the connection is closed when its stream cannot be trusted.
TEST_F(TransactionTest, BadRepliesEndTheTransactionCleanly) {
  struct Case {
    const char* name;
    std::string script;
    std::string line;        // what RecvLine gives
    bool succeeded;
    std::string errorText;
    TTransactionFlags flags;     // must be set
    TTransactionFlags notFlags;  // must not be set
    bool stillConnected;
  };
  // Leaves two brackets open; each case appends its own steps and closes them.
  const std::string go = R"([[["send","220 hi\r\n"],["expect"],)";
  // A line of 102400 bytes must pass and one of 2097152 must fail, so the limit lies between. The
  // NUL case gives the length 7 explicitly, since a plain literal would stop after "250 a". Reset
  // and close share one error text, but only the close is expected to set tfConnectionReset.
  const std::vector<Case> cases = {
      {"10 MB without a line break", go + R"(["flood",10485760],["silent"]]])", "", false, "Message too long", 0,
       tfTimedOut, false},
      {"a reply line of 100 KB", go + R"(["line",102400],["silent"]]])", std::string(102400, 'x'), true, "", 0, 0,
       true},
      {"a line longer than a megabyte", go + R"(["line",2097152],["silent"]]])", "", false, "Message too long", 0,
       tfTimedOut, false},
      {"a NUL byte inside a line", go + R"(["send","250 a\u0000b\r\n"],["silent"]]])", std::string("250 a\0b", 7),
       true, "", 0, 0, true},
      {"a reset in the middle of a line", go + R"(["send","250 half a li"],["sleep",0.2],["reset"]]])", "", false,
       "Connection reset by peer", 0, tfConnectionReset | tfTimedOut, false},
      {"a close in the middle of a line", go + R"(["send","250 half a li"],["sleep",0.2],["close"]]])", "", false,
       "Connection reset by peer", tfConnectionReset, tfTimedOut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer(c.script);
    TLineConnection* conn = NewConnection();
    std::string line = "unset";
    int32_t heldAfter = -1;
    bool connected = false;
    double took = 0;
    Run(conn, [&](TFuncTransaction& t) {
      auto start = Clock::now();
      t.SendLine("GO");
      t.RecvLine(line);
      took = SecondsSince(start);
      // Sampled inside the body, because the queue is emptied when the transaction ends and would
      // then read 0 in every case.
      heldAfter = conn->RecvQueue().Count();
      connected = conn->Connected();
      if (!t.Terminated) t.Succeeded = true;
    });
    EXPECT_EQ(line.size(), c.line.size());
    // Not EXPECT_EQ, which would print both strings on failure, up to 100 KB each.
    EXPECT_TRUE(line == c.line);
    EXPECT_EQ(conn->LastSucceeded(), c.succeeded);
    EXPECT_EQ(conn->LastErrorText(), c.errorText);
    // Comparing with the mask itself demands every bit in it; a mask of 0 demands nothing.
    EXPECT_EQ(conn->LastFlags() & c.flags, c.flags);
    EXPECT_EQ(conn->LastFlags() & c.notFlags, 0);
    EXPECT_EQ(connected, c.stillConnected);
    EXPECT_LT(took, 8.0);  // ended by what happened, not by the response time-out
    if (c.errorText == "Message too long") {
      EXPECT_EQ(heldAfter, 0);  // dropped at once, not kept until the end
    }
    EXPECT_EQ(conn->RecvQueue().Count(), 0);  // cleared when the transaction ended
    if (!c.succeeded) {
      EXPECT_EQ(log_.Texts(liError).back(), c.errorText);
    }
    server_->ClearConnections();
  }
}

}  // namespace
}  // namespace ferlo
