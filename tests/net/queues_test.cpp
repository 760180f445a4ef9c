/*
 * Checks two growing ring buffers: TQueue, which holds pointers, and TDataQueue, which holds bytes
 * and also hands them out as lines. The pointer tests turn small numbers into entries with P and
 * read them back with Drain; the byte tests use ReadAll and Lines. These helpers take out what
 * they return, so a capacity or count checked afterwards describes the queue after reading. Many
 * cases first move the ring's start forward, because order and growth are hardest to keep when the
 * contents wrap round the end. Both queues are also run with threads on either side.
 */
#include "net/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "rtl/debug_log.h"
#include "support/pattern.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace ferlo {
namespace {

using test::Pattern;

// Makes an entry from a number. The pointers are never dereferenced, and the tests number from 1
// because null is what a failed Pop leaves.
void* P(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Empties the queue and returns the entries as numbers in the order they came out.
std::vector<uintptr_t> Drain(TQueue& q) {
  std::vector<uintptr_t> out;
  void* p;
  while (q.Pop(p)) out.push_back(reinterpret_cast<uintptr_t>(p));
  return out;
}

// ---------------------------------------------------------------- TQueue

TEST(TQueueTest, GrowsByFourWhenFullAndKeepsOrder) {
  // pushes -> capacity: the ring starts at 4 and grows by 4 whenever a push fills it.
  const struct {
    int pushes;
    // The queue grows as soon as a push fills it, not at the next push: 3 pushes leave 4, the 4th
    // makes it 8 and the 8th makes it 12. Without a push nothing is allocated.
    int32_t capacity;
  } cases[] = {{0, 0}, {1, 4}, {3, 4}, {4, 8}, {5, 8}, {7, 8}, {8, 12}, {100, 104}, {1000, 1004}};
  for (const auto& c : cases) {
    TQueue q;
    for (int i = 1; i <= c.pushes; ++i) q.Push(P(i));
    EXPECT_EQ(q.Capacity(), c.capacity) << c.pushes;
    EXPECT_EQ(q.Count(), c.pushes);
    std::vector<uintptr_t> want;
    for (int i = 1; i <= c.pushes; ++i) want.push_back(i);
    EXPECT_EQ(Drain(q), want) << c.pushes;
    EXPECT_TRUE(q.GetEmpty());
    EXPECT_EQ(q.Capacity(), c.capacity) << "popping does not shrink";
  }
}

TEST(TQueueTest, GrowthOfAWrappedRingKeepsOrder) {
  TQueue q;
  uintptr_t next = 1, expect = 1;
  // Walk the ring round several times with 3 held, then fill it while wrapped.
  for (int round = 0; round < 10; ++round) {
    while (q.Count() < 3) q.Push(P(next++));
    void* p;
    ASSERT_TRUE(q.Pop(p));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), expect++);
  }
  // Ten rounds pushed 12 entries and popped 10, and the count never passed 3, so the ring was
  // never full and has not grown.
  EXPECT_EQ(q.Capacity(), 4);
  for (int i = 0; i < 10; ++i) q.Push(P(next++));
  EXPECT_EQ(q.Count(), 12);
  // Two entries were left and ten more make 12. On the way the ring fills at 4, 8 and 12 and grows
  // each time, to 16 in the end.
  EXPECT_EQ(q.Capacity(), 16);
  for (uintptr_t v : Drain(q)) EXPECT_EQ(v, expect++);
  // expect has caught up with next, so no entry is missing at the end.
  EXPECT_EQ(expect, next);
}

TEST(TQueueTest, PopOnEmptyGivesNull) {
  TQueue q;
  // Starts with a value that isn't null, to show that a failed Pop overwrites it. This is tried on
  // a queue never used and again on one that was emptied.
  void* p = P(7);
  EXPECT_FALSE(q.Pop(p));
  EXPECT_EQ(p, nullptr);
  q.Push(P(1));
  ASSERT_TRUE(q.Pop(p));
  p = P(7);
  EXPECT_FALSE(q.Pop(p));
  EXPECT_EQ(p, nullptr);
}

