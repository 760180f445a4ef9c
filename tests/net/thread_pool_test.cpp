/*
 * Checks the thread pool, the dispatch queue that feeds it and the global dispatcher on top of
 * both. A dispatched task goes into the queue, a worker thread takes it out and hands it to a pool
 * thread, and that thread runs Process and then becomes idle or ends. The tests hold tasks inside
 * a Gate to fix the moment at which they count threads, and use WaitUntil for whatever settles
 * later. Locals used by tasks must outlive the pool or dispatcher, so they are declared first.
 * Every fixture test ends with FinalizeDispatcher, and the debug log and the captured message
 * boxes are shared by the whole program.
 */
#include "net/thread_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/hooks.h"
#include "platform/message_window.h"
#include "platform/system.h"
#include "support/threads.h"
#include "rtl/debug_log.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace ferlo {
namespace {

using test::Watchdog;
using test::Baseline;
using test::TaskCount;
using test::WaitUntil;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Declared after the locals that dispatched tasks use, so that the dispatcher
// and its threads are gone before those locals, also when an assertion ends
// the test early.
struct DispatcherGuard {
  // A test may have finalized the dispatcher itself, and TearDown does so once more, so finalizing
  // has to accept that there is none left.
  ~DispatcherGuard() { FinalizeDispatcher(); }
};

// Message boxes of the default exception handler, captured.
std::mutex g_boxLock;
// Filled by the message box hook and guarded by g_boxLock, since an exception handler may run on
// any thread.
std::vector<std::string> g_boxes;

// Returns a copy, so the caller can compare it without holding the lock.
std::vector<std::string> Boxes() {
  std::lock_guard<std::mutex> g(g_boxLock);
  return g_boxes;
}

// Holds the debug log's files, so it is deleted only after the log has been shut down.
test::TempDir* g_logDir;

// Set up once around the whole run: the log gets a temporary folder, and message boxes are
// recorded instead of shown, which would stop the run until someone answered.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_logDir = new test::TempDir;
    DebugLogStartup();
    SetDebugLogFolder(g_logDir->path());
    platform::SetMessageBoxHook([](const std::string& text, const std::string&, uint32_t) {
      std::lock_guard<std::mutex> g(g_boxLock);
      g_boxes.push_back(text);
      return platform::IDOK;
    });
  }
  void TearDown() override {
    // The order matters: the dispatcher's threads still write to the log, and the log still uses
    // the folder, so each goes before what it depends on.
    FinalizeDispatcher();
    DebugInitialize(-1);
    DebugLogShutdown();
    delete g_logDir;
  }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// The texts (level, text) logged since the mark.
struct LogLine {
  int level;
  std::string text;
};

// Reads back what was logged during its lifetime. The log file is shared by all tests, so the
// constructor writes a numbered mark and Lines skips everything up to it.
class LogCapture {
 public:
  explicit LogCapture(int8_t level) {
    DebugInitialize(level);
    mark_ = "---- mark " + std::to_string(++counter_);
    // Written at level 0 so that the mark gets into the file even when the capture itself asks for
    // level 0.
    DebugLogText(mark_, 0);
  }
  ~LogCapture() { DebugInitialize(-1); }
  // Reads the file afresh at each call, so it can be polled while threads are still writing.
  std::vector<LogLine> Lines() const {
    std::vector<LogLine> out;
    bool after = false;
    for (const auto& l : test::SplitCrLf(test::ReadFile(DebugLogFileName()))) {
      // "L  000000ms  tag  text"
      size_t p = l.find("ms  ");
      if (p == std::string::npos) continue;
      // For "7  001234ms  main  TQueue.Push", p is 9, the search for the end of the tag starts at
      // 13 and finds q = 17, and the text begins at 19. Lines without these separators are
      // skipped.
      size_t q = l.find("  ", p + 4);
      if (q == std::string::npos) continue;
      std::string text = l.substr(q + 2);
      if (text == mark_) {
        after = true;
        continue;
      }
      // The level is a single hexadecimal digit, so level 10 stands in the file as A.
      if (after) out.push_back({std::stoi(l.substr(0, 1), nullptr, 16), text});
    }
    return out;
  }
  // Gives the level of the first line with exactly this text, or -1 if there is none, which no
  // logged level can equal.
  int Find(const std::string& text) const {
    for (const auto& l : Lines())
      if (l.text == text) return l.level;
    return -1;
  }

 private:
  // Shared by all captures, so each mark in the common log file is different and an older one
  // cannot be taken for the current one.
  static inline int counter_ = 0;
  std::string mark_;
};

// A task whose body the test chooses; AddRef and Release only count.
class TTestTask : public TObject, public IDispatchTask {
  FERLO_CLASS(TTestTask, TObject)
 public:
  explicit TTestTask(std::function<void(platform::Thread*)> body = nullptr) : body_(std::move(body)) {}
  // Follows the COM rules: a granted interface is returned with a reference added, an unknown one
  // gives a null pointer and E_NOINTERFACE.
  HRESULT QueryInterface(const TGUID& iid, void** obj) override {
    if (iid == IID_IDispatchTask || iid == IID_IUnknown) {
      *obj = static_cast<IDispatchTask*>(this);
      AddRef();
      return S_OK;
    }
    *obj = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  // Reaching zero frees nothing, so a task can be a local of the test and its count can still be
  // read afterwards.
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  // Takes its snapshots before the body and counts the run after it. A test that has seen runs go
  // up knows that the body has finished, and a body that throws is not counted.
  void Process(platform::Thread* thread) override {
    seenThread = thread;
    refsInside = refs.load();
    if (body_) body_(thread);
    ++runs;
  }

  std::atomic<int> refs{0};
  std::atomic<int> runs{0};
  // The reference count seen during Process; 1 shows that the dispatcher holds the task while it
  // runs.
  std::atomic<int> refsInside{0};
  std::atomic<platform::Thread*> seenThread{nullptr};

 private:
  std::function<void(platform::Thread*)> body_;
};

// Tasks that hold their thread until opened, or until the pool shuts down as
// real network tasks do.
class Gate {
 public:
  void Open() { open_.Set(); }
  // Returns when the gate opens, when the thread's pool shuts down, or after ten seconds at the
  // latest. With a thread that is not a pool thread, only the gate and the time limit count.
  void Pass(platform::Thread* thread) {
    ++inside_;
    std::vector<platform::Event*> waits{&open_};
    if (auto* pt = dynamic_cast<TPoolThread*>(thread)) waits.push_back(&pt->Pool()->TerminateEvent());
    platform::WaitAny(waits, 10000);
  }
  // Counts arrivals and does not go down when a task leaves, so it can be compared with the number
  // of tasks dispatched.
  int Inside() const { return inside_.load(); }

