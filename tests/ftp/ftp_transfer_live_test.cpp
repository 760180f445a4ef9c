// File transfers against real FTP servers (pyftpdlib, vsftpd) started on
// loopback by the tests: passive and active, image and ASCII, resume, speed
// limit, abort, time-outs and servers that misbehave on the data connection.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ftp/ftp_connection.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transfer.h"
#include "net/line_fixture.h"
#include "platform/system.h"
#include "support/ftp_peer_sync.h"
#include "support/pattern.h"
#include "support/pinned_format.h"
#include "support/transfer_items.h"

namespace ferlo::test {
namespace {

constexpr const char* kPassword = "pw-Tr4nsfer";

// The kinds differ in login and in the path the client sees: pkVsftpd is anonymous and shows the
// real path, the other two log in as bob and see the served folder as "/".
enum TPeerKind { pkPyftpd, pkVsftpd, pkVsftpdNamed };

// Binary mode keeps line ends as given, which the ASCII test depends on.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Byte for byte, without holding either file in memory.
bool SameContents(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  // The error codes are read after both calls, since || works from left to right. Two missing
  // files would return equal error values, and the codes turn that into false.
  if (std::filesystem::file_size(a, ea) != std::filesystem::file_size(b, eb) || ea || eb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  // The last short read sets the end state, so its bytes are still compared before the loop stops.
  // A file that is an exact multiple of the block ends with a harmless compare of zero bytes.
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return false;
  }
  return true;
}

// Gives -1 for a file that cannot be sized, so a missing target differs from an empty one.
int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// A copy of the connection's last result, so that a later transfer on the same connection does not
// change it.
struct Outcome {
  bool Succeeded = false;
  TTransactionFlags Flags = 0;
  std::string Error;
  double Seconds = 0;
};

// One progress callback. Stage 255 and position -1 mean that the item had no progress object at
// that moment.
struct ProgressRecord {
  uint32_t Tick;
  uint8_t Stage;
  int64_t Position;
};

// Holds two folders, root_ for the peer and local_ for the client, plus one cached connection. A
// test starts a peer, which sets the port, the login and serverFolder_, then builds an item and
// runs it. The item helpers read serverFolder_, so they must come after StartPeer.
class FTPTransferLive : public SiteFixture<TFTPServer> {
 protected:
  // The base set-up has to run first, because site_ and dir_ come from it. The binary default is
  // set again for each test since the ASCII test changes that global option.
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_NE(site_, nullptr);
    root_ = dir_ / "root";
    local_ = dir_ / "local";
    std::filesystem::create_directory(root_);
    std::filesystem::create_directory(local_);
    site_->SoundEventsEnabled = false;
    site_->SetUsePassiveModeOverRidden(true);
    site_->SetUsePassiveMode(true);
    GlobalOptions().DefaultTransferMode = tmBinary;
  }

