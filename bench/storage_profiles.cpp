// Loading and saving 1000 site profiles the way the library does it: each
// profile is looked up in the site store (which reads its compound file and
// links it to its class), changed a little, and released (which writes it
// back). Prints the time of the whole set and the cost of one profile. No
// other program reads these files, so there is no peer to compare with.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "rtl/exception_report.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"

namespace {

using namespace ferlo;

constexpr int kProfiles = 1000;

struct Fixture {
  std::string dir;
  std::vector<std::string> profiles;
  TSiteClassInformation* web = nullptr;

  Fixture() {
    char tmpl[] = "/tmp/ferlo-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directory(dir + "/classes");
    SetSiteClassesFolder(dir + "/classes");
    SetOptionsFileName(dir + "/options.cfg");
    SetExceptionReportHook(
        [](const std::string&, const std::string& m) { std::fprintf(stderr, "report: %s\n", m.c_str()); });
    // The classes stay loaded, as they do while a host works with its sites.
    web = FindSiteClass("Web");
    web->AddRef();
    web->SetMaxConnectionCountOverRidden(true);
    web->SetMaxConnectionCount(4);
    for (int i = 0; i < kProfiles; ++i) {
      std::string path = dir + "/site" + std::to_string(i) + ".ftp";
      profiles.push_back(path);
      TSiteInformation* s = FindSiteReferenced(path);
      s->SetHostName("ftp" + std::to_string(i) + ".example.com");
      s->SetUserName("user" + std::to_string(i));
      s->SetPassword("secret" + std::to_string(i));
      s->Port = 2100 + i % 50;
      if (i % 2) s->SetAncestorName("Web");
      s->SetKeepAliveOverRidden(true);
      s->SetKeepAlive(false);
      s->Comments().Add("Mirror number " + std::to_string(i));
      s->SetCustomCommandsOverRidden(true);
      TCustomCommand* c = s->OwnCustomCommands().AddItem();
      c->SetDisplayName("Permissions");
      c->Commands().Add("SITE CHMOD 644 %fn%");
      s->SetInitialServerFoldersOverRidden(true);
      s->OwnInitialServerFolders().Add("/pub/mirror/" + std::to_string(i));
      s->Statistics().BytesDownloaded = int64_t{1} << 33;
      s->Release();
    }
  }
  ~Fixture() {
    web->Release();
    SiteStoreShutdown();
    GlobalOptionsShutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Made and ended in main, while everything the library keeps in statics lives.
Fixture* g_fixture = nullptr;
Fixture& TheFixture() { return *g_fixture; }

// Look-up (load) and release (save) of every profile.
void LoadAndSaveProfiles(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state)
    for (const std::string& p : f.profiles) {
      TSiteInformation* s = FindSiteReferenced(p);
      ++s->Statistics().TimesConnected;
      s->Release();
    }
  state.SetItemsProcessed(state.iterations() * kProfiles);
}
BENCHMARK(LoadAndSaveProfiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// Loading only: the sites are released without writing.
void LoadProfiles(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state)
    for (const std::string& p : f.profiles) {
      TSiteInformation* s = FindSiteReferenced(p);
      benchmark::DoNotOptimize(s->MaxConnectionCount());
      s->SetAutoSave(false);
      s->Release();
    }
  state.SetItemsProcessed(state.iterations() * kProfiles);
}
BENCHMARK(LoadProfiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// Saving only: the sites stay loaded and are written with Save.
void SaveProfiles(benchmark::State& state) {
  Fixture& f = TheFixture();
  std::vector<TSiteInformation*> sites;
  for (const std::string& p : f.profiles) sites.push_back(FindSiteReferenced(p));
  for (auto _ : state)
    for (TSiteInformation* s : sites) {
      ++s->Statistics().TimesConnected;
      s->Save();
    }
  state.SetItemsProcessed(state.iterations() * kProfiles);
  for (TSiteInformation* s : sites) s->Release();
}
BENCHMARK(SaveProfiles)->Unit(benchmark::kMillisecond)->Iterations(3);

class CostReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;  // per iteration, in the benchmark's unit
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_fixture = new Fixture;
  CostReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  delete g_fixture;
  std::printf("\n");
  for (const auto& [name, ms] : reporter.ms) {
    std::string base = name.substr(0, name.find('/'));
    std::printf("%-22s %d profiles: %8.1f ms, %7.1f us per profile\n", base.c_str(), kProfiles, ms,
                ms * 1000.0 / kProfiles);
  }
  benchmark::Shutdown();
  return 0;
}
