// The transfer queue at work against real FTP servers started on loopback:
// files submitted to a site's queue, picked by its connections (one or
// several), moved through their stages, retried, failed, aborted and resumed,
// and the end of each run reported.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <mutex>

#include "ftp/ftp_server.h"
#include "net/line_fixture.h"
#include "net/socket_connection.h"
#include "platform/sync.h"
#include "queue/queue_manager.h"
#include "storage/site_store.h"
#include "support/pattern.h"

namespace ferlo::test {
namespace {

constexpr const char* kPassword = "pw-Qu3ue";

enum TPeerKind { pkPyftpd, pkVsftpd };

bool SameContents(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::string da((std::istreambuf_iterator<char>(fa)), {}), db((std::istreambuf_iterator<char>(fb)), {});
  return da == db;
}

std::string WithSlash(const std::string& f) { return f.empty() || f.back() == '/' ? f : f + "/"; }

// The runs a queue reported, in order. A worker may still be inside a hook it
// copied when the recorder goes, so what it writes lives as long as the hook.
class CompletionRecorder {
 public:
  CompletionRecorder() {
    TQueueHooks hooks;
    std::shared_ptr<State> state = state_;
    hooks.QueueCompleted = [state](TTransferQueueItems&, TQueueCompletionFlags f) {
      std::lock_guard<std::mutex> g(state->m);
      state->flags.push_back(f);
    };
    hooks.QueueStarting = [state](TTransferQueueManager&) {
      std::lock_guard<std::mutex> g(state->m);
      ++state->starts;
    };
    previous_ = SetQueueHooks(hooks);
  }
  ~CompletionRecorder() { SetQueueHooks(previous_); }
  std::vector<TQueueCompletionFlags> Flags() {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->flags;
  }
  bool Saw(TQueueCompletionFlags f) {
    for (TQueueCompletionFlags x : Flags())
      if (x == f) return true;
    return false;
  }
  int Starts() {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->starts;
  }

 private:
  struct State {
    std::mutex m;
    std::vector<TQueueCompletionFlags> flags;
    int starts = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  TQueueHooks previous_;
};

class QueueProcessingLive : public SiteFixture<TFTPServer> {
 protected:
  TStartupOptions StartupOptions() override { return TStartupOptions{.Library = false}; }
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
    site_->SetSecondsBetweenDownloadAttemptsOverRidden(true);
    site_->SetSecondsBetweenDownloadAttempts(0);
    site_->SetSecondsBetweenUploadAttemptsOverRidden(true);
    site_->SetSecondsBetweenUploadAttempts(0);
    GlobalOptions().DefaultTransferMode = tmBinary;
    manager_ = dynamic_cast<TTransferQueueManager*>(site_->GetQueueManager());
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // Workers let go of the queue before the site goes.
    if (manager_) {
      manager_->PendingItems().AbortAll();
      WaitUntil([this] { return WorkersDone(); }, 20s);
    }
    SiteFixture::TearDown();
  }

