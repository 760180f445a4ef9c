/*
 * Checks how messages travel between threads through windows that belong to the thread which
 * allocated them. A send runs the window procedure on the owning thread and hands its Result back
 * to the sender, while a post stays queued until the owner calls ProcessMessages. The tests
 * therefore make the main thread or a worker the owner, keep that thread pumping or deliberately
 * idle, and use promises, futures and atomics to force the interleaving they need. Procedures
 * capture test locals by reference, so windows are deallocated before those locals go away. Waits
 * on other threads are mostly bounded, so that a lost wakeup shows up as a failed expectation.
 */
#include "platform/message_window.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/system.h"
#include "support/threads.h"

namespace ferlo::platform {
namespace {

using test::Watchdog;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MessageWindowTest : public ::testing::Test {
 protected:
  // Runs on the thread that ran the test body, so it drains that thread's queue and not those of
  // workers.
  void TearDown() override {
    // Nothing a test left behind may reach the next one.
    ProcessMessages();
  }
  Watchdog watchdog_{std::chrono::seconds(15)};
};

// Pumps the calling thread until done() holds or the time is up.
template <class Pred>
bool PumpUntil(Pred done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // The wait is cut into 20 ms slices because done() may turn true without any message arriving
    // here, for example when a future becomes ready.
    WaitMessage(20);
    ProcessMessages();
  }
  return true;
}

// A timeout of 0 only probes the current state. Timeout and poll errors both come back as false.
bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

// Waits for a future with a bound; a hang fails the test.
template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds limit = 5000ms) {
  return f.wait_for(limit) == std::future_status::ready;
}

constexpr uint32_t kTest = WM_USER + 1;

TEST_F(MessageWindowTest, SendWithinThreadRunsAtOnce) {
  bool ran = false;
  uint32_t ranOn = 0;
  // The procedure's Result is what SendMessage returns, here 40 + 2 = 42.
  HWND w = AllocateHWnd([&](TMessage& m) {
    ran = true;
    ranOn = CurrentThreadId();
    m.Result = static_cast<intptr_t>(m.WParam) + m.LParam;
  });
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(IsWindow(w));
  EXPECT_EQ(WindowThread(w), CurrentThreadId());
  EXPECT_EQ(SendMessage(w, kTest, 40, 2), 42);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranOn, CurrentThreadId());
  // Nothing was queued for a direct call.
  EXPECT_EQ(ProcessMessages(), 0);
  DeallocateHWnd(w);
  EXPECT_FALSE(IsWindow(w));
}

// Covers nesting on one thread: a send inside a procedure runs immediately, whereas a post inside
// a procedure has to wait for a later pump.
TEST_F(MessageWindowTest, MainThreadSendsAndPostsToItself) {
  std::vector<int> seen;
  HWND inner = AllocateHWnd([&](TMessage& m) {
    seen.push_back(static_cast<int>(m.WParam));
    m.Result = 7;
  });
  // A procedure that sends to another window of its own thread, and posts back.
  HWND outer = 0;
  outer = AllocateHWnd([&](TMessage& m) {
    if (m.Msg != kTest) return;
    m.Result = SendMessage(inner, kTest, 100 + m.WParam, 0) * 10;
    // Only the message with WParam 1 posts back, so the direct send with 0 below leaves the queue
    // empty.
    if (m.WParam == 1) PostMessage(inner, kTest, 3, 0);
  });
  // The outer procedure sends 100 to inner, gets 7 and multiplies by 10. That leaves 100 as the
  // only entry in seen before anything is pumped.
  EXPECT_EQ(SendMessage(outer, kTest, 0, 0), 70);
  ASSERT_TRUE(PostMessage(outer, kTest, 1, 0));
  ASSERT_TRUE(PostMessage(inner, kTest, 2, 0));
  EXPECT_EQ(seen, (std::vector<int>{100}));
  // Only what waited at the call is handled; the post made meanwhile waits.
  EXPECT_EQ(ProcessMessages(), 2);
  EXPECT_EQ(seen, (std::vector<int>{100, 101, 2}));
  EXPECT_EQ(ProcessMessages(), 1);
  EXPECT_EQ(seen, (std::vector<int>{100, 101, 2, 3}));
  EXPECT_EQ(ProcessMessages(), 0);
  DeallocateHWnd(outer);
  DeallocateHWnd(inner);
}