TEST(TQueueTest, PushUniqueInQueueAndRemoveAcrossTheWrap) {
  TQueue q;
  for (int i = 1; i <= 3; ++i) q.Push(P(i));
  void* p;
  q.Pop(p);
  q.Pop(p);
  q.Push(P(4));
  q.Push(P(5));  // ring of 4: entries 3,4,5 now wrap round the end
  EXPECT_TRUE(q.InQueue(P(3)));
  EXPECT_TRUE(q.InQueue(P(5)));
  EXPECT_FALSE(q.InQueue(P(1)));
  EXPECT_FALSE(q.PushUnique(P(5)));
  EXPECT_FALSE(q.PushUnique(P(3)));
  EXPECT_EQ(q.Count(), 3);
  // The fourth entry fills the ring while it is wrapped, so the removal below works on a ring that
  // has just grown.
  EXPECT_TRUE(q.PushUnique(P(6)));
  EXPECT_EQ(q.Count(), 4);
  // Takes an entry out of the middle; those behind it close the gap and keep their order.
  EXPECT_TRUE(q.Remove(P(4)));
  EXPECT_FALSE(q.Remove(P(4)));
  EXPECT_EQ(Drain(q), (std::vector<uintptr_t>{3, 5, 6}));
  // Only the first of equal entries goes.
  q.Push(P(9));
  q.Push(P(8));
  q.Push(P(9));
  EXPECT_TRUE(q.Remove(P(9)));
  EXPECT_EQ(Drain(q), (std::vector<uintptr_t>{8, 9}));
}

// The event is set exactly while the queue holds something. Each way of emptying it is tried: Pop,
// Remove and Clear.
TEST(TQueueTest, DataEventFollowsTheContents) {
  TQueue q;
  q.Push(P(1));
  platform::Event* e = q.GetDataEvent();
  EXPECT_TRUE(e->IsSet()) << "created signalled for a queue that holds entries";
  EXPECT_EQ(q.GetDataEvent(), e) << "one event per queue";
  q.Push(P(2));
  void* p;
  q.Pop(p);
  EXPECT_TRUE(e->IsSet()) << "still one entry";
  q.Pop(p);
  EXPECT_FALSE(e->IsSet());
  q.Push(P(3));
  EXPECT_TRUE(e->IsSet());
  q.Remove(P(3));
  EXPECT_FALSE(e->IsSet());
  q.Push(P(4));
  // Clear gives up the storage but not the event: e is still the queue's event, and the next push
  // sets it.
  q.Clear();
  EXPECT_FALSE(e->IsSet());
  EXPECT_EQ(q.Capacity(), 0);
  EXPECT_TRUE(q.GetEmpty());
  q.Push(P(5));
  EXPECT_EQ(q.Capacity(), 4);
  EXPECT_TRUE(e->IsSet());

  TQueue empty;
  EXPECT_FALSE(empty.GetDataEvent()->IsSet());
}

TEST(TQueueTest, EnterHoldsOffOtherThreads) {
  TQueue q;
  q.Enter();
  std::atomic<bool> pushed{false};
  // Zero means the thread hasn't started yet; the loop below waits for its real id before watching
  // it.
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = test::ThreadId();
    q.Push(P(1));
    pushed = true;
  });
  // Held off: the other thread blocks on the lock.
  while (tid.load() == 0) std::this_thread::yield();
  // Waiting until the thread is really blocked makes the next check mean something: without it,
  // pushed could be false just because the thread had not got that far.
  EXPECT_TRUE(test::WaitUntilBlocked(tid.load()));
  EXPECT_FALSE(pushed.load());
  q.Push(P(2));  // the lock is recursive for its holder
  q.Leave();
  t.join();
  EXPECT_TRUE(pushed.load());
  // 2 went in while the other thread was held off, so it comes before 1.
  EXPECT_EQ(Drain(q), (std::vector<uintptr_t>{2, 1}));
}

// Four producers push 20000 different numbers and three consumers share them. Each number must
// come out exactly once.
TEST(TQueueTest, ProducersAndConsumersWaitingOnTheEvent) {
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 3;
  TQueue q;
  platform::Event* data = q.GetDataEvent();
  platform::Event done(true, false);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&] {
      for (;;) {
        uint32_t r = platform::WaitAny({data, &done}, 5000);
        // done is set after the producers were joined, so an empty queue can't fill again and the
        // consumer may leave. If entries are left, it goes on to pop them.
        if (r == 1 && q.GetEmpty()) return;
        if (r == platform::kWaitTimeout) return;  // a hang fails the counts below
        void* p;
        // Another consumer may have taken everything since the wait ended. Pop then fails and the
        // thread simply waits again.
        while (q.Pop(p)) {
          // Entries run from 1 to 20000, so taking off 1 gives the index into seen.
          seen[reinterpret_cast<uintptr_t>(p) - 1]++;
          taken++;
        }
      }
    });
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerProducer; ++i) q.Push(P(t * kPerProducer + i + 1));
    });
  for (auto& t : producers) t.join();
  done.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kProducers * kPerProducer);
  // 0 would be a lost entry and 2 one that was handed out twice.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_FALSE(data->IsSet());
}