 private:
  // Stays set once opened, so one Open releases all the tasks waiting now and lets later ones
  // straight through.
  platform::Event open_{true, false};
  std::atomic<int> inside_{0};
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  void TearDown() override { FinalizeDispatcher(); }
};

// ---------------------------------------------------------------- TThreadPool

TEST_F(ThreadPoolTest, NewThreadsUpToTheLimitThenIdleOnesAreReused) {
  Watchdog dog(20s, "thread pool test");
  std::mutex m;
  std::vector<uint32_t> ran;
  std::atomic<int> done{0};
  TThreadPool pool;  // 8, no waiting first
  pool.SetOnProcess([&](TPoolThread* t, void* param) {
    std::lock_guard<std::mutex> g(m);
    ran.push_back(platform::CurrentThreadId());
    EXPECT_EQ(param, &pool);
    EXPECT_TRUE(t->Busy());
    ++done;
  });
  for (int i = 1; i <= 12; ++i) {
    pool.DispatchTask(&pool);
    // The next task is dispatched only when the last thread is idle again. Without waiting for
    // idle threads first, the pool still adds a thread each time: the idle count is 3 after the
    // third task and stays 8 from the eighth to the twelfth.
    ASSERT_TRUE(WaitUntil([&] { return done.load() == i && pool.IdleThreads().Count() == std::min(i, 8); }));
  }
  EXPECT_EQ(pool.GetThreadCount(), 8);
  std::set<uint32_t> distinct(ran.begin(), ran.end());
  EXPECT_EQ(distinct.size(), 8u) << "a new thread for each of the first 8, then reuse";
  // Tasks 9 to 12 must have run on threads that were there already.
  for (int i = 8; i < 12; ++i) EXPECT_TRUE(distinct.count(ran[i]));
}

TEST_F(ThreadPoolTest, WaitingForIdleFirstReusesOneThread) {
  Watchdog dog(20s, "thread pool test");
  std::set<uint32_t> ids;
  std::mutex m;
  std::atomic<int> done{0};
  TThreadPool pool;
  // The opposite of the test before: an idle thread is taken before a new one is made, so five
  // tasks in a row share one thread.
  pool.SetWaitForIdleFirst(true);
  pool.SetOnProcess([&](TPoolThread*, void*) {
    std::lock_guard<std::mutex> g(m);
    ids.insert(platform::CurrentThreadId());
    ++done;
  });
  for (int i = 1; i <= 5; ++i) {
    pool.DispatchTask(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return done.load() == i && pool.IdleThreads().Count() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.GetThreadCount(), 1);
}

TEST_F(ThreadPoolTest, LoweringTheLimitLetsLaterThreadsGo) {
  Watchdog dog(20s, "thread pool test");
  Gate gate;
  TThreadPool pool;
  pool.SetOnProcess([&](TPoolThread* t, void*) { gate.Pass(t); });
  for (int i = 0; i < 4; ++i) pool.DispatchTask(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return gate.Inside() == 4; }));
  EXPECT_EQ(pool.GetThreadCount(), 4);
  // The limit drops while four tasks are running. None of them is cut off; after the gate opens,
  // two threads end instead of becoming idle, and two stay.
  pool.SetMaxThreads(2);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.LiveThreadCount() == 2; }));
  EXPECT_EQ(pool.GetThreadCount(), 2);
  EXPECT_TRUE(WaitUntil([&] { return pool.IdleThreads().Count() == 2; }));
}

TEST_F(ThreadPoolTest, FreeIdleThreadsEndsThemAll) {
  Watchdog dog(20s, "thread pool test");
  // The number of threads in the process before the pool starts any, so that the real threads can
  // be counted and not just the pool's own records.
  const int before = Baseline();
  Gate gate;
  TThreadPool pool;
  pool.SetOnProcess([&](TPoolThread* t, void*) { gate.Pass(t); });
  for (int i = 0; i < 3; ++i) pool.DispatchTask(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return gate.Inside() == 3; }));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.IdleThreads().Count() == 3; }));
  // Exactly three more: the pool itself has no worker, only the dispatch queue has one.
  EXPECT_EQ(TaskCount(), before + 3);
  pool.FreeIdleThreads();
  EXPECT_TRUE(WaitUntil([&] { return pool.LiveThreadCount() == 0; }));
  EXPECT_EQ(pool.GetThreadCount(), 0);
  EXPECT_TRUE(pool.IdleThreads().GetEmpty());
  // The pool's count can reach zero before the operating system has removed the threads, so this
  // has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= before; }));
}

