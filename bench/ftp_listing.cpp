// Parsing a 1-million-line UNIX listing (typical ls -l lines) beside a bare
// loop that only splits the same buffer into lines (the limit), the folder's
// load of it, and activating a cached folder of 100,000 entries (read from the
// profile, expand, parse). Prints lines per second and the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "ftp/folder.h"
#include "ftp/ftp_server.h"
#include "ftp/listing_parsers.h"
#include "net/internet_server.h"
#include "rtl/stream.h"
#include "storage/folder_cache.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"

namespace {

// Times the steps from listing text to folder entries, each on generated text. BareSplit,
// ParseUnix and FolderLoad work on the one buffer that Listing keeps, so their times can be set
// against each other; ActivateCached makes a smaller listing and a profile of its own in a
// temporary folder. RatioReporter notes the time of each benchmark as it is reported. After the
// run the entry point turns these times into rates and ratios.
std::string MakeListing(int lines) {
  // The fixed seed gives the same lines at every start of the program, so its runs can be
  // compared.
  std::mt19937 rng(7);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string s;
  s.reserve(static_cast<size_t>(lines) * 72);
  char buf[160];
  for (int i = 0; i < lines; ++i) {
    const bool folder = rng() % 10 == 0;
    // About a third of the lines show a year and the rest a time. Both forms are five characters
    // wide, " 2013" or "07:45", so the name starts in the same column.
    const bool old = rng() % 3 == 0;
    char when[16];
    if (old)
      std::snprintf(when, sizeof when, " %4u", 2000 + rng() % 25);
    else
      std::snprintf(when, sizeof when, "%02u:%02u", rng() % 24, rng() % 60);
    std::snprintf(buf, sizeof buf, "%s    1 ftp      ftp      %12u %s %2u %s %s-%07d.%s\r\n",
                  folder ? "drwxr-xr-x" : "-rw-r--r--", folder ? 4096u : static_cast<unsigned>(rng() % 100000000),
                  kMonths[rng() % 12], 1 + rng() % 28, when, folder ? "folder" : "file", i, folder ? "d" : "txt");
    s += buf;
  }
  return s;
}

const std::string& Listing() {
  // Built at the first call and then kept. The benchmarks call Listing ahead of their timed loops,
  // so making the text is not measured.
  static const std::string s = MakeListing(1000000);
  return s;
}

void BareSplit(benchmark::State& state) {
  const std::string& s = Listing();
  for (auto _ : state) {
    int64_t lines = 0;
    size_t bytes = 0;
    // A run of CR and LF counts as one line end, so "a\r\nb\r\n" gives 2 lines and 2 bytes. The
    // scan ends at the terminating zero of c_str.
    for (const char* p = s.c_str(); *p;) {
      const char* e = p;
      while (*e && *e != '\r' && *e != '\n') ++e;
      bytes += static_cast<size_t>(e - p);
      ++lines;
      while (*e == '\r' || *e == '\n') ++e;
      p = e;
    }
    // Without a use of the results the compiler could drop the whole loop.
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BareSplit)->Unit(benchmark::kMillisecond);

void ParseUnix(benchmark::State& state) {
  const std::string& s = Listing();
  ferlo::SetListingToday(2026, 12, 18);
  for (auto _ : state) {
    int64_t entries = 0;
    // The callback gets &entries as d and adds 1 for each entry with a name; size & 0 is 0, so it
    // uses the parameter and leaves the count alone.
    ferlo::ParseListing(
        s.c_str(), ferlo::stUNIX,
        [](void* d, std::string_view name, ferlo::TItemAttributes, std::string_view, std::string_view, double,
           int64_t size) { *static_cast<int64_t*>(d) += static_cast<int64_t>(name.size() > 0) + (size & 0); },
        &entries);
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(ParseUnix)->Unit(benchmark::kMillisecond);

// What a folder does: parse, filter, keep every entry.
void FolderLoad(benchmark::State& state) {
  const std::string& s = Listing();
  ferlo::SetListingToday(2026, 12, 18);
  ferlo::TMemoryStream m;
  m.WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
  for (auto _ : state) {
    // A new folder in each iteration, so the time includes building the entries and freeing them
    // again.
    ferlo::TFolder folder(nullptr, "f", nullptr);
    // Writing left the position at the end, and so does each load; without the rewind there would
    // be nothing to read.
    m.SetPosition(0);
    folder.LoadFromStream(m);
    benchmark::DoNotOptimize(folder.EntryCount());
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(FolderLoad)->Unit(benchmark::kMillisecond);

// Activation of a cached folder of 100,000 entries: the stream is read from
// the profile, expanded and parsed; the release frees the entries.
void ActivateCached(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ferlo-bench-listing-" + std::to_string(::getpid()));
  fs::create_directories(dir / "classes");
  ferlo::SetSiteClassesFolder((dir / "classes").string());
  ferlo::SetOptionsFileName((dir / "options.cfg").string());
  ferlo::TSiteInformation* site = ferlo::FindSite((dir / "site.ftp").string());
  site->AddRef();
  site->SetServerType(ferlo::stUNIX);
  auto* server = ferlo::TSiteServer::Create<ferlo::TFTPServer>(site);
  const std::string listing = MakeListing(100000);
  ferlo::TMemoryStream m;
  m.WriteBuffer(listing.data(), static_cast<int64_t>(listing.size()));
  m.SetPosition(0);
  server->UpdateFolderInformation("/pub/", m);
  ferlo::TFolder* folder = server->FindFolder("/pub/", true);
  for (auto _ : state) {
    // The reference is taken and given back within the iteration, so that each pass has to load
    // the entries again.
    folder->AddRef();
    if (folder->EntryCount() != 100000) state.SkipWithError("the cached folder did not load");
    folder->Release();
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  // The server goes first, then the site, then the stores, and the profile folder only when
  // nothing uses it any more.
  ferlo::TInternetServer::Free(server);
  ferlo::FinalizeSiteServers();
  site->Release();
  ferlo::SiteStoreShutdown();
  ferlo::GlobalOptionsShutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(ActivateCached)->Unit(benchmark::kMillisecond);

// Prints as the console reporter does and also keeps one time for each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark.
    for (const Run& r : runs) {
      // The bare function name, without suffixes for options such as repetitions, so it matches
      // the names looked up after the run.
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[name] = r.GetAdjustedRealTime();
        medians.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians.count(name)) {
        times[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints nothing if either benchmark was filtered out; 150 ms against 50 ms prints 3.00.
  auto ratio = [&](const char* a, const char* b) {
    auto x = reporter.times.find(a), y = reporter.times.find(b);
    if (x != reporter.times.end() && y != reporter.times.end() && y->second > 0)
      std::printf("%-12s / %-12s = %.2f\n", a, b, x->second / y->second);
  };
  // Holds only for the benchmarks of one million lines, with times in milliseconds: 50 ms is 20.00
  // million lines per second.
  auto rate = [&](const char* a) {
    auto x = reporter.times.find(a);
    if (x != reporter.times.end() && x->second > 0)
      std::printf("%-12s %.2f million lines per second\n", a, 1e6 / (x->second * 1e-3) / 1e6);
  };
  rate("BareSplit");
  rate("ParseUnix");
  rate("FolderLoad");
  ratio("ParseUnix", "BareSplit");
  ratio("FolderLoad", "BareSplit");
  benchmark::Shutdown();
  return 0;
}
