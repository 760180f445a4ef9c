#include "platform/thread.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/message_window.h"
#include "platform/system.h"
#include "support/threads.h"

namespace ferlo::platform {
namespace {

using test::Watchdog;
using test::Baseline;
using test::TaskCount;

using namespace std::chrono_literals;

// Threads of the process settle back to `want` within a bounded time.
bool TaskCountSettles(int want) {
  for (int i = 0; i < 300; ++i) {
    if (TaskCount() <= want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Pumps the main thread's messages until done() or the time runs out.
template <class F>
bool PumpUntil(F done, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    WaitMessage(20);
    ProcessMessages();
  }
  return true;
}

TEST(ThreadTest, CallableRunsUntilTerminatedAndReportsItsValue) {
  Watchdog dog(20s, "thread test");
  std::atomic<uint32_t> insideId{0};
  std::atomic<int> loops{0};
  Thread t([&](Thread& self) {
    insideId = CurrentThreadId();
    while (!self.Terminated()) {
      ++loops;
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_FALSE(t.Suspended());
  EXPECT_NE(t.ThreadID(), 0u) << "known as soon as it runs";
  EXPECT_NE(t.ThreadID(), CurrentThreadId());
  while (loops.load() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(t.Finished());
  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(insideId.load(), t.ThreadID());
  EXPECT_EQ(t.FatalException(), nullptr);
}

class Counter : public Thread {
 public:
  explicit Counter(std::atomic<int>& runs) : runs_(runs) {}
  ~Counter() override { StopAndWait(); }

 protected:
  void Execute() override {
    ++runs_;
    SetReturnValue(42);
  }

 private:
  std::atomic<int>& runs_;
};

TEST(ThreadTest, SubclassStartsSuspendedAndRunsOnResume) {
  Watchdog dog(20s, "thread test");
  std::atomic<int> runs{0};
  {
    Counter c(runs);
    EXPECT_TRUE(c.Suspended());
    EXPECT_EQ(c.ThreadID(), 0u);  // it has not begun to run
    EXPECT_EQ(runs.load(), 0);
    c.Resume();
    c.Resume();  // a second start does nothing
    EXPECT_EQ(c.WaitFor(), 42);
    EXPECT_EQ(runs.load(), 1);
  }
  {
    // Never started: destroying it runs nothing and waits for nothing.
    Counter idle(runs);
    EXPECT_EQ(idle.WaitFor(), 0);
  }
  EXPECT_EQ(runs.load(), 1);
  {
    // Terminated before it ran: Execute is skipped.
    Counter early(runs);
    early.Terminate();
    early.Resume();
    early.WaitFor();
  }
  EXPECT_EQ(runs.load(), 1);
  // Suspended at creation through the callable form too.
  std::atomic<bool> ran{false};
  Thread later([&](Thread&) { ran = true; }, true);
  EXPECT_TRUE(later.Suspended());
  EXPECT_EQ(later.ThreadID(), 0u);
  EXPECT_FALSE(ran.load());
  later.Resume();
  later.WaitFor();
  EXPECT_TRUE(ran.load());
}

class SelfFreeing : public Thread {
 public:
  SelfFreeing(std::atomic<bool>& destroyed, Event& go) : destroyed_(destroyed), go_(go) { SetFreeOnTerminate(true); }
  ~SelfFreeing() override { destroyed_ = true; }

 protected:
  void Execute() override { go_.Wait(5000); }

 private:
  std::atomic<bool>& destroyed_;
  Event& go_;
};

TEST(ThreadTest, FreeOnTerminateDeletesItselfAndLeavesNoThread) {
  Watchdog dog(20s, "thread test");
  const int before = Baseline();
  std::atomic<bool> destroyed{false};
  Event go(true, false);
  auto* t = new SelfFreeing(destroyed, go);
  t->Resume();
  EXPECT_EQ(TaskCount(), before + 1);
  EXPECT_FALSE(destroyed.load());
  go.Set();
  for (int i = 0; i < 500 && !destroyed.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(TaskCountSettles(before));
}

TEST(ThreadTest, ExceptionEscapingExecuteIsKept) {
  Watchdog dog(20s, "thread test");
  Thread t([](Thread&) { throw std::runtime_error("boom"); });
  t.WaitFor();
  ASSERT_NE(t.FatalException(), nullptr);
  try {
    std::rethrow_exception(t.FatalException());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(ThreadTest, DestroyingARunningThreadTerminatesAndWaits) {
  Watchdog dog(20s, "thread test");
  const int before = Baseline();
  std::atomic<bool> left{false};
  std::atomic<bool> inside{false};
  {
    Thread t([&](Thread& self) {
      inside = true;
      while (!self.Terminated()) std::this_thread::sleep_for(1ms);
      left = true;
    });
    while (!inside.load()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(left.load());
  EXPECT_TRUE(TaskCountSettles(before));
}

TEST(ThreadTest, SynchronizeRunsOnTheMainThreadWhileTheWorkerWaits) {
  Watchdog dog(20s, "thread test");
  ASSERT_TRUE(IsMainThread());
  InitSynchronize();
  const uint32_t main = CurrentThreadId();
  std::atomic<uint32_t> ranOn{0};
  std::atomic<bool> workerAfter{false};
  std::atomic<bool> workerSawValue{false};
  int shared = 0;  // touched only on the main thread and after the call returns
  std::atomic<pid_t> worker{0};
  Thread t([&](Thread& self) {
    worker = test::ThreadId();
    self.Synchronize([&] {
      ranOn = CurrentThreadId();
      shared = 7;
    });
    workerSawValue = shared == 7;
    workerAfter = true;
  });
  // Nothing runs until the main thread pumps: the worker waits in its call.
  while (worker.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(test::WaitUntilBlocked(worker.load()));
  EXPECT_EQ(ranOn.load(), 0u);
  EXPECT_FALSE(workerAfter.load());
  EXPECT_TRUE(PumpUntil([&] { return workerAfter.load(); }));
  EXPECT_EQ(ranOn.load(), main);
  EXPECT_TRUE(workerSawValue.load());
  t.WaitFor();
}

TEST(ThreadTest, WaitForOnTheMainThreadServesSynchronize) {
  Watchdog dog(20s, "thread test");
  InitSynchronize();
  std::atomic<int> calls{0};
  Thread t([&](Thread& self) {
    for (int i = 0; i < 20; ++i) self.Synchronize([&] { ++calls; });
  });
  t.WaitFor();  // no pump: the wait itself runs the calls
  EXPECT_EQ(calls.load(), 20);
}

TEST(ThreadTest, SynchronizeCarriesExceptionsBackAndRunsDirectlyOnMain) {
  Watchdog dog(20s, "thread test");
  InitSynchronize();
  std::string caught;
  Thread t([&](Thread& self) {
    try {
      self.Synchronize([] { throw std::logic_error("from main"); });
    } catch (const std::logic_error& e) {
      caught = e.what();
    }
  });
  t.WaitFor();
  EXPECT_EQ(caught, "from main");
  // On the main thread itself the call runs at once.
  bool direct = false;
  Thread::Synchronize(nullptr, [&] { direct = true; });
  EXPECT_TRUE(direct);
}

TEST(ThreadTest, SynchronizeWithoutAMainThreadFails) {
  Watchdog dog(20s, "thread test");
  InitSynchronize();
  Event inside(true, false);
  std::atomic<int> outcome{0};  // 1 ran, 2 failed
  // A call waiting when the window goes is released with an error.
  Thread waiting([&](Thread& self) {
    inside.Set();
    try {
      self.Synchronize([&] { outcome = 1; });
    } catch (const ESynchronizeError&) {
      outcome = 2;
    }
  });
  ASSERT_TRUE(inside.Wait(5000));
  for (int i = 0; i < 200 && !SynchronizeEvent().IsSet(); ++i) std::this_thread::sleep_for(5ms);
  DoneSynchronize();
  waiting.WaitFor();
  EXPECT_EQ(outcome.load(), 2);
  // Without a window a worker cannot reach the main thread at all. (Threads
  // made here come from another thread: made on the main thread they would
  // set up a window for it.)
  auto tryFromWorker = [&] {
    outcome = 0;
    std::thread maker([&] {
      Thread t([&](Thread& self) {
        try {
          self.Synchronize([&] { outcome = 1; });
        } catch (const ESynchronizeError&) {
          outcome = 2;
        }
      });
      t.WaitFor();
    });
    maker.join();
    return outcome.load();
  };
  EXPECT_EQ(tryFromWorker(), 2);
  ProcessMessages();  // drop the wake-ups left for the old window

  // A synchronize window owned by a thread that has ended is gone too.
  std::thread owner([] { InitSynchronize(); });
  owner.join();
  EXPECT_EQ(tryFromWorker(), 2);
  InitSynchronize();  // the main thread takes over again
  Thread back([&](Thread& self) { self.Synchronize([&] { outcome = 1; }); });
  back.WaitFor();
  EXPECT_EQ(outcome.load(), 1);
}

TEST(ThreadTest, ManyWorkersSynchronizeAtOnce) {
  Watchdog dog(20s, "thread test");
  InitSynchronize();
  constexpr int kThreads = 8, kCalls = 50;
  int total = 0;  // main thread only
  std::vector<std::unique_ptr<Thread>> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.push_back(std::make_unique<Thread>([&](Thread& self) {
      for (int c = 0; c < kCalls; ++c) self.Synchronize([&] { ++total; });
    }));
  std::atomic<bool> all{false};
  std::thread watcher([&] {
    for (auto& t : threads) t->WaitFor();
    all = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return all.load(); }, 10000ms));
  watcher.join();
  EXPECT_EQ(total, kThreads * kCalls);
}

TEST(ThreadTest, PriorityIsAHint) {
  Thread t([](Thread&) {}, true);
  EXPECT_EQ(t.Priority(), tpNormal);
  t.SetPriority(tpHighest);
  EXPECT_EQ(t.Priority(), tpHighest);
}

}  // namespace
}  // namespace ferlo::platform