TEST_F(ThreadPoolTest, DeactivatingLetsARunningTaskFinish) {
  Watchdog dog(20s, "thread pool test");
  const int before = Baseline();
  platform::Event release(true, false);
  std::atomic<bool> finished{false};
  std::atomic<bool> sawTerminate{false};
  std::atomic<int> started{0};
  TThreadPool pool;
  pool.SetOnProcess([&](TPoolThread* t, void* param) {
    ++started;
    // Only the second task is given a pointer, so only that one holds its thread; the first ends
    // at once and leaves an idle thread behind.
    if (param) {
      release.Wait(10000);  // ignores the shutdown on purpose
      sawTerminate = t->Terminated();
      finished = true;
    }
  });
  pool.DispatchTask(nullptr);  // becomes idle
  ASSERT_TRUE(WaitUntil([&] { return pool.IdleThreads().Count() == 1; }));
  pool.DispatchTask(&pool);  // N < 8: a second, busy thread
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  EXPECT_EQ(pool.GetThreadCount(), 2);
  // Deactivating drops both threads from the list but does not wait for the busy one, so
  // GetThreadCount is 0 while LiveThreadCount is still 1.
  pool.SetActive(false);  // returns while the task still runs
  EXPECT_FALSE(pool.Active());
  EXPECT_TRUE(pool.TerminateEvent().IsSet());
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(pool.GetThreadCount(), 0) << "both are out of the list";
  EXPECT_EQ(pool.LiveThreadCount(), 1) << "the idle one has ended, the busy one runs on";
  // Set only after the checks above, since they depend on the second task still running.
  release.Set();
  EXPECT_TRUE(WaitUntil([&] { return pool.LiveThreadCount() == 0; }));
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(sawTerminate.load());
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= before; }));
  // Active again, it works as before.
  pool.SetActive(true);
  EXPECT_FALSE(pool.TerminateEvent().IsSet());
  pool.DispatchTask(nullptr);
  EXPECT_TRUE(WaitUntil([&] { return started.load() == 3; }));
}

TEST_F(ThreadPoolTest, DestroyingThePoolWaitsForRunningTasks) {
  Watchdog dog(20s, "thread pool test");
  const int before = Baseline();
  std::atomic<int> finished{0};
  {
    // Declared before the pool so that it outlives it: the destructor waits for tasks that are
    // still using the gate.
    Gate gate;
    TThreadPool pool;
    pool.SetOnProcess([&](TPoolThread* t, void*) {
      gate.Pass(t);  // the shutdown's terminate event lets it go
      // Keeps each task busy for a moment after the terminate event, so a destructor that did not
      // wait would leave finished below 5.
      std::this_thread::sleep_for(20ms);
      ++finished;
    });
    for (int i = 0; i < 5; ++i) pool.DispatchTask(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return gate.Inside() == 5; }));
  }
  EXPECT_EQ(finished.load(), 5);
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= before; }));
}

TEST_F(ThreadPoolTest, ConcurrentDispatchShutdownAndIdleFreeingStaySound) {
  // Dispatchers, shutdowns and idle freeing racing each other: every thread is
  // accounted for and nothing is touched after it is gone (the sanitizers watch).
  Watchdog dog(30s, "thread pool test");
  const int before = Baseline();
  std::atomic<int> ran{0}, dispatched{0}, refused{0}, chaosRounds{0};
  std::atomic<bool> stop{false};
  {
    TThreadPool pool(4);
    pool.SetWaitForIdleFirst(true);
    // A short wait for an idle thread makes the dispatchers move often between reusing a thread
    // and creating one.
    pool.SetThreadWaitTimeout(5);
    pool.SetOnProcess([&](TPoolThread*, void*) {
      if (++ran % 5 == 0) std::this_thread::sleep_for(1ms);
    });
    std::vector<std::thread> dispatchers;
    for (int i = 0; i < 3; ++i)
      dispatchers.emplace_back([&] {
        while (!stop.load()) {
          try {
            pool.DispatchTask(nullptr);
            // Counted only when DispatchTask returned normally; a call that meets the pool while
            // it is inactive raises and goes to refused instead.
            ++dispatched;
          } catch (const EThreadPool&) {
            ++refused;
            std::this_thread::sleep_for(1ms);
          }
        }
      });
    std::thread chaos([&] {
      for (int i = 0; !stop.load(); ++i) {
        // Rounds 0, 3, 6 and so on shut the pool down and start it again, the others free idle
        // threads. Both halves of the restart are in the same round, so the pool is active when
        // the loop ends.
        if (i % 3 == 0) {
          pool.SetActive(false);
          pool.SetActive(true);
        } else {
          pool.FreeIdleThreads();
        }
        ++chaosRounds;
        std::this_thread::sleep_for(3ms);
      }
    });
    // A fixed amount of racing, however fast the machine is.
    EXPECT_TRUE(WaitUntil([&] { return dispatched.load() >= 2000 && chaosRounds.load() >= 60; }, 20s));
    stop = true;
    for (auto& t : dispatchers) t.join();
    chaos.join();
    EXPECT_TRUE(pool.Active());
  }
  EXPECT_GT(dispatched.load(), 0);
  // Not an equality, because a shutdown may drop a task that had been accepted. Both counters are
  // final here: the dispatchers are joined and the pool is destroyed.
  EXPECT_LE(ran.load(), dispatched.load());
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= before; }));
}

TEST_F(ThreadPoolTest, ATaskMayDestroyItsOwnPool) {
  Watchdog dog(20s, "thread pool test");
  const int before = Baseline();
  std::atomic<bool> deleted{false};
  Gate gate;
  // Made with new because one of its own tasks deletes it.
  auto* pool = new TThreadPool;
  pool->SetOnProcess([&](TPoolThread* t, void* param) {
    if (param) {
      delete pool;  // waits for the other task, not for itself
      deleted = true;
    } else {
      gate.Pass(t);
    }
  });
  pool->DispatchTask(nullptr);
  // The other task has to be inside before the deletion starts, so that the destructor has
  // something to wait for. The gate is never opened; the shutdown lets that task go.
  ASSERT_TRUE(WaitUntil([&] { return gate.Inside() == 1; }));
  // The address serves only as a non-null parameter, which selects the deleting branch.
  pool->DispatchTask(&deleted);
  ASSERT_TRUE(WaitUntil([&] { return deleted.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= before; }));
}