  // The peer, or null with unavailable_ set when this machine cannot run it.
  std::unique_ptr<PeerProcess> StartPeer(TPeerKind kind, std::vector<std::string> extra = {}) {
    // The interpreter comes first, then the script and its standard options, and the test's own
    // options last.
    std::vector<std::string> argv{FERLO_PYTHON};
    if (kind == pkPyftpd) {
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_, "--user",
                               std::string("bob:") + kPassword, "--auth-failed-delay", "0", "--lifetime", "120"});
    } else {
      argv.insert(argv.end(),
                  {std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", root_, "--lifetime", "120"});
      if (kind == pkVsftpdNamed) argv.insert(argv.end(), {"--user", std::string("bob:") + kPassword});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::unique_ptr<PeerProcess> p = StartPeerIfAvailable(argv, unavailable_);
    if (!p) return nullptr;
    // The port is known only once the peer runs, so the site must not connect before this.
    site_->Port = p->Port();
    if (kind == pkVsftpd) {
      site_->SetAnonymous(true);
      site_->SetPassword("");
      // Not chrooted: the served folder by its real path.
      serverFolder_ = root_;
    } else {
      site_->SetUserName("bob");
      site_->SetPassword(kPassword);
      serverFolder_ = "/";
    }
    return p;
  }
  // Counts by prefix: "CMD REST" matches whatever offset follows. Searching backwards from
  // position 0 tries the start of the line only.
  static int CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  // Created on first use and then shared by the transfers of a test, which is what lets a test
  // count TYPE commands across them. A test that starts another peer sets the pointer to null
  // first.
  TFTPConnection* Connection() {
    if (!connection_) connection_ = TSocketConnection::Create<TFTPConnection>(server_);
    return connection_;
  }
  // The listed size is read from the served file now, so that file must be written before this
  // call; otherwise the item would carry -1.
  TransferItem DownloadItem(const std::string& name, const std::string& localName = "") {
    return MakeDownloadItem(serverFolder_, name, SizeOf(root_ + "/" + name), local_,
                            localName.empty() ? name : localName);
  }
  // The destination size is what the server's folder holds at this moment. A missing file gives -1
  // and is raised to 0, meaning nothing to resume.
  TransferItem UploadItem(const std::string& localName, const std::string& name = "") {
    return MakeUploadItem(local_, localName, serverFolder_, name.empty() ? localName : name,
                          std::max<int64_t>(0, SizeOf(root_ + "/" + (name.empty() ? localName : name))));
  }
  // The transfer runs on a worker and the results are read after OnWorker returns. Seconds covers
  // the whole call, with all waiting in it, which the speed and time-out tests rely on.
  Outcome Run(TTransferQueueItem* item, bool upload) {
    TFTPConnection* c = Connection();
    Outcome o;
    auto start = Clock::now();
    OnWorker([&] {
      if (upload)
        server_->Upload(c, item);
      else
        server_->Download(c, item);
    });
    o.Seconds = SecondsSince(start);
    o.Succeeded = c->LastSucceeded();
    o.Flags = c->LastFlags();
    o.Error = c->LastErrorText();
    return o;
  }
  Outcome Download(TTransferQueueItem* item) { return Run(item, false); }
  Outcome Upload(TTransferQueueItem* item) { return Run(item, true); }
  bool LogHas(const std::string& text) { return log_.Count(text) > 0; }

  // The callback can run on a worker while the test thread reads, hence the lock. It holds this,
  // so the fixture must outlive the item's reports.
  void RecordProgress(TTransferQueueItem* item) {
    item->OnItemProgress = [this](TTransferQueueItem& i) {
      TTransferProgress* p = i.Progress();
      std::lock_guard<std::mutex> g(progressLock_);
      progress_.push_back({platform::GetTickCount(), p ? p->Stage.load() : uint8_t(255), p ? p->Position.load() : -1});
    };
  }
  // Returns a copy, so the caller can walk it while more reports come in.
  std::vector<ProgressRecord> Progress() {
    std::lock_guard<std::mutex> g(progressLock_);
    return progress_;
  }

  PinnedFormatSettings pinnedFormat_;
  std::string root_, local_, serverFolder_ = "/", unavailable_;
  TFTPConnection* connection_ = nullptr;
  std::mutex progressLock_;
  std::vector<ProgressRecord> progress_;
};

// A macro because GTEST_SKIP returns from the function it stands in; from a helper it would not
// leave the test. Inside a loop it ends the whole test, and the peer lives until the end of the
// enclosing block.
#define START_PEER_OR_SKIP(var, ...)                      \
  auto var = StartPeer(__VA_ARGS__);                      \
  if (!var) GTEST_SKIP() << unavailable_

// ---------------------------------------------------------------------------
// Every server, both data connection modes, the small sizes that matter.

struct ServerCase {
  // Also becomes the test name's suffix, where gtest takes only letters, digits and underscores.
  const char* Name;
  TPeerKind Kind;
};

class FTPTransferRealServer : public FTPTransferLive, public ::testing::WithParamInterface<ServerCase> {};

// Two modes, three files and two directions make twelve transfers over one connection, six of them
// passive and six active. The command counts at the end follow from that.
TEST_P(FTPTransferRealServer, SmallFilesBothWaysPassiveAndActive) {
  START_PEER_OR_SKIP(peer, GetParam().Kind);
  const std::pair<const char*, int64_t> files[] = {{"empty.bin", 0}, {"one.bin", 1}, {"some.bin", 70001}};
  for (const auto& [name, size] : files) WritePattern(root_ + "/" + name, size, size + 7);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    site_->SetUsePassiveMode(passive);
    for (const auto& [name, size] : files) {
      SCOPED_TRACE(name);
      const std::string down = std::string(passive ? "p-" : "a-") + name;
      // A stale local file of another length is replaced, not appended to.
      WriteText(local_ + "/" + down, "stale contents that must go");
      TransferItem d = DownloadItem(name, down);
      Outcome o = Download(d.Item);
      ASSERT_TRUE(o.Succeeded) << o.Error;
      EXPECT_TRUE(SameContents(root_ + "/" + name, local_ + "/" + down));

      const std::string up = "up-" + down;
      // Sends back the copy just fetched under a new name, so each file makes a round trip through
      // both directions.
      TransferItem u = UploadItem(down, up);
      o = Upload(u.Item);
      ASSERT_TRUE(o.Succeeded) << o.Error;
      EXPECT_TRUE(SameContents(local_ + "/" + down, root_ + "/" + up));
    }
  }
  bool rateLine = false;
  // Only the start of the line is compared, because the time and rate after it vary from run to
  // run.
  for (const std::string& l : log_.Texts(liInformation)) rateLine |= l.rfind("Transferred 70,001 bytes in ", 0) == 0;
  EXPECT_TRUE(rateLine);
  if (GetParam().Kind == pkPyftpd) {
    std::vector<std::string> cmds = peer->LinesSoFar();
    // One connection, one representation type: TYPE once for twelve transfers.
    EXPECT_EQ(CountLines(cmds, "CMD TYPE "), 1);
    EXPECT_EQ(CountLines(cmds, "CMD PASV"), 6);
    EXPECT_EQ(CountLines(cmds, "CMD PORT "), 6);
    EXPECT_EQ(CountLines(cmds, "CMD REST"), 0);
    // One download of the 70,001 byte file in each mode gives two such lines, each with the full
    // length, so no transfer was split or repeated.
    EXPECT_EQ(CountLines(cmds, "DATA RETR 70001"), 2);
    EXPECT_EQ(CountLines(cmds, "DATA STOR 70001"), 2);
  }
}

// ASCII: the client keeps the bytes of the wire. pyftpdlib converts line ends
// to CR LF on the way out and back to LF on the way in; vsftpd, as configured
// by default, sends and stores the bytes unchanged.
TEST_P(FTPTransferRealServer, AsciiLineEnds) {
  START_PEER_OR_SKIP(peer, GetParam().Kind);
  const bool converts = GetParam().Kind == pkPyftpd;
  GlobalOptions().DefaultTransferMode = tmASCII;
  WriteText(root_ + "/unix.txt", "one\ntwo\n\nthree");
  WriteText(local_ + "/dos.txt", "alpha\r\nbeta\r\n");
  // On the active round both targets exist from the passive one. The same expected text shows that
  // they are replaced, not appended to.
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    site_->SetUsePassiveMode(passive);
    TransferItem d = DownloadItem("unix.txt");
    Outcome o = Download(d.Item);
    ASSERT_TRUE(o.Succeeded) << o.Error;
    EXPECT_EQ(ReadFile(local_ + "/unix.txt"), converts ? "one\r\ntwo\r\n\r\nthree" : "one\ntwo\n\nthree");
    TransferItem u = UploadItem("dos.txt");
    o = Upload(u.Item);
    ASSERT_TRUE(o.Succeeded) << o.Error;
    EXPECT_EQ(ReadFile(root_ + "/dos.txt"), converts ? "alpha\nbeta\n" : "alpha\r\nbeta\r\n");
  }
  if (GetParam().Kind == pkPyftpd) {
    std::vector<std::string> cmds = peer->LinesSoFar();
    // Four transfers in two modes and both directions share the one TYPE, since the type does not
    // change between them.
    EXPECT_EQ(CountLines(cmds, "CMD TYPE A"), 1);
  }
}

