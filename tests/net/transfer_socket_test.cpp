#include "net/transfer_socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <fstream>
#include <sstream>

#include "net/line_fixture.h"
#include "platform/socket.h"
#include "rtl/debug_log.h"
#include "rtl/format_settings.h"
#include "support/pattern.h"
#include "support/pinned_format.h"
#include "rtl/stream.h"
#include "storage/safe_file_stream.h"

namespace ferlo {
namespace {

using namespace ferlo::test;
using namespace ferlo::platform;

// Byte i of what the data peer sends (see data_peer.py); the peer's own
// pattern, not the seeded test data of support/pattern.h.
uint8_t PeerByte(int64_t i) {
  const int64_t j = i & ((1 << 20) - 1);
  return static_cast<uint8_t>((j * 7 + (j >> 10)) & 255);
}

std::string PeerBytes(int64_t count) {
  std::string s(static_cast<size_t>(count), '\0');
  for (int64_t i = 0; i < count; ++i) s[static_cast<size_t>(i)] = static_cast<char>(PeerByte(i));
  return s;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteWhole(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

struct ProgressCall {
  TProgressStage Stage;
  int64_t Total;
  int64_t Position;
  double At;  // seconds since the transaction started
};

// A transaction whose Execute is a function and which records its progress.
class TRecordingTransaction : public TTransaction {
  FERLO_CLASS(TRecordingTransaction, TTransaction)
 public:
  using Body = std::function<void(TRecordingTransaction&)>;
  TRecordingTransaction(TSocketConnection* c, Body body) : TTransaction(c), body_(std::move(body)) {}
  void Execute() override {
    start_ = Clock::now();
    if (body_) body_(*this);
  }
  void DoProgress(TProgressStage stage, int64_t total, int64_t position) override {
    if (!Lock) return;
    std::lock_guard<std::mutex> g(*Lock);
    Calls->push_back({stage, total, position, SecondsSince(start_)});
  }

  std::mutex* Lock = nullptr;
  std::vector<ProgressCall>* Calls = nullptr;

 private:
  Body body_;
  Clock::time_point start_ = Clock::now();
};

// What one run of a transfer left behind.
struct Outcome {
  bool Succeeded = false;
  bool Terminated = false;
  TTransactionFlags Flags = 0;
  std::string ErrorText;
  bool DataTransferred = false;
  int64_t Position = 0, StartPosition = 0;
  double ExecuteSeconds = 0;
  bool RegisteredWhileRunning = false;
};

// Streams that fail: one takes at most Capacity bytes (a full disk), one
// gives out before its end (a read error), and one that records the size of
// every request and can be slow to write.
class TTestStream : public TMemoryStream {
  FERLO_CLASS(TTestStream, TMemoryStream)
 public:
  int64_t Capacity = -1;      // Write refuses beyond it
  int64_t ReadableUpTo = -1;  // Read gives nothing from here on
  int WriteDelayMs = 0;
  int64_t LargestRequest = 0;
  int64_t Read(void* buffer, int64_t count) override {
    LargestRequest = std::max(LargestRequest, count);
    if (ReadableUpTo >= 0) count = std::min(count, std::max<int64_t>(ReadableUpTo - Position(), 0));
    return TMemoryStream::Read(buffer, count);
  }
  int64_t Write(const void* buffer, int64_t count) override {
    LargestRequest = std::max(LargestRequest, count);
    if (WriteDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(WriteDelayMs));
    if (Capacity >= 0) count = std::min(count, std::max<int64_t>(Capacity - Position(), 0));
    const int64_t n = TMemoryStream::Write(buffer, count);
    Written += n;
    return n;
  }
  std::atomic<int64_t> Written{0};  // read by the test while the transfer runs
};

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A file stream that claims 50000 bytes more than its file holds.
class TShortFileStream : public TFileStream {
  FERLO_CLASS(TShortFileStream, TFileStream)
 public:
  explicit TShortFileStream(const std::string& name) : TFileStream(name, fmOpenRead) {}
  int64_t Size() override { return TFileStream::Size() + 50000; }
};

class TransferSocketTest : public LineFixture {
 protected:
  // The data peer with one script per connection; the first connection is
  // the control connection.
  std::unique_ptr<PeerProcess> StartDataPeer(const std::string& scripts) {
    auto p = std::make_unique<PeerProcess>(std::vector<std::string>{
        FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/data_peer.py", scripts, "60"});
    site_->Port = p->Port();
    return p;
  }

  // Runs a transfer as a transaction on a worker thread: make builds the data
  // socket (the connection's greeting has been read by then).
  using Make = std::function<std::unique_ptr<TTransferSocket>(TRecordingTransaction&)>;
  Outcome RunTransfer(TLineConnection* conn, const Make& make, bool connectFirst = false) {
    Outcome o;
    std::thread worker([&] { RunTransferHere(conn, make, connectFirst, o); });
    worker.join();
    return o;
  }
  void RunTransferHere(TLineConnection* conn, const Make& make, bool connectFirst, Outcome& o) {
    server_->ManageTransaction(TTransaction::Create<TRecordingTransaction>(conn, [&](TRecordingTransaction& t) {
      std::unique_ptr<TTransferSocket> s = make(t);
      o.RegisteredWhileRunning = conn->TransferSocket() == s.get();
      auto start = Clock::now();
      if (connectFirst) s->Connect();
      s->Execute();
      o.ExecuteSeconds = SecondsSince(start);
      o.DataTransferred = s->DataTransferred;
      o.Position = s->Position;
      o.StartPosition = s->StartPosition;
      s.reset();
      o.Succeeded = t.Succeeded;
      o.Terminated = t.Terminated;
      o.Flags = t.Flags;
      o.ErrorText = t.ErrorText;
    }));
    // The transaction is gone: its outcome has reached the connection.
  }
  void Record(TRecordingTransaction& t) {
    t.Lock = &progressLock_;
    t.Calls = &progress_;
  }
  std::vector<ProgressCall> Progress() {
    std::lock_guard<std::mutex> g(progressLock_);
    return progress_;
  }
  std::vector<int> Stages() {
    std::vector<int> out;
    for (const ProgressCall& p : Progress()) out.push_back(p.Stage);
    return out;
  }
  static TDataAddress ConnectTo(int port) { return {ctConnect, htonl(INADDR_LOOPBACK), port}; }

  // A listening socket on loopback for active mode, and its port.
  static SOCKET Listen(int& port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(s, 1), 0);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
  }

  // Stage-1 reports come at most once a second, stage 0 first, stage 2 last.
  void ExpectProgressShape(bool ended) {
    std::vector<ProgressCall> p = Progress();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front().Stage, psBegin);
    double last = p.front().At;
    for (size_t i = 1; i < p.size(); ++i) {
      if (p[i].Stage != psRunning) continue;
      EXPECT_GE(p[i].At - last, 0.95) << "stage-1 report " << i;
      last = p[i].At;
    }
    EXPECT_EQ(p.back().Stage == psFinished, ended);
    EXPECT_EQ(std::count_if(p.begin(), p.end(), [](const ProgressCall& c) { return c.Stage == psFinished; }),
              ended ? 1 : 0);
  }

  std::mutex progressLock_;
  std::vector<ProgressCall> progress_;
};

// Every connect type, both directions, byte for byte; a resumed transfer
// starts at the stream's position; passive mode connects before Execute.
TEST_F(TransferSocketTest, TransfersAreByteExactThroughEveryConnectType) {
  struct Case {
    const char* name;
    TConnectType kind;
    bool upload;
    int64_t size;    // bytes on the wire
    int64_t offset;  // bytes the local file already holds (resume) or skips
    bool connectFirst;
  };
  const std::vector<Case> cases = {
      {"download, connect", ctConnect, false, 300001, 0, true},
      {"download, connect, resumed", ctConnect, false, 70000, 1000, false},
      {"download, accept", ctAccept, false, 200000, 0, false},
      {"download, connected", ctConnected, false, 250000, 0, false},
      {"upload, connect", ctConnect, true, 300001, 0, true},
      {"upload, connect, resumed", ctConnect, true, 70000, 1000, false},
      {"upload, accept", ctAccept, true, 200000, 0, false},
      {"upload, connected", ctConnected, true, 250000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress_.clear();
    const std::string local = dir_ / "local.bin";
    const std::string remote = dir_ / "remote.bin";
    std::remove(remote.c_str());
    const std::string data = PeerBytes(c.size);
    const std::string prefix(static_cast<size_t>(c.offset), 'p');
    WriteWhole(local, c.upload ? prefix + data : prefix);

    const std::string dataSteps = c.upload ? "[\"sink\"," + Json(remote) + "]"
                                           : "[\"data\"," + std::to_string(c.size) + "],[\"close\"]";
    std::string scripts;
    switch (c.kind) {
      case ctConnect:
        scripts = R"([[["text","220 hi\r\n"],["silent"]],[)" + dataSteps + "]]";
        break;
      case ctAccept:
        scripts = R"([[["text","220 hi\r\n"],["expect"],["dial",[)" + dataSteps + "]],[\"silent\"]]]";
        break;
      case ctConnected:
        scripts = R"([[["text","220 hi\r\n"],["expect"],)" + dataSteps + "]]";
        break;
    }
    auto peer = StartDataPeer(scripts);
    TLineConnection* conn = NewConnection();
    int listenPort = 0;
    SOCKET listener = c.kind == ctAccept ? Listen(listenPort) : INVALID_SOCKET;
    bool handedOver = false;
    std::unique_ptr<TFileStream> file;
    Outcome o = RunTransfer(
        conn,
        [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
          Record(t);
          file = std::make_unique<TFileStream>(local, fmOpenReadWrite);
          file->Seek(c.offset, soFromBeginning);
          TDataAddress a = ConnectTo(peer->Port());
          if (c.kind == ctAccept) {
            a = {ctAccept, listener, 0};
            t.SendLine("PORT " + std::to_string(listenPort));
          } else if (c.kind == ctConnected) {
            t.SendLine("GO");
            a = {ctConnected, conn->Socket(), 0};
          }
          std::unique_ptr<TTransferSocket> s;
          if (c.upload)
            s = std::make_unique<TUploadSocket>(&t, site_, file.get(), a);
          else
            s = std::make_unique<TDownloadSocket>(&t, site_, file.get(), c.size, a);
          // The connection forgets a socket it handed over.
          handedOver = c.kind == ctConnected && conn->Socket() == INVALID_SOCKET && !conn->Connected();
          return s;
        },
        c.connectFirst);
    file.reset();
    EXPECT_TRUE(o.RegisteredWhileRunning);
    EXPECT_EQ(conn->TransferSocket(), nullptr);
    EXPECT_EQ(handedOver, c.kind == ctConnected);
    EXPECT_TRUE(o.Succeeded) << o.ErrorText;
    EXPECT_TRUE(o.DataTransferred);
    EXPECT_EQ(o.StartPosition, c.offset);
    EXPECT_EQ(o.Position, c.offset + c.size);
    if (c.upload) {
      // The peer numbers its connections; a connected socket is the first one.
      const std::string index = c.kind == ctConnected ? "0 " : "1 ";
      EXPECT_EQ(PeerSays(*peer, "RECEIVED"), "RECEIVED " + index + std::to_string(c.size));
      EXPECT_TRUE(ReadWhole(remote) == data);
    } else {
      EXPECT_TRUE(ReadWhole(local) == prefix + data);
    }
    std::vector<ProgressCall> p = Progress();
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p.front().Stage, psBegin);
    EXPECT_EQ(p.front().Position, c.offset);
    EXPECT_EQ(p.back().Stage, psFinished);
    EXPECT_EQ(p.back().Position, c.offset + c.size);
    EXPECT_EQ(p.back().Total, c.upload ? c.offset + c.size : c.size);
    server_->ClearConnections();
  }
}

// In active mode only the control connection's peer may connect: another
// host that reaches the port first is turned away, and the file holds the
// peer's data only.
TEST_F(TransferSocketTest, ActiveModeAcceptsOnlyTheControlPeer) {
  const std::string local = dir_ / "local.bin";
  auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["expect"],)"
                            R"(["dial",[["text","INTRUDER"],["close"]],"127.0.0.2"],["sleep",0.3],)"
                            R"(["dial",[["data",50000],["close"]]],["silent"]]])");
  TLineConnection* conn = NewConnection();
  int listenPort = 0;
  SOCKET listener = Listen(listenPort);
  std::unique_ptr<TFileStream> file;
  Outcome o = RunTransfer(conn, [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
    file = std::make_unique<TFileStream>(local, fmCreate);
    t.SendLine("PORT " + std::to_string(listenPort));
    return std::make_unique<TDownloadSocket>(&t, site_, file.get(), 50000, TDataAddress{ctAccept, listener, 0});
  });
  file.reset();
  EXPECT_TRUE(o.Succeeded) << o.ErrorText;
  EXPECT_TRUE(ReadWhole(local) == PeerBytes(50000));
}

// Nothing to send: nothing moves, yet the transfer starts and ends.
// An upload from a file goes straight from the file or through the buffer;
// a source the kernel cannot send from (a pipe) falls back to the buffer.
// Every way is byte-exact from where the stream stood.
TEST_F(TransferSocketTest, UploadsSendFromTheFileOrFallBackToTheBuffer) {
  struct Case {
    const char* name;
    bool zeroCopy;
    bool pipe;
    bool safeStream;
  };
  const Case cases[] = {
      {"from the file", true, false, false},
      {"from the file, safe file stream", true, false, true},
      {"buffered", false, false, false},
      {"pipe falls back", true, true, false},
  };
  const int64_t size = 1 << 20, offset = 12345;
  const std::string data = test::Pattern(static_cast<size_t>(size));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local = dir_ / "local.bin", remote = dir_ / "remote.bin";
    std::remove(remote.c_str());
    WriteWhole(local, std::string(static_cast<size_t>(offset), 'p') + data);
    auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["silent"]],[["sink",)" + Json(remote) + "]]]");
    TLineConnection* conn = NewConnection();
    int pipeFds[2] = {-1, -1};
    std::thread feeder;
    std::unique_ptr<TStream> stream;
    if (c.pipe) {
      ASSERT_EQ(pipe(pipeFds), 0);
      feeder = std::thread([&] {
        for (size_t at = 0; at < data.size();) {
          ssize_t n = write(pipeFds[1], data.data() + at, data.size() - at);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        close(pipeFds[1]);
      });
      stream = std::make_unique<THandleStream>(pipeFds[0]);
    } else if (c.safeStream) {
      auto safe = std::make_unique<TSafeFileStream>(local, fmOpenRead | fmShareDenyNone, OPEN_EXISTING);
      safe->Seek(offset, soFromBeginning);
      stream = std::move(safe);
    } else {
      auto file = std::make_unique<TFileStream>(local, fmOpenRead);
      file->Seek(offset, soFromBeginning);
      stream = std::move(file);
    }
    Outcome o = RunTransfer(conn, [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
      auto s = std::make_unique<TUploadSocket>(&t, site_, stream.get(), ConnectTo(peer->Port()));
      s->ZeroCopy = c.zeroCopy;
      return s;
    });
    if (feeder.joinable()) feeder.join();
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    EXPECT_TRUE(o.Succeeded) << o.ErrorText;
    EXPECT_EQ(o.Position - o.StartPosition, size);
    EXPECT_EQ(PeerSays(*peer, "RECEIVED"), "RECEIVED 1 " + std::to_string(size));
    EXPECT_TRUE(ReadWhole(remote) == data);
    if (!c.pipe) EXPECT_EQ(stream->Position(), offset + size);
    server_->ClearConnections();
  }
}