  std::unique_ptr<PeerProcess> StartPeer(TPeerKind kind, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{FERLO_PYTHON};
    if (kind == pkPyftpd) {
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_, "--user",
                               std::string("bob:") + kPassword, "--auth-failed-delay", "0", "--lifetime", "120"});
    } else {
      argv.insert(argv.end(),
                  {std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", root_, "--lifetime", "120"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::unique_ptr<PeerProcess> p = StartPeerIfAvailable(argv, unavailable_);
    if (!p) return nullptr;
    site_->Port = p->Port();
    if (kind == pkVsftpd) {
      site_->SetAnonymous(true);
      site_->SetPassword("");
      serverFolder_ = root_;
    } else {
      site_->SetUserName("bob");
      site_->SetPassword(kPassword);
      serverFolder_ = "/";
    }
    return p;
  }

  TTransferQueueItem* QueueDownload(const std::string& name, const std::string& localName) {
    TTransferQueueItem* item = manager_->PendingItems().AddFile();
    item->Source().SiteType = stFTPServer;
    item->Source().SetFolder(WithSlash(serverFolder_));
    item->Source().Name = name;
    std::error_code ec;
    item->Source().SetSize(static_cast<int64_t>(std::filesystem::file_size(root_ + "/" + name, ec)));
    item->Destination().SiteType = stLocalSystem;
    item->Destination().SetFolder(WithSlash(local_));
    item->Destination().Name = localName;
    return item;
  }
  TTransferQueueItem* QueueUpload(const std::string& localName, const std::string& name) {
    TTransferQueueItem* item = manager_->PendingItems().AddFile();
    item->Source().SiteType = stLocalSystem;
    item->Source().SetFolder(WithSlash(local_));
    item->Source().Name = localName;
    item->Destination().SiteType = stFTPServer;
    item->Destination().SetFolder(WithSlash(serverFolder_));
    item->Destination().Name = name;
    return item;
  }
  // The run is over: a run ended other than busy, and no worker holds the queue.
  bool WaitForEnd(CompletionRecorder& r, std::chrono::milliseconds limit = 60s) {
    return WaitUntil(
        [&] {
          for (TQueueCompletionFlags f : r.Flags())
            if (f != qcBusy && WorkersDone() && !manager_->PendingItems().HasInProcess())
              return true;
          return false;
        },
        limit);
  }
  // No pool thread holds a connection any more: each has also reported its run.
  bool WorkersDone() {
    if (server_->BusyConnectionCount() != 0) return false;
    platform::Guard g(server_->Lock());
    for (int i = 0; i < server_->ConnectionCount(); ++i)
      if (TSocketConnection* c = server_->GetConnection(i); c && c->InProcess()) return false;
    return true;
  }
  int PendingCount() {
    TCollectionLock l(manager_->PendingItems());
    return manager_->PendingItems().Count();
  }
  int CompletedCount() {
    TCollectionLock l(manager_->CompletedItems());
    return manager_->CompletedItems().Count();
  }

  std::string root_, local_, serverFolder_ = "/", unavailable_;
  TTransferQueueManager* manager_ = nullptr;
};

#define START_PEER_OR_SKIP(var, ...) \
  auto var = StartPeer(__VA_ARGS__); \
  if (!var) GTEST_SKIP() << unavailable_

struct RoundTripCase {
  const char* Name;
  TPeerKind Kind;
  int Connections;
};

class QueueRoundTrip : public QueueProcessingLive, public ::testing::WithParamInterface<RoundTripCase> {};

// Files queued for download, then the downloaded copies queued for upload
// under other names: every byte arrives, each item is done once, the runs
// end with qcAllDone and the finished items are kept as the options say.
TEST_P(QueueRoundTrip, FilesDownAndUpByteExact) {
  START_PEER_OR_SKIP(peer, GetParam().Kind);
  site_->SetMaxConnectionCountOverRidden(true);
  site_->SetMaxConnectionCount(GetParam().Connections);
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) WritePattern(root_ + "/f" + std::to_string(i) + ".bin", (i * 7919) % 70001, i + 3);
  {
    CompletionRecorder r;
    for (int i = 0; i < kFiles; ++i) {
      TTransferQueueItem* item = QueueDownload("f" + std::to_string(i) + ".bin", "d" + std::to_string(i) + ".bin");
      ASSERT_TRUE(item->SubmitItem(true));
      EXPECT_EQ(item->TransferStage, tsPending);
      EXPECT_FALSE(item->SubmitItem(true)) << "a second submission is refused";
    }
    ASSERT_TRUE(WaitForEnd(r));
    EXPECT_TRUE(r.Saw(qcAllDone));
    EXPECT_FALSE(r.Saw(qcFailed));
    EXPECT_EQ(PendingCount(), 0);
    EXPECT_EQ(CompletedCount(), kFiles);
    TCollectionLock l(manager_->CompletedItems());
    for (int i = 0; i < manager_->CompletedItems().Count(); ++i) {
      TTransferQueueItem* item = manager_->CompletedItems().Item(i);
      EXPECT_EQ(item->TransferStage, tsCompleted);
      EXPECT_EQ(item->Status(), "Completed");
    }
  }
  for (int i = 0; i < kFiles; ++i)
    EXPECT_TRUE(SameContents(root_ + "/f" + std::to_string(i) + ".bin", local_ + "/d" + std::to_string(i) + ".bin"))
        << i;
  if (GetParam().Connections > 1) EXPECT_LE(server_->ConnectionCount(), GetParam().Connections);

  {
    CompletionRecorder r;
    for (int i = 0; i < kFiles; ++i)
      ASSERT_TRUE(QueueUpload("d" + std::to_string(i) + ".bin", "u" + std::to_string(i) + ".bin")->SubmitItem(true));
    ASSERT_TRUE(WaitForEnd(r));
    EXPECT_TRUE(r.Saw(qcAllDone));
    EXPECT_EQ(PendingCount(), 0);
  }
  for (int i = 0; i < kFiles; ++i)
    EXPECT_TRUE(SameContents(root_ + "/f" + std::to_string(i) + ".bin", root_ + "/u" + std::to_string(i) + ".bin"))
        << i;
}

INSTANTIATE_TEST_SUITE_P(Servers, QueueRoundTrip,
                         ::testing::Values(RoundTripCase{"pyftpdlib_1", pkPyftpd, 1},
                                           RoundTripCase{"pyftpdlib_4", pkPyftpd, 4},
                                           RoundTripCase{"vsftpd_1", pkVsftpd, 1},
                                           RoundTripCase{"vsftpd_4", pkVsftpd, 4}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A missing file fails for good (550), the others still arrive, the run ends
// qcFailed and the failed item is kept with its reason; with nothing to keep
// for copies, the successful items vanish.
TEST_F(QueueProcessingLive, FailedItemIsKeptAndRunEndsFailed) {
  START_PEER_OR_SKIP(peer, pkPyftpd);
  GlobalOptions().QueueItemsToKeep = 0;
  WritePattern(root_ + "/a.bin", 5000, 1);
  WritePattern(root_ + "/c.bin", 6000, 2);
  CompletionRecorder r;
  QueueDownload("a.bin", "a.bin")->SubmitItem(false);
  QueueDownload("missing.bin", "missing.bin")->SubmitItem(false);
  ASSERT_TRUE(QueueDownload("c.bin", "c.bin")->SubmitItem(true));
  ASSERT_TRUE(WaitForEnd(r));
  EXPECT_TRUE(r.Saw(qcFailed));
  EXPECT_FALSE(r.Saw(qcAllDone));
  EXPECT_TRUE(SameContents(root_ + "/a.bin", local_ + "/a.bin"));
  EXPECT_TRUE(SameContents(root_ + "/c.bin", local_ + "/c.bin"));
  EXPECT_FALSE(std::filesystem::exists(local_ + "/missing.bin"));
  EXPECT_EQ(PendingCount(), 0);
  ASSERT_EQ(CompletedCount(), 1);
  TTransferQueueItem* failed = manager_->CompletedItems().Item(0);
  EXPECT_EQ(failed->Source().Name, "missing.bin");
  EXPECT_TRUE(failed->IsFailed());
  EXPECT_EQ(failed->Status().rfind("Failed [", 0), 0u) << failed->Status();
  EXPECT_GE(log_.Count(failed->Status()), 1);
}

// A local file that vanished before its turn fails its item with a reason,
// and the run goes on with the others.
TEST_F(QueueProcessingLive, VanishedLocalSourceFailsOnlyItsItem) {
  START_PEER_OR_SKIP(peer, pkPyftpd);
  GlobalOptions().QueueItemsToKeep = 0;
  WritePattern(local_ + "/here.bin", 7000, 3);
  WritePattern(local_ + "/gone.bin", 7000, 4);
  CompletionRecorder r;
  TTransferQueueItem* gone = QueueUpload("gone.bin", "gone.bin");
  ASSERT_TRUE(gone->SubmitItem(false));
  std::filesystem::remove(local_ + "/gone.bin");
  ASSERT_TRUE(QueueUpload("here.bin", "here.bin")->SubmitItem(true));
  ASSERT_TRUE(WaitForEnd(r));
  EXPECT_TRUE(r.Saw(qcFailed));
  EXPECT_TRUE(SameContents(local_ + "/here.bin", root_ + "/here.bin"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/gone.bin"));
  ASSERT_EQ(CompletedCount(), 1);
  TTransferQueueItem* failed = manager_->CompletedItems().Item(0);
  EXPECT_EQ(failed->Source().Name, "gone.bin");
  EXPECT_EQ(failed->Status().rfind("Failed [", 0), 0u) << failed->Status();
  EXPECT_NE(failed->Status(), "Failed [Unknown reason]");
}

// A data connection the server cuts part-way fails that attempt; the next
// attempt resumes and the file is whole. With one attempt allowed the same
// cut fails the item.
TEST_F(QueueProcessingLive, DroppedTransferIsRetriedWithinTheAttempts) {
  struct Case {
    int Attempts;
    bool Whole;
  };
  for (Case c : {Case{3, true}, Case{1, false}}) {
    SCOPED_TRACE(c.Attempts);
    START_PEER_OR_SKIP(peer, pkPyftpd, {"--drop-after", "100000"});
    WritePattern(root_ + "/big.bin", 400000, 9);
    std::filesystem::remove(local_ + "/big.bin");
    site_->SetMaxDownloadAttemptsOverRidden(true);
    site_->SetMaxDownloadAttempts(c.Attempts);
    CompletionRecorder r;
    TTransferQueueItem* item = QueueDownload("big.bin", "big.bin");
    item->CollisionAction = caResume;
    ASSERT_TRUE(item->SubmitItem(true));
    ASSERT_TRUE(WaitForEnd(r));
    EXPECT_EQ(SameContents(root_ + "/big.bin", local_ + "/big.bin"), c.Whole);
    EXPECT_EQ(r.Saw(qcFailed), !c.Whole);
    if (c.Whole) EXPECT_GE(log_.Count("Processing item, attempt 2..."), 1);
    // Idle connections of this peer go before the next one starts.
    server_->ClearIdleConnections();
    TCollectionLock l(manager_->CompletedItems());
    manager_->CompletedItems().Clear();
  }
}

// A server that cuts the data connection of every third transfer part-way:
// with one and with four connections, every file goes down and back up
// byte-exact within its attempts, and the run ends without a failure.
TEST_F(QueueProcessingLive, EveryThirdDataConnectionDroppedStillEndsEveryFileWhole) {
  constexpr int kFiles = 24;
  for (int connections : {1, 4}) {
    SCOPED_TRACE(connections);
    START_PEER_OR_SKIP(peer, pkPyftpd, {"--drop-every", "3", "--drop-every-bytes", "5000"});
    site_->SetMaxConnectionCountOverRidden(true);
    site_->SetMaxConnectionCount(connections);
    // Four connections may meet the cut more than once on one file.
    const int attempts = connections == 1 ? 2 : 10;
    site_->SetMaxDownloadAttemptsOverRidden(true);
    site_->SetMaxDownloadAttempts(attempts);
    site_->SetMaxUploadAttemptsOverRidden(true);
    site_->SetMaxUploadAttempts(attempts);
    const std::string tag = "d" + std::to_string(connections) + "_";
    for (int i = 0; i < kFiles; ++i) WritePattern(root_ + "/" + tag + std::to_string(i), 20000 + 977 * i, 60 + i);
    const size_t before = log_.Lines().size();
    {
      CompletionRecorder r;
      for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(QueueDownload(tag + std::to_string(i), tag + std::to_string(i))->SubmitItem(true));
      ASSERT_TRUE(WaitForEnd(r));
      EXPECT_FALSE(r.Saw(qcFailed));
      EXPECT_EQ(PendingCount(), 0);
    }
    {
      CompletionRecorder r;
      for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(QueueUpload(tag + std::to_string(i), "back_" + tag + std::to_string(i))->SubmitItem(true));
      ASSERT_TRUE(WaitForEnd(r));
      EXPECT_FALSE(r.Saw(qcFailed));
      EXPECT_EQ(PendingCount(), 0);
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = tag + std::to_string(i);
      EXPECT_TRUE(SameContents(root_ + "/" + name, local_ + "/" + name)) << name;
      EXPECT_TRUE(SameContents(local_ + "/" + name, root_ + "/back_" + name)) << name;
    }
    // The cuts did happen: a third of all transfers, retries included.
    int cuts = 0;
    const std::vector<LogRecorder::Line> lines = log_.Lines();
    for (size_t i = before; i < lines.size(); ++i) cuts += lines[i].Text.rfind("426", 0) == 0;
    EXPECT_GE(cuts, 2 * kFiles / 3);
    server_->ClearIdleConnections();
    TCollectionLock l(manager_->CompletedItems());
    manager_->CompletedItems().Clear();
  }
}

// A server that answers REST with 502: the resumed download and upload are
// each tried again at once as a whole transfer, within one attempt, and the
// partial copy is replaced by the whole file; the site learns not to resume.
TEST_F(QueueProcessingLive, RefusedResumeIsRetriedAsAWholeTransfer) {
  struct Case {
    const char* Name;
    bool Upload;
  };
  for (Case c : {Case{"download", false}, Case{"upload", true}}) {
    SCOPED_TRACE(c.Name);
    START_PEER_OR_SKIP(peer, pkPyftpd, {"--no-rest"});
    site_->UnsupportedFeatures = 0;
    site_->SetMaxDownloadAttemptsOverRidden(true);
    site_->SetMaxDownloadAttempts(1);
    site_->SetMaxUploadAttemptsOverRidden(true);
    site_->SetMaxUploadAttempts(1);
    const std::string whole = (c.Upload ? local_ : root_) + "/r.bin";
    const std::string partial = (c.Upload ? root_ : local_) + "/r.bin";
    WritePattern(whole, 300000, 12);
    {
      // The first third of the file, then bytes the whole transfer must replace.
      std::ifstream in(whole, std::ios::binary);
      std::string head(100000, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out << head << "stale tail";
    }
    CompletionRecorder r;
    TTransferQueueItem* item = c.Upload ? QueueUpload("r.bin", "r.bin") : QueueDownload("r.bin", "r.bin");
    if (c.Upload) item->Destination().SetSize(static_cast<int64_t>(std::filesystem::file_size(partial)));
    item->CollisionAction = caResume;
    ASSERT_TRUE(item->SubmitItem(true));
    ASSERT_TRUE(WaitForEnd(r));
    EXPECT_TRUE(r.Saw(qcAllDone));
    EXPECT_FALSE(r.Saw(qcFailed));
    EXPECT_TRUE(SameContents(whole, partial));
    EXPECT_GE(log_.Count("Server unable to resume broken downloads"), 1);
    EXPECT_TRUE(site_->Unsupported(ufResume));
    EXPECT_EQ(PendingCount(), 0);
    server_->ClearIdleConnections();
    TCollectionLock l(manager_->CompletedItems());
    manager_->CompletedItems().Clear();
  }
}

// A side of another stored site gets that site's server (FTP or HTTP), a side
// known only by its URL base gets a temporary site's server, and the queue's
// own sides keep the queue's server. A server made for a site whose queue is
// paused says so in its log.
TEST_F(QueueProcessingLive, SidesOfOtherSitesGetTheirOwnServers) {
  TTransferQueueItem* item = manager_->PendingItems().AddFile();
  item->Source().SiteType = stFTPServer;
  EXPECT_EQ(item->Source().GetServer(), server_);
  const std::string otherPath = dir_ / "other.ftp";
  item->Destination().SiteType = stFTPServer;
  item->Destination().SetSiteInfoPath(otherPath);
  TInternetServer* other = item->Destination().GetServer();
  ASSERT_NE(dynamic_cast<TFTPServer*>(other), nullptr);
  EXPECT_NE(other, server_);
  EXPECT_EQ(other->GetSiteInformation()->FileName(), otherPath);
  EXPECT_EQ(item->Destination().GetServer(), other) << "looked up once";

  TTransferQueueItem* web = manager_->PendingItems().AddFile();
  web->Source().SiteType = stHTTPServer;
  web->Source().SetSiteInfoPath(dir_ / "web.ftp");
  TInternetServer* http = web->Source().GetServer();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->ClassName(), "THTTPServer");

  // No site at all: the URL base names the server.
  TTransferQueueItems loose(nullptr, nullptr);
  TTransferQueueItem* quick = loose.AddFile();
  quick->Source().SiteType = stFTPServer;
  quick->Source().SetURLBase("ftp://carol:pw@127.0.0.1:2121");
  TInternetServer* temp = quick->Source().GetServer();
  ASSERT_NE(temp, nullptr);
  ASSERT_NE(temp->GetSiteInformation(), nullptr);
  EXPECT_TRUE(temp->GetSiteInformation()->IsTemporary());
  EXPECT_EQ(temp->GetSiteInformation()->HostName(), "127.0.0.1");
  EXPECT_EQ(temp->GetSiteInformation()->Port, 2121);

  struct Case {
    TPausedItems Paused;
    const char* Line;
  };
  for (Case c : {Case{piFiles, "File transfers are paused"}, Case{piAll, "All queue items are paused"},
                 Case{piNone, nullptr}}) {
    SCOPED_TRACE(static_cast<int>(c.Paused));
    TSiteInformation* site = FindSiteReferenced(dir_ / ("paused" + std::to_string(c.Paused) + ".ftp"));
    ASSERT_NE(site, nullptr);
    auto* queue = dynamic_cast<TTransferQueueManager*>(site->GetQueueManager());
    ASSERT_NE(queue, nullptr);
    queue->SetPausedItems(c.Paused);
    TSiteServer* made = FindOrCreateSiteServer(site, TSiteServer::ClassOf<TFTPServer>());
    ASSERT_NE(made, nullptr);
    const std::vector<std::string> lines = made->Log().ToVector();
    const int paused = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("are paused") != std::string::npos;
    }));
    if (c.Line) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.Line), lines.end()) << ::testing::PrintToString(lines);
      EXPECT_EQ(paused, 1);
    } else {
      EXPECT_EQ(paused, 0);
    }
    queue->SetPausedItems(piNone);
    TInternetServer::Free(made);
    site->Release();
  }
  manager_->PendingItems().Clear();
}

