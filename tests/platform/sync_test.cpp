/*
 * Tests events, waits on several events, the recursive lock and the interlocked counters. Checks
 * of plain state use a zero timeout and so return at once. Where a sleeping waiter is needed, a
 * thread's id is passed to test::WaitUntilBlocked before the event is set, so the wake-up is
 * tested and not an early set.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "support/threads.h"

namespace ferlo::platform {
namespace {

TEST(Event, ManualResetStaysSignalledUntilReset) {
  Event e(true, false);
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  e.Set();  // setting twice needs one reset
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.IsSet());
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
  Event initially(true, true);
  EXPECT_TRUE(initially.Wait(0));
}

TEST(Event, AutoResetIsConsumedByOneWait) {
  Event e(false, true);
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  EXPECT_TRUE(e.TryAcquire());
  EXPECT_FALSE(e.TryAcquire());
}

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
  Event e(false, false);
  std::atomic<int> woken{0};
  std::atomic<pid_t> ids[3] = {};
  std::vector<std::thread> ts;
  // i is copied because it changes while the threads run; the rest is shared by reference until
  // the joins.
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&, i] {
      ids[i] = test::ThreadId();
      // The two waiters that get no signal leave through this timeout, which lets the joins
      // finish.
      if (e.Wait(1500)) ++woken;
    });
  // All three wait.
  for (auto& id : ids) {
    while (id.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(test::WaitUntilBlocked(id.load()));
  }
  e.Set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(WaitAny, FirstSignalledIndexWinsAndTimeOutsHold) {
  Event a(true), b(false), c(true);
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), kWaitTimeout);
  const uint32_t start = GetTickCount();
  EXPECT_EQ(WaitAny({&a, &b, &c}, 150), kWaitTimeout);
  // The unsigned difference holds across a wrap of the tick count.
  EXPECT_GE(GetTickCount() - start, 145u);
  c.Set();
  b.Set();
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 1u);  // b consumed
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 2u);
  a.Set();
  // c is still set too, but the lower index wins.
  EXPECT_EQ(WaitAny({&a, &b, &c}, kInfinite), 0u);
  EXPECT_EQ(WaitAny({&a, nullptr}, 0), kWaitFailed);
}

TEST(WaitAny, WakesWhenAnotherThreadSets) {
  Event stop(true), work(false);
  const pid_t waiter = test::ThreadId();
  std::thread t([&] {
    EXPECT_TRUE(test::WaitUntilBlocked(waiter));  // while the wait runs
    work.Set();
  });
  const uint32_t start = GetTickCount();
  EXPECT_EQ(WaitAny({&stop, &work}, 5000), 1u);
  EXPECT_LT(GetTickCount() - start, 4000u);
  t.join();
}

TEST(CriticalSection, IsRecursive) {
  CriticalSection cs;
  Guard g1(cs);
  Guard g2(cs);
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
  std::atomic<int32_t> n{0};
  EXPECT_EQ(InterlockedIncrement(n), 1);
  // Exchange returns the old value, 1, and leaves 5; the decrement returns the new one, 4.
  EXPECT_EQ(InterlockedExchange(n, 5), 1);
  EXPECT_EQ(InterlockedDecrement(n), 4);
}

}  // namespace
}  // namespace ferlo::platform