// Downloads into a plain file move the bytes straight from the socket, from
// a resume offset on; a file that refuses them so (opened for appending)
// falls back to the buffer without losing a byte; a file that reaches its
// size limit (as a full disk) fails the transfer with exactly what fitted.
TEST_F(TransferSocketTest, DownloadsMoveStraightIntoTheFileOrFallBackToTheBuffer) {
  struct Case {
    const char* name;
    bool zeroCopy;
    bool appending;
    bool safeStream;
    int64_t sizeLimit;  // of the file, -1 for none
  };
  const Case cases[] = {
      {"straight into the file, safe file stream", true, false, true, -1},
      {"straight into the file, handle stream", true, false, false, -1},
      {"buffered", false, false, true, -1},
      {"appending file falls back", true, true, false, -1},
      {"file size limit", true, false, true, 1000 + 50000},
      {"file size limit, buffered", false, false, true, 1000 + 50000},
  };
  // The environment may force either path for the whole run.
  const char* chosen = std::getenv("FERLO_ZERO_COPY");
  const std::string forced = chosen ? chosen : "";
  const int64_t size = 300000, offset = 1000;
  const std::string data = PeerBytes(size);
  const std::string prefix(static_cast<size_t>(offset), 'p');
  static TempDir debugDir;
  SetDebugLogFolder(debugDir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local = dir_ / "local.bin";
    WriteWhole(local, prefix);
    std::remove(DebugLogFileName().c_str());
    // The limit stands for a full disk; the debug log stays off meanwhile,
    // as it writes a file too.
    if (c.sizeLimit < 0) DebugInitialize(5);
    auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["silent"]],[["data",)" + std::to_string(size) +
                              R"(],["close"]]])");
    TLineConnection* conn = NewConnection();
    std::unique_ptr<TStream> stream;
    int appendFd = -1;
    if (c.appending) {
      appendFd = open(local.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(appendFd, 0);
      stream = std::make_unique<THandleStream>(appendFd);
    } else if (c.safeStream) {
      auto safe = std::make_unique<TSafeFileStream>(local, fmOpenWrite | fmShareDenyNone, OPEN_ALWAYS);
      safe->Seek(offset, soFromBeginning);
      stream = std::move(safe);
    } else {
      auto file = std::make_unique<TFileStream>(local, fmOpenReadWrite);
      file->Seek(offset, soFromBeginning);
      stream = std::move(file);
    }
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    void (*savedHandler)(int) = SIG_DFL;
    if (c.sizeLimit >= 0) {
      savedHandler = signal(SIGXFSZ, SIG_IGN);
      rlimit limited = saved;
      limited.rlim_cur = static_cast<rlim_t>(c.sizeLimit);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    Outcome o = RunTransfer(conn, [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
      auto s = std::make_unique<TDownloadSocket>(&t, site_, stream.get(), size, ConnectTo(peer->Port()));
      s->ZeroCopy = c.zeroCopy;
      return s;
    });
    if (c.sizeLimit >= 0) {
      setrlimit(RLIMIT_FSIZE, &saved);
      signal(SIGXFSZ, savedHandler);
    }
    DebugInitialize(-1);
    stream.reset();
    if (appendFd >= 0) close(appendFd);
    const std::string got = ReadWhole(local);
    if (c.sizeLimit >= 0) {
      EXPECT_FALSE(o.Succeeded);
      EXPECT_EQ(o.ErrorText, "Stream write error");
      EXPECT_EQ(o.Position, c.sizeLimit);
      EXPECT_TRUE(got == prefix + data.substr(0, static_cast<size_t>(c.sizeLimit - offset)));
    } else {
      EXPECT_TRUE(o.Succeeded) << o.ErrorText;
      EXPECT_EQ(o.Position - o.StartPosition, size);
      EXPECT_TRUE(got == prefix + data) << got.size();
      const std::string debug = ReadWhole(DebugLogFileName());
      const bool straight = forced == "0" ? false : forced == "1" ? true : forced == "inverted" ? !c.zeroCopy : c.zeroCopy;
      EXPECT_EQ(debug.find("TDownloadSocket.DoTransfer(straight into the file)") != std::string::npos, straight);
      EXPECT_EQ(debug.find("buffered passes") != std::string::npos, straight && c.appending);
    }
    server_->ClearConnections();
  }
}

TEST_F(TransferSocketTest, AnEmptyUploadReportsStartAndEndOnly) {
  const std::string remote = dir_ / "remote.bin";
  auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["silent"]],[["sink",)" + Json(remote) + "]]]");
  TLineConnection* conn = NewConnection();
  TMemoryStream empty;
  Outcome o = RunTransfer(conn, [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
    Record(t);
    return std::make_unique<TUploadSocket>(&t, site_, &empty, ConnectTo(peer->Port()));
  });
  EXPECT_TRUE(o.Succeeded) << o.ErrorText;
  EXPECT_FALSE(o.DataTransferred);
  EXPECT_EQ(o.Position, 0);
  EXPECT_EQ(Stages(), (std::vector<int>{psBegin, psFinished}));
  EXPECT_EQ(PeerSays(*peer, "RECEIVED"), "RECEIVED 1 0");
}

