// A line-protocol server and connection for the connection engine's tests, a
// stored site in a temporary folder, and the scripted peer (line_peer.py).
//
// TLineConnection connects as a protocol connection does: a greeting
// transaction opens the TCP connection to the site's host and port and reads
// one line, which must start with "2".
#pragma once
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boundary/startup.h"
#include "net/internet_server.h"
#include "net/socket_connection.h"
#include "net/thread_pool.h"
#include "net/transaction.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/test_site.h"
#include "support/waits.h"

namespace ferlo::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A transaction whose Execute is a function.
class TFuncTransaction : public TTransaction {
  FERLO_CLASS(TFuncTransaction, TTransaction)
 public:
  using Body = std::function<void(TFuncTransaction&)>;
  TFuncTransaction(TSocketConnection* c, Body body) : TTransaction(c), body_(std::move(body)) {}
  void Execute() override {
    if (body_) body_(*this);
  }

 private:
  Body body_;
};

class TGreetingTransaction : public TTransaction {
  FERLO_CLASS(TGreetingTransaction, TTransaction)
 public:
  using TTransaction::TTransaction;
  void Execute() override {
    TSiteInformation* site = GetServer() ? GetServer()->GetSiteInformation() : nullptr;
    if (!site || !Connection()->ConnectControlSocket(site->HostName(), site->Port)) {
      Flags |= tfConnectFailed;
      return;
    }
    std::string line;
    RecvLine(line);
    DoLog(line, liReply);
    Succeeded = !line.empty() && line[0] == '2';
    if (!Succeeded && !Terminated) ErrorText = line;
    // A refusal for good, as a wrong password is.
    if (!line.empty() && line[0] == '5') Flags |= tfFatal;
  }
};

class TLineConnection : public TSocketConnection {
  FERLO_CLASS(TLineConnection, TSocketConnection)
 public:
  explicit TLineConnection(TInternetServer* server) : TSocketConnection(server) { ++Alive; }
  ~TLineConnection() override { --Alive; }

  bool Connect() override {
    if (GetConnected() || loggingIn_) return true;
    TInternetServer* s = Server();
    if (!s) return false;
    loggingIn_ = true;
    s->ManageTransaction(TTransaction::Create<TGreetingTransaction>(this));
    loggingIn_ = false;
    return LastSucceeded() && Connected();
  }

  static inline std::atomic<int> Alive{0};

 private:
  bool loggingIn_ = false;
};

class TLineServer : public TSiteServer {
  FERLO_CLASS(TLineServer, TSiteServer)
 public:
  explicit TLineServer(TSiteClassInformation* info) : TSiteServer(info) {}
  TSocketConnectionClass GetConnectionClass() override { return TSocketConnection::ClassOf<TLineConnection>(); }
  TTestURLTransactionClass GetTestURLTransactionClass() override { return nullptr; }
};

// Another server class, for the registry's class tests.
class TOtherServer : public TLineServer {
  FERLO_CLASS(TOtherServer, TLineServer)
 public:
  using TLineServer::TLineServer;
};

// What a server logged, as its listener saw it.
class LogRecorder {
 public:
  struct Line {
    std::string Text;
    TLogInfoType Type;
    TSocketConnection* Connection;
  };
  void Attach(TInternetServer* server) {
    server->SetOnLogInformation([this](TInternetServer*, TSocketConnection* c, const std::string& text,
                                       TLogInfoType type) {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back({text, type, c});
    });
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  std::vector<std::string> Texts(TLogInfoType type) {
    std::vector<std::string> out;
    for (const Line& l : Lines())
      if (l.Type == type) out.push_back(l.Text);
    return out;
  }
  std::vector<std::string> All() {
    std::vector<std::string> out;
    for (const Line& l : Lines()) out.push_back(l.Text);
    return out;
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const Line& l : Lines()) n += l.Text == text;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<Line> lines_;
};

// A queue for Process: processing runs a function once per run.
class TestProcessor : public TConnectionQueueProcessor {
 public:
  std::function<TQueueCompletionFlags(TSocketConnection*)> Body;
  std::atomic<int> Runs{0}, Ends{0};
  std::atomic<int> LastCompletion{-1};
  std::atomic<bool> NothingToDo{false};