// Submission names a copy's destination as the site's conversion options say:
// uploads and downloads by the source's site, server-to-server copies by the
// destination's; other operations keep the name.
TEST_F(QueueProcessingLive, SubmissionConvertsDestinationNames) {
  site_->OwnUploadConversion().CaseConversion = ccLower;
  site_->OwnDownloadConversion().CaseConversion = ccUpper;
  site_->OwnFXPConversion().CaseConversion = ccCapitalizeFirst;
  struct Case {
    const char* Name;
    TSiteType Source, Destination;
    TTransferOperation Operation;
    const char* Expected;
  };
  const Case cases[] = {
      {"upload", stLocalSystem, stFTPServer, toCopy, "readme.txt"},
      {"download", stFTPServer, stLocalSystem, toMove, "README.TXT"},
      {"server to server", stFTPServer, stFTPServer, toCopy, "Readme.txt"},
      {"deletion", stFTPServer, stLocalSystem, toDelete, "ReadMe.TXT"},
      {"HTTP download", stHTTPServer, stLocalSystem, toCopy, "ReadMe.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TTransferQueueItem* item = manager_->PendingItems().AddFile();
    item->Operation = c.Operation;
    item->Source().SiteType = c.Source;
    item->Source().SetFolder(c.Source == stLocalSystem ? WithSlash(local_) : "/");
    item->Source().Name = "ReadMe.TXT";
    item->Destination().SiteType = c.Destination;
    item->Destination().SetFolder(c.Destination == stLocalSystem ? WithSlash(local_) : "/");
    item->Destination().Name = "ReadMe.TXT";
    ASSERT_TRUE(item->SubmitItem(false));
    EXPECT_EQ(item->Destination().Name, c.Expected);
  }
  manager_->PendingItems().Clear();
}

// A download stored as started and not finished (its host ended) resumes
// after loading when the local file was written since the start; an older
// local file of that name is replaced as a whole.
TEST_F(QueueProcessingLive, AnInterruptedDownloadResumesAfterLoading) {
  START_PEER_OR_SKIP(peer, pkPyftpd);
  WritePattern(root_ + "/cut.bin", 300000, 21);
  WritePattern(root_ + "/old.bin", 300000, 22);
  WritePattern(local_ + "/old.bin", 1000, 23);
  std::filesystem::last_write_time(local_ + "/old.bin",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  TTransferQueueItem* cut = QueueDownload("cut.bin", "cut.bin");
  TTransferQueueItem* old = QueueDownload("old.bin", "old.bin");
  ASSERT_TRUE(cut->SubmitItem(false));
  ASSERT_TRUE(old->SubmitItem(false));
  cut->DateStartedAsFileTime = old->DateStartedAsFileTime = NowAsFileTime();
  {
    // What the cut-off transfer left: the first 100000 bytes.
    std::ifstream in(root_ + "/cut.bin", std::ios::binary);
    std::string head(100000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(local_ + "/cut.bin", std::ios::binary) << head;
  }
  manager_->AfterLoad();
  EXPECT_EQ(cut->CollisionAction, caResume);
  EXPECT_EQ(old->CollisionAction, caUnknown);
  CompletionRecorder r;
  manager_->StartProcessing();
  ASSERT_TRUE(WaitForEnd(r));
  EXPECT_TRUE(r.Saw(qcAllDone));
  EXPECT_TRUE(SameContents(root_ + "/cut.bin", local_ + "/cut.bin"));
  EXPECT_TRUE(SameContents(root_ + "/old.bin", local_ + "/old.bin"));
}

// An upload stored as started and not finished (its host ended) goes on
// from what the server's copy holds, when the local file has not been
// written since the start; otherwise, or when the server's copy cannot be a
// start of the file, the file is sent whole.
TEST_F(QueueProcessingLive, AnInterruptedUploadResumesFromTheServersCopy) {
  struct Case {
    const char* Name;
    TPeerKind Kind;
    int64_t Held;        // bytes of the server's copy, -1 for none
    bool HeldIsGarbage;  // the server's copy is not a start of the file
    bool LocalChanged;   // the local file was written after the start
    bool Resumes;
  };
  constexpr int64_t kSize = 300000;
  int n = 0;
  for (Case c : {Case{"cut, pyftpdlib", pkPyftpd, 100000, false, false, true},
                 Case{"cut, vsftpd", pkVsftpd, 123457, false, false, true},
                 Case{"all sent", pkPyftpd, kSize, false, false, true},
                 Case{"local file written since", pkPyftpd, 100000, false, true, false},
                 Case{"server copy longer", pkPyftpd, kSize + 5000, true, false, false},
                 Case{"no server copy", pkPyftpd, -1, false, false, false}}) {
    SCOPED_TRACE(c.Name);
    START_PEER_OR_SKIP(peer, c.Kind);
    const std::string name = "up" + std::to_string(n++) + ".bin";
    WritePattern(local_ + "/" + name, kSize, 30 + n);
    // The local file is older than the start unless it was written since.
    std::filesystem::last_write_time(local_ + "/" + name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10));
    TTransferQueueItem* item = QueueUpload(name, name);
    ASSERT_TRUE(item->SubmitItem(false));
    item->DateStartedAsFileTime = NowAsFileTime();
    if (c.LocalChanged)
      std::filesystem::last_write_time(local_ + "/" + name,
                                       std::filesystem::file_time_type::clock::now() + std::chrono::minutes(1));
    if (c.Held >= 0) {
      std::ifstream in(local_ + "/" + name, std::ios::binary);
      std::string head(static_cast<size_t>(std::min(c.Held, kSize)), '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      if (c.HeldIsGarbage) head.assign(static_cast<size_t>(c.Held), 'x');
      std::ofstream(root_ + "/" + name, std::ios::binary) << head;
    }
    manager_->AfterLoad();
    EXPECT_EQ(item->CollisionAction, c.LocalChanged ? caUnknown : caResume);
    CompletionRecorder r;
    const size_t before = log_.Lines().size();
    manager_->StartProcessing();
    ASSERT_TRUE(WaitForEnd(r));
    EXPECT_TRUE(r.Saw(qcAllDone));
    EXPECT_TRUE(SameContents(local_ + "/" + name, root_ + "/" + name));
    std::vector<std::string> rest;
    bool complete = false;
    const std::vector<LogRecorder::Line> lines = log_.Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].Text.rfind("REST ", 0) == 0) rest.push_back(lines[i].Text);
      if (lines[i].Text == "The server's file is complete already") complete = true;
    }
    // A complete server copy is left alone: nothing is left to send.
    EXPECT_EQ(complete, c.Resumes && c.Held == kSize);
    if (c.Resumes && c.Held > 0 && c.Held < kSize)
      EXPECT_EQ(rest, std::vector<std::string>{"REST " + std::to_string(c.Held)});
    else
      EXPECT_TRUE(rest.empty()) << rest.front();
    server_->ClearIdleConnections();
  }
}

