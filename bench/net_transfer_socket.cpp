// 1 GiB downloaded over loopback into a file, three ways in one run: through
// a data socket (TDownloadSocket) with 4 KiB passes, the same with 64 KiB
// passes, and curl fetching the same bytes over HTTP from the same sender.
// The sender is one plain blocking write loop; every download ends in a
// file on the same disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_connection.h"
#include "net/internet_server.h"
#include "net/socket_connection.h"
#include "net/transaction.h"
#include "net/transfer_socket.h"
#include "platform/socket.h"
#include "rtl/stream.h"
#include "storage/global_options.h"

extern char** environ;

namespace {

using namespace ferlo;
using namespace ferlo::platform;

constexpr int64_t kSize = int64_t(1) << 30;
constexpr int kSendBuffer = 1 << 20;
const char* const kOurFile = "/tmp/ferlo-bench-transfer-socket.bin";
const char* const kCurlFile = "/tmp/ferlo-bench-transfer-socket-curl.bin";

using bench::TBenchConnection;
using bench::TBenchServer;

class TBenchTransaction : public TTransaction {
  FERLO_CLASS(TBenchTransaction, TTransaction)
 public:
  TBenchTransaction(TSocketConnection* c, int port, int32_t pass, int64_t& received, bool& ok)
      : TTransaction(c), port_(port), pass_(pass), received_(received), ok_(ok) {}
  void Execute() override {
    TFileStream file(kOurFile, fmCreate);
    TDownloadSocket s(this, nullptr, &file, kSize, {ctConnect, htonl(INADDR_LOOPBACK), port_});
    s.PassSize = pass_;
    s.Execute();
    received_ = s.Position;
    ok_ = Succeeded;
  }

 private:
  int port_;
  int32_t pass_;
  int64_t& received_;
  bool& ok_;
};

// Serves one connection: with http, after the request head, as a response.
class Sender {
 public:
  explicit Sender(bool http) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(listener_, 1) ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len))
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, http] {
      SOCKET peer = accept(listener_, nullptr, nullptr);
      int fd = NativeHandle(peer);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      if (http) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                            "\r\nConnection: close\r\n\r\n";
        if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
      }
      std::vector<char> buf(kSendBuffer);
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 7 + (i >> 10));
      int64_t left = kSize;
      while (left > 0) {
        ssize_t n = ::write(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, kSendBuffer)));
        if (n <= 0) break;
        left -= n;
      }
      shutdown(peer, SD_SEND);
      // The receiver closes first; then this end goes.
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      closesocket(peer);
    });
  }
  ~Sender() {
    thread_.join();
    closesocket(listener_);
  }
  int Port() const { return port_; }

 private:
  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
};

double g_rates[3] = {0, 0, 0};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DataSocketDownload(benchmark::State& state) {
  const int32_t pass = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    Sender sender(false);
    TBenchServer* server = TInternetServer::Create<TBenchServer>();
    TBenchConnection* conn = TSocketConnection::Create<TBenchConnection>(server);
    int64_t received = 0;
    bool ok = false;
    double seconds = 0;
    // The engine never waits on the main thread.
    std::thread worker([&] {
      auto start = std::chrono::steady_clock::now();
      server->ManageTransaction(
          TTransaction::Create<TBenchTransaction>(conn, sender.Port(), pass, received, ok));
      seconds = Seconds(start);
    });
    worker.join();
    TInternetServer::Free(server);
    if (!ok || received != kSize) state.SkipWithError("short transfer");
    const double rate = received / seconds / (1 << 20);
    g_rates[pass == 4096 ? 0 : 1] = rate;
    state.counters["MBps"] = rate;
  }
  std::remove(kOurFile);
  state.SetBytesProcessed(kSize * state.iterations());
}

void BM_CurlDownload(benchmark::State& state) {
  for (auto _ : state) {
    Sender sender(true);
    const std::string url = "http://127.0.0.1:" + std::to_string(sender.Port()) + "/file";
    std::vector<std::string> args = {"curl", "-s", "-o", kCurlFile, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl not found");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = Seconds(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    g_rates[2] = kSize / seconds / (1 << 20);
    state.counters["MBps"] = g_rates[2];
  }
  std::remove(kCurlFile);
  state.SetBytesProcessed(kSize * state.iterations());
}

}  // namespace

BENCHMARK(BM_DataSocketDownload)->Arg(4096)->Arg(65536)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Nothing here should touch an options file beside the program.
  ferlo::SetOptionsFileName("/tmp/ferlo-bench-net-transfer-socket-options.cfg");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("1 GiB loopback download to a file: data socket 4 KiB passes %.0f MB/s, 64 KiB passes %.0f MB/s, "
              "curl %.0f MB/s\n",
              g_rates[0], g_rates[1], g_rates[2]);
  return 0;
}