TEST_F(ThreadPoolTest, TimeOutAndTerminatedPoolRaise) {
  Watchdog dog(20s, "thread pool test");
  TThreadPool pool;
  // The cases share one pool and run in this order: the first needs it active and without threads,
  // the other two deactivate it themselves.
  const struct {
    std::function<void()> act;
    std::string message;
    std::string className;
  } cases[] = {
      {[&] { pool.WaitForCachedThread(20, true); }, "TimeOut waiting for a free thread", "EThreadPoolTimeOut"},
      {[&] {
         pool.SetActive(false);
         // The last argument turns off the exception for a time-out only. A terminated pool raises
         // all the same, and at once despite the infinite wait.
         pool.WaitForCachedThread(platform::kInfinite, false);
       },
       "Cannot dispatch on a terminated pool.", "EThreadPoolTimeOut"},
      {[&] {
         pool.SetActive(false);
         pool.SetWaitForIdleFirst(true);
         pool.DispatchTask(nullptr);
       },
       "Cannot dispatch on a terminated pool.", "EThreadPoolTimeOut"},
  };
  for (const auto& c : cases) {
    try {
      c.act();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EThreadPool& e) {
      EXPECT_EQ(e.Message(), c.message);
      // The handler catches the base class, so the class name is what shows that the derived
      // time-out class was raised.
      EXPECT_STREQ(e.ClassName(), c.className.c_str());
      EXPECT_NE(dynamic_cast<const Exception*>(&e), nullptr);
    }
  }
  // Without raising, a time-out is simply no thread.
  pool.SetActive(true);
  auto start = Clock::now();
  EXPECT_EQ(pool.WaitForCachedThread(30, false), nullptr);
  EXPECT_GE(Clock::now() - start, 25ms);
}

// Fails as std::thread does when the system has no thread to give, so the path without a thread
// can be tested without using up the machine's threads.
class TFailingPool : public TThreadPool {
 public:
  TPoolThread* DoCreateThread(void*) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
};

TEST_F(ThreadPoolTest, NoThreadToBeHadRaisesEThreadPool) {
  TFailingPool pool;
  try {
    pool.DispatchTask(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const EThreadPoolTimeOut&) {
    ADD_FAILURE() << "wrong class";
  } catch (const EThreadPool& e) {
    EXPECT_EQ(e.Message(), "Dispatch: Cannot create thread.");
    EXPECT_STREQ(e.ClassName(), "EThreadPool");
  }
  // The failed creation must not leave a thread counted as alive, since a shutdown waits for
  // those.
  EXPECT_EQ(pool.LiveThreadCount(), 0);
}

TEST_F(ThreadPoolTest, ExceptionsEscapingATaskEndOnlyThatThread) {
  Watchdog dog(20s, "thread pool test");
  std::mutex m;
  std::vector<std::string> handled;
  std::atomic<int> calls{0};
  TThreadPool pool;
  pool.SetOnException([&](TPoolThread* t, const Exception& e) {
    std::lock_guard<std::mutex> g(m);
    // Also records whether the thread still counts as busy when the handler is called.
    handled.push_back(std::string(e.ClassName()) + ": " + e.Message() + (t->Busy() ? " busy" : ""));
  });
  pool.SetOnProcess([&](TPoolThread*, void* param) {
    ++calls;
    // The pointers 1 and 2 are only labels that choose the exception and are never dereferenced.
    if (param == reinterpret_cast<void*>(1)) throw EConvertError("bad number");
    if (param == reinterpret_cast<void*>(2)) throw std::runtime_error("not ours");
  });
  pool.DispatchTask(reinterpret_cast<void*>(1));
  // The count falls to zero because an escaping exception ends the thread, so the next task needs
  // a new one.
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1 && pool.LiveThreadCount() == 0; }));
  pool.DispatchTask(reinterpret_cast<void*>(2));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2 && pool.LiveThreadCount() == 0; }));
  EXPECT_EQ(pool.GetThreadCount(), 0);
  {
    std::lock_guard<std::mutex> g(m);
    // One entry for two exceptions: the handler is given those derived from Exception, while a
    // plain std::runtime_error ends its thread without reaching it.
    EXPECT_EQ(handled, std::vector<std::string>{"EConvertError: bad number busy"});
  }
  // The pool carries on.
  pool.DispatchTask(nullptr);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() == 3 && pool.IdleThreads().Count() == 1; }));
}

TEST_F(ThreadPoolTest, WithoutAHandlerExceptionsGoToTheApplication) {
  {
    std::lock_guard<std::mutex> g(g_boxLock);
    g_boxes.clear();
  }
  TThreadPool pool;
  // A full stop is added only where the message has none, so "Not a number" gets one and "Ends
  // with a stop." stays as it is. EAbort shows no box.
  pool.HandleException(nullptr, EConvertError("Not a number"));
  pool.HandleException(nullptr, EAbort());  // silent
  pool.HandleException(nullptr, EConvertError("Ends with a stop."));
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Not a number.", "Ends with a stop."}));
}

// ---------------------------------------------------------------- dispatch queue