// ---------------------------------------------------------------- TDataQueue

std::string ReadAll(TDataQueue& q) {
  // Sizes the buffer by the count and then cuts it to what Read returned, so a short read would
  // show in the comparison.
  std::string out(static_cast<size_t>(q.Count()), '\0');
  out.resize(static_cast<size_t>(q.Read(out.data(), static_cast<int32_t>(out.size()))));
  return out;
}

TEST(TDataQueueTest, GrowsInStepsOf8192KeepingAByteFree) {
  const struct {
    std::vector<int32_t> writes;
    // The capacity is the smallest multiple of 8192 above the number of bytes held: 8191 still fit
    // in 8192, but 8192 need 16384, and 100000 need 13 steps, which is 106496.
    int32_t capacity;
  } cases[] = {
      {{1}, 8192},          {{8191}, 8192},      {{8192}, 16384},       {{4096, 4095}, 8192},
      {{4096, 4096}, 16384}, {{16383}, 16384},   {{100000}, 106496},   {{5000, 5000, 5000}, 16384},
  };
  for (const auto& c : cases) {
    TDataQueue q;
    std::string all;
    for (int32_t n : c.writes) {
      std::string part = Pattern(static_cast<size_t>(n), static_cast<uint32_t>(all.size()));
      EXPECT_EQ(q.Write(part), n);
      all += part;
    }
    EXPECT_EQ(q.Capacity(), c.capacity) << c.writes.size() << " writes, first " << c.writes[0];
    EXPECT_EQ(q.Count(), static_cast<int32_t>(all.size()));
    EXPECT_EQ(ReadAll(q), all);
    EXPECT_EQ(q.Count(), 0);
  }
}

TEST(TDataQueueTest, ReadAndPeekAcrossTheWrap) {
  TDataQueue q;
  // After 5000 of the first 6000 bytes are read, b goes in at offset 6000: 2192 bytes reach the
  // end of the ring at 8192, and the other 1808 go to its front.
  std::string a = Pattern(6000, 1), b = Pattern(4000, 2);
  q.Write(a);
  std::string first(5000, '\0');
  ASSERT_EQ(q.Read(first.data(), 5000), 5000);
  EXPECT_EQ(first, a.substr(0, 5000));
  q.Write(b);  // 1000 + 4000 held: fits, and wraps round the end
  EXPECT_EQ(q.Capacity(), 8192);
  std::string want = a.substr(5000) + b;
  std::string peeked(8000, '\0');
  // Asking for more than is held gives what there is, and the count below shows that peeking took
  // nothing out.
  ASSERT_EQ(q.Peek(peeked.data(), 8000), 5000);
  peeked.resize(5000);
  EXPECT_EQ(peeked, want);
  EXPECT_EQ(q.Count(), 5000);
  std::string got;
  // 777 doesn't divide 5000, so the reads cross the wrap at an uneven place: six full ones and a
  // last one of 338 bytes.
  char buf[777];
  for (int32_t n; (n = q.Read(buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, want);
  EXPECT_EQ(q.Read(buf, sizeof buf), 0);
  // A negative length counts as nothing to do, for reading and for writing.
  EXPECT_EQ(q.Read(buf, -5), 0);
  EXPECT_EQ(q.Write(buf, 0), 0);
  EXPECT_EQ(q.Write(buf, -1), 0);
  EXPECT_EQ(q.Count(), 0);
}

// Reads until no complete line is left. An unfinished one stays in the queue for the caller to
// check.
std::vector<std::string> Lines(TDataQueue& q) {
  std::vector<std::string> out;
  std::string line;
  while (q.ReadLine(line)) out.push_back(line);
  EXPECT_EQ(line, "") << "a failed ReadLine leaves the line empty";
  return out;
}

TEST(TDataQueueTest, LineTerminators) {
  const struct {
    std::string bytes;
    // LF, CR LF and a CR followed by another byte each end a line, so "a\r\rb\n" holds an empty
    // line between a and b. What comes after the last line end is in rest.
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"abc\r\n", {"abc"}, ""},
      {"a\nb\n", {"a", "b"}, ""},
      {"a\rb\r\n", {"a", "b"}, ""},
      {"a\n\rb\n", {"a", "", "b"}, ""},  // LF CR: a line end, then an empty line
      {"\r\n\r\n", {"", ""}, ""},
      {"a\r\rb\n", {"a", "", "b"}, ""},
      {"220 ready\r\n331 pass\r\npartial", {"220 ready", "331 pass"}, "partial"},
      {"abc", {}, "abc"},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}, ""},
  };
  for (const auto& c : cases) {
    TDataQueue q;
    q.Write(c.bytes);
    EXPECT_EQ(Lines(q), c.lines) << c.bytes;
    EXPECT_EQ(ReadAll(q), c.rest) << c.bytes;
  }
}