// A transfer that runs a while stores the queue with the item shown as
// started: a host that dies then leaves a profile from which the upload goes
// on from the server's copy.
TEST_F(QueueProcessingLive, ALongTransferIsStoredAsStarted) {
  START_PEER_OR_SKIP(peer, pkPyftpd);
  WritePattern(local_ + "/long.bin", 600000, 41);
  std::filesystem::last_write_time(local_ + "/long.bin",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10));
  site_->SetMaxUploadSpeedInBPSOverRidden(true);
  site_->SetMaxUploadSpeedInBPS(200000);
  CompletionRecorder r;
  TTransferQueueItem* item = QueueUpload("long.bin", "long.bin");
  ASSERT_TRUE(item->SubmitItem(true));
  ASSERT_TRUE(WaitUntil([&] { return item->StartSaved.load(); }, 20s));
  {
    TTransferQueueManager stored(site_, "");
    site_->LoadQueue("", stored);
    stored.AfterLoad();
    TCollectionLock l(stored.PendingItems());
    ASSERT_EQ(stored.PendingItems().Count(), 1);
    TTransferQueueItem* copy = stored.PendingItems().Item(0);
    EXPECT_NE(copy->DateStartedAsFileTime, 0);
    EXPECT_EQ(copy->CollisionAction, caResume);
    EXPECT_TRUE(copy->ResumeFromServerSize);
  }
  manager_->PendingItems().AbortAll();
  ASSERT_TRUE(WaitForEnd(r));
}