TEST_F(ThreadPoolTest, DispatchQueueLifecycleAndUniqueTasks) {
  Watchdog dog(20s, "thread pool test");
  const int before = Baseline();
  {
    std::atomic<int> runs{0};
    std::atomic<bool> onPool{false};
    TTestTask a, b;
    TThreadPoolDispatchQueue q;
    EXPECT_FALSE(q.GetActive());
    EXPECT_TRUE(q.StopEvent().IsSet());
    EXPECT_FALSE(q.HasWorker());
    EXPECT_EQ(q.Priority(), platform::tpHighest);
    q.SetOnProcessTask([&](TObject* thread, TObject*) {
      // Shows that the task was handed to a pool thread and did not run on the queue's worker.
      onPool = dynamic_cast<TPoolThread*>(thread) != nullptr;
      ++runs;
    });
    EXPECT_TRUE(q.AddUniqueTask(&a));
    // Refused because a is still waiting in the queue. With b added once each way, the queue holds
    // a, b, b, which makes three.
    EXPECT_FALSE(q.AddUniqueTask(&a));
    EXPECT_TRUE(q.AddUniqueTask(&b));
    q.AddTask(&b);  // the plain form queues twice
    EXPECT_EQ(q.Tasks().Count(), 3);
    EXPECT_FALSE(q.HasWorker()) << "inactive: no worker, so nothing runs";
    EXPECT_EQ(runs.load(), 0);
    q.SetActive(true);
    EXPECT_TRUE(q.GetActive());
    EXPECT_TRUE(q.HasWorker());
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 3; }));
    EXPECT_TRUE(onPool.load());
    // Stop and start quickly, over and over: a worker is always there after.
    for (int i = 0; i < 20; ++i) {
      // The old worker may still be on its way out when the queue is activated again; the task
      // added after the loop shows that one is there to serve it.
      q.SetActive(false);
      q.SetActive(true);
    }
    q.AddTask(&a);
    EXPECT_TRUE(WaitUntil([&] { return runs.load() == 4; }));
    EXPECT_TRUE(q.HasWorker());
    q.SetActive(false);
    EXPECT_FALSE(q.GetActive());
    EXPECT_TRUE(WaitUntil([&] { return !q.HasWorker(); })) << "the worker ends at its next wake-up";
    // Tasks queued while inactive are dropped by FreeTasks, not run.
    q.AddTask(&a);
    q.AddTask(&b);
    q.FreeTasks();
    EXPECT_EQ(q.Tasks().Count(), 0);
    EXPECT_FALSE(q.GetActive()) << "the activity is restored";
    q.SetActive(true);
    // What FreeTasks dropped never runs: a task queued now is the next to run.
    q.AddTask(&b);
    // Tasks that survived FreeTasks would run before this one and push the count past 5, so the
    // wait accepts more and the next line then demands exactly 5.
    ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 5; }));
    EXPECT_EQ(runs.load(), 5);
    q.AddTask(&a);  // left waiting for the destructor
    q.SetPriority(platform::tpLower);
    EXPECT_EQ(q.Priority(), platform::tpLower);
  }
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= before; }));
}

// Lets tasks run on the worker itself and records what FreeTask is given, so the test can see
// which tasks were dropped.
class TInlineQueue : public TThreadPoolDispatchQueue {
 public:
  bool CanProcessInline(TObject*) override { return true; }
  std::vector<TObject*> freed;
  void FreeTask(TObject* task) override { freed.push_back(task); }
};

TEST_F(ThreadPoolTest, InlineTasksRunOnTheWorkerWithoutAThread) {
  Watchdog dog(20s, "thread pool test");
  std::atomic<bool> noThread{false};
  std::atomic<int> runs{0};
  TTestTask a;
  TInlineQueue q;
  q.SetOnProcessTask([&](TObject* thread, TObject*) {
    // A task run inline gets a null thread, and the pool stays without threads.
    noThread = thread == nullptr;
    ++runs;
  });
  q.AddTask(&a);
  q.Resume();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  EXPECT_TRUE(noThread.load());
  EXPECT_EQ(q.Pool().GetThreadCount(), 0);
  // With the queue suspended the next task stays where it is until FreeTasks passes it to
  // FreeTask.
  q.Suspend();
  q.AddTask(&a);
  q.FreeTasks();
  ASSERT_EQ(q.freed.size(), 1u);
  EXPECT_EQ(q.freed[0], &a);
}

TEST_F(ThreadPoolTest, IdleExceptionsGoToHandleException) {
  {
    std::lock_guard<std::mutex> g(g_boxLock);
    g_boxes.clear();
  }
  TThreadPoolDispatchQueue q;
  int calls = 0;
  q.SetOnIdle([&](TObject* sender) {
    EXPECT_EQ(sender, &q);
    if (++calls == 1) throw EConvertError("idle failed");
  });
  // Called directly, so the handler runs on the test's own thread and calls needs no lock. The
  // first call throws and ends in a message box; the second shows that the handler is still in
  // place.
  q.DoIdle();
  q.DoIdle();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"idle failed."});
}

// ---------------------------------------------------------------- dispatcher

TEST_F(ThreadPoolTest, OnlyDispatchTasksAreDispatched) {
  // Does not implement IDispatchTask, so the dispatcher ignores it just as it ignores null.
  TObject plain;
  DispatchTask(nullptr);
  DispatchTask(&plain);
  DispatchUniqueTask(&plain);
  EXPECT_EQ(Dispatcher(), nullptr) << "nothing was created for them";
  // An interval of 0 or an empty callback means no callback, and asking for that does not create a
  // dispatcher either.
  SetDispatcherIdleCallback(0, [](TThreadPoolDispatchQueue*, void*) {}, nullptr);
  SetDispatcherIdleCallback(5, nullptr, nullptr);
  EXPECT_EQ(Dispatcher(), nullptr);
}

TEST_F(ThreadPoolTest, DispatchedTaskRunsOnAPoolThreadHoldingAReference) {
  Watchdog dog(20s, "thread pool test");
  const int before = Baseline();
  TTestTask task;
  DispatcherGuard guard;
  DispatchTask(&task);
  ASSERT_TRUE(WaitUntil([&] { return task.runs.load() == 1; }));
  EXPECT_EQ(task.refsInside.load(), 1) << "AddRef before Process";
  EXPECT_TRUE(WaitUntil([&] { return task.refs.load() == 0; })) << "Release after";
  EXPECT_NE(dynamic_cast<TPoolThread*>(task.seenThread.load()), nullptr);
  ASSERT_NE(Dispatcher(), nullptr);
  // Belongs to the dispatcher, so the pointer must not be used after FinalizeDispatcher below.
  TThreadPoolDispatchQueue* q = Dispatcher()->Queue();
  EXPECT_TRUE(q->GetActive());
  // The dispatcher sets its pool up to look for an idle thread for 10 ms before it makes a new
  // one.
  EXPECT_TRUE(q->Pool().WaitForIdleFirst());
  EXPECT_EQ(q->Pool().ThreadWaitTimeout(), 10u);
  EXPECT_EQ(q->Pool().MaxThreads(), 8);
  // Reused while tasks keep coming.
  ASSERT_TRUE(WaitUntil([&] { return q->Pool().IdleThreads().Count() == 1; }));
  DispatchTask(&task);
  ASSERT_TRUE(WaitUntil([&] { return task.runs.load() == 2; }));
  EXPECT_EQ(q->Pool().GetThreadCount(), 1);
  FinalizeDispatcher();
  // Finalizing removes the dispatcher altogether; the next DispatchTask creates a new one with its
  // own queue and threads.
  EXPECT_EQ(Dispatcher(), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= before; })) << "worker and pool thread gone";
  // A later dispatch starts afresh.
  DispatchTask(&task);
  EXPECT_TRUE(WaitUntil([&] { return task.runs.load() == 3; }));
}

