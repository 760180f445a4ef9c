// Builds a queue of N items (folders of 100 files), stores it in a site
// profile and reloads it in the same process; prints the time of each step and
// the process's peak memory so that growth with N shows.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "queue/queue_manager.h"
#include "storage/global_options.h"
#include "storage/site_store.h"

using namespace ferlo;

namespace {

// For each size, BM_QueueModel times three steps: Build fills the pending list, SaveQueue stores
// it, and a second FindSite with a tree count brings it back. SiteStoreShutdown runs between
// storing and reloading. The folders, options file and queue manager factory must be set before
// the first FindSite, and they are undone after the loop.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// On Linux ru_maxrss is in KiB and is a high-water mark, so it does not fall when memory is freed.
long PeakKB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Folders count as items too: 10000 gives 100 folders with 99 files each.
void Build(TTransferQueueManager& m, int64_t n) {
  int64_t made = 0;
  int64_t now = NowAsFileTime();
  while (made < n) {
    TTransferQueueItem* folder = m.PendingItems().AddFolder();
    folder->Source().SiteType = stFTPServer;
    folder->Source().SetFolder("/pub/mirror/");
    folder->Source().Name = "folder" + std::to_string(made);
    folder->Destination().SiteType = stLocalSystem;
    folder->Destination().SetFolder("/home/user/download/");
    folder->Destination().Name = folder->Source().Name;
    folder->Submitted = true;
    folder->TransferStage = tsProcessing;
    folder->DateSubmittedAsFileTime = now;
    ++made;
    // The second condition cuts the last folder short: with n = 150, the second folder is item 101
    // and gets 49 files.
    for (int i = 0; i < 99 && made < n; ++i, ++made) {
      TTransferQueueItem* f = folder->SubItems().AddFile();
      f->Source().SiteType = stFTPServer;
      f->Source().Name = "file" + std::to_string(i) + ".dat";
      // Sizes grow in steps of 16 MiB, from 0 for the first file of a folder to 98 steps for the
      // last.
      f->Source().SetSize(int64_t{i} << 24);
      f->Source().SetDate(45000.5 + i);
      f->Destination().SiteType = stLocalSystem;
      f->Destination().Name = f->Source().Name;
      f->Submitted = true;
      f->TransferStage = tsPending;
    }
  }
}

void BM_QueueModel(benchmark::State& state) {
  const int64_t n = state.range(0);
  // The process id keeps runs at the same time out of each other's folder.
  const std::string dir = std::filesystem::temp_directory_path() / ("ferlo-bench-queue-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/classes");
  SetSiteClassesFolder(dir + "/classes");
  SetOptionsFileName(dir + "/options.cfg");
  GlobalOptions().ClearQueueOnDisconnect = false;
  // Needed before FindSite, because the casts below expect the site's manager to be a
  // TTransferQueueManager. The old factory is kept to be put back at the end.
  TSiteQueueManagerFactory previous = InstallTransferQueueManagerFactory();
  const std::string file = dir + "/bench.ftp";
  for (auto _ : state) {
    // Each iteration starts without a stored profile, so Build adds to an empty queue.
    std::filesystem::remove(file);
    double build, store, reload;
    int64_t loaded;
    uintmax_t bytes;
    {
      TSiteInformation* site = FindSite(file);
      site->AddRef();
      auto* m = dynamic_cast<TTransferQueueManager*>(site->GetQueueManager());
      auto t0 = std::chrono::steady_clock::now();
      Build(*m, n);
      build = Seconds(t0);
      t0 = std::chrono::steady_clock::now();
      m->SaveQueue(true);
      store = Seconds(t0);
      // The queue has just been saved explicitly, so autosave is switched off before the reference
      // is released.
      site->SetAutoSave(false);
      site->Release();
    }
    SiteStoreShutdown();
    bytes = std::filesystem::file_size(file);
    {
      auto t0 = std::chrono::steady_clock::now();
      TSiteInformation* site = FindSite(file);
      site->AddRef();
      auto* m = dynamic_cast<TTransferQueueManager*>(site->GetQueueManager());
      // Counted inside the timed part, so loading put off until the list is touched would be
      // included. The count has to cover nested files as well as folders to equal n.
      loaded = m->PendingItems().TreeCount();
      reload = Seconds(t0);
      site->SetAutoSave(false);
      site->Release();
    }
    SiteStoreShutdown();
    if (loaded != n) state.SkipWithError("the reloaded queue differs");
    state.counters["build_s"] = build;
    state.counters["store_s"] = store;
    state.counters["reload_s"] = reload;
    // The three times are in seconds: 0.5 s in total for 10000 items gives 50.
    state.counters["us_per_item"] = (build + store + reload) * 1e6 / static_cast<double>(n);
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    // Divided by 1024 from KiB, whereas file_MB above uses decimal megabytes.
    state.counters["peak_RSS_MB"] = static_cast<double>(PeakKB()) / 1024.0;
  }
  SetSiteQueueManagerFactory(previous);
  GlobalOptionsShutdown();
  // Comes after the options shutdown, since the options file lives in this folder.
  std::filesystem::remove_all(dir);
}

}  // namespace

// In increasing order: the peak memory of the process only grows.
BENCHMARK(BM_QueueModel)->Arg(10000)->Arg(30000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
