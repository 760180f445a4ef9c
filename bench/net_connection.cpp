// 2 GB over one loopback connection, received two ways in one run: the first
// gigabyte through a control connection's receive path (ProcessEvents and
// HandleSocketEvents filling RecvQueue in 4 KB receives, the reader taking
// the bytes out as a transaction's ReadData does), the second with a plain
// blocking read loop on the same socket. The sender is one plain blocking
// write loop for both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_connection.h"
#include "net/internet_server.h"
#include "net/socket_connection.h"
#include "platform/socket.h"
#include "storage/global_options.h"

namespace {

using namespace ferlo;
using namespace ferlo::platform;

constexpr int64_t kPhase = int64_t(1) << 30;
constexpr int kBuffer = 64 * 1024;

using bench::TBenchConnection;
using bench::TBenchServer;

void MakeBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

double g_connectionRate = 0, g_plainRate = 0;

void BM_ConnectionThenPlainRead(benchmark::State& state) {
  for (auto _ : state) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(listener, 1) ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len))
      throw std::runtime_error("listen failed");
    TBenchServer* server = TInternetServer::Create<TBenchServer>();
    TBenchConnection* conn = TSocketConnection::Create<TBenchConnection>(server);
    int64_t first = 0, second = 0;
    double firstSeconds = 0, secondSeconds = 0;
    // The engine never waits on the main thread.
    std::thread receiver([&] {
      if (!conn->ConnectControlSocket("127.0.0.1", ntohs(a.sin_port))) throw std::runtime_error("connect failed");
      SOCKET peer = accept(listener, nullptr, nullptr);
      int out = NativeHandle(peer);
      MakeBlocking(out);
      std::thread sender([out, peer] {
        std::vector<char> buf(kBuffer, 'x');
        int64_t left = 2 * kPhase;
        while (left > 0) {
          ssize_t n = write(out, buf.data(), static_cast<size_t>(std::min<int64_t>(left, kBuffer)));
          if (n <= 0) break;
          left -= n;
        }
        shutdown(peer, SD_SEND);
      });
      std::vector<char> buf(kBuffer);
      auto start = std::chrono::steady_clock::now();
      while (first < kPhase) {
        int32_t n = conn->RecvQueue().Read(buf.data(), kBuffer);
        if (n > 0) {
          first += n;
          continue;
        }
        if (!conn->ProcessEvents()) break;
      }
      for (int32_t n; (n = conn->RecvQueue().Read(buf.data(), kBuffer)) > 0;) first += n;
      firstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

      WSAEventSelect(conn->Socket(), nullptr, 0);
      int in = NativeHandle(conn->Socket());
      MakeBlocking(in);
      start = std::chrono::steady_clock::now();
      for (;;) {
        ssize_t n = read(in, buf.data(), kBuffer);
        if (n <= 0) break;
        second += n;
      }
      secondSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      sender.join();
      closesocket(peer);
    });
    receiver.join();
    closesocket(listener);
    TInternetServer::Free(server);
    if (first + second != 2 * kPhase) state.SkipWithError("short transfer");
    g_connectionRate = first / firstSeconds / (1 << 20);
    g_plainRate = second / secondSeconds / (1 << 20);
    state.counters["connection_MBps"] = g_connectionRate;
    state.counters["plain_read_MBps"] = g_plainRate;
  }
  state.SetBytesProcessed(2 * kPhase * state.iterations());
}

}  // namespace

BENCHMARK(BM_ConnectionThenPlainRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Nothing here should touch an options file beside the program.
  ferlo::SetOptionsFileName("/tmp/ferlo-bench-net-connection-options.cfg");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_connectionRate > 0 && g_plainRate > 0)
    std::printf("1 GB over loopback: connection receive path %.0f MB/s, plain read loop %.0f MB/s (ratio %.2f)\n",
                g_connectionRate, g_plainRate, g_connectionRate / g_plainRate);
  return 0;
}
