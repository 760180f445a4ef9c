// A queue survives its host being killed: a host process queues files for
// upload on a stored site, speed-limited, and is killed with SIGKILL at named
// moments (files complete on the server, bytes of a file arrived); started
// again on the same profile it carries on with what the profile holds, and in
// the end every file is on the server, byte-exact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "boundary/startup.h"
#include "ftp/ftp_server.h"
#include "queue/queue_manager.h"
#include "storage/site_store.h"
#include "support/pattern.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/test_site.h"
#include "support/waits.h"

namespace ferlo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "pw-Cr4sh";
constexpr int kFiles = 50;
constexpr int64_t kFileSize = 2 * 1000 * 1000;

std::string FileName(int i) { return "c" + std::to_string(i) + ".bin"; }

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

const char* Env(const char* name) { return std::getenv(name); }

// The host half, run by QueueCrash.KilledHostsLoseNothing in a process of its
// own: queues the files the first time, then works whatever the profile holds.
TEST(QueueCrashHost, Run) {
  const char* dir = Env("FERLO_CRASH_DIR");
  const char* port = Env("FERLO_CRASH_PORT");
  if (!dir || !port) GTEST_SKIP() << "run by QueueCrash.KilledHostsLoseNothing";
  const std::string local = std::string(dir) + "/local";
  TFerloStartup startup(TStartupOptions{.Library = false});
  TSiteInformation* site = MakeLoopbackTestSite(dir);
  ASSERT_NE(site, nullptr);
  site->Port = std::atoi(port);
  site->SetUserName("bob");
  site->SetPassword(kPassword);
  site->SoundEventsEnabled = false;
  site->SetUsePassiveModeOverRidden(true);
  site->SetUsePassiveMode(true);
  site->SetMaxConnectionCount(1);
  site->SetMaxUploadSpeedInBPSOverRidden(true);
  site->SetMaxUploadSpeedInBPS(20 * 1000 * 1000);
  GlobalOptions().DefaultTransferMode = tmBinary;
  TFTPServer* server = TSiteServer::Create<TFTPServer>(site);
  auto* manager = dynamic_cast<TTransferQueueManager*>(site->GetQueueManager());
  ASSERT_NE(manager, nullptr);
  if (Env("FERLO_CRASH_FIRST")) {
    for (int i = 0; i < kFiles; ++i) {
      TTransferQueueItem* item = manager->PendingItems().AddFile();
      item->Source().SiteType = stLocalSystem;
      item->Source().SetFolder(local + "/");
      item->Source().Name = FileName(i);
      item->Destination().SiteType = stFTPServer;
      item->Destination().SetFolder("/");
      item->Destination().Name = FileName(i);
      ASSERT_TRUE(item->SubmitItem(false));
    }
    ASSERT_TRUE(manager->SaveQueue(true));
  }
  std::printf("QUEUED %d\n", manager->PendingItems().Count());
  std::fflush(stdout);
  manager->StartProcessing();
  ASSERT_TRUE(WaitUntil(
      [&] {
        TCollectionLock l(manager->PendingItems());
        return manager->PendingItems().Count() == 0 && server->BusyConnectionCount() == 0;
      },
      120s));
  std::printf("DONE\n");
  std::fflush(stdout);
  TInternetServer::Free(server);
  FinalizeSiteServers();
  site->Release();
}

class QueueCrash : public ::testing::Test {
 protected:
  // The host, started on the profile; its first line is the peer protocol's.
  std::unique_ptr<PeerProcess> StartHost(bool first) {
    std::string cmd = "echo PORT 0; exec env FERLO_CRASH_DIR='" + dir_.path() + "' FERLO_CRASH_PORT=" +
                      std::to_string(peer_->Port()) + (first ? " FERLO_CRASH_FIRST=1" : "") + " '" + SelfExe() +
                      "' --gtest_filter=QueueCrashHost.Run";
    return std::make_unique<PeerProcess>(std::vector<std::string>{"/bin/sh", "-c", cmd});
  }
  static void Kill(PeerProcess& host) {
    kill(-host.Pid(), SIGKILL);
    host.Stop();
  }
  int64_t ServerSize(int i) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(root_ + "/" + FileName(i), ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }
  int CompleteOnServer() {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) n += ServerSize(i) == kFileSize;
    return n;
  }

  TempDir dir_;
  std::string root_ = dir_.path() + "/root";
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(QueueCrash, KilledHostsLoseNothing) {
  std::filesystem::create_directory(root_);
  std::filesystem::create_directory(dir_.path() + "/local");
  for (int i = 0; i < kFiles; ++i) WritePattern(dir_.path() + "/local/" + FileName(i), kFileSize, 100 + i);
  std::string why;
  peer_ = StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_,
                                "--user", std::string("bob:") + kPassword, "--auth-failed-delay", "0", "--lifetime",
                                "300"},
                               why);
  if (!peer_) GTEST_SKIP() << why;

  // Each moment is an event on the server's side; the host dies there.
  struct Moment {
    const char* Name;
    std::function<bool()> Reached;
  };
  const Moment moments[] = {
      {"the 5th file completed", [&] { return CompleteOnServer() >= 5; }},
      {"bytes of the 20th file arrived",
       [&] {
         const int64_t n = ServerSize(19);
         return n > 0 && n < kFileSize;
       }},
      {"the 45th file completed", [&] { return CompleteOnServer() >= 45; }},
  };
  bool first = true;
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.Name);
    auto host = StartHost(first);
    first = false;
    const std::vector<std::string> started = host->LinesUntil("QUEUED", 60000);
    ASSERT_TRUE(!started.empty() && started.back().rfind("QUEUED", 0) == 0) << ::testing::PrintToString(started);
    // A host that finished before the moment came has nothing left to lose.
    ASSERT_TRUE(WaitUntil([&] { return m.Reached(); }, 120s));
    Kill(*host);
  }
  auto host = StartHost(false);
  const std::vector<std::string> lines = host->LinesUntil("DONE", 180000);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), "DONE") << ::testing::PrintToString(lines);
  host->Stop();
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(FileName(i));
    ASSERT_EQ(ServerSize(i), kFileSize);
    EXPECT_TRUE(ReadFile(dir_.path() + "/local/" + FileName(i)) == ReadFile(root_ + "/" + FileName(i)));
  }
}

}  // namespace
}  // namespace ferlo::test