// A peer that connects and sends nothing: the response time-out ends the
// transfer, and the display moves once a second meanwhile.
TEST_F(TransferSocketTest, ASilentPeerTimesOutWithProgressOnceASecond) {
  site_->SetResponseTimeOut(2);
  auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["silent"]],[["silent"]]])");
  TLineConnection* conn = NewConnection();
  TMemoryStream stream;
  Outcome o = RunTransfer(conn, [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
    Record(t);
    return std::make_unique<TDownloadSocket>(&t, site_, &stream, 5000, ConnectTo(peer->Port()));
  });
  EXPECT_FALSE(o.Succeeded);
  EXPECT_TRUE(o.Terminated);
  EXPECT_TRUE(o.Flags & tfTimedOut);
  EXPECT_FALSE(o.DataTransferred);
  EXPECT_GE(o.ExecuteSeconds, 1.9);
  EXPECT_LT(o.ExecuteSeconds, 4.0);
  std::vector<int> stages = Stages();
  const auto running = std::count(stages.begin(), stages.end(), psRunning);
  EXPECT_GE(running, 1);
  EXPECT_LE(running, 2);
  ExpectProgressShape(true);
}

// The site's limit holds: each pass asks for at most the limit's bytes, the
// transfer takes at least the time the limit implies, and progress still
// comes once a second while the pauses hold it back.
TEST_F(TransferSocketTest, TheSpeedLimitHoldsInBothDirections) {
  struct Case {
    const char* name;
    bool upload;
    int64_t size;
  };
  const std::vector<Case> cases = {{"download", false, 12000}, {"upload", true, 8000}};
  site_->SetMaxDownloadSpeedInBPSOverRidden(true);
  site_->SetMaxDownloadSpeedInBPS(4000);
  site_->SetMaxUploadSpeedInBPSOverRidden(true);
  site_->SetMaxUploadSpeedInBPS(4000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress_.clear();
    const std::string remote = dir_ / "remote.bin";
    const std::string data = PeerBytes(c.size);
    const std::string dataSteps =
        c.upload ? "[\"sink\"," + Json(remote) + "]" : "[\"data\"," + std::to_string(c.size) + "],[\"close\"]";
    auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["silent"]],[)" + dataSteps + "]]");
    TLineConnection* conn = NewConnection();
    TTestStream stream;
    if (c.upload) {
      stream.Write(data.data(), c.size);
      stream.SetPosition(0);
      stream.LargestRequest = 0;
    }
    Outcome o = RunTransfer(conn, [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
      Record(t);
      if (c.upload) return std::make_unique<TUploadSocket>(&t, site_, &stream, ConnectTo(peer->Port()));
      return std::make_unique<TDownloadSocket>(&t, site_, &stream, c.size, ConnectTo(peer->Port()));
    });
    EXPECT_TRUE(o.Succeeded) << o.ErrorText;
    EXPECT_EQ(o.Position, c.size);
    EXPECT_LE(stream.LargestRequest, 4000);
    // The first limit's worth may pass at once; the rest cannot be faster.
    const double least = static_cast<double>(c.size - 4000) / 4000;
    EXPECT_GE(o.ExecuteSeconds, least * 0.95);
    EXPECT_LT(o.ExecuteSeconds, least + 4.0);
    if (c.upload) {
      EXPECT_EQ(PeerSays(*peer, "RECEIVED"), "RECEIVED 1 " + std::to_string(c.size));
      EXPECT_TRUE(ReadWhole(remote) == data);
    } else {
      std::string got(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
      EXPECT_TRUE(got == data);
    }
    ExpectProgressShape(true);
    server_->ClearConnections();
  }
}