// An abort in the middle of a slow download keeps the item pending and
// paused (DidAbort), reports qcAborted; submitting processing again resumes
// it to a whole file.
TEST_F(QueueProcessingLive, AbortMidRunThenRestartResumes) {
  START_PEER_OR_SKIP(peer, pkPyftpd);
  WritePattern(root_ + "/slow.bin", 600000, 4);
  site_->SetMaxDownloadSpeedInBPSOverRidden(true);
  site_->SetMaxDownloadSpeedInBPS(200000);
  CompletionRecorder r;
  TTransferQueueItem* item = QueueDownload("slow.bin", "slow.bin");
  ASSERT_TRUE(item->SubmitItem(true));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(local_ + "/slow.bin", ec) > 100000 && !ec;
      },
      20s));
  manager_->PendingItems().AbortAll();
  ASSERT_TRUE(WaitForEnd(r));
  EXPECT_TRUE(r.Saw(qcAborted));
  ASSERT_EQ(PendingCount(), 1);
  EXPECT_TRUE(item->DidAbort);
  EXPECT_FALSE(item->IsCompleted());
  const auto partial = std::filesystem::file_size(local_ + "/slow.bin");
  EXPECT_LT(partial, 600000u);

  site_->SetMaxDownloadSpeedInBPS(0);
  item->CollisionAction = caResume;
  CompletionRecorder again;
  manager_->StartProcessing();
  ASSERT_TRUE(WaitForEnd(again));
  EXPECT_TRUE(again.Saw(qcAllDone));
  EXPECT_TRUE(SameContents(root_ + "/slow.bin", local_ + "/slow.bin"));
  EXPECT_EQ(PendingCount(), 0);
}

