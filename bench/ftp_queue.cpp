// The transfer queue against lftp's mirror: a folder of many small files and
// one of fewer large files, uploaded and downloaded through the same local
// FTP server with 1 and with 4 connections, in one run. The queue works a
// folder item (resolved into its files, the destination folder made first);
// lftp runs mirror (mirror -R for uploads) with --parallel set to the same
// number of connections. Prints files per second and MB/s of each and the
// queue's CPU time per file (everything the client process does for a file:
// picking, stages, progress, saving and the FTP work itself). A last table
// gives the queue's own cost apart: the same folder items with each file's
// transfer replaced by an immediate success, so what remains per file is the
// picking, the stages, progress and saving (the folder's one listing and the
// log-in are spread over its files).
//
// Run by scripts/bench_queue.sh, which prepares the folders and the server.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_programs.h"
#include "boundary/startup.h"
#include "ftp/ftp_server.h"
#include "queue/queue_manager.h"
#include "queue/queue_operations.h"
#include "storage/global_options.h"
#include "storage/site_store.h"

using namespace ferlo;
using ferlo::bench::Env;

namespace {

struct Config {
  std::string Port, User, Password, Root, Work;
  int Runs = 3;
} g;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

struct Result {
  bool Ok = false;
  double Seconds = 0, Cpu = 0;
};

// One run of the queue: a folder item copied between fromFolder and toFolder.
Result RunQueue(TSiteInformation* site, TFTPServer* server, bool upload, const std::string& set,
                const std::string& target, int connections) {
  site->SetMaxConnectionCountOverRidden(true);
  site->SetMaxConnectionCount(connections);
  auto* manager = dynamic_cast<TTransferQueueManager*>(site->GetQueueManager());
  std::mutex m;
  bool ended = false;
  TQueueHooks hooks;
  hooks.QueueCompleted = [&](TTransferQueueItems&, TQueueCompletionFlags f) {
    std::lock_guard<std::mutex> l(m);
    if (f != qcBusy) ended = true;
  };
  TQueueHooks previous = SetQueueHooks(hooks);
  TTransferQueueItem* item = manager->PendingItems().AddFolder();
  item->Operation = toCopy;
  if (upload) {
    item->Source().SiteType = stLocalSystem;
    item->Source().SetFolder(g.Work + "/src/");
    item->Source().Name = set;
    item->Destination().SiteType = stFTPServer;
    item->Destination().SetFolder("/");
    item->Destination().Name = target;
  } else {
    item->Source().SiteType = stFTPServer;
    item->Source().SetFolder("/");
    item->Source().Name = set;
    item->Destination().SiteType = stLocalSystem;
    item->Destination().SetFolder(g.Work + "/local/");
    item->Destination().Name = target;
  }
  Result r;
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  item->SubmitItem(true);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(m);
      if (ended && server->BusyConnectionCount() == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.Cpu = CpuSeconds() - cpu;
  {
    TCollectionLock l(manager->PendingItems());
    r.Ok = manager->PendingItems().Count() == 0;
  }
  SetQueueHooks(previous);
  // Finished items are kept for display; they are no part of the next run.
  TCollectionLock l(manager->CompletedItems());
  manager->CompletedItems().Clear();
  return r;
}

Result RunLftp(bool upload, const std::string& set, const std::string& target, int connections) {
  const std::string parallel = "--parallel=" + std::to_string(connections);
  const std::string mirror = upload ? "mirror -R " + parallel + " " + g.Work + "/src/" + set + " /" + target
                                    : "mirror " + parallel + " /" + set + " " + g.Work + "/local/" + target;
  bench::TProgramRun p =
      bench::Spawn({"lftp", "-u", g.User + "," + g.Password, "-p", g.Port, "-e",
                    "set ftp:passive-mode on; set net:max-retries 1; " + mirror + "; quit", "127.0.0.1"});
  return Result{p.Ok, p.Seconds, p.CpuSeconds};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Clean(bool upload, const std::string& target) {
  std::error_code ec;
  std::filesystem::remove_all(upload ? g.Root + "/" + target : g.Work + "/local/" + target, ec);
}

}  // namespace

int main() {
  g.Port = Env("FERLO_BENCH_FTP_PORT");
  g.User = Env("FERLO_BENCH_FTP_USER");
  g.Password = Env("FERLO_BENCH_FTP_PASSWORD");
  g.Root = Env("FERLO_BENCH_SERVER_ROOT");
  g.Work = Env("FERLO_BENCH_WORK");
  g.Runs = std::max(1, std::atoi(Env("FERLO_BENCH_RUNS", "3").c_str()));
  if (g.Port.empty() || g.Root.empty() || g.Work.empty()) {
    std::fprintf(stderr, "Run through scripts/bench_queue.sh.\n");
    return 2;
  }
  const bool lftp = bench::Available("lftp");
  TFerloStartup startup(TStartupOptions::InProcess());
  std::filesystem::create_directories(g.Work + "/profile/classes");
  SetSiteClassesFolder(g.Work + "/profile/classes");
  SetOptionsFileName(g.Work + "/profile/options.cfg");
  TSiteInformation* site = FindSite(g.Work + "/profile/bench.ftp");
  site->AddRef();
  site->SetHostName("127.0.0.1");
  site->Port = std::atoi(g.Port.c_str());
  site->SetUserName(g.User);
  site->SetPassword(g.Password);
  site->SoundEventsEnabled = false;
  site->SetUsePassiveModeOverRidden(true);
  site->SetUsePassiveMode(true);
  GlobalOptions().DefaultTransferMode = tmBinary;
  TFTPServer* server = TSiteServer::Create<TFTPServer>(site);

  struct Set {
    const char* Name;
    int Files;
  };
  const Set sets[] = {{"small", 1000}, {"large", 100}};
  std::printf("%-6s %-8s %5s  %-6s %10s %10s %10s %12s\n", "set", "dir", "conns", "tool", "seconds", "files/s",
              "MB/s", "cpu ms/file");
  for (const Set& s : sets) {
    std::error_code ec;
    int64_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(g.Work + "/src/" + s.Name, ec))
      bytes += static_cast<int64_t>(e.file_size());
    for (bool upload : {true, false}) {
      for (int n : {1, 4}) {
        for (int tool = 0; tool < (lftp ? 2 : 1); ++tool) {
          std::vector<double> secs, cpus;
          bool ok = true;
          for (int run = 0; run < g.Runs; ++run) {
            const std::string target = std::string(s.Name) + (tool ? "-lftp" : "-queue");
            Clean(upload, target);
            Result r = tool ? RunLftp(upload, s.Name, target, n)
                            : RunQueue(site, server, upload, s.Name, target, n);
            ok = ok && r.Ok;
            secs.push_back(r.Seconds);
            cpus.push_back(r.Cpu);
            Clean(upload, target);
          }
          const double t = Median(secs);
          std::printf("%-6s %-8s %5d  %-6s %10.3f %10.1f %10.1f %12.3f%s\n", s.Name, upload ? "upload" : "download",
                      n, tool ? "lftp" : "queue", t, s.Files / t, bytes / 1e6 / t, Median(cpus) * 1000 / s.Files,
                      ok ? "" : "  (FAILED)");
          std::fflush(stdout);
        }
      }
    }
  }

  // The queue's own cost per file: transfers that succeed at once.
  TQueueFTPOperations real = QueueFTPOperations();
  TQueueFTPOperations none = real;
  auto succeed = [](TInternetServer&, TSocketConnection* c, TTransferQueueItem*) {
    if (c) c->SetLastOutcome(true, 0, "");
  };
  none.Download = succeed;
  none.Upload = succeed;
  SetQueueFTPOperations(none);
  std::printf("\nThe queue's own cost (each transfer replaced by an immediate success):\n");
  std::printf("%-6s %-8s %5s  %10s %12s %12s\n", "set", "dir", "conns", "seconds", "wall ms/file", "cpu ms/file");
  for (const Set& s : sets) {
    for (bool upload : {true, false}) {
      for (int n : {1, 4}) {
        std::vector<double> secs, cpus;
        bool ok = true;
        for (int run = 0; run < g.Runs; ++run) {
          const std::string target = std::string(s.Name) + "-own";
          Clean(upload, target);
          Result r = RunQueue(site, server, upload, s.Name, target, n);
          ok = ok && r.Ok;
          secs.push_back(r.Seconds);
          cpus.push_back(r.Cpu);
          Clean(upload, target);
        }
        std::printf("%-6s %-8s %5d  %10.3f %12.3f %12.3f%s\n", s.Name, upload ? "upload" : "download", n, Median(secs),
                    Median(secs) * 1000 / s.Files, Median(cpus) * 1000 / s.Files, ok ? "" : "  (FAILED)");
        std::fflush(stdout);
      }
    }
  }
  SetQueueFTPOperations(real);
  TInternetServer::Free(server);
  site->Release();
  return 0;
}