TEST(TDataQueueTest, PeekLineLeavesTheLine) {
  TDataQueue q;
  // Starts with text in it, to show that a failed PeekLine clears its output.
  std::string line = "junk";
  EXPECT_FALSE(q.PeekLine(line));
  EXPECT_EQ(line, "");
  q.Write("abc");
  EXPECT_FALSE(q.ReadLine(line));
  EXPECT_EQ(q.Count(), 3) << "an incomplete line stays";
  q.Write("\r\n");
  ASSERT_TRUE(q.PeekLine(line));
  EXPECT_EQ(line, "abc");
  // The three letters and the CR LF are all still there after the peek.
  EXPECT_EQ(q.Count(), 5);
  ASSERT_TRUE(q.ReadLine(line));
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(q.Count(), 0);
}

TEST(TDataQueueTest, LinesSplitAcrossWrites) {
  // Every way of cutting the stream gives the same lines: a CR LF cut between
  // its two bytes is still one terminator.
  const std::string stream = "220-first\r\n220 second\r\n\r\nlast\n";
  const std::vector<std::string> want = {"220-first", "220 second", "", "last"};
  // Tries each pair of cuts in the 30 bytes, 496 in all. Equal cuts and cuts at the ends also give
  // empty pieces.
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1)
    for (size_t cut2 = cut1; cut2 <= stream.size(); ++cut2) {
      TDataQueue q;
      std::vector<std::string> got;
      for (auto piece : {stream.substr(0, cut1), stream.substr(cut1, cut2 - cut1), stream.substr(cut2)}) {
        q.Write(piece);
        // Lines are read after each piece, so a CR at the end of one piece has already ended its
        // line when the LF comes in the next. That LF must not give an extra empty line.
        for (auto& l : Lines(q)) got.push_back(l);
      }
      ASSERT_EQ(got, want) << "cuts " << cut1 << "," << cut2;
      ASSERT_EQ(q.Count(), 0);
    }
}

TEST(TDataQueueTest, LoneCrAtTheEndIsConsumedWithItsLine) {
  TDataQueue q;
  std::string line;
  q.Write("abc\r");
  // The CR is enough: the reader gets its line without waiting to see whether an LF follows.
  ASSERT_TRUE(q.ReadLine(line));
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(q.Count(), 0);
  // What follows is a new line, whether or not it starts with the LF.
  q.Write("def\n");
  EXPECT_EQ(Lines(q), std::vector<std::string>{"def"});

  // The header block of a reply ends at a CR: the LF that comes next is not
  // body data.
  TDataQueue http;
  http.Write("HTTP/1.0 200 OK\r\n\r");
  EXPECT_EQ(Lines(http), (std::vector<std::string>{"HTTP/1.0 200 OK", ""}));
  http.Write("\nbody");
  // The LF after the held CR is dropped for a plain Read as well, not just for ReadLine.
  EXPECT_EQ(ReadAll(http), "body");

  // Peeking consumes nothing, so the LF then still belongs to the held CR.
  TDataQueue peek;
  peek.Write("abc\r");
  ASSERT_TRUE(peek.PeekLine(line));
  peek.Write("\n");
  EXPECT_EQ(Lines(peek), std::vector<std::string>{"abc"});
  EXPECT_EQ(peek.Count(), 0);

  // Clearing forgets the held CR.
  TDataQueue cleared;
  cleared.Write("x\r");
  cleared.ReadLine(line);
  cleared.Clear();
  cleared.Write("\ny\n");
  // After Clear the first LF stands for itself and ends an empty line. Had the CR been remembered,
  // the result would be "y" alone.
  EXPECT_EQ(Lines(cleared), (std::vector<std::string>{"", "y"}));
}

TEST(TDataQueueTest, LineAcrossTheWrapIsLinearisedInPlace) {
  TDataQueue q;
  q.Write(std::string(8000, 'x'));
  char buf[8000];
  q.Read(buf, 8000);
  q.Write("first part, ");  // starts 192 bytes before the end of the ring
  // The 12 bytes before this reach offset 8012, so 180 of the y's fit before the end at 8192 and
  // the other 120 go to the front. The line has to be joined from both parts.
  q.Write(std::string(300, 'y') + "\r\nnext");
  EXPECT_EQ(q.Capacity(), 8192);
  std::string line;
  ASSERT_TRUE(q.ReadLine(line));
  EXPECT_EQ(line, "first part, " + std::string(300, 'y'));
  EXPECT_EQ(q.Capacity(), 8192) << "linearising does not grow";
  EXPECT_EQ(ReadAll(q), "next");
}