// A local partial file is completed from where it ends (REST), byte for byte.
TEST_P(FTPTransferRealServer, ResumesFromTheLocalPartialFile) {
  START_PEER_OR_SKIP(peer, GetParam().Kind);
  WritePattern(root_ + "/r.bin", 300000, 3);
  {
    std::string all = ReadFile(root_ + "/r.bin");
    // Leaves 123,457 of 300,000 bytes, so the server has to send 300,000 - 123,457 = 176,543 more.
    WriteText(local_ + "/r.bin", all.substr(0, 123457));
  }
  TransferItem d = DownloadItem("r.bin");
  d->CollisionAction = caResume;
  RecordProgress(d.Item);
  Outcome o = Download(d.Item);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_TRUE(SameContents(root_ + "/r.bin", local_ + "/r.bin"));
  ASSERT_FALSE(Progress().empty());
  // The position counts from the start of the file and includes the bytes that were there before
  // the resume.
  EXPECT_EQ(Progress().back().Position, 300000);
  if (GetParam().Kind == pkPyftpd) {
    std::vector<std::string> cmds = peer->LinesSoFar();
    EXPECT_EQ(CountLines(cmds, "CMD REST 123457"), 1);
    EXPECT_EQ(CountLines(cmds, "DATA RETR 176543"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FTPTransferRealServer,
                         ::testing::Values(ServerCase{"pyftpdlib", pkPyftpd}, ServerCase{"vsftpd", pkVsftpd},
                                           ServerCase{"vsftpd_named", pkVsftpdNamed}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// 100 MB each way, once per server: passive download, active upload.

class FTPTransferBigFile : public FTPTransferLive, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(FTPTransferBigFile, HundredMegabytesEachWay) {
  START_PEER_OR_SKIP(peer, GetParam().Kind);
  // 104,857,600 bytes, compared block by block so that the test itself stays small in memory.
  constexpr int64_t kSize = 100ll * 1024 * 1024;
  WritePattern(root_ + "/big.bin", kSize, 42);
  TransferItem d = DownloadItem("big.bin");
  Outcome o = Download(d.Item);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_TRUE(SameContents(root_ + "/big.bin", local_ + "/big.bin"));
  // The local copy is compared first and then becomes the upload's source. Removing the original
  // keeps the disk use at two copies.
  std::filesystem::remove(root_ + "/big.bin");

  site_->SetUsePassiveMode(false);
  TransferItem u = UploadItem("big.bin", "big-up.bin");
  o = Upload(u.Item);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_TRUE(SameContents(local_ + "/big.bin", root_ + "/big-up.bin"));
}

INSTANTIATE_TEST_SUITE_P(Servers, FTPTransferBigFile,
                         ::testing::Values(ServerCase{"pyftpdlib", pkPyftpd}, ServerCase{"vsftpd", pkVsftpd}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Broken transfers and resume.

// The server cuts the first transfer part-way: what arrived stays, the
// failure is reported, and the next call resumes with REST at what the
// receiving side holds and ends byte-exact.
TEST_F(FTPTransferLive, TransferCutByTheServerIsResumed) {
  // A cut at 300,000 of 1,000,000 bytes leaves 700,000 for the second run. The download's first
  // "DATA RETR 300000" line shows that the cut happened where it was asked for.
  const struct Case {
    const char* What;
    bool Upload;
    const char* Option;
    std::vector<std::string> Once;  // peer lines seen exactly once
  } cases[] = {
      {"download", false, "--drop-after", {"DATA RETR 300000", "CMD REST 300000", "DATA RETR 700000"}},
      {"upload", true, "--drop-upload-after", {"CMD REST 300000", "DATA STOR 700000"}},
  };
  for (const Case& tc : cases) {
    for (bool passive : {true, false}) {
      SCOPED_TRACE(std::string(tc.What) + (passive ? ", passive" : ", active"));
      START_PEER_OR_SKIP(peer, pkPyftpd, {tc.Option, "300000"});
      site_->SetUsePassiveMode(passive);
      const std::string name = tc.Upload ? "cutup.bin" : "cut.bin";
      const std::string source = (tc.Upload ? local_ : root_) + "/" + name;
      const std::string target = (tc.Upload ? root_ : local_) + "/" + name;
      // The last argument differs in all four rounds (1 and 0 for downloads, 10 and 9 for
      // uploads), so contents left from another round cannot pass the comparison.
      WritePattern(source, 1000000, (tc.Upload ? 9 : 0) + passive);
      // The active round would otherwise find the complete file of the passive one. Removing a
      // file that does not exist is no error here.
      std::filesystem::remove(target);
      TransferItem item = tc.Upload ? UploadItem(name) : DownloadItem(name);
      Outcome o = Run(item.Item, tc.Upload);
      EXPECT_FALSE(o.Succeeded);
      ASSERT_EQ(SizeOf(target), 300000);
      if (tc.Upload) {
        // The item was built while the target was missing and still says 0 bytes. An upload
        // resumes from the size in the item, so it has to be told about the 300,000.
        item->Destination().SetSize(SizeOf(target));
      } else {
        // Data moved: the next attempt looks at the destination again.
        EXPECT_EQ(item->CollisionAction, caUnknown);
      }

      // Set again before the second run, because a failed attempt that moved data resets the
      // choice.
      item->CollisionAction = caResume;
      o = Run(item.Item, tc.Upload);
      ASSERT_TRUE(o.Succeeded) << o.Error;
      EXPECT_TRUE(SameContents(source, target));
      const std::vector<std::string> lines = peer->LinesSoFar();
      for (const std::string& l : tc.Once) EXPECT_EQ(CountLines(lines, l), 1) << l;
      // The next round has a new peer on its own port, so neither the old connection nor the
      // cached pointer may be used again.
      server_->ClearConnections();
      connection_ = nullptr;
    }
  }
}

// REST refused: the site learns it, the item is retried at once without
// resume, nothing is transferred and the local file is left as it was.
TEST_F(FTPTransferLive, ServerWithoutRestLearnsNoResume) {
  START_PEER_OR_SKIP(peer, pkPyftpd, {"--no-rest"});
  WritePattern(root_ + "/nr.bin", 5000, 1);
  // Seven bytes, hence the "REST 7" expected below.
  WriteText(local_ + "/nr.bin", "partial");
  TransferItem d = DownloadItem("nr.bin");
  d->CollisionAction = caResume;
  Outcome o = Download(d.Item);
  EXPECT_FALSE(o.Succeeded);
  EXPECT_TRUE(site_->Unsupported(ufResume));
  EXPECT_TRUE(d->RetryNow.load());
  EXPECT_TRUE(LogHas("Server unable to resume broken downloads"));
  EXPECT_EQ(ReadFile(local_ + "/nr.bin"), "partial");
  // The NOOP marks the end of what the client has sent, so a missing RETR means it was not sent,
  // not merely that it has yet to be printed.
  std::vector<std::string> cmds = PeerLinesBeforeNoop(server_, Connection(), *peer);
  EXPECT_EQ(CountLines(cmds, "CMD REST 7"), 1);
  EXPECT_EQ(CountLines(cmds, "CMD RETR"), 0);
}

// PASV answered 502: learnt, and PORT carries this and later transfers.
TEST_F(FTPTransferLive, ServerWithoutPasvFallsBackToPort) {
  START_PEER_OR_SKIP(peer, pkPyftpd, {"--no-pasv"});
  WritePattern(root_ + "/np.bin", 5000, 2);
  // The first round tries PASV, is refused and goes on with PORT; the second uses PORT at once.
  // That gives one PASV and two PORT commands.
  for (int i = 0; i < 2; ++i) {
    TransferItem d = DownloadItem("np.bin", "np" + std::to_string(i) + ".bin");
    Outcome o = Download(d.Item);
    ASSERT_TRUE(o.Succeeded) << o.Error;
    EXPECT_TRUE(SameContents(root_ + "/np.bin", local_ + "/np" + std::to_string(i) + ".bin"));
  }
  EXPECT_TRUE(site_->Unsupported(ufPASVMode));
  EXPECT_FALSE(site_->UsePassiveMode());
  std::vector<std::string> cmds = peer->LinesSoFar();
  EXPECT_EQ(CountLines(cmds, "CMD PASV"), 1);
  EXPECT_EQ(CountLines(cmds, "CMD PORT "), 2);
}

// ---------------------------------------------------------------------------
// Speed limit, abort, time-out.

TEST_F(FTPTransferLive, SpeedLimitHoldsAndProgressComesOnceASecond) {
  START_PEER_OR_SKIP(peer, pkPyftpd);
  WritePattern(root_ + "/slow.bin", 1000000, 5);
  site_->SetMaxDownloadSpeedInBPSOverRidden(true);
  site_->SetMaxDownloadSpeedInBPS(100000);
  TransferItem d = DownloadItem("slow.bin");
  RecordProgress(d.Item);
  Outcome o = Download(d.Item);
  ASSERT_TRUE(o.Succeeded) << o.Error;
  EXPECT_TRUE(SameContents(root_ + "/slow.bin", local_ + "/slow.bin"));
  // 1,000,000 bytes at 100,000 per second; the first second's bytes may come at once.
  EXPECT_GE(o.Seconds, 8.9);
  EXPECT_LE(o.Seconds, 20.0);
  std::vector<ProgressRecord> p = Progress();
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p.front().Stage, 0);
  EXPECT_EQ(p.back().Stage, 2);
  EXPECT_EQ(p.back().Position, 1000000);
  int running = 0;
  uint32_t last = 0;
  for (const ProgressRecord& r : p) {
    // Only running reports are spaced. The start and end reports, stages 0 and 2, may fall close
    // to a running one.
    if (r.Stage != 1) continue;
    if (running++ > 0) {
      // Allows 100 ms of timer slack. The unsigned subtraction stays right when the tick counter
      // wraps.
      EXPECT_GE(r.Tick - last, 900u) << "progress reports closer than a second";
    }
    last = r.Tick;
  }
  EXPECT_GE(running, 5);
  EXPECT_LE(running, 20);
}

// Abort from another thread while the download waits for data: it stops
// within about a second, and the server sees ABOR.
TEST_F(FTPTransferLive, AbortInTheMiddleSendsAbor) {
  START_PEER_OR_SKIP(peer, pkPyftpd, {"--stall-after", "200000"});
  WritePattern(root_ + "/ab.bin", 1000000, 6);
  TransferItem d = DownloadItem("ab.bin");
  RecordProgress(d.Item);
  TFTPConnection* c = Connection();
  // The worker writes ended before it sets done, and the test reads ended only after join, so the
  // time needs no lock of its own.
  std::atomic<bool> done{false};
  Clock::time_point ended;
  std::thread worker([&] {
    server_->Download(c, d.Item);
    ended = Clock::now();
    done = true;
  });
  // The peer stalls at 200,000 bytes, so a report at that position means that the client is now
  // waiting for data. Aborting earlier would test a different state.
  const bool midway = WaitUntil(
      [&] {
        std::vector<ProgressRecord> p = Progress();
        return !p.empty() && p.back().Position >= 200000;
      },
      8s);
  EXPECT_TRUE(midway);
  const Clock::time_point aborted = Clock::now();
  c->Abort();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 10s));
  // Joined before any result is read, also when the wait above ran out, since destroying a running
  // thread object ends the program.
  worker.join();
  EXPECT_LE(std::chrono::duration<double>(ended - aborted).count(), 1.6);
  EXPECT_FALSE(c->LastSucceeded());
  EXPECT_TRUE(c->LastFlags() & tfAborted);
  // Stage 2 is the report of a finished transfer, which an aborted one must not give.
  for (const ProgressRecord& r : Progress()) EXPECT_NE(r.Stage, 2);
  // Waits for the ABOR line, then adds whatever followed, so that a second ABOR would be counted
  // too.
  std::vector<std::string> cmds = peer->LinesUntil("CMD ABOR");
  for (const std::string& l : peer->LinesSoFar()) cmds.push_back(l);
  EXPECT_EQ(CountLines(cmds, "CMD ABOR"), 1);
}

// A server that stops sending: the response time-out ends the transfer.
TEST_F(FTPTransferLive, StalledDataConnectionTimesOut) {
  START_PEER_OR_SKIP(peer, pkPyftpd, {"--stall-after", "100000"});
  site_->SetResponseTimeOut(3);
  WritePattern(root_ + "/st.bin", 1000000, 7);
  TransferItem d = DownloadItem("st.bin");
  Outcome o = Download(d.Item);
  EXPECT_FALSE(o.Succeeded);
  EXPECT_TRUE(o.Flags & tfTimedOut) << o.Flags;
  // The limit is 3 seconds. The lower bound shows that the client did wait, the upper one that it
  // did not wait several times over.
  EXPECT_GE(o.Seconds, 2.5);
  EXPECT_LE(o.Seconds, 10.0);
  EXPECT_LT(SizeOf(local_ + "/st.bin"), 1000000);
}

// ---------------------------------------------------------------------------
// Bad input on the data connection.

// An unreadable 227: no data connection, no command, the local file untouched.
TEST_F(FTPTransferLive, UnreadablePassiveReplies) {
  // Five numbers, no numbers, no brackets, and a port of 0*256+0 = 0, which cannot be connected
  // to.
  const char* replies[] = {
      "227 Entering Passive Mode (127,0,0,1,10).",
      "227 Entering Passive Mode (junk).",
      "227 Entering Passive Mode",
      "227 Entering Passive Mode (127,0,0,1,0,0).",
  };
  WritePattern(root_ + "/pv.bin", 5000, 8);
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    // The reply text is fixed when the peer starts, so each one needs its own peer and, at the end
    // of the round, a new connection.
    START_PEER_OR_SKIP(peer, pkPyftpd, {"--pasv-reply", reply});
    WriteText(local_ + "/pv.bin", "keep me");
    TransferItem d = DownloadItem("pv.bin");
    Outcome o = Download(d.Item);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_TRUE(o.Flags & tfConnectFailed);
    EXPECT_EQ(o.Error, "Unable to open data socket");
    EXPECT_EQ(ReadFile(local_ + "/pv.bin"), "keep me");
    std::vector<std::string> cmds = PeerLinesBeforeNoop(server_, Connection(), *peer);
    EXPECT_EQ(CountLines(cmds, "CMD RETR"), 0);
    server_->ClearConnections();
    connection_ = nullptr;
  }
}

// What the 1xx reply announces sizes the progress. Fewer bytes than it
// announced, in image mode, may be a cut-off file: never reported as done,
// and what arrived is kept. Extra bytes are kept too: nothing the server sent
// is lost.
TEST_F(FTPTransferLive, AnnouncedSizeAndExtraBytes) {
  struct Case {
    const char* Name;
    std::vector<std::string> Options;
    bool Succeeds;
    int64_t LocalSize;
    int64_t ProgressTotal;
  } cases[] = {
      {"announces less", {"--announce-size", "10"}, true, 100000, 100000},
      {"announces more", {"--announce-size", "250000"}, false, 100000, 250000},
      {"sends more", {"--extra-bytes", "10"}, true, 100010, 100000},
  };
  WritePattern(root_ + "/an.bin", 100000, 10);
  const std::string original = ReadFile(root_ + "/an.bin");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // No transfer runs between rounds, so the records can be cleared without the lock.
    progress_.clear();
    START_PEER_OR_SKIP(peer, pkPyftpd, tc.Options);
    TransferItem d = DownloadItem("an.bin");
    RecordProgress(d.Item);
    Outcome o = Download(d.Item);
    const std::string got = ReadFile(local_ + "/an.bin");
    EXPECT_EQ(static_cast<int64_t>(got.size()), tc.LocalSize);
    // The first 100,000 bytes must be the original in every case, so extra bytes may stand only
    // after them.
    EXPECT_EQ(got.substr(0, original.size()), original);
    EXPECT_EQ(o.Succeeded, tc.Succeeds) << o.Error;
    ASSERT_NE(d->Progress(), nullptr);
    // An announcement of 10 does not shrink the total below the 100,000 bytes that came, while
    // 250,000 raises it.
    EXPECT_EQ(d->Progress()->Size.load(), tc.ProgressTotal);
    server_->ClearConnections();
    connection_ = nullptr;
  }
}

// PORT accepted, but the server never connects: the wait for the data
// connection ends by the response time-out, for a download and an upload.
TEST_F(FTPTransferLive, DataConnectionThatNeverComes) {
  START_PEER_OR_SKIP(peer, pkPyftpd, {"--no-data-connect"});
  // Only in active mode does the client wait for the server to connect, which is the wait under
  // test.
  site_->SetUsePassiveMode(false);
  site_->SetResponseTimeOut(2);
  WritePattern(root_ + "/nc.bin", 5000, 11);
  WritePattern(local_ + "/ncup.bin", 5000, 12);
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    TransferItem item = upload ? UploadItem("ncup.bin") : DownloadItem("nc.bin");
    Outcome o = Run(item.Item, upload);
    EXPECT_FALSE(o.Succeeded);
    EXPECT_TRUE(o.Flags & tfTimedOut) << o.Flags;
    EXPECT_LE(o.Seconds, 10.0);
    server_->ClearConnections();
    connection_ = nullptr;
  }
  EXPECT_EQ(SizeOf(local_ + "/ncup.bin"), 5000);
}

}  // namespace
}  // namespace ferlo::test