// The user's abort from another thread stops the transfer within about a
// second wherever it waits: for data, in a speed-limit pause, or nowhere
// because data keeps coming faster than the stream takes it. No stage 2.
TEST_F(TransferSocketTest, AnAbortFromAnotherThreadStopsTheTransferQuickly) {
  struct Case {
    const char* name;
    std::string dataSteps;
    uint32_t limit;
    int writeDelayMs;
    int64_t abortAfter;  // bytes written locally before the abort
  };
  const std::vector<Case> cases = {
      // All there is has come: the transfer waits for more.
      {"waiting for data", R"(["data",10000],["silent"])", 0, 0, 10000},
      // Two passes of a second's worth: a pause came between them and another follows.
      {"in a speed-limit pause", R"(["data",100000],["close"])", 1000, 0, 2000},
      // 80 ms a pass: a download pass takes up to 1 MiB, so 64 MB last seconds.
      {"never waiting", R"(["data",64000000],["close"])", 0, 80, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress_.clear();
    site_->SetMaxDownloadSpeedInBPSOverRidden(true);
    site_->SetMaxDownloadSpeedInBPS(c.limit);
    auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["silent"]],[)" + c.dataSteps + "]]");
    TLineConnection* conn = NewConnection();
    TTestStream stream;
    stream.WriteDelayMs = c.writeDelayMs;
    Outcome o;
    std::atomic<bool> ended{false};
    std::thread worker([&] {
      RunTransferHere(
          conn,
          [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
            Record(t);
            return std::make_unique<TDownloadSocket>(&t, site_, &stream, 64000000, ConnectTo(peer->Port()));
          },
          false, o);
      ended = true;
    });
    // Under way, and where the case wants it.
    ASSERT_TRUE(WaitUntil([&] { return stream.Written.load() >= c.abortAfter || ended.load(); }, 10s));
    EXPECT_FALSE(ended.load());
    auto abortAt = Clock::now();
    conn->Abort();
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 3s));
    const double stopped = SecondsSince(abortAt);
    worker.join();
    EXPECT_LT(stopped, 1.3);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_TRUE(o.Terminated);
    EXPECT_TRUE(o.Flags & tfAborted);
    EXPECT_EQ(o.ErrorText, "Aborted by user");
    EXPECT_GT(o.Position, 0);
    EXPECT_LT(o.Position, 64000000);
    ExpectProgressShape(false);
    EXPECT_EQ(log_.Texts(liError), std::vector<std::string>{});
    server_->ClearConnections();
  }
}

