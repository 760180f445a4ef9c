// One large file downloaded over HTTP from nginx on loopback, plain and
// chunked (nginx's 64 KiB chunks and 1 MiB ones), in one run by the library (ferlo get, the command-line host), curl
// and wget, several runs each: the median time and rate, the peak resident
// memory of each program, and the ratios to curl. Every copy is checked
// byte for byte. scripts/bench_http.sh starts nginx and makes the files.
//
// Environment: FERLO_BENCH_HTTP_PORT, FERLO_BENCH_SERVER_ROOT (nginx's root:
// big.bin, ssi/big.bin and ssi-large/big.bin, the same bytes), FERLO_BENCH_LOCAL (a folder for
// the copies), FERLO_BENCH_TOOL (the ferlo program), FERLO_BENCH_RUNS (5).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_programs.h"
extern char** environ;

using ferlo::bench::Env;

namespace {

namespace fs = std::filesystem;

using Run = ferlo::bench::TProgramRun;
using ferlo::bench::Spawn;

bool SameContent(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) same = false;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  const std::string port = Env("FERLO_BENCH_HTTP_PORT"), root = Env("FERLO_BENCH_SERVER_ROOT"),
                    local = Env("FERLO_BENCH_LOCAL"), tool = Env("FERLO_BENCH_TOOL");
  const int runs = std::max(1, std::atoi(Env("FERLO_BENCH_RUNS", "5").c_str()));
  std::error_code ec;
  const auto size = static_cast<double>(fs::file_size(root + "/big.bin", ec));
  if (port.empty() || local.empty() || tool.empty() || ec) {
    std::fprintf(stderr,
                 "bench_http_transfer: run it through scripts/bench_http.sh (it starts nginx and makes the "
                 "file)\n");
    return 2;
  }
  const char* const names[] = {"ferlo", "curl", "wget"};
  constexpr int kKinds = 3;
  const char* const kinds[] = {"plain", "chunked", "1m-chunk"};
  const char* const paths[] = {"/big.bin", "/ssi/big.bin", "/ssi-large/big.bin"};
  // [kind][tool]: seconds of every run, the largest peak memory, the check.
  std::vector<double> times[kKinds][3];
  long memory[kKinds][3] = {};
  bool exact[kKinds][3] = {};
  bool present[3] = {true, Spawn({"sh", "-c", "command -v curl"}).Ok, Spawn({"sh", "-c", "command -v wget"}).Ok};
  for (int round = 0; round < runs; ++round)
    for (int kind = 0; kind < kKinds; ++kind)
      for (int t = 0; t < 3; ++t) {
        if (!present[t]) continue;
        const std::string url = "http://127.0.0.1:" + port + paths[kind];
        const std::string out = local + "/" + names[t] + "-" + kinds[kind] + ".bin";
        fs::remove(out, ec);
        Run r;
        if (t == 0) r = Spawn({tool, "get", "--quiet", url, out});
        if (t == 1) r = Spawn({"curl", "-s", "-S", "-o", out, url});
        if (t == 2) r = Spawn({"wget", "-q", "-O", out, url});
        if (!r.Ok) {
          std::fprintf(stderr, "%s failed on %s\n", names[t], url.c_str());
          continue;
        }
        times[kind][t].push_back(r.Seconds);
        memory[kind][t] = std::max(memory[kind][t], r.MaxRSSKiB);
        // Checked once; the copy is removed before the next run.
        if (round == 0) exact[kind][t] = SameContent(root + "/big.bin", out);
        fs::remove(out, ec);
      }

  std::printf("\n%.0f MiB from nginx on loopback, median of %d runs\n", size / 1048576, runs);
  std::printf("%-8s %-6s %9s %10s %10s %12s %s\n", "body", "tool", "seconds", "MiB/s", "peak RSS", "curl/tool", "copy");
  for (int kind = 0; kind < kKinds; ++kind) {
    const double curl = Median(times[kind][1]);
    for (int t = 0; t < 3; ++t) {
      if (times[kind][t].empty()) continue;
      const double m = Median(times[kind][t]);
      std::printf("%-8s %-6s %9.3f %10.1f %7.1f MB %12.2f %s\n", kinds[kind], names[t], m, size / 1048576 / m,
                  static_cast<double>(memory[kind][t]) / 1024, curl > 0 ? curl / m : 0.0,
                  exact[kind][t] ? "byte-exact" : "DIFFERS");
    }
  }
  if (!times[0][0].empty() && !times[1][0].empty())
    std::printf("ferlo chunked / plain throughput: %.2f\n", Median(times[0][0]) / Median(times[1][0]));
  return 0;
}