TEST_F(MessageWindowTest, WorkersSendAndPostToPumpingMainThread) {
  constexpr int kWorkers = 6;
  constexpr int kEach = 300;
  const uint32_t mainTid = CurrentThreadId();
  // Needs no lock, like sent and wrongThread, because the procedures that write it run on the main
  // thread. The wrongThread flag checks that very assumption.
  std::vector<std::vector<int>> posted(kWorkers);
  int sent = 0;
  bool wrongThread = false;
  constexpr uint32_t kPost = WM_USER + 10, kSend = WM_USER + 11;
  HWND a = AllocateHWnd([&](TMessage& m) {
    if (CurrentThreadId() != mainTid) wrongThread = true;
    if (m.Msg == kPost) posted[m.WParam].push_back(static_cast<int>(m.LParam));
    if (m.Msg == kSend) {
      ++sent;
      m.Result = m.LParam * 2 + 1;
    }
  });
  HWND b = AllocateHWnd([&](TMessage& m) {
    if (CurrentThreadId() != mainTid) wrongThread = true;
    if (m.Msg == kSend) {
      ++sent;
      m.Result = -m.LParam;
    }
  });

  std::atomic<int> badAnswers{0}, failedPosts{0}, finished{0};
  std::vector<std::thread> workers;
  for (int k = 0; k < kWorkers; ++k) {
    workers.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        if (!PostMessage(a, kPost, k, i)) ++failedPosts;
        // A failed send answers 0, which can never equal i * 2 + 1, so it is counted as bad. The
        // sends to b do expect 0 when i is 0, and there the total in sent reveals a lost message.
        if (i % 3 == 0 && SendMessage(a, kSend, k, i) != i * 2 + 1) ++badAnswers;
        if (i % 5 == 0 && SendMessage(b, kSend, k, i) != -i) ++badAnswers;
      }
      ++finished;
    });
  }
  // Rounds up, since i = 0 also sends: 300 rounds give 100 sends to a and 60 to b per worker, so 6
  // * 160 = 960 in all.
  const int expectedSends = kWorkers * ((kEach + 2) / 3 + (kEach + 4) / 5);
  bool done = PumpUntil(
      [&] {
        // Both conditions matter: a worker's sends are answered by the time it finishes, but its
        // last posts may still be queued. All 6 * 300 = 1800 posts must have been handled.
        if (finished.load() != kWorkers) return false;
        size_t n = 0;
        for (auto& p : posted) n += p.size();
        return n == size_t(kWorkers) * kEach;
      },
      10000ms);
  for (auto& t : workers) t.join();
  ProcessMessages();
  EXPECT_TRUE(done);
  EXPECT_FALSE(wrongThread);
  EXPECT_EQ(badAnswers.load(), 0);
  EXPECT_EQ(failedPosts.load(), 0);
  EXPECT_EQ(sent, expectedSends);
  // Order is promised per posting thread only, so each worker's values are checked for 0 to 299 in
  // sequence and the interleaving between workers is left open.
  for (int k = 0; k < kWorkers; ++k) {
    ASSERT_EQ(posted[k].size(), size_t(kEach)) << "worker " << k;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(posted[k][i], i) << "worker " << k;
  }
  DeallocateHWnd(a);
  DeallocateHWnd(b);
}