TEST_F(ThreadPoolTest, TenTasksAtOnceThenEightKeptThenIdleTickFreesThem) {
  Watchdog dog(20s, "thread pool test");
  const int before = Baseline();
  Gate gate;
  std::vector<std::unique_ptr<TTestTask>> tasks;
  for (int i = 0; i < 10; ++i)
    tasks.push_back(std::make_unique<TTestTask>([&](platform::Thread* t) { gate.Pass(t); }));
  DispatcherGuard guard;
  for (auto& t : tasks) DispatchTask(t.get());
  // All ten get in although the limit is 8. No thread becomes idle while the gate is shut, so each
  // wait for one times out and a new thread is made; the limit decides only how many are kept
  // afterwards.
  ASSERT_TRUE(WaitUntil([&] { return gate.Inside() == 10; }));
  TThreadPool& pool = Dispatcher()->Queue()->Pool();
  EXPECT_EQ(pool.GetThreadCount(), 10) << "none became idle: more than 8";
  EXPECT_EQ(TaskCount(), before + 11);  // and the worker
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.LiveThreadCount() == 8; }));
  EXPECT_TRUE(WaitUntil([&] { return pool.IdleThreads().Count() == 8; }));
  EXPECT_EQ(pool.GetThreadCount(), 8);
  for (auto& t : tasks) EXPECT_TRUE(WaitUntil([&] { return t->runs.load() == 1; }));
  // The idle tick, 2 seconds after the last task, frees every idle thread.
  auto opened = Clock::now();
  // The worker has to find the queue empty for two seconds before its idle tick comes, so four
  // seconds leave room for it.
  ASSERT_TRUE(WaitUntil([&] { return pool.LiveThreadCount() == 0; }, 4000ms));
  EXPECT_GE(Clock::now() - opened, 1500ms);
  EXPECT_EQ(pool.GetThreadCount(), 0);
  // The one thread left over is the queue's worker, which lives until the dispatcher is finalized.
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= before + 1; }));
}

TEST_F(ThreadPoolTest, DispatchUniqueTaskQueuesOnce) {
  Watchdog dog(20s, "thread pool test");
  Gate gate;
  TTestTask blocker([&](platform::Thread* t) { gate.Pass(t); });
  TTestTask task, marker;
  DispatcherGuard guard;
  // With the only thread busy and no other allowed, the worker waits in the
  // dispatch and later tasks stay in the queue.
  DispatchTask(&blocker);
  ASSERT_TRUE(WaitUntil([&] { return gate.Inside() == 1; }));
  TThreadPoolDispatchQueue* q = Dispatcher()->Queue();
  // A limit of 1 with an endless wait keeps the worker from adding a second thread when its wait
  // runs out.
  q->Pool().SetMaxThreads(1);
  q->Pool().SetThreadWaitTimeout(platform::kInfinite);
  DispatchTask(&task);
  // An empty queue means that the worker has taken the task and now stands waiting for the thread
  // with it.
  ASSERT_TRUE(WaitUntil([&] { return q->Tasks().Count() == 0; }));
  // The task in the worker's hands no longer counts as queued, so this call adds it, while the one
  // after it is refused. The running blocker is not queued either and is added, which makes two.
  DispatchUniqueTask(&task);
  DispatchUniqueTask(&task);
  DispatchUniqueTask(&blocker);
  EXPECT_EQ(q->Tasks().Count(), 2);
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return task.runs.load() == 2 && blocker.runs.load() == 2; }));
  // The one thread runs in order: once a task dispatched now has run, no
  // third run of the unique one is still to come.
  DispatchTask(&marker);
  EXPECT_TRUE(WaitUntil([&] { return marker.runs.load() == 1; }));
  EXPECT_EQ(task.runs.load(), 2);
  EXPECT_EQ(q->Pool().GetThreadCount(), 1) << "one thread did it all";
}

TEST_F(ThreadPoolTest, ExceptionInATaskIsLoggedAndThePoolThreadCarriesOn) {
  Watchdog dog(20s, "thread pool test");
  std::atomic<uint32_t> first{0}, second{0};
  TTestTask bad([&](platform::Thread*) {
    first = platform::CurrentThreadId();
    throw EConvertError("'x' is not a valid integer value");
  });
  TTestTask good([&](platform::Thread*) { second = platform::CurrentThreadId(); });
  LogCapture log(0);
  // Declared after the log capture and so destroyed first: the dispatcher's threads are gone
  // before the log is switched off.
  DispatcherGuard guard;
  DispatchTask(&bad);
  // A body that throws does not raise runs, so the test waits for the thread to become idle
  // instead.
  ASSERT_TRUE(WaitUntil([&] { return Dispatcher()->Queue()->Pool().IdleThreads().Count() == 1; }));
  EXPECT_EQ(bad.refs.load(), 0) << "released despite the exception";
  DispatchTask(&good);
  ASSERT_TRUE(WaitUntil([&] { return good.runs.load() == 1; }));
  EXPECT_EQ(first.load(), second.load()) << "the same thread ran the next task";
  EXPECT_EQ(log.Find("TDispatcher.HandleException: EConvertError"), 0);
}