// No data connection: the connect is refused, or nobody dials the listening
// socket within the response time-out (which then is closed).
TEST_F(TransferSocketTest, ADataConnectionThatCannotBeMadeFailsClearly) {
  site_->SetResponseTimeOut(1);
  struct Case {
    const char* name;
    TConnectType kind;
    TTransactionFlags flags;
  };
  const std::vector<Case> cases = {
      {"refused connect", ctConnect, tfHostNotFound},
      {"nobody dials", ctAccept, tfHostNotFound | tfTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress_.clear();
    auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["silent"]]])");
    TLineConnection* conn = NewConnection();
    int listenPort = 0;
    SOCKET listener = c.kind == ctAccept ? Listen(listenPort) : INVALID_SOCKET;
    TMemoryStream stream;
    RefusedPort refused;
    Outcome o = RunTransfer(conn, [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
      Record(t);
      TDataAddress a = c.kind == ctAccept ? TDataAddress{ctAccept, listener, 0} : ConnectTo(refused.Port());
      return std::make_unique<TDownloadSocket>(&t, site_, &stream, 100, a);
    });
    EXPECT_FALSE(o.Succeeded);
    EXPECT_EQ(o.Flags & (tfHostNotFound | tfTimedOut), c.flags);
    EXPECT_EQ(o.ErrorText, "Unable to establish connection");
    EXPECT_FALSE(o.DataTransferred);
    EXPECT_LT(o.ExecuteSeconds, 3.0);
    for (const ProgressCall& p : Progress()) EXPECT_EQ(p.Stage, psRunning);
    if (c.kind == ctAccept) {
      // The listening socket is closed.
      EXPECT_EQ(listen(listener, 1), SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    }
    server_->ClearConnections();
  }
}