  void* TakeHandOver(bool& nothing) override {
    nothing = NothingToDo.load();
    return nullptr;
  }
  TQueueCompletionFlags Process(TSocketConnection* c, platform::Thread*) override {
    ++Runs;
    return Body ? Body(c) : qcAllDone;
  }
  bool HasOpenItems() override { return false; }
  void EndProcessing(platform::Thread*, TQueueCompletionFlags completion, void*) override {
    LastCompletion = completion;
    {
      std::lock_guard<std::mutex> g(m_);
      ++Ends;
    }
    cv_.notify_all();
  }
  bool WaitForEnd(int ends, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return Ends.load() >= ends; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

// Runs f on a thread of its own (the main thread never waits for the network).
inline void OnWorker(const std::function<void()>& f) {
  std::thread t(f);
  t.join();
}

// Waits until the connection's socket has something to read (events: POLLIN)
// or has the peer's close (POLLRDHUP), and with it all the peer sent before.
inline bool WaitForSocket(TSocketConnection* c, short events, std::chrono::milliseconds limit = 5s) {
  const int fd = platform::NativeHandle(c->Socket());
  if (fd < 0) return false;
  return WaitUntil(
      [&] {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLHUP)) != 0;
      },
      limit);
}

// A loopback port that refuses connections: bound but not listening, and
// held for the object's life, so nothing else can take it meanwhile.
class RefusedPort {
 public:
  RefusedPort() {
    using namespace platform;
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { platform::closesocket(socket_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int Port() const { return port_; }

 private:
  platform::SOCKET socket_;
  int port_ = 0;
};

// A stored site in a temporary folder with a server of class TServer bound to
// it; connections find the test's queue processor.
template <class TServer>
class SiteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine runs in the test's process; connections find the test's processor.
    startup_.emplace(StartupOptions());
    classes_ = dir_ / "classes";
    site_ = test::MakeLoopbackTestSite(dir_.path());
    ASSERT_NE(site_, nullptr);
    server_ = TSiteServer::Create<TServer>(site_);
    log_.Attach(server_);
  }
  void TearDown() override {
    TInternetServer::Free(server_);
    server_ = nullptr;
    FinalizeSiteServers();
    AfterServersFreed();
    if (site_) site_->Release();
    site_ = nullptr;
    startup_.reset();
  }
  virtual void AfterServersFreed() {}
  // Connections find the test's processor unless a fixture runs the real queue.
  virtual TStartupOptions StartupOptions() {
    return TStartupOptions{.Library = false,
                           .QueueManagers = false,
                           .QueueProcessorLookup = [this](TSiteInformation&) -> TConnectionQueueProcessor* {
                             return &processor_;
                           }};
  }

  TempDir dir_;
  std::string classes_;
  TSiteInformation* site_ = nullptr;
  TServer* server_ = nullptr;
  LogRecorder log_;
  TestProcessor processor_;
  std::optional<TFerloStartup> startup_;
};

// The same with a line server.
class LineFixture : public SiteFixture<TLineServer> {
 protected:
  void AfterServersFreed() override {
    // Tasks dispatched by a test end before the next one starts.
    WaitUntil([] { return TLineConnection::Alive.load() == 0; }, 10s);
    EXPECT_EQ(TLineConnection::Alive.load(), 0);
  }

  // The peer with one script per connection (JSON, see line_peer.py).
  std::unique_ptr<PeerProcess> StartPeer(const std::string& scripts) {
    auto p = std::make_unique<PeerProcess>(
        std::vector<std::string>{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/line_peer.py", scripts});
    site_->Port = p->Port();
    return p;
  }
  // The next peer line that starts with prefix, or "" on time-out.
  static std::string PeerSays(PeerProcess& p, const std::string& prefix, int timeoutMs = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      std::string l = p.ReadLine(100);
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
  TLineConnection* NewConnection() { return TSocketConnection::Create<TLineConnection>(server_); }
  // Runs body as a transaction on c, on a worker thread.
  void Run(TSocketConnection* c, TFuncTransaction::Body body) {
    OnWorker([&] { server_->ManageTransaction(TTransaction::Create<TFuncTransaction>(c, std::move(body))); });
  }

};

}  // namespace ferlo::test
