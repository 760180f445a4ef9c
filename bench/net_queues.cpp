// The engine's queues and pool beside the plain standard-library way of doing
// the same, in one run:
// - TQueue push/pop against std::deque behind a std::mutex;
// - TDataQueue line reading of a control-connection stream (80-byte CR LF
//   lines arriving in 1460-byte segments) against a std::string buffer with
//   find and erase;
// - handing a task to a pool thread and waiting for it against starting and
//   joining a std::thread per task.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "net/queues.h"
#include "net/thread_pool.h"
#include "platform/sync.h"

namespace {

using namespace ferlo;

void BM_TQueue_PushPop(benchmark::State& state) {
  TQueue q;
  const int64_t depth = state.range(0);
  void* p;
  for (auto _ : state) {
    for (int64_t i = 0; i < depth; ++i) q.Push(reinterpret_cast<void*>(i + 1));
    while (q.Pop(p)) benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_TQueue_PushPop)->Arg(8)->Arg(1024);

void BM_StdDequeMutex_PushPop(benchmark::State& state) {
  std::deque<void*> q;
  std::mutex m;
  const int64_t depth = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < depth; ++i) {
      std::lock_guard<std::mutex> g(m);
      q.push_back(reinterpret_cast<void*>(i + 1));
    }
    for (;;) {
      std::lock_guard<std::mutex> g(m);
      if (q.empty()) break;
      benchmark::DoNotOptimize(q.front());
      q.pop_front();
    }
  }
  state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_StdDequeMutex_PushPop)->Arg(8)->Arg(1024);

std::string ControlStream() {
  std::string s;
  for (int i = 0; s.size() < 256 * 1024; ++i)
    s += "-rw-r--r--   1 ftp      ftp        " + std::to_string(100000 + i) + " Jan 01 12:00 file" +
         std::to_string(i) + ".txt\r\n";
  return s;
}

constexpr size_t kSegment = 1460;

void BM_TDataQueue_Lines(benchmark::State& state) {
  const std::string stream = ControlStream();
  std::string line;
  for (auto _ : state) {
    TDataQueue q;
    int lines = 0;
    for (size_t pos = 0; pos < stream.size(); pos += kSegment) {
      q.Write(stream.data() + pos, static_cast<int32_t>(std::min(kSegment, stream.size() - pos)));
      while (q.ReadLine(line)) ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_TDataQueue_Lines);

void BM_StdString_Lines(benchmark::State& state) {
  const std::string stream = ControlStream();
  std::string line;
  for (auto _ : state) {
    std::string buf;
    int lines = 0;
    for (size_t pos = 0; pos < stream.size(); pos += kSegment) {
      buf.append(stream, pos, kSegment);
      for (size_t eol; (eol = buf.find("\r\n")) != std::string::npos;) {
        line.assign(buf, 0, eol);
        buf.erase(0, eol + 2);
        ++lines;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_StdString_Lines);

void BM_TThreadPool_RoundTrip(benchmark::State& state) {
  TThreadPool pool;
  pool.SetWaitForIdleFirst(true);
  platform::Event done(false, false);
  pool.SetOnProcess([&](TPoolThread*, void*) { done.Set(); });
  for (auto _ : state) {
    pool.DispatchTask(nullptr);
    done.Wait();
  }
}
BENCHMARK(BM_TThreadPool_RoundTrip)->UseRealTime();

void BM_StdThread_RoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] { benchmark::ClobberMemory(); });
    t.join();
  }
}
BENCHMARK(BM_StdThread_RoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
