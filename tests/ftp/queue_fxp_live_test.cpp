// Server-to-server items in a site's queue: the destination site's queue
// runs them on its own connection and a connection of the source site's
// server, which it takes and gives back; an abort from the main thread, and
// a source server with no connection to spare.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "ftp/ftp_server.h"
#include "net/line_fixture.h"
#include "queue/queue_manager.h"
#include "support/pattern.h"
#include "support/pinned_format.h"

namespace ferlo::test {
namespace {

constexpr const char* kPassword = "pw-Qf8p";

// Byte for byte, a megabyte at a time.
bool SameContents(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  if (std::filesystem::file_size(a, ea) != std::filesystem::file_size(b, eb) || ea || eb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return false;
  }
  return true;
}

class CompletionRecorder {
 public:
  CompletionRecorder() {
    TQueueHooks hooks;
    hooks.QueueCompleted = [this](TTransferQueueItems&, TQueueCompletionFlags f) {
      std::lock_guard<std::mutex> g(m_);
      flags_.push_back(f);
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

 private:
  std::mutex m_;
  std::vector<TQueueCompletionFlags> flags_;
  TQueueHooks previous_;
};

// The destination is the fixture's site with its queue; the source is a
// second stored site, whose server the queue finds by the site's file.
class QueueFXPLive : public SiteFixture<TFTPServer> {
 protected:
  TStartupOptions StartupOptions() override { return TStartupOptions{.Library = false}; }
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_NE(site_, nullptr);
    GlobalOptions().DefaultTransferMode = tmBinary;
    source_ = FindSite(dir_.path() + "/source.ftp");
    ASSERT_NE(source_, nullptr);
    source_->AddRef();
    for (TSiteInformation* s : {site_, source_}) {
      s->SetHostName("127.0.0.1");
      s->SetResponseTimeOutOverRidden(true);
      s->SetResponseTimeOut(10);
      s->SetMaxConnectionAttemptsOverRidden(true);
      s->SetMaxConnectionAttempts(1);
      s->SoundEventsEnabled = false;
      s->SetSecondsBetweenDownloadAttemptsOverRidden(true);
      s->SetSecondsBetweenDownloadAttempts(0);
      s->SetUserName("bob");
      s->SetPassword(kPassword);
    }
    srcRoot_ = dir_ / "a";
    dstRoot_ = dir_ / "b";
    std::filesystem::create_directory(srcRoot_);
    std::filesystem::create_directory(dstRoot_);
    manager_ = dynamic_cast<TTransferQueueManager*>(site_->GetQueueManager());
    ASSERT_NE(manager_, nullptr);
    sourceServer_ = TFTPServer::ServerForSite(source_->FileName());
    ASSERT_NE(sourceServer_, nullptr);
    log_.Attach(sourceServer_);
  }
  void TearDown() override {
    // What both servers logged, when it went wrong.
    if (HasFailure())
      for (const std::string& l : log_.All()) std::cerr << "  log: " << l.substr(0, 200) << "\n";
    if (manager_) {
      manager_->PendingItems().AbortAll();
      WaitUntil([this] { return server_->BusyConnectionCount() == 0; }, 20s);
    }
    SiteFixture::TearDown();
  }
  void AfterServersFreed() override {
    if (source_) source_->Release();
    source_ = nullptr;
  }

  bool StartPeers(const std::vector<std::string>& srcArgs = {}, const std::vector<std::string>& dstArgs = {},
                  bool scripted = false) {
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> argv{FERLO_PYTHON};
      if (scripted)
        argv.push_back(std::string(FERLO_TEST_PEERS) + "/fxp_peer.py");
      else
        argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", i ? dstRoot_ : srcRoot_,
                                 "--user", std::string("bob:") + kPassword, "--lifetime", "120"});
      const std::vector<std::string>& extra = i ? dstArgs : srcArgs;
      argv.insert(argv.end(), extra.begin(), extra.end());
      (i ? dstPeer_ : srcPeer_) = StartPeerIfAvailable(argv, unavailable_);
      if (!(i ? dstPeer_ : srcPeer_)) return false;
    }
    source_->Port = srcPeer_->Port();
    site_->Port = dstPeer_->Port();
    return true;
  }