// A peer that resets the data connection in the middle: a failed transfer
// with the socket's text, never a whole one.
TEST_F(TransferSocketTest, APeerThatResetsMidTransferFailsTheTransfer) {
  struct Case {
    const char* name;
    bool upload;
    std::string dataSteps;
  };
  const std::vector<Case> cases = {
      {"download", false, R"(["data",200000],["sleep",0.3],["reset"])"},
      {"upload", true, R"(["sleep",0.3],["reset"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress_.clear();
    auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["silent"]],[)" + c.dataSteps + "]]");
    TLineConnection* conn = NewConnection();
    TMemoryStream stream;
    const int64_t size = c.upload ? 64 << 20 : 1000000;
    if (c.upload) {
      stream.SetSize(size);
      stream.SetPosition(0);
    }
    Outcome o = RunTransfer(conn, [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
      Record(t);
      if (c.upload) return std::make_unique<TUploadSocket>(&t, site_, &stream, ConnectTo(peer->Port()));
      return std::make_unique<TDownloadSocket>(&t, site_, &stream, size, ConnectTo(peer->Port()));
    });
    EXPECT_FALSE(o.Succeeded);
    EXPECT_FALSE(o.ErrorText.empty());
    EXPECT_TRUE(o.ErrorText == "Connection reset by peer" || o.ErrorText == "Connection aborted") << o.ErrorText;
    EXPECT_LT(o.Position, size);
    if (!c.upload) {
      EXPECT_LE(o.Position, 200000);
    }
    EXPECT_LT(o.ExecuteSeconds, 5.0);
    server_->ClearConnections();
  }
}

