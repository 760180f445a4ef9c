// 1 GiB over loopback through a data socket, in one run: downloads into a
// file (TDownloadSocket) and uploads from one (TUploadSocket) with several
// pass sizes and socket buffer sizes (0: the system's own, self-tuning), and
// curl fetching the same bytes over HTTP from the same sender. The peer is
// one plain blocking write (or read) loop; the files are in /dev/shm when it
// exists, so that the disk stays out of it.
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

// For each data-socket case, a Sender thread plays the far end while a worker thread runs one
// TBenchTransaction against it. The transaction hands its byte count and success flag back through
// references, and the benchmark reads them only after joining the worker. The curl case starts a
// child process against the same Sender, which then puts an HTTP head before the bytes. Rates
// gather in g_rows and g_curlRate, which main prints once the benchmark library has shut down.
extern char** environ;

namespace {

using namespace ferlo;
using namespace ferlo::platform;

constexpr int64_t kSize = int64_t(1) << 30;
constexpr int kSendBuffer = 1 << 20;
// Falls back to /tmp when /dev/shm is absent or not writable, so the result is a full path in
// either case.
std::string Place(const char* name) {
  return (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm/") : std::string("/tmp/")) + name;
}
// Destination of the downloads and source of the uploads. BM_DataSocket removes it after each
// case, so the two roles do not meet.
const std::string kOurFile = Place("ferlo-bench-transfer-socket.bin");
const std::string kCurlFile = Place("ferlo-bench-transfer-socket-curl.bin");

using bench::TBenchConnection;
using bench::TBenchServer;

// Keeps references to the caller's result variables, so those must outlive the transaction.
class TBenchTransaction : public TTransaction {
  FERLO_CLASS(TBenchTransaction, TTransaction)
 public:
  TBenchTransaction(TSocketConnection* c, int port, int32_t pass, int32_t socketBuffer, bool upload, int64_t& received,
                    bool& ok)
      : TTransaction(c),
        port_(port),
        pass_(pass),
        socketBuffer_(socketBuffer),
        upload_(upload),
        received_(received),
        ok_(ok) {}
  void Execute() override {
    // Declared before the socket that is given its address, so it is destroyed after that socket.
    TFileStream file(kOurFile, upload_ ? fmOpenRead : fmCreate);
    // The address is in network byte order but the port in host order, as Sender::Port returns it.
    const TDataAddress address{ctConnect, htonl(INADDR_LOOPBACK), port_};
    std::unique_ptr<TTransferSocket> s;
    if (upload_)
      s = std::make_unique<TUploadSocket>(this, nullptr, &file, address);
    else
      s = std::make_unique<TDownloadSocket>(this, nullptr, &file, kSize, address);
    s->PassSize = pass_;
    s->Connect();
    // Has to follow Connect, which is when there is a socket to set. With 0 the call is skipped,
    // because on Linux an explicit size turns off the kernel's own tuning of that buffer. Uploads
    // set the sending side, downloads the receiving side.
    if (socketBuffer_ > 0 && s->Socket != INVALID_SOCKET)
      setsockopt(s->Socket, SOL_SOCKET, upload_ ? SO_SNDBUF : SO_RCVBUF, reinterpret_cast<const char*>(&socketBuffer_),
                 sizeof socketBuffer_);
    s->Execute();
    received_ = s->Position;
    ok_ = Succeeded;
  }

 private:
  int port_;
  int32_t pass_;
  int32_t socketBuffer_;
  bool upload_;
  int64_t& received_;
  bool& ok_;
};

// Serves one connection: with http, after the request head, as a response.
class Sender {
 public:
  // sink: reads and drops everything (the far end of an upload).
  explicit Sender(bool http, bool sink = false) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so bind picks a free one and getsockname below reads it back.
    int len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(listener_, 1) ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len))
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
    // Started last, when listener_ and port_ are set. A client may connect before the thread
    // reaches accept, since the listening socket already queues connections.
    thread_ = std::thread([this, http, sink] {
      SOCKET peer = accept(listener_, nullptr, nullptr);
      int fd = NativeHandle(peer);
      // In blocking mode a full socket buffer makes write wait. In non-blocking mode it would
      // return -1, and the loop below would take that for the end.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      if (sink) {
        std::vector<char> buf(kSendBuffer);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) received_ += n;
        closesocket(peer);
        return;
      }
      if (http) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                            "\r\nConnection: close\r\n\r\n";
        if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
      }
      std::vector<char> buf(kSendBuffer);
      // The shift keeps the data from repeating every 256 bytes: i = 0 gives 0, while i = 1024
      // gives 7168 + 1, whose low byte is 1. The pattern as a whole repeats every 256 KiB.
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 7 + (i >> 10));
      int64_t left = kSize;
      while (left > 0) {
        // A write may take less than it was offered, so left falls by the count returned and the
        // last call is cut to what remains.
        ssize_t n = ::write(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, kSendBuffer)));
        if (n <= 0) break;
        left -= n;
      }
      // Closes only the sending half: the receiver sees the end of the data, while this end can
      // still read and so notice when the receiver closes.
      shutdown(peer, SD_SEND);
      // The receiver closes first; then this end goes.
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      closesocket(peer);
    });
  }
  ~Sender() {
    // The join comes before the close because the thread uses listener_ and received_ until it
    // ends.
    thread_.join();
    closesocket(listener_);
  }
  int Port() const { return port_; }
  int64_t Received() const { return received_; }

 private:
  SOCKET listener_;
  int port_ = 0;
  std::atomic<int64_t> received_{0};
  std::thread thread_;
};