// While the main thread waits in a send to a worker, the worker's own sends to
// the main thread are served, and its posts wait for the pump.
TEST_F(MessageWindowTest, BlockedSenderServesSentButNotPostedMessages) {
  // Written only by a's procedure on the main thread, so it records the order in which that thread
  // handled the messages.
  std::vector<std::string> order;
  HWND a = AllocateHWnd([&](TMessage& m) {
    order.push_back((m.Msg == kTest ? "sent " : "posted ") + std::to_string(m.WParam));
    m.Result = 5;
  });
  std::promise<HWND> workerWindow;
  std::promise<void> stop;
  std::thread worker([&] {
    // Allocated inside the worker so that the worker owns it. Its procedure then runs there while
    // the main thread is blocked in the send below.
    HWND w = AllocateHWnd([&](TMessage& m) {
      PostMessage(a, kTest + 1, 1, 0);
      PostMessage(a, kTest + 1, 2, 0);
      // Sent from a third thread, so it lands behind the posts.
      std::thread third([&] { SendMessage(a, kTest, 3, 0); });
      // Joining before the next send fixes the order: message 3 has been answered by the main
      // thread before 4 is sent.
      third.join();
      m.Result = SendMessage(a, kTest, 4, 0) + 1;
    });
    workerWindow.set_value(w);
    auto stopped = stop.get_future();
    // The stop signal is a promise and not a message, so it cannot wake WaitMessage; the 20 ms
    // limit makes the loop look at it again.
    while (stopped.wait_for(0ms) != std::future_status::ready) {
      WaitMessage(20);
      ProcessMessages();
    }
    DeallocateHWnd(w);
  });
  auto wf = workerWindow.get_future();
  ASSERT_TRUE(Ready(wf));
  HWND w = wf.get();
  EXPECT_EQ(WindowThread(w) != 0 && WindowThread(w) != CurrentThreadId(), true);
  // The answer is a's Result of 5 plus 1. Both posts were queued before either send, yet they are
  // absent from order until the pump below.
  EXPECT_EQ(SendMessage(w, kTest, 0, 0), 6);
  EXPECT_EQ(order, (std::vector<std::string>{"sent 3", "sent 4"}));
  EXPECT_EQ(ProcessMessages(), 2);
  EXPECT_EQ(order, (std::vector<std::string>{"sent 3", "sent 4", "posted 1", "posted 2"}));
  stop.set_value();
  worker.join();
  DeallocateHWnd(a);
}

// Both threads send 200 messages to each other at the same time. Each must serve incoming sends
// while blocked in its own, or both would wait forever.
TEST_F(MessageWindowTest, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  constexpr int kRounds = 200;
  std::atomic<HWND> windows[2] = {0, 0};
  std::atomic<int> ready{0}, wrong{0}, handled[2] = {0, 0};
  auto run = [&](int me) {
    const uint32_t tid = CurrentThreadId();
    // The answer carries the index of the window that handled it: thread 0 sending i = 5 expects 5
    // + 1 = 6 from window 1.
    windows[me] = AllocateHWnd([&, me, tid](TMessage& m) {
      if (CurrentThreadId() != tid) ++wrong;
      ++handled[me];
      m.Result = static_cast<intptr_t>(m.WParam) + me;
    });
    // The counter is used in two phases: 2 means both windows exist, 4 means both threads have
    // finished sending. The handle is stored before the increment, so the other side never reads
    // it as 0.
    ++ready;
    const auto deadline = Clock::now() + 5s;
    while (ready.load() < 2 && Clock::now() < deadline) WaitMessage(1);
    HWND other = windows[1 - me];
    for (int i = 0; i < kRounds; ++i)
      if (SendMessage(other, kTest, i, 0) != i + (1 - me)) ++wrong;
    // Keep serving until the other side is through as well.
    ++ready;
    // Leaving early would destroy a window the other thread still sends to, and those sends would
    // be answered with 0 and counted as wrong.
    while (ready.load() < 4 && Clock::now() < deadline + 5s) {
      WaitMessage(5);
      ProcessMessages();
    }
    DeallocateHWnd(windows[me]);
  };
  auto f0 = std::async(std::launch::async, run, 0);
  auto f1 = std::async(std::launch::async, run, 1);
  ASSERT_TRUE(Ready(f0, 10000ms));
  ASSERT_TRUE(Ready(f1, 10000ms));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(handled[0].load(), kRounds);
  EXPECT_EQ(handled[1].load(), kRounds);
}