TEST(TDataQueueTest, LongLineWithoutBreakGrowsOnlyWithTheData) {
  TDataQueue q;
  constexpr int32_t kChunk = 1000, kChunks = 1000;  // 1 MB without a line end
  const std::string chunk(kChunk, 'z');
  std::string line;
  for (int i = 1; i <= kChunks; ++i) {
    q.Write(chunk);
    // Looks for a line in every 50th round, so that a search that fails on a long partial line is
    // seen not to enlarge the ring.
    if (i % 50 == 0) {
      ASSERT_FALSE(q.ReadLine(line));
      const int32_t held = i * kChunk;
      // Never more than the bytes held, rounded up to the growth step.
      ASSERT_LE(q.Capacity(), (held + 1 + 8191) / 8192 * 8192) << i;
    }
  }
  q.Write("\r\n");
  ASSERT_TRUE(q.ReadLine(line));
  EXPECT_EQ(line.size(), static_cast<size_t>(kChunk) * kChunks);
  EXPECT_EQ(line.find_first_not_of('z'), std::string::npos);
  EXPECT_EQ(q.Count(), 0);
  const int32_t grown = q.Capacity();
  EXPECT_GE(grown, kChunk * kChunks);
  q.Write("short\n");
  EXPECT_EQ(q.Capacity(), grown) << "no shrinking until cleared";
  q.Clear();
  EXPECT_EQ(q.Capacity(), 0);
  EXPECT_EQ(q.Count(), 0);
}

TEST(TDataQueueTest, WriterAndReaderThreads) {
  // Lines in random pieces from one thread, read as lines on another.
  constexpr int kLines = 3000;
  std::string stream;
  std::vector<std::string> want;
  std::mt19937 rng(42);
  const char* ends[] = {"\r\n", "\n", "\r\n"};
  for (int i = 0; i < kLines; ++i) {
    // The text has only letters, digits and blanks, so a line end can't turn up inside a line. The
    // filler is 0 to 199 letters long.
    std::string l = "line " + std::to_string(i) + std::string(rng() % 200, 'a' + i % 26);
    want.push_back(l);
    stream += l + ends[i % 3];
  }
  TDataQueue q;
  std::thread writer([&] {
    std::mt19937 r(7);
    for (size_t pos = 0; pos < stream.size();) {
      // Pieces of 1 to 700 bytes, cut without regard to lines, so a piece may hold several lines
      // or end between CR and LF.
      size_t n = std::min<size_t>(1 + r() % 700, stream.size() - pos);
      q.Write(stream.data() + pos, static_cast<int32_t>(n));
      pos += n;
      if (r() % 8 == 0) std::this_thread::yield();
    }
  });
  std::vector<std::string> got;
  std::string line;
  // If a line got lost, the loop would never end by itself; the deadline turns that into a failed
  // comparison.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
    if (q.ReadLine(line))
      got.push_back(line);
    else
      std::this_thread::yield();
  }
  // The writer may still have the last LF to write when the reader has all its lines, so the count
  // is checked after the join.
  writer.join();
  EXPECT_EQ(got, want);
  EXPECT_EQ(q.Count(), 0);
}

// Destroys one queue with ten unread bytes and one that was read to the end. The debug log must
// have a line for the first and none for the second.
TEST(TDataQueueTest, LeftOverBytesAreReportedAtDestruction) {
  test::TempDir dir;
  DebugLogStartup();
  SetDebugLogFolder(dir.path());
  DebugInitialize(2);
  {
    TDataQueue q;
    q.Write("0123456789");
  }
  {
    // Here the line is read with its LF, so nothing is left when the queue goes and nothing may be
    // reported.
    TDataQueue q;
    q.Write("gone\n");
    std::string line;
    q.ReadLine(line);
  }
  DebugInitialize(-1);
  std::vector<std::string> hits;
  for (const auto& l : test::SplitCrLf(test::ReadFile(dir / "Debug.txt")))
    if (l.find("DataQueue") != std::string::npos) hits.push_back(l);
  ASSERT_EQ(hits.size(), 1u);
  // A line in the debug log starts with the digit of its level.
  EXPECT_EQ(hits[0].substr(0, 1), "2") << "level 2";
  EXPECT_NE(hits[0].find("  DataQueue error: 10 bytes left over"), std::string::npos) << hits[0];
  DebugLogShutdown();
}

}  // namespace
}  // namespace ferlo