double g_curlRate = 0;
// Rows wait here so that they print together, below the library's own table.
std::vector<std::string> g_rows;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// range(0): pass size; range(1): socket buffer size, 0 for the system's;
// range(2): 1 for an upload.
void BM_DataSocket(benchmark::State& state) {
  const int32_t pass = static_cast<int32_t>(state.range(0));
  const int32_t socketBuffer = static_cast<int32_t>(state.range(1));
  const bool upload = state.range(2) != 0;
  // Written before the timed loop, so making the file does not count towards the upload rate.
  if (upload) {
    // The source of the uploads: the same bytes every time.
    FILE* f = std::fopen(kOurFile.c_str(), "wb");
    std::vector<char> buf(kSendBuffer);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 7 + (i >> 10));
    // 1 GiB in 1 MiB blocks is 1024 writes, with no remainder.
    for (int64_t left = kSize; f && left > 0; left -= kSendBuffer) std::fwrite(buf.data(), 1, buf.size(), f);
    if (f) std::fclose(f);
  }
  for (auto _ : state) {
    // For an upload the peer only reads; for a download it sends at once, with no HTTP head.
    Sender peer(false, upload);
    TBenchServer* server = TInternetServer::Create<TBenchServer>();
    TBenchConnection* conn = TSocketConnection::Create<TBenchConnection>(server);
    int64_t moved = 0;
    bool ok = false;
    double seconds = 0;
    // The engine never waits on the main thread.
    std::thread worker([&] {
      // The time covers creating the transaction, opening the file and connecting as well as the
      // transfer. It relies on ManageTransaction returning only when the transaction is done.
      auto start = std::chrono::steady_clock::now();
      server->ManageTransaction(TTransaction::Create<TBenchTransaction>(conn, peer.Port(), pass, socketBuffer, upload,
                                                                        moved, ok));
      seconds = Seconds(start);
    });
    worker.join();
    TInternetServer::Free(server);
    if (!ok || moved != kSize) state.SkipWithError("short transfer");
    // Divides by 2^20: 1 GiB in 0.5 s shows as 2048.
    const double rate = moved / seconds / (1 << 20);
    state.counters["MBps"] = rate;
    char row[160];
    std::snprintf(row, sizeof row, "%-8s pass %7d B, socket buffer %-8s %6.0f MB/s", upload ? "upload" : "download",
                  pass, socketBuffer ? std::to_string(socketBuffer).c_str() : "system", rate);
    g_rows.push_back(row);
  }
  std::remove(kOurFile.c_str());
  state.SetBytesProcessed(kSize * state.iterations());
}

void BM_CurlDownload(benchmark::State& state) {
  for (auto _ : state) {
    Sender sender(true);
    const std::string url = "http://127.0.0.1:" + std::to_string(sender.Port()) + "/file";
    std::vector<std::string> args = {"curl", "-s", "-o", kCurlFile, url};
    std::vector<char*> argv;
    // The loop takes references because argv must point into the strings held by args. Pointers
    // into copies would dangle, and args must not change before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Starting and ending the curl process is part of its measured time.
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
    g_curlRate = kSize / seconds / (1 << 20);
    state.counters["MBps"] = g_curlRate;
  }
  std::remove(kCurlFile.c_str());
  state.SetBytesProcessed(kSize * state.iterations());
}

}  // namespace

// For each direction, five pass sizes run with the system's buffer, then two fixed buffer sizes
// with a 64 KiB pass: 7 cases each way, 14 in all.
void PassAndBufferSizes(benchmark::internal::Benchmark* b) {
  for (int upload : {0, 1}) {
    for (int pass : {4096, 65536, 131072, 262144, 1048576}) b->Args({pass, 0, upload});
    for (int buffer : {262144, 4194304}) b->Args({65536, buffer, upload});
  }
}
// One iteration already moves the full 1 GiB. Real time is used because the work happens on
// threads other than the one the library measures.
BENCHMARK(BM_DataSocket)->Apply(PassAndBufferSizes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Nothing here should touch an options file beside the program.
  ferlo::SetOptionsFileName("/tmp/ferlo-bench-net-transfer-socket-options.cfg");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("1 GiB over loopback, file in %s:\n", kOurFile.c_str());
  for (const std::string& row : g_rows) std::printf("  %s\n", row.c_str());
  std::printf("  curl download (HTTP, same sender)                 %6.0f MB/s\n", g_curlRate);
  return 0;
}
