// The transfer queue at work against real FTP servers started on loopback:
// files submitted to a site's queue, picked by its connections (one or
// several), moved through their stages, retried, failed, aborted and resumed,
// and the end of each run reported.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <mutex>

#include "ftp/ftp_server.h"
#include "net/line_fixture.h"
#include "queue/queue_manager.h"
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

// The runs a queue reported, in order.
class CompletionRecorder {
 public:
  CompletionRecorder() {
    TQueueHooks hooks;
    hooks.QueueCompleted = [this](TTransferQueueItems&, TQueueCompletionFlags f) {
      std::lock_guard<std::mutex> g(m_);
      flags_.push_back(f);
    };
    hooks.QueueStarting = [this](TTransferQueueManager&) {
      std::lock_guard<std::mutex> g(m_);
      ++starts_;
    };
    previous_ = SetQueueHooks(hooks);
  }
  ~CompletionRecorder() { SetQueueHooks(previous_); }
  std::vector<TQueueCompletionFlags> Flags() {
    std::lock_guard<std::mutex> g(m_);
    return flags_;
  }
  bool Saw(TQueueCompletionFlags f) {
    for (TQueueCompletionFlags x : Flags())
      if (x == f) return true;
    return false;
  }
  int Starts() {
    std::lock_guard<std::mutex> g(m_);
    return starts_;
  }

 private:
  std::mutex m_;
  std::vector<TQueueCompletionFlags> flags_;
  int starts_ = 0;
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
      WaitUntil([this] { return server_->BusyConnectionCount() == 0; }, 20s);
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
            if (f != qcBusy && server_->BusyConnectionCount() == 0 && !manager_->PendingItems().HasInProcess())
              return true;
          return false;
        },
        limit);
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

}  // namespace
}  // namespace ferlo::test