TEST_F(ThreadPoolTest, FinalizeEndsEveryThreadAndDropsWaitingTasks) {
  Watchdog dog(20s, "thread pool test");
  const int before = Baseline();
  Gate gate;
  std::atomic<bool> finishedInside{false};
  TTestTask running([&](platform::Thread* t) {
    gate.Pass(t);  // let go by the terminate event, as a connection would be
    finishedInside = true;
  });
  TTestTask waiting;
  DispatcherGuard guard;
  DispatchTask(&running);
  ASSERT_TRUE(WaitUntil([&] { return gate.Inside() == 1; }));
  TThreadPoolDispatchQueue* q = Dispatcher()->Queue();
  // Holds the worker in the dispatch as in the test before, so one task waits there and another in
  // the queue when the shutdown comes.
  q->Pool().SetMaxThreads(1);
  q->Pool().SetThreadWaitTimeout(platform::kInfinite);
  DispatchTask(&waiting);  // the worker waits for a free thread with it
  ASSERT_TRUE(WaitUntil([&] { return q->Tasks().Count() == 0; }));
  DispatchTask(&waiting);  // and this one waits in the queue
  EXPECT_EQ(q->Tasks().Count(), 1);
  FinalizeDispatcher();
  EXPECT_TRUE(finishedInside.load()) << "finalizing waited for the running task";
  EXPECT_EQ(running.runs.load(), 1);
  EXPECT_EQ(running.refs.load(), 0);
  // Neither of its two dispatches ran: both the one held by the worker and the one in the queue
  // were dropped.
  EXPECT_EQ(waiting.runs.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= before; }));
}

TEST_F(ThreadPoolTest, TasksReachTheMainThreadAlsoWhileItShutsTheDispatcherDown) {
  Watchdog dog(20s, "thread pool test");
  ASSERT_TRUE(platform::IsMainThread());
  platform::InitSynchronize();
  const uint32_t main = platform::CurrentThreadId();
  std::atomic<uint32_t> firstOn{0}, lastOn{0};
  std::atomic<bool> inside{false};
  TTestTask task([&](platform::Thread* t) {
    // Synchronize runs the call on the main thread and blocks this thread until it is done, so the
    // main thread has to keep serving calls.
    t->Synchronize([&] { firstOn = platform::CurrentThreadId(); });
    inside = true;
    // A connection winding down reports once more to the user interface.
    auto* pt = dynamic_cast<TPoolThread*>(t);
    // Puts the second call into the shutdown, when the main thread is itself waiting for this
    // task. If it did not serve calls there, the two would wait for each other.
    pt->Pool()->TerminateEvent().Wait(10000);
    t->Synchronize([&] { lastOn = platform::CurrentThreadId(); });
  });
  DispatcherGuard guard;
  DispatchTask(&task);
  auto end = Clock::now() + 5s;
  // The main thread handles its messages in steps of 20 ms, because the first Synchronize can
  // finish only while it does.
  while (!inside.load() && Clock::now() < end) {
    platform::WaitMessage(20);
    platform::ProcessMessages();
  }
  ASSERT_TRUE(inside.load());
  EXPECT_EQ(firstOn.load(), main);
  FinalizeDispatcher();  // waits for the task, serving its call meanwhile
  EXPECT_EQ(lastOn.load(), main);
  EXPECT_EQ(task.runs.load(), 1);
}

TEST_F(ThreadPoolTest, IdleCallbackRunsAtEveryIdleTick) {
  Watchdog dog(20s, "thread pool test");
  std::mutex m;
  std::vector<Clock::time_point> ticks;
  std::atomic<TThreadPoolDispatchQueue*> seenQueue{nullptr};
  std::atomic<void*> seenData{nullptr};
  int data = 0;
  DispatcherGuard guard;
  auto start = Clock::now();
  SetDispatcherIdleCallback(
      2,
      [&](TThreadPoolDispatchQueue* queue, void* d) {
        seenQueue = queue;
        seenData = d;
        std::lock_guard<std::mutex> g(m);
        ticks.push_back(Clock::now());
      },
      &data);
  ASSERT_NE(Dispatcher(), nullptr) << "registration creates the dispatcher";
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(m);
        return ticks.size() >= 2;
      },
      6000ms));
  // The callback may still add ticks, so they are read under the lock. The lock is declared after
  // the guard and released before the dispatcher is finalized, so a callback waiting for it cannot
  // hold the shutdown up.
  std::lock_guard<std::mutex> g(m);
  // A little under the two seconds of a tick, to allow for timer rounding.
  EXPECT_GE(ticks[0] - start, 1800ms);
  EXPECT_GE(ticks[1] - ticks[0], 1800ms);
  EXPECT_LT(ticks[1] - ticks[0], 3000ms);
  EXPECT_EQ(seenQueue.load(), Dispatcher()->Queue());
  EXPECT_EQ(seenData.load(), &data);
}

