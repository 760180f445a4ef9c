// 1 GB through loopback, received two ways in one run: the event-driven path the
// engine uses (WSAEventSelect + WaitAny + recv into 64 KB until it would block)
// and a plain blocking read loop on the same kind of socket. The sender is the
// same plain blocking write loop for both.
#include "platform/socket.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace ferlo::platform;

// Each benchmark makes a Connection, starts its sender thread and counts bytes until the sender
// closes its half. One waits on an event and drains the socket after each wake, the other sits in
// blocking reads. Both join the sender before the Connection is destroyed, since the thread uses
// its socket. RateReporter copies the two measured rates into globals, and main prints their
// ratio.
constexpr int64_t kTotal = int64_t(1) << 30;
constexpr int kBuffer = 64 * 1024;

// Clears only O_NONBLOCK and keeps the other status flags as they were.
void MakeBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// Owns both ends of one loopback connection and closes them on destruction.
struct Connection {
  SOCKET sender = INVALID_SOCKET, receiver = INVALID_SOCKET;
  Connection() {
    SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(l, 1) ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len))
      throw std::runtime_error("listen failed");
    sender = socket(AF_INET, SOCK_STREAM, 0);
    // Can complete before accept is called, because the listening socket queues the connection.
    // That lets a single thread set up both ends.
    if (connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a)) throw std::runtime_error("connect failed");
    receiver = accept(l, nullptr, nullptr);
    closesocket(l);
    if (receiver == INVALID_SOCKET) throw std::runtime_error("accept failed");
  }
  ~Connection() {
    closesocket(sender);
    closesocket(receiver);
  }
  // Writes kTotal bytes with plain blocking writes, then closes its half.
  std::thread StartSender() {
    int fd = NativeHandle(sender);
    MakeBlocking(fd);
    // Captures this, so the Connection must stay alive until the returned thread is joined.
    return std::thread([fd, this] {
      std::vector<char> buf(kBuffer, 'x');
      int64_t left = kTotal;
      while (left > 0) {
        ssize_t n = write(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, kBuffer)));
        if (n <= 0) break;
        left -= n;
      }
      shutdown(sender, SD_SEND);
    });
  }
};

double g_eventRate = 0, g_blockingRate = 0;

void BM_EventDrivenRecv(benchmark::State& state) {
  for (auto _ : state) {
    Connection c;
    Event ev;
    // Registered before the sender starts, so the first bytes already find the event in place.
    if (WSAEventSelect(c.receiver, &ev, FD_READ | FD_CLOSE)) throw std::runtime_error("select failed");
    std::vector<char> buf(kBuffer);
    int64_t got = 0;
    int wakes = 0;
    std::thread t = c.StartSender();
    bool closed = false;
    while (!closed) {
      // Any result but 0 ends the loop, and the byte count below then shows whether the transfer
      // was short.
      if (WaitAny({&ev}, 10000) != 0) break;
      ++wakes;
      WSANETWORKEVENTS ne;
      WSAEnumNetworkEvents(c.receiver, &ev, &ne);
      if (ne.lNetworkEvents & (FD_READ | FD_CLOSE)) {
        // Reads on until nothing is left, so that one wake can cover many buffers. A result of 0
        // is the sender's end of stream; a negative one goes back to waiting.
        for (;;) {
          int n = recv(c.receiver, buf.data(), kBuffer, 0);
          if (n > 0) {
            got += n;
            continue;
          }
          if (n == 0) closed = true;
          break;
        }
      }
    }
    t.join();
    if (got != kTotal) state.SkipWithError("short transfer");
    // Shows how much each wake brought in: 16384 wakes for 1 GiB would be 64 KiB per wake on
    // average.
    state.counters["wakes"] = wakes;
  }
  state.SetBytesProcessed(kTotal * state.iterations());
}

void BM_BlockingRead(benchmark::State& state) {
  for (auto _ : state) {
    Connection c;
    int fd = NativeHandle(c.receiver);
    MakeBlocking(fd);
    std::vector<char> buf(kBuffer);
    int64_t got = 0;
    std::thread t = c.StartSender();
    for (;;) {
      ssize_t n = read(fd, buf.data(), kBuffer);
      if (n <= 0) break;
      got += n;
    }
    t.join();
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(kTotal * state.iterations());
}

// Calls the base class first to keep the usual console table, then picks out the rates. Names are
// matched by substring because the library appends suffixes such as the iteration count.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Holds only while the benchmarks are registered with kNanosecond: 5e8 becomes 0.5 s, which
      // the next line turns into 2048 MB/s.
      double seconds = r.GetAdjustedRealTime() / 1e9 * 1.0;  // real time is in ns here
      double mbps = seconds > 0 ? kTotal / seconds / (1 << 20) : 0;
      if (r.benchmark_name().find("EventDriven") != std::string::npos) g_eventRate = mbps;
      if (r.benchmark_name().find("BlockingRead") != std::string::npos) g_blockingRate = mbps;
    }
  }
};

}  // namespace

BENCHMARK(BM_EventDrivenRecv)->Iterations(1)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BlockingRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Either rate stays 0 if a filter on the command line leaves its benchmark out, and then there
  // is no ratio to print.
  if (g_eventRate > 0 && g_blockingRate > 0)
    std::printf("1 GB over loopback: event-driven recv %.0f MB/s, blocking read %.0f MB/s (ratio %.2f)\n",
                g_eventRate, g_blockingRate, g_eventRate / g_blockingRate);
  return 0;
}