// The main thread does not pump between the send and the deallocation, so the procedure must never
// run and calls stays 0.
TEST_F(MessageWindowTest, DestroyingWindowReleasesBlockedSenderAndDropsPosts) {
  int calls = 0;
  HWND a = AllocateHWnd([&](TMessage&) { ++calls; });
  auto sender = std::async(std::launch::async, [&] { return SendMessage(a, kTest, 1, 2); });
  // The send is queued once the main thread has something waiting.
  ASSERT_TRUE(WaitMessage(5000));
  ASSERT_TRUE(PostMessage(a, kTest, 3, 4));
  DeallocateHWnd(a);
  ASSERT_TRUE(Ready(sender));
  // The released sender gets 0, the same answer as for a window that does not exist.
  EXPECT_EQ(sender.get(), 0);
  EXPECT_EQ(ProcessMessages(), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(Readable(MessageQueueFd(), 0));
}

TEST_F(MessageWindowTest, MissingWindowsReceiveNothing) {
  HWND destroyed = AllocateHWnd([](TMessage& m) { m.Result = 1; });
  DeallocateHWnd(destroyed);
  DeallocateHWnd(destroyed);  // twice is harmless
  HWND fresh = AllocateHWnd(nullptr);
  EXPECT_NE(fresh, destroyed);
  // A larger handle means the old value was not reused, so a stale handle cannot reach the new
  // window.
  EXPECT_GT(fresh, destroyed);
  struct Case {
    const char* name;
    HWND wnd;
  } cases[] = {{"no handle", 0}, {"never created", fresh + 1000000}, {"destroyed", destroyed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsWindow(c.wnd));
    EXPECT_EQ(WindowThread(c.wnd), 0u);
    EXPECT_EQ(SendMessage(c.wnd, kTest, 1, 1), 0);
    EXPECT_FALSE(PostMessage(c.wnd, kTest, 1, 1));
    // From another thread too.
    auto f = std::async(std::launch::async, [&] {
      return std::make_pair(SendMessage(c.wnd, kTest, 1, 1), PostMessage(c.wnd, kTest, 1, 1));
    });
    ASSERT_TRUE(Ready(f));
    auto [sent, posted] = f.get();
    EXPECT_EQ(sent, 0);
    EXPECT_FALSE(posted);
  }
  EXPECT_EQ(ProcessMessages(), 0);
  DeallocateHWnd(fresh);
}

TEST_F(MessageWindowTest, WindowDestroyedFromItsOwnProcedure) {
  // Tracks the lifetime of the procedure object: the lambda holds a copy of the pointer, and watch
  // expires once that copy is destroyed.
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  int calls = 0;
  HWND w = 0;
  w = AllocateHWnd([&, token](TMessage& m) {
    ++calls;
    DeallocateHWnd(w);
    // The procedure and what it holds stay valid until it returns.
    m.Result = *token + 1;
    EXPECT_FALSE(IsWindow(w));
  });
  // Leaves the copy inside the procedure as the sole owner, so reading *token after the window is
  // deallocated depends on the procedure still being alive.
  token.reset();
  ASSERT_TRUE(PostMessage(w, kTest, 0, 0));
  ASSERT_TRUE(PostMessage(w, kTest, 1, 0));
  ASSERT_TRUE(PostMessage(w, kTest, 2, 0));
  // The first of the three posts destroys the window, and the two behind it are dropped without
  // being counted.
  EXPECT_EQ(ProcessMessages(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(watch.expired());

  // The same when the message came from another thread.
  auto token2 = std::make_shared<int>(41);
  watch = token2;
  HWND v = 0;
  v = AllocateHWnd([&, token2](TMessage& m) {
    DeallocateHWnd(v);
    m.Result = *token2 + 1;
  });
  token2.reset();
  auto sender = std::async(std::launch::async, [&] { return SendMessage(v, kTest, 0, 0); });
  ASSERT_TRUE(WaitMessage(5000));  // the send is queued
  ASSERT_TRUE(PostMessage(v, kTest, 9, 0));
  EXPECT_EQ(ProcessMessages(), 1);  // the post died with the window
  ASSERT_TRUE(Ready(sender));
  // The sender still receives 41 + 1, although the window was gone before the procedure set its
  // Result.
  EXPECT_EQ(sender.get(), 42);
  EXPECT_TRUE(watch.expired());
}

// A worker that drops the last reference to an object may destroy its window
// while the owner is inside the procedure; it must wait for the call to end.
TEST_F(MessageWindowTest, DestroyFromAnotherThreadWaitsForRunningProcedure) {
  // These flags order the two sides: the destroyer starts once the procedure is running, and the
  // procedure ends after the destroyer has been seen to block.
  std::atomic<bool> inProc{false}, destroying{false}, procDone{false};
  std::atomic<pid_t> destroyerId{0};
  HWND a = AllocateHWnd([&](TMessage& m) {
    inProc = true;
    const auto deadline = Clock::now() + 3s;
    while (!destroying.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Ends only once the destroyer waits for it.
    EXPECT_TRUE(test::WaitUntilBlocked(destroyerId.load(), 3s));
    procDone = true;
    m.Result = 9;
  });
  auto sender = std::async(std::launch::async, [&] { return SendMessage(a, kTest, 0, 0); });
  auto destroyer = std::async(std::launch::async, [&] {
    const auto deadline = Clock::now() + 3s;
    while (!inProc.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Stored before destroying is set, because the procedure reads the id as soon as it sees that
    // flag.
    destroyerId = test::ThreadId();
    destroying = true;
    DeallocateHWnd(a);
    // Read straight after DeallocateHWnd returns, so it is true only if that call waited for the
    // procedure to finish.
    return procDone.load();
  });
  // The window belongs to this thread, so the send is handled inside this pump. Merely waiting for
  // the future would leave the procedure unstarted.
  ASSERT_TRUE(PumpUntil([&] { return destroyer.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_TRUE(destroyer.get());
  ASSERT_TRUE(Ready(sender));
  EXPECT_EQ(sender.get(), 9);  // it was handled before the window went
  EXPECT_FALSE(IsWindow(a));
}

TEST_F(MessageWindowTest, QueueDescriptorIsReadableWhileMessagesWait) {
  HWND a = AllocateHWnd([](TMessage& m) { m.Result = 3; });
  const int fd = MessageQueueFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(MessageQueueFd(), fd);
  ProcessMessages();
  EXPECT_FALSE(Readable(fd, 0));

  std::thread poster([&] { PostMessage(a, kTest, 0, 0); });
  EXPECT_TRUE(Readable(fd, 5000));
  poster.join();
  // Polling consumes nothing; the descriptor stays readable until the queue is pumped.
  EXPECT_TRUE(Readable(fd, 0));
  EXPECT_EQ(ProcessMessages(), 1);
  EXPECT_FALSE(Readable(fd, 0));

  // A sent message counts as waiting too.
  auto sender = std::async(std::launch::async, [&] { return SendMessage(a, kTest, 0, 0); });
  EXPECT_TRUE(Readable(fd, 5000));
  EXPECT_EQ(ProcessMessages(), 1);
  ASSERT_TRUE(Ready(sender));
  EXPECT_EQ(sender.get(), 3);
  EXPECT_FALSE(Readable(fd, 0));

  // Each thread has its own queue.
  auto other = std::async(std::launch::async, [] { return MessageQueueFd(); });
  ASSERT_TRUE(Ready(other));
  // This thread's descriptor is still open, so the other thread cannot have been given the same
  // number by reuse.
  EXPECT_NE(other.get(), fd);
  DeallocateHWnd(a);
}

TEST_F(MessageWindowTest, WaitMessageWakesForMessagesAndIdlesWithoutCpu) {
  HWND a = AllocateHWnd(nullptr);
  ProcessMessages();
  rusage before{}, after{};
  // RUSAGE_THREAD limits the figures to the calling thread, so CPU time used by other threads does
  // not count.
  getrusage(RUSAGE_THREAD, &before);
  const auto start = Clock::now();
  EXPECT_FALSE(WaitMessage(300));
  const auto waited = Clock::now() - start;
  getrusage(RUSAGE_THREAD, &after);
  // Allows 10 ms of slack below the requested 300 ms.
  EXPECT_GE(waited, 290ms);
  auto usec = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  // A spinning wait would burn about the whole 300 ms.
  EXPECT_LT(usec(after) - usec(before), 100000L);

  const pid_t self = test::ThreadId();
  std::thread poster([&] {
    // Posts only once the main thread sleeps, so the test covers waking a running wait and not
    // just finding a message already queued.
    EXPECT_TRUE(test::WaitUntilBlocked(self));  // while the wait runs
    PostMessage(a, kTest, 0, 0);
  });
  EXPECT_TRUE(WaitMessage(5000));
  poster.join();
  EXPECT_TRUE(WaitMessage(0));  // still waiting until pumped
  EXPECT_EQ(ProcessMessages(), 1);
  EXPECT_FALSE(WaitMessage(0));
  DeallocateHWnd(a);
}

// Each message is tried three ways: by calling DefWindowProc directly, through a window without a
// procedure, and through one that forwards to it from a cross-thread send.
TEST_F(MessageWindowTest, DefaultProcedureAgreesToEndSession) {
  struct Case {
    uint32_t msg;
    intptr_t answer;
  } cases[] = {{WM_QUERYENDSESSION, 1}, {WM_ENDSESSION, 0}, {WM_NULL, 0}, {WM_DESTROY, 0}, {WM_USER, 0}, {3208, 0}};
  HWND plain = AllocateHWnd(nullptr);
  // The handle is captured by reference because it is assigned only after the lambda is built; it
  // is valid by the time a message arrives.
  HWND passing = AllocateHWnd([&](TMessage& m) { m.Result = DefWindowProc(passing, m.Msg, m.WParam, m.LParam); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(DefWindowProc(plain, c.msg, 0, 0), c.answer);
    EXPECT_EQ(SendMessage(plain, c.msg, 0, 0), c.answer);
    auto f = std::async(std::launch::async, [&] { return SendMessage(passing, c.msg, 0, 0); });
    ASSERT_TRUE(PumpUntil([&] { return f.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_EQ(f.get(), c.answer);
  }
  DeallocateHWnd(plain);
  DeallocateHWnd(passing);
}

TEST_F(MessageWindowTest, ExceptionsStayWithTheirThread) {
  std::vector<int> seen;
  HWND a = AllocateHWnd([&](TMessage& m) {
    // Recorded before the throw, so seen also lists the messages whose handling failed.
    seen.push_back(static_cast<int>(m.WParam));
    if (m.LParam) throw std::runtime_error("procedure failed");
    m.Result = 1;
  });
  // Sent from another thread: the owner's pump goes on, the sender gets 0.
  auto sender = std::async(std::launch::async, [&] { return SendMessage(a, kTest, 1, 1); });
  ASSERT_TRUE(PumpUntil([&] { return sender.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_EQ(sender.get(), 0);
  // Within the thread the caller sees it.
  EXPECT_THROW(SendMessage(a, kTest, 2, 1), std::runtime_error);
  // A posted one reaches the pump's caller; the messages behind it stay queued.
  PostMessage(a, kTest, 3, 1);
  PostMessage(a, kTest, 4, 0);
  EXPECT_THROW(ProcessMessages(), std::runtime_error);
  // Message 3 was removed from the queue before it threw, so only message 4 is left to handle.
  EXPECT_EQ(ProcessMessages(), 1);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(SendMessage(a, kTest, 5, 0), 1);
  DeallocateHWnd(a);
}

TEST_F(MessageWindowTest, ThreadEndTakesItsWindowsAndReleasesSenders) {
  // A window whose thread has ended is gone.
  HWND gone = 0;
  std::thread([&] { gone = AllocateHWnd([](TMessage& m) { m.Result = 1; }); }).join();
  ASSERT_NE(gone, 0u);
  EXPECT_FALSE(IsWindow(gone));
  EXPECT_EQ(SendMessage(gone, kTest, 0, 0), 0);
  EXPECT_FALSE(PostMessage(gone, kTest, 0, 0));

  // A sender blocked on a thread that ends without pumping is released.
  std::promise<HWND> made;
  std::atomic<bool> sawMessage{false};
  std::thread owner([&] {
    made.set_value(AllocateHWnd([](TMessage& m) { m.Result = 1; }));
    // Holds the thread until the send has reached its queue, then lets it end without pumping. The
    // sender is thus released from a real wait.
    sawMessage = Readable(MessageQueueFd(), 5000);
  });
  auto mf = made.get_future();
  ASSERT_TRUE(Ready(mf));
  HWND w = mf.get();
  auto sender = std::async(std::launch::async, [&] { return SendMessage(w, kTest, 0, 0); });
  ASSERT_TRUE(Ready(sender));
  // The procedure would have answered 1, so 0 shows that it never ran.
  EXPECT_EQ(sender.get(), 0);
  owner.join();
  // Confirms that the send was queued while the owner was alive, which rules out the simpler case
  // of sending to a window already gone.
  EXPECT_TRUE(sawMessage.load());
  EXPECT_FALSE(IsWindow(w));
}

}  // namespace
}  // namespace ferlo::platform