TEST_F(ThreadPoolTest, IdleCallbackIntervalCountsTwoSecondTicks) {
  // ticks of the idle handler -> which of them call back, for an interval.
  const struct {
    // The interval is rounded up to whole ticks of two seconds: 3 s needs 2 ticks, 10 s needs 5,
    // and 11 s needs 6, so only tick 6 of the ten calls back. 1 s cannot be served faster than
    // every tick.
    int32_t seconds;
    std::vector<int> calls;  // 1-based tick numbers out of 10
  } cases[] = {
      {2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {3, {2, 4, 6, 8, 10}},
      {4, {2, 4, 6, 8, 10}},
      {10, {5, 10}},
      {11, {6}},
  };
  for (const auto& c : cases) {
    TDispatcher d;
    std::vector<int> calls;
    int tick = 0;
    d.SetIdleCallback(c.seconds, [&](TThreadPoolDispatchQueue* q, void* data) {
      EXPECT_EQ(q, d.Queue());
      EXPECT_EQ(data, &calls);
      calls.push_back(tick);
    }, &calls);
    EXPECT_EQ(d.IdleSeconds(), c.seconds);
    // Calls the idle handler by hand instead of waiting, so ten ticks take no time. The callback
    // reads tick by reference and so records the number of the current one.
    for (tick = 1; tick <= 10; ++tick) d.Idle(d.Queue());
    EXPECT_EQ(calls, c.calls) << c.seconds;
  }
  // Removing it clears the queue's idle handler.
  TDispatcher d;
  int calls = 0;
  d.SetIdleCallback(2, [&](TThreadPoolDispatchQueue*, void*) { ++calls; }, nullptr);
  d.Queue()->DoIdle();
  EXPECT_EQ(calls, 1);
  // Zero seconds removes the callback even though a function is given; the call below with an
  // interval but no function does the same, so the count stays 1.
  d.SetIdleCallback(0, [&](TThreadPoolDispatchQueue*, void*) { ++calls; }, nullptr);
  d.Queue()->DoIdle();
  d.SetIdleCallback(2, nullptr, nullptr);
  d.Queue()->DoIdle();
  EXPECT_EQ(calls, 1);
}

TEST_F(ThreadPoolTest, DebugLogLinesOfOneTaskAndTheShutdown) {
  Watchdog dog(20s, "thread pool test");
  TTestTask task;
  std::vector<LogLine> lines;
  DispatcherGuard guard;
  {
    // Level 10 is the highest in the tables below, so each expected line gets into the file.
    LogCapture log(10);
    DispatchTask(&task);
    ASSERT_TRUE(WaitUntil([&] { return Dispatcher() && Dispatcher()->Queue()->Pool().IdleThreads().Count() == 1; }));
    FinalizeDispatcher();
    // Threads that free themselves write their last lines after letting go.
    auto logged = [&](const std::string& text) {
      for (const auto& l : log.Lines())
        if (l.text == text) return true;
      return false;
    };
    EXPECT_TRUE(WaitUntil([&] { return logged("Leaving TDispatchQueueWorkerThread.Execute") && logged("TPoolThread.Destroy"); }, 3000ms));
    // Copied out because the capture ends with this block while the checks follow it.
    lines = log.Lines();
  }
  // Judges the first line with this text only, so a wrong level there fails even if a later line
  // has the right one.
  auto has = [&](const std::string& text, int level) {
    for (const auto& l : lines)
      if (l.text == text) return l.level == level;
    return false;
  };
  auto hasPrefix = [&](const std::string& prefix, int level) {
    for (const auto& l : lines)
      if (l.text.rfind(prefix, 0) == 0) return l.level == level;
    return false;
  };
  // The trail of one task on a new dispatcher. The pool has no idle thread yet, so the wait ends
  // with 258, which is WAIT_TIMEOUT, and a thread is created.
  const struct {
    const char* text;
    int level;
  } exact[] = {
      {"TThreadPoolDispatchQueue.SetActive = 1", 7},
      {"TThreadPoolDispatchQueue.Resume", 4},
      {"TThreadPoolDispatchQueue.CreateWorkerThread", 6},
      {"TDispatchQueueWorkerThread.Create", 6},
      {"TThreadPool.SetActive = 1", 4},
      {"Entering TDispatchQueueWorkerThread.Execute", 7},
      {"TThreadPoolDispatchQueue.AddTask", 4},
      {"TQueue.Push", 9},
      {"TQueue.Pop = 1", 9},
      {"TThreadPoolDispatchQueue.ProcessNextTask", 5},
      {"TThreadPool.DispatchTask", 7},
      {"TThreadPool.GetThreadCount = 0", 8},
      {"TThreadPool.DispatchTask.DoThreadWait(50)", 10},
      {"TThreadPool.WaitForCachedThread(50): WaitResult = 258", 7},
      {"Entering TThreadPool.CreateThread", 9},
      {"TPoolThread.Create", 8},
      {"TPoolThread.ReActivate", 7},
      {"Entering TPoolThread.Execute", 7},
      {"TPoolThread.AwaitData(-1) = 1", 9},
      {"TPoolThread.Execute: Data Available", 7},
      {"TThreadPoolDispatchQueue.DoProcessTask", 3},
      {"Entering TDispatcher.ProcessTask", 6},
      {"Leaving TDispatcher.ProcessTask", 6},
      {"TThreadPoolDispatchQueue.GetActive = 1", 10},
      {"TThreadPoolDispatchQueue.FreeTasks", 4},
      {"TThreadPool.SetActive = 0", 4},
      {"TThreadPool.FreeThreads", 4},
      {"TThreadPool.FreeThreads(Entered try/finally)", 6},
      {"TPoolThread: Calling OleUninitialize", 7},
      {"Leaving TPoolThread.Execute", 7},
      {"TPoolThread.Destroy", 8},
      {"Leaving TDispatchQueueWorkerThread.Execute", 7},
  };
  for (const auto& e : exact) EXPECT_TRUE(has(e.text, e.level)) << e.text;
  // These lines go on with a value that differs from run to run, so only their beginning is
  // compared.
  const struct {
    const char* prefix;
    int level;
  } prefixed[] = {{"TThreadPool.CreateThread = ", 8}, {"TThreadPool.AddThread(", 8}, {"TThreadPool.RequeueThread(", 7}};
  for (const auto& p : prefixed) EXPECT_TRUE(hasPrefix(p.prefix, p.level)) << p.prefix;
  // The idle thread at the shutdown either ended by itself or was waited for.
  EXPECT_TRUE(has("TThreadPool.RemoveThread", 6) || hasPrefix("TThreadPool.FreeThreads(Freeing thread ", 8));
  // The thread identifiers are eight hexadecimal digits.
  for (const auto& l : lines)
    if (l.text.rfind("TThreadPool.CreateThread = ", 0) == 0) {
      // The prefix has 27 characters, so a total of 35 leaves exactly eight for the identifier.
      EXPECT_EQ(l.text.size(), 27u + 8u) << l.text;
    }
}

}  // namespace
}  // namespace ferlo