// The local side fails: a stream that takes less than arrived (a full disk)
// and a stream that gives out before its end fail the transfer instead of
// ending it as complete.
TEST_F(TransferSocketTest, ALocalStreamThatFailsFailsTheTransfer) {
  struct Case {
    const char* name;
    bool upload;
    const char* text;
  };
  const std::vector<Case> cases = {{"disk full", false, "Stream write error"},
                                   {"read error", true, "Stream read error"},
                                   {"short file, straight from the file", true, "Stream read error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool shortFile = std::string(c.name).rfind("short file", 0) == 0;
    const std::string remote = dir_ / "remote.bin";
    const std::string dataSteps =
        c.upload ? "[\"sink\"," + Json(remote) + "]" : "[\"data\",100000],[\"close\"]";
    auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["silent"]],[)" + dataSteps + "]]");
    TLineConnection* conn = NewConnection();
    TTestStream stream;
    // A file that gives out before the size it claims.
    const std::string local = dir_ / "short.bin";
    WriteWhole(local, test::Pattern(50000));
    TShortFileStream file(local);
    const int logged = log_.Count(c.text);
    if (c.upload) {
      stream.SetSize(100000);
      stream.SetPosition(0);
      stream.ReadableUpTo = 50000;
    } else {
      stream.Capacity = 50000;
    }
    Outcome o = RunTransfer(conn, [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
      if (shortFile) {
        auto s = std::make_unique<TUploadSocket>(&t, site_, &file, ConnectTo(peer->Port()));
        s->ZeroCopy = true;
        return s;
      }
      if (c.upload) return std::make_unique<TUploadSocket>(&t, site_, &stream, ConnectTo(peer->Port()));
      return std::make_unique<TDownloadSocket>(&t, site_, &stream, 100000, ConnectTo(peer->Port()));
    });
    EXPECT_FALSE(o.Succeeded);
    EXPECT_EQ(o.ErrorText, c.text);
    EXPECT_EQ(o.Position, 50000);
    EXPECT_EQ(conn->LastErrorText(), c.text);
    EXPECT_EQ(log_.Count(c.text), logged + 1);
    server_->ClearConnections();
  }
}