  TTransferQueueItem* QueueCopy(const std::string& name, int64_t size, const std::string& toName) {
    TTransferQueueItem* item = manager_->PendingItems().AddFile();
    item->Source().SiteType = stFTPServer;
    item->Source().SetSiteInfoPath(source_->FileName());
    item->Source().SetFolder("/");
    item->Source().Name = name;
    item->Source().SetSize(size);
    item->Destination().SiteType = stFTPServer;
    item->Destination().SetFolder("/");
    item->Destination().Name = toName;
    return item;
  }
  // Every item has left the pending ones and no connection of either server
  // is at work. (Which of two connections reports the run's end is not fixed.)
  bool WaitForEnd(std::chrono::milliseconds limit = 60s) {
    return WaitUntil(
        [&] {
          return PendingCount() == 0 && WorkersDone(server_) && WorkersDone(sourceServer_) &&
                 !manager_->PendingItems().HasInProcess();
        },
        limit);
  }
  // No connection of the server is busy or still inside its processing task
  // (which reports the run's end after letting go of its item).
  static bool WorkersDone(TInternetServer* server) {
    if (server->BusyConnectionCount() != 0) return false;
    platform::Guard g(server->Lock());
    for (int i = 0; i < server->ConnectionCount(); ++i)
      if (TSocketConnection* c = server->GetConnection(i); c && c->InProcess()) return false;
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

  PinnedFormatSettings pinnedFormat_;
  // Workers report to it until the servers are gone.
  CompletionRecorder recorder_;
  TSiteInformation* source_ = nullptr;
  TFTPServer* sourceServer_ = nullptr;
  TTransferQueueManager* manager_ = nullptr;
  std::unique_ptr<PeerProcess> srcPeer_, dstPeer_;
  std::string srcRoot_, dstRoot_, unavailable_;
};

// Files queued from one server to another arrive byte for byte; the source
// connection goes back to its server idle; the measured rate is what the
// next copy's estimate starts from.
TEST_F(QueueFXPLive, QueuedCopiesArriveAndTheRateIsLearnt) {
  if (!StartPeers()) GTEST_SKIP() << unavailable_;
  const std::pair<const char*, int64_t> files[] = {{"empty.bin", 0}, {"some.bin", 70001}, {"big.bin", 20'000'000}};
  for (const auto& [name, size] : files) WritePattern(srcRoot_ + "/" + name, size, size + 11);
  {
    CompletionRecorder& r = recorder_;
    for (const auto& [name, size] : files) ASSERT_TRUE(QueueCopy(name, size, std::string("c-") + name)->SubmitItem(true));
    ASSERT_TRUE(WaitForEnd());
    EXPECT_FALSE(r.Saw(qcFailed));
  }
  for (const auto& [name, size] : files)
    EXPECT_TRUE(SameContents(srcRoot_ + "/" + name, dstRoot_ + "/c-" + name)) << name;
  EXPECT_EQ(CompletedCount(), 3);
  {
    TCollectionLock l(manager_->CompletedItems());
    for (int i = 0; i < manager_->CompletedItems().Count(); ++i)
      EXPECT_EQ(manager_->CompletedItems().Item(i)->Status(), "Completed");
  }
  EXPECT_EQ(sourceServer_->BusyConnectionCount(), 0);
  EXPECT_GE(sourceServer_->ConnectionCount(), 1);
  const int32_t rate = manager_->LastFXPTransferRate;
  EXPECT_GT(rate, 0);
  EXPECT_EQ(source_->Statistics().FilesFXPed, 3u);
  EXPECT_EQ(site_->Statistics().BytesFXPed, 70001 + 20'000'000);

  // The next copy estimates with what the last one measured.
  ASSERT_TRUE(QueueCopy("some.bin", 70001, "again.bin")->SubmitItem(true));
  ASSERT_TRUE(WaitForEnd());
  EXPECT_TRUE(SameContents(srcRoot_ + "/some.bin", dstRoot_ + "/again.bin"));
  EXPECT_GE(log_.Count(Format("Using an estimated FXP transfer rate of %f KB/s", rate / 1024.0)), 1);
}

// An abort from the main thread while both servers are in their transfer:
// ABOR reaches both within about a second and the item is paused.
TEST_F(QueueFXPLive, AbortDuringACopyEndsWithAborOnBothServers) {
  if (!StartPeers({"--hold", "--size", "9000000"}, {"--hold"}, true)) GTEST_SKIP() << unavailable_;
  CompletionRecorder& r = recorder_;
  TTransferQueueItem* item = QueueCopy("a.bin", 9'000'000, "b.bin");
  ASSERT_TRUE(item->SubmitItem(true));
  const std::vector<std::string> seen = srcPeer_->LinesUntil("CMD RETR", 15000);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().rfind("CMD RETR", 0), 0u);
  ASSERT_TRUE(WaitUntil([&] { return item->Progress() != nullptr; }, 5s));
  const auto aborted = Clock::now();
  manager_->PendingItems().AbortAll();
  EXPECT_EQ(srcPeer_->LinesUntil("CMD ABOR", 3000).back(), "CMD ABOR");
  EXPECT_EQ(dstPeer_->LinesUntil("CMD ABOR", 3000).back(), "CMD ABOR");
  ASSERT_TRUE(WaitUntil([&] { return r.Saw(qcAborted); }, 5s));
  EXPECT_LT(SecondsSince(aborted), 1.5);
  EXPECT_TRUE(item->DidAbort);
  EXPECT_FALSE(item->IsCompleted());
}

// The source site's only connection is taken: the item waits about five
// seconds, says so, and goes back to be picked again; once the connection
// is free the copy runs.
TEST_F(QueueFXPLive, NoSourceConnectionTimesOutAndIsPickedAgain) {
  if (!StartPeers()) GTEST_SKIP() << unavailable_;
  WritePattern(srcRoot_ + "/w.bin", 4096, 5);
  source_->SetMaxConnectionCountOverRidden(true);
  source_->SetMaxConnectionCount(1);
  TSocketConnection* held = sourceServer_->CheckForAvailableConnections(icaReturn, true);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(QueueCopy("w.bin", 4096, "w2.bin")->SubmitItem(true));
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("TimeOut waiting for a connection to become available") >= 1; }, 20s));
  sourceServer_->DoConnectionActionCompleted(held);
  ASSERT_TRUE(WaitForEnd());
  EXPECT_TRUE(SameContents(srcRoot_ + "/w.bin", dstRoot_ + "/w2.bin"));
  EXPECT_EQ(CompletedCount(), 1);
}

}  // namespace
}  // namespace ferlo::test