// A start asked while the one connection is busy is kept, but an abort that
// ends the run drops it: the aborted run does not start again by itself, and
// the next start does both items.
TEST_F(QueueProcessingLive, AnAbortEndsTheRunWithTheStartsAskedDuringIt) {
  START_PEER_OR_SKIP(peer, pkPyftpd);
  site_->SetMaxConnectionCountOverRidden(true);
  site_->SetMaxConnectionCount(1);
  WritePattern(root_ + "/slow.bin", 600000, 6);
  WritePattern(root_ + "/next.bin", 5000, 7);
  site_->SetMaxDownloadSpeedInBPSOverRidden(true);
  site_->SetMaxDownloadSpeedInBPS(200000);
  CompletionRecorder r;
  ASSERT_TRUE(QueueDownload("slow.bin", "slow.bin")->SubmitItem(true));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(local_ + "/slow.bin", ec) > 50000 && !ec;
      },
      20s));
  ASSERT_TRUE(QueueDownload("next.bin", "next.bin")->SubmitItem(true));
  manager_->PendingItems().AbortAll();
  ASSERT_TRUE(WaitForEnd(r));
  EXPECT_TRUE(r.Saw(qcAborted));
  // Once the connection is back with its server no second run has begun.
  ASSERT_TRUE(WaitUntil([&] { return WorkersDone() && server_->HasIdleConnection(); }, 20s));
  EXPECT_EQ(r.Starts(), 1);
  EXPECT_EQ(PendingCount(), 2);
  EXPECT_FALSE(std::filesystem::exists(local_ + "/next.bin"));

  site_->SetMaxDownloadSpeedInBPS(0);
  CompletionRecorder again;
  manager_->StartProcessing();
  ASSERT_TRUE(WaitForEnd(again));
  EXPECT_TRUE(SameContents(root_ + "/next.bin", local_ + "/next.bin"));
  EXPECT_TRUE(std::filesystem::exists(local_ + "/slow.bin"));
}

// Folder creation and file deletion, the paused operations and the hold.
TEST_F(QueueProcessingLive, PausedCopiesWaitWhileFolderCreationRuns) {
  START_PEER_OR_SKIP(peer, pkPyftpd);
  WritePattern(root_ + "/p.bin", 3000, 5);
  WritePattern(root_ + "/gone.bin", 10, 5);
  manager_->SetPausedItems(piFiles);
  CompletionRecorder r;
  TTransferQueueItem* copy = QueueDownload("p.bin", "p.bin");
  ASSERT_TRUE(copy->SubmitItem(true));
  TTransferQueueItem* mk = manager_->PendingItems().AddFolder();
  mk->Operation = toCreateFolder;
  mk->Destination().SiteType = stFTPServer;
  mk->Destination().SetFolder(WithSlash(serverFolder_));
  mk->Destination().Name = "made";
  ASSERT_TRUE(mk->SubmitItem(true));
  TTransferQueueItem* del = manager_->PendingItems().AddFile();
  del->Operation = toDelete;
  del->Source().SiteType = stFTPServer;
  del->Source().SetFolder(WithSlash(serverFolder_));
  del->Source().Name = "gone.bin";
  ASSERT_TRUE(del->SubmitItem(true));
  ASSERT_TRUE(WaitForEnd(r));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/made"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/gone.bin"));
  EXPECT_FALSE(std::filesystem::exists(local_ + "/p.bin")) << "copies are paused";
  EXPECT_EQ(PendingCount(), 1);

  CompletionRecorder resumed;
  manager_->SetPausedItems(piNone);
  ASSERT_TRUE(WaitForEnd(resumed));
  EXPECT_TRUE(SameContents(root_ + "/p.bin", local_ + "/p.bin"));
  EXPECT_EQ(PendingCount(), 0);
}


