// ParseURL beside an RFC 3986 regular expression and a bare split, and
// MatchesMaskList beside fnmatch(3), over large generated inputs. Prints the
// time ratios at the end.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "util/masks.h"
#include "util/url.h"

namespace {

// Times the URL parser and the mask matcher against simpler or standard ways of doing similar
// work. Urls() and Names() each build 100,000 strings once from a fixed seed, and the rows call
// them before their loops, so generation is not timed and competitors see the same input. The
// reporter stores a time per row under the row's name, and main divides those times in pairs.
// Renaming a row therefore means changing the matching name in main.
const std::vector<std::string>& Urls() {
  static const std::vector<std::string> urls = [] {
    std::mt19937 rng(42);
    // Gives 1 to maxLen lowercase letters. It draws from the shared generator, so adding or
    // removing a call changes the URLs that follow.
    auto word = [&](int maxLen) {
      std::string w;
      int n = 1 + static_cast<int>(rng() % maxLen);
      for (int i = 0; i < n; ++i) w += static_cast<char>('a' + rng() % 26);
      return w;
    };
    std::vector<std::string> v;
    for (int i = 0; i < 100000; ++i) {
      std::string u = rng() % 2 ? "ftp://" : "http://";
      if (rng() % 4 == 0) {
        u += word(8);
        u += ':';
        u += word(10);
        u += '@';
      }
      u += word(12);
      u += '.';
      u += word(6);
      u += ".com";
      if (rng() % 3 == 0) {
        u += ':';
        // Ports run from 1024 to 61023.
        u += std::to_string(1024 + rng() % 60000);
      }
      // Zero to four folders come before the file name, and about one folder in eight ends with an
      // escaped space and an "x".
      int depth = static_cast<int>(rng() % 5);
      for (int d = 0; d < depth; ++d) {
        u += '/';
        u += word(10);
        if (rng() % 8 == 0) u += "%20x";
      }
      u += '/';
      u += word(12);
      u += '.';
      u += word(4);
      if (rng() % 5 == 0) {
        u += "?q=";
        u += word(10);
      }
      v.push_back(u);
    }
    return v;
  }();
  return urls;
}

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    std::mt19937 rng(7);
    // The endings mix hits and misses: ".TXT" matches only when case is ignored, while ".html"
    // fits "*.htm?" and ".htm" does not, because "?" needs one character.
    const char* exts[] = {".txt", ".htm", ".html", ".tar.gz", "", ".c", ".TXT", "."};
    std::vector<std::string> v;
    for (int i = 0; i < 100000; ++i) {
      std::string n;
      int len = 3 + static_cast<int>(rng() % 20);
      for (int k = 0; k < len; ++k) n += static_cast<char>('a' + rng() % 26);
      n += exts[rng() % 8];
      v.push_back(n);
    }
    return v;
  }();
  return names;
}

const char* kMaskText = "*.txt;*.htm?;a*b.c;data??.*;*.gz";
// The same five masks as kMaskText, one by one. Change both together, or the two rows no longer
// answer the same question.
const char* kGlobs[] = {"*.txt", "*.htm?", "a*b.c", "data??.*", "*.gz"};

void ParseURLs(benchmark::State& state) {
  const auto& urls = Urls();
  ferlo::TURLParts parts;
  for (auto _ : state)
    for (const auto& u : urls) benchmark::DoNotOptimize(ferlo::ParseURL(u, "guest@", parts));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
}
BENCHMARK(ParseURLs)->Unit(benchmark::kMillisecond);

// RFC 3986, appendix B, with the authority split into its parts.
void RegexURLs(benchmark::State& state) {
  const auto& urls = Urls();
  static const std::regex re(R"(^(([^:/?#]+):)?(//(([^:@/]*)(:([^@/]*))?@)?([^:/?#]*)(:([0-9]*))?)?([^?#]*)(\?([^#]*))?)");
  std::smatch m;
  for (auto _ : state)
    for (const auto& u : urls) benchmark::DoNotOptimize(std::regex_search(u, m, re));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
}
BENCHMARK(RegexURLs)->Unit(benchmark::kMillisecond);

// The least any parser must do: find the scheme, the host and the path.
void SplitURLs(benchmark::State& state) {
  const auto& urls = Urls();
  for (auto _ : state)
    for (const auto& u : urls) {
      size_t s = u.find("://");
      size_t h = u.find('/', s + 3);
      std::string host = u.substr(s + 3, h - s - 3);
      std::string path = h == std::string::npos ? std::string() : u.substr(h);
      benchmark::DoNotOptimize(host);
      benchmark::DoNotOptimize(path);
    }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
}
BENCHMARK(SplitURLs)->Unit(benchmark::kMillisecond);

void MatchMaskList(benchmark::State& state) {
  const auto& names = Names();
  std::unique_ptr<ferlo::TStringList> list;
  // The list is parsed once outside the loop, so only matching is timed, whereas fnmatch works
  // from the pattern text on each call.
  ferlo::ParseMaskList(kMaskText, list);
  for (auto _ : state)
    for (const auto& n : names) benchmark::DoNotOptimize(ferlo::MatchesMaskList(n, list.get()));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(MatchMaskList)->Unit(benchmark::kMillisecond);

void Fnmatch(benchmark::State& state) {
  const auto& names = Names();
  for (auto _ : state)
    for (const auto& n : names) {
      bool any = false;
      // Stops at the first mask that fits, so a name that matches none costs five calls.
      // FNM_CASEFOLD, a GNU extension, ignores case.
      for (const char* g : kGlobs)
        if (fnmatch(g, n.c_str(), FNM_CASEFOLD) == 0) {
          any = true;
          break;
        }
      benchmark::DoNotOptimize(any);
    }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(Fnmatch)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Only plain runs are stored. With repetitions the last one stays, and aggregates such as the
    // mean are passed over.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) {
    // The rows set only a time unit, which adds nothing to the name, so the bare function name is
    // the key.
    auto x = reporter.times.find(a), y = reporter.times.find(b);
    // A pair with a filtered-out row prints nothing, and the check on the divisor avoids dividing
    // by zero. A result of 2.00 means the first row took twice as long.
    if (x != reporter.times.end() && y != reporter.times.end() && y->second > 0)
      std::printf("%-14s / %-14s = %.2f\n", a, b, x->second / y->second);
  };
  ratio("ParseURLs", "RegexURLs");
  ratio("ParseURLs", "SplitURLs");
  ratio("MatchMaskList", "Fnmatch");
  benchmark::Shutdown();
  return 0;
}