// The rate sentence with the user's separators, and rates that stay right
// past 4 GiB and saturate rather than wrap.
TEST_F(TransferSocketTest, RateTextAndRatesHoldForLargeTransfers) {
  TLineConnection* conn = NewConnection();
  TRecordingTransaction t(conn, nullptr);
  TMemoryStream stream;
  TDownloadSocket s(&t, site_, &stream, 0, ConnectTo(1));
  EXPECT_EQ(conn->TransferSocket(), &s);

  struct Sep {
    const char* decimal;
    const char* thousand;
    const char* text;
  };
  for (const Sep& sep : {Sep{".", ",", "Transferred 2,048,000 bytes in 2.00 seconds (1000.00 KB/s)"},
                         Sep{",", ".", "Transferred 2.048.000 bytes in 2,00 seconds (1000,00 KB/s)"}}) {
    test::PinnedFormatSettings pinned(test::PinnedFormatSettings::Separators(sep.decimal, sep.thousand));
    s.StartPosition = 5000;
    s.Position = 5000 + 2048000;
    s.StartTick = 100000;
    s.EndTick = 102000;
    std::string text;
    s.FormatRateText(text, 0);
    EXPECT_EQ(text, sep.text);
  }
  // HTTP counts the body bytes it had read before the data socket took over.
  {
    test::PinnedFormatSettings german(test::PinnedFormatSettings::Separators(",", "."));
    std::string text;
    s.FormatRateText(text, 1000);
    EXPECT_EQ(text, "Transferred 2.049.000 bytes in 2,00 seconds (1000,49 KB/s)");
  }

  struct RateCase {
    int64_t bytes;
    uint32_t ms;
    uint32_t rate;
  };
  const std::vector<RateCase> rates = {
      {2048000, 2000, 1024000},
      {5 * (int64_t(1) << 30), 10000, 536870912},          // past 4 GiB
      {3 * (int64_t(1) << 30), 3000000, 1073742},          // long elapsed time, rounded
      {100 * (int64_t(1) << 30), 1, 0xFFFFFFFFu},          // saturates
      {1000, 0, 0},                                        // no time: no rate
  };
  for (const RateCase& r : rates) {
    s.StartPosition = int64_t(1) << 32;
    s.Position = s.StartPosition + r.bytes;
    s.StartTick = 0xFFFFFF00u;  // the tick wraps in between
    s.EndTick = s.StartTick + r.ms;
    EXPECT_EQ(s.GetElapsed(), r.ms);
    EXPECT_EQ(s.GetRate(), r.rate) << r.bytes << " bytes in " << r.ms << " ms";
  }
  s.EndTick = 0;
  s.StartTick = GetTickCount() - 1500;
  EXPECT_GE(s.GetElapsed(), 1500u);
  EXPECT_LT(s.GetElapsed(), 3000u);
}

// The window of the speed check past 4 GiB: 4 GiB and 1000 bytes at 1 MB/s
// are due in over an hour, so the check pauses (a second at most).
TEST_F(TransferSocketTest, TheSpeedCheckPausesRightPastFourGiB) {
  site_->SetMaxDownloadSpeedInBPSOverRidden(true);
  site_->SetMaxDownloadSpeedInBPS(1000000);
  TLineConnection* conn = NewConnection();
  double paused = 0;
  bool aborted = true;
  OnWorker([&] {
    TRecordingTransaction t(conn, nullptr);
    Record(t);
    TMemoryStream stream;
    TDownloadSocket s(&t, site_, &stream, 0, ConnectTo(1));
    s.SpeedCheckPosition = int64_t(1) << 32;
    s.Position = s.SpeedCheckPosition + (int64_t(1) << 32) + 1000;
    s.SpeedCheckTick = GetTickCount();
    auto start = Clock::now();
    aborted = s.CheckSpeedLimit();
    paused = SecondsSince(start);
    EXPECT_EQ(s.SpeedCheckPosition, s.Position);
  });
  EXPECT_FALSE(aborted);
  EXPECT_GE(paused, 0.9);
  EXPECT_LT(paused, 2.0);
  // Progress kept coming while paused.
  std::vector<int> stages = Stages();
  EXPECT_EQ(std::count(stages.begin(), stages.end(), psRunning), 1);
}

// The debug log names the class and method of each step at its level.
TEST_F(TransferSocketTest, TheDebugLogTracesATransfer) {
  static TempDir debugDir;
  SetDebugLogFolder(debugDir.path());
  DebugInitialize(8);
  auto peer = StartDataPeer(R"([[["text","220 hi\r\n"],["silent"]],[["data",10000],["close"]]])");
  TLineConnection* conn = NewConnection();
  TMemoryStream stream;
  Outcome o = RunTransfer(conn, [&](TRecordingTransaction& t) -> std::unique_ptr<TTransferSocket> {
    return std::make_unique<TDownloadSocket>(&t, site_, &stream, 10000, ConnectTo(peer->Port()));
  });
  DebugInitialize(-1);
  EXPECT_TRUE(o.Succeeded) << o.ErrorText;
  const std::string debug = ReadWhole(DebugLogFileName());
  for (const char* line : {"TDownloadSocket.Execute", "TTransferSocket.Connect(ctConnect)",
                           "TDownloadSocket.DoTransfer(BytesTransferred = ",
                           "TDownloadSocket.DoTransfer(BytesTransferred = 0)", "DoCloseSocket"})
    EXPECT_NE(debug.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace ferlo