// A folder item with its sides; sub-items come from resolution.
TTransferQueueItem* AddFolderItem(TTransferQueueItems& items, TTransferOperation op, TSiteType from,
                                  const std::string& fromFolder, TSiteType to, const std::string& toFolder,
                                  const std::string& name) {
  TTransferQueueItem* item = items.AddFolder();
  item->Operation = op;
  item->Source().SiteType = from;
  item->Source().SetFolder(WithSlash(fromFolder));
  item->Source().Name = name;
  if (to != stNone) {
    item->Destination().SiteType = to;
    item->Destination().SetFolder(WithSlash(toFolder));
    item->Destination().Name = name;
  }
  return item;
}

// Every file below root, by its path relative to root.
std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(root, ec))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class QueueFolderTree : public QueueProcessingLive, public ::testing::WithParamInterface<RoundTripCase> {};

// A tree of 200 files in 20 folders (two levels) uploaded as one folder
// item, downloaded back through the server's listings, then deleted on the
// server: byte-exact both ways, destination folders made before their
// files, the folder itself completed last, the deletion children first.
TEST_P(QueueFolderTree, UploadDownloadAndDeleteATree) {
  START_PEER_OR_SKIP(peer, GetParam().Kind);
  site_->SetMaxConnectionCountOverRidden(true);
  site_->SetMaxConnectionCount(GetParam().Connections);
  GlobalOptions().QueueItemsToKeep = 0;
  const std::string tree = local_ + "/tree";
  int n = 0;
  for (int f = 0; f < 20; ++f) {
    const std::string folder = tree + (f < 4 ? "/top" + std::to_string(f) : "/top" + std::to_string(f % 4) + "/sub" + std::to_string(f));
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 10; ++i, ++n) WritePattern(folder + "/file" + std::to_string(i) + ".dat", (n * 131) % 9000, n);
  }
  const std::vector<std::string> files = FilesBelow(tree);
  ASSERT_EQ(files.size(), 200u);

  {
    CompletionRecorder r;
    TTransferQueueItem* up =
        AddFolderItem(manager_->PendingItems(), toCopy, stLocalSystem, local_, stFTPServer, serverFolder_, "tree");
    ASSERT_TRUE(up->SubmitItem(true));
    ASSERT_TRUE(WaitForEnd(r));
    EXPECT_TRUE(r.Saw(qcAllDone));
    EXPECT_FALSE(r.Saw(qcFailed));
    EXPECT_EQ(PendingCount(), 0);
  }
  ASSERT_EQ(FilesBelow(root_ + "/tree"), files);
  for (const std::string& f : files) EXPECT_TRUE(SameContents(tree + "/" + f, root_ + "/tree/" + f)) << f;

  {
    CompletionRecorder r;
    const std::string back = local_ + "/back";
    std::filesystem::create_directory(back);
    TTransferQueueItem* down =
        AddFolderItem(manager_->PendingItems(), toCopy, stFTPServer, serverFolder_, stLocalSystem, back, "tree");
    ASSERT_TRUE(down->SubmitItem(true));
    ASSERT_TRUE(WaitForEnd(r));
    EXPECT_TRUE(r.Saw(qcAllDone));
    if (!r.Saw(qcAllDone)) {
      std::vector<std::string> all = log_.All();
      for (size_t i = all.size() > 30 ? all.size() - 30 : 0; i < all.size(); ++i) ADD_FAILURE() << all[i];
    }
    EXPECT_EQ(PendingCount(), 0);
    ASSERT_EQ(FilesBelow(back + "/tree"), files);
    for (const std::string& f : files) EXPECT_TRUE(SameContents(tree + "/" + f, back + "/tree/" + f)) << f;
  }

  {
    CompletionRecorder r;
    TTransferQueueItem* del =
        AddFolderItem(manager_->PendingItems(), toDelete, stFTPServer, serverFolder_, stNone, "", "tree");
    ASSERT_TRUE(del->SubmitItem(true));
    ASSERT_TRUE(WaitForEnd(r));
    EXPECT_TRUE(r.Saw(qcAllDone));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/tree"));
    EXPECT_EQ(PendingCount(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, QueueFolderTree,
                         ::testing::Values(RoundTripCase{"pyftpdlib_1", pkPyftpd, 1},
                                           RoundTripCase{"pyftpdlib_4", pkPyftpd, 4},
                                           RoundTripCase{"vsftpd_1", pkVsftpd, 1},
                                           RoundTripCase{"vsftpd_4", pkVsftpd, 4}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A folder with one file that cannot be read keeps its folder in
// tsProcessing and the run ends qcFailed; the other files arrive.
TEST_F(QueueProcessingLive, OneFailedFileKeepsItsFolderProcessing) {
  START_PEER_OR_SKIP(peer, pkPyftpd);
  std::filesystem::create_directories(local_ + "/src");
  for (int i = 0; i < 3; ++i) WritePattern(local_ + "/src/ok" + std::to_string(i), 1000 + i, i);
  // A name the server refuses to store (the transfer code sends no line break).
  WritePattern(local_ + "/src/bad\rname", 10, 1);
  CompletionRecorder r;
  TTransferQueueItem* up =
      AddFolderItem(manager_->PendingItems(), toCopy, stLocalSystem, local_, stFTPServer, serverFolder_, "src");
  ASSERT_TRUE(up->SubmitItem(true));
  ASSERT_TRUE(WaitForEnd(r));
  EXPECT_TRUE(r.Saw(qcFailed));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(SameContents(local_ + "/src/ok" + std::to_string(i), root_ + "/src/ok" + std::to_string(i)));
  // The folder never completes: it stays pending with its failed file.
  ASSERT_EQ(PendingCount(), 1);
  TTransferQueueItem* folder = manager_->PendingItems().Item(0);
  EXPECT_EQ(folder->TransferStage, tsProcessing);
  EXPECT_TRUE(folder->HasFailedSubItems());
}


// Four connections work one queue while the main thread submits more,
// pauses and resumes copies, holds and releases an item and cancels some:
// nothing is picked twice, every file not cancelled arrives whole, and
// cancelled ones leave the queue.
TEST_F(QueueProcessingLive, FourConnectionsWhileTheMainThreadSteers) {
  START_PEER_OR_SKIP(peer, pkPyftpd);
  site_->SetMaxConnectionCountOverRidden(true);
  site_->SetMaxConnectionCount(4);
  GlobalOptions().QueueItemsToKeep = 0;
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) WritePattern(root_ + "/s" + std::to_string(i), 20000 + i * 311, i);
  CompletionRecorder r;
  std::vector<std::string> cancelled;
  TTransferQueueItem* held = nullptr;
  for (int i = 0; i < kFiles; ++i) {
    TTransferQueueItem* item = QueueDownload("s" + std::to_string(i), "s" + std::to_string(i));
    if (i == kFiles - 1) {
      held = item;
      held->SetHolding(true);
    }
    ASSERT_TRUE(item->SubmitItem(true));
    if (i % 10 == 5) manager_->SetPausedItems(piFiles);
    if (i % 10 == 7) manager_->SetPausedItems(piNone);
    if (i % 13 == 12) {
      TCollectionLock l(manager_->PendingItems());
      // The newest item, unless a worker already took it.
      if (!item->InProcess) {
        cancelled.push_back(item->Source().Name);
        item->CancelItem();
      }
    }
  }
  manager_->SetPausedItems(piNone);
  ASSERT_TRUE(WaitUntil([&] { return PendingCount() == 1; }, 60s)) << PendingCount();
  EXPECT_TRUE(held->Holding);
  held->SetHolding(false);
  ASSERT_TRUE(WaitUntil([&] { return PendingCount() == 0; }, 60s));
  ASSERT_TRUE(WaitForEnd(r));
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "s" + std::to_string(i);
    const bool wasCancelled = std::find(cancelled.begin(), cancelled.end(), name) != cancelled.end();
    if (!wasCancelled) EXPECT_TRUE(SameContents(root_ + "/" + name, local_ + "/" + name)) << name;
  }
  EXPECT_FALSE(r.Saw(qcFailed));
}

// The one connection allowed is held at the end of its run, after its last
// look at the queue: a start asked then (a new item, a hold lifted) finds no
// connection it may use. It is kept, and the connection serves it once it is
// back with its server.
TEST_F(QueueProcessingLive, AStartWhileTheLastConnectionEndsItsRunIsKept) {
  struct Case {
    const char* Name;
    TProcessEndPoint Point;
    bool LiftHold;
  };
  START_PEER_OR_SKIP(peer, pkPyftpd);
  site_->SetMaxConnectionCountOverRidden(true);
  site_->SetMaxConnectionCount(1);
  int n = 0;
  for (Case c : {Case{"run done, submitted", peRunDone, false}, Case{"end reported, submitted", peEndReported, false},
                 Case{"run done, hold lifted", peRunDone, true}, Case{"end reported, hold lifted", peEndReported, true}}) {
    SCOPED_TRACE(c.Name);
    const std::string first = "first" + std::to_string(n), second = "second" + std::to_string(n);
    ++n;
    WritePattern(root_ + "/" + first, 30000, n);
    WritePattern(root_ + "/" + second, 40000, n + 50);
    struct Hold {
      platform::Event reached, go;
      std::atomic<bool> armed{true};
      TProcessEndPoint point;
    };
    auto hold = std::make_shared<Hold>();
    hold->point = c.Point;
    struct Unhook {
      std::shared_ptr<Hold> h;
      ~Unhook() {
        SetProcessEndHook(nullptr);
        h->go.Set();
      }
    } unhook{hold};
    SetProcessEndHook([hold](TSocketConnection&, TProcessEndPoint p) {
      if (p != hold->point || !hold->armed.exchange(false)) return;
      hold->reached.Set();
      hold->go.Wait(20000);
    });
    TTransferQueueItem* later = nullptr;
    if (c.LiftHold) {
      later = QueueDownload(second, second);
      later->SetHolding(true);
      ASSERT_TRUE(later->SubmitItem(false));
    }
    CompletionRecorder r;
    ASSERT_TRUE(QueueDownload(first, first)->SubmitItem(true));
    ASSERT_TRUE(hold->reached.Wait(20000)) << "the run never ended";
    ASSERT_TRUE(SameContents(root_ + "/" + first, local_ + "/" + first));
    if (c.LiftHold)
      later->SetHolding(false);
    else
      ASSERT_TRUE(QueueDownload(second, second)->SubmitItem(true));
    hold->go.Set();
    ASSERT_TRUE(WaitUntil([&] { return SameContents(root_ + "/" + second, local_ + "/" + second); }, 20s))
        << "the start asked at the end of the run was lost";
    ASSERT_TRUE(WaitUntil([&] { return PendingCount() == 0 && WorkersDone(); }, 20s));
  }
}

}  // namespace
}  // namespace ferlo::test
