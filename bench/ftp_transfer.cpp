// One large file downloaded and uploaded through the same FTP server in one
// run, by the engine (exactly the path of ferlo get/put), by curl and by lftp,
// several runs each; prints the median time and rate of each and the ratio
// to curl. scripts/bench_transfer.sh starts the server and makes the file.
//
// Environment: FERLO_BENCH_FTP_PORT, FERLO_BENCH_FTP_USER (empty: anonymous),
// FERLO_BENCH_FTP_PASSWORD, FERLO_BENCH_FTP_FILE (the file's name in the
// server's root), FERLO_BENCH_SERVER_ROOT (that root as a local folder, where
// uploads land too), FERLO_BENCH_LOCAL (a folder for downloaded files),
// FERLO_BENCH_SERVER (a name for the table), FERLO_BENCH_RUNS (default 5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "transfer.h"

// Times whole transfers in both directions and checks that the copies are exact. The entry point
// fills g_cfg and registers BM_Transfer for each direction and each tool found. BM_Transfer
// removes the old target, has Download or Upload run the tool, and stores the results in maps
// keyed by direction and tool. RunProgram hands the CPU time of a child process over through
// g_lastCpu. The closing table and the exit status are read from those maps.
extern char** environ;

using ferlo::bench::Available;
using ferlo::bench::Env;

namespace {

namespace fs = std::filesystem;

struct Config {
  std::string Port, User, Password, File, ServerRoot, Local, Server, Program;
  int Runs = 5;
  // Bytes of the source file, the base of every rate.
  int64_t Size = 0;
};
Config g_cfg;

enum Tool { kFerlo, kCurl, kLftp };
// Indexed by Tool, so the order must match the enum. The same values are the second half of the
// map keys.
const char* const kToolNames[] = {"ferlo", "curl", "lftp"};

// Seconds of every run, by direction (0 download, 1 upload) and tool.
std::map<std::pair<int, int>, std::vector<double>> g_times;
// The verdict on the copy, by direction and tool; the exit status depends on the exact text
// "byte-exact".
std::map<std::pair<int, int>, std::string> g_verified;
// CPU seconds (user + system) of every run of a whole-process tool.
std::map<std::pair<int, int>, std::vector<double>> g_cpu;
// -1 means that no child process ran. It stays so when the engine works inside this process, and
// the CPU column then shows "-".
double g_lastCpu = -1;

bool RunProgram(const std::vector<std::string>& argv) {
  // Output is kept here, so what a tool prints reaches the terminal.
  const ferlo::bench::TProgramRun r = ferlo::bench::Spawn(argv, false);
  g_lastCpu = r.CpuSeconds;
  return r.Ok;
}

// An empty user leaves the log-in part out of the URL, which makes the transfer anonymous.
std::string RemoteURL(const std::string& name, bool withUser) {
  std::string auth;
  if (withUser && !g_cfg.User.empty()) auth = g_cfg.User + ":" + g_cfg.Password + "@";
  return "ftp://" + auth + "127.0.0.1:" + g_cfg.Port + "/" + name;
}

// xfer:clobber lets lftp overwrite an existing file, and cmd:fail-exit turns a failed transfer
// into an exit status that RunProgram can see.
std::string LftpScript(const std::string& transfer) {
  return "set cmd:fail-exit yes; set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 30; "
         "set xfer:clobber on; " + transfer + "; bye";
}

// The anonymous user is spelled out here because -u is always passed; the host comes last, after
// the options.
std::vector<std::string> LftpLogin() {
  std::string user = g_cfg.User.empty() ? "anonymous" : g_cfg.User;
  std::string password = g_cfg.User.empty() ? "bench@example.com" : g_cfg.Password;
  return {"-u", user + "," + password, "-p", g_cfg.Port, "127.0.0.1"};
}

// Fetches the configured file into out. With a ferlo program set it runs as a child process like
// the other tools, otherwise the engine is called directly and its error text is printed here.
bool Download(Tool tool, const std::string& out) {
  switch (tool) {
    case kFerlo: {
      if (!g_cfg.Program.empty())
        return RunProgram({g_cfg.Program, "get", "--quiet", RemoteURL(g_cfg.File, true), out});
      ferlo::tools::FTPTransferRequest r;
      r.URL = RemoteURL(g_cfg.File, true);
      r.LocalFile = out;
      ferlo::tools::FTPTransferResult res = ferlo::tools::RunFTPTransfer(r);
      if (!res.Succeeded) std::fprintf(stderr, "ferlo get: %s\n", res.ErrorText.c_str());
      return res.Succeeded;
    }
    case kCurl:
      return RunProgram({"curl", "-s", "-S", "-o", out, RemoteURL(g_cfg.File, true)});
    case kLftp: {
      std::vector<std::string> a{"lftp", "-e", LftpScript("get " + g_cfg.File + " -o " + out)};
      for (const std::string& s : LftpLogin()) a.push_back(s);
      return RunProgram(a);
    }
  }
  return false;
}

// source is a local path, while name is relative to the server's root.
bool Upload(Tool tool, const std::string& source, const std::string& name) {
  switch (tool) {
    case kFerlo: {
      if (!g_cfg.Program.empty()) return RunProgram({g_cfg.Program, "put", "--quiet", source, RemoteURL(name, true)});
      ferlo::tools::FTPTransferRequest r;
      r.Upload = true;
      r.URL = RemoteURL(name, true);
      r.LocalFile = source;
      ferlo::tools::FTPTransferResult res = ferlo::tools::RunFTPTransfer(r);
      if (!res.Succeeded) std::fprintf(stderr, "ferlo put: %s\n", res.ErrorText.c_str());
      return res.Succeeded;
    }
    case kCurl:
      return RunProgram({"curl", "-s", "-S", "-T", source, RemoteURL(name, true)});
    case kLftp: {
      std::vector<std::string> a{"lftp", "-e", LftpScript("put " + source + " -o " + name)};
      for (const std::string& s : LftpLogin()) a.push_back(s);
      return RunProgram(a);
    }
  }
  return false;
}

// Byte comparison in 1 MiB blocks.
bool SameContent(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  // A file that can't be opened counts as different, and the loop is then skipped.
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    // Unequal lengths show up as unequal block sizes. Two equal files of 2.5 MiB compare as blocks
    // of 1, 1 and 0.5 MiB, and the empty read after them ends the loop with same still true.
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) same = false;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

void BM_Transfer(benchmark::State& state, int direction, Tool tool) {
  const std::string source = g_cfg.ServerRoot + "/" + g_cfg.File;
  const std::string target = direction == 0 ? g_cfg.Local + "/down-" + kToolNames[tool] + ".bin"
                                            : g_cfg.ServerRoot + "/up-" + kToolNames[tool] + ".bin";
  std::error_code ec;
  for (auto _ : state) {
    // Every tool writes a new file: freeing the last copy's pages is not the transfer's cost.
    fs::remove(target, ec);
    // Reset before each run, so that a CPU time left by an earlier child is not taken for this
    // one.
    g_lastCpu = -1;
    auto start = std::chrono::steady_clock::now();
    // Upload gets the bare file name, since the target path lies directly in the server's root.
    bool ok = direction == 0 ? Download(tool, target) : Upload(tool, source, fs::path(target).filename().string());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Leaves before the time is stored, so the medians cover successful runs only.
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
    g_times[{direction, tool}].push_back(seconds);
    if (g_lastCpu >= 0) g_cpu[{direction, tool}].push_back(g_lastCpu);
    state.SetIterationTime(seconds);
  }
  // Not timed: the check of the copy, once per tool and direction.
  auto key = std::make_pair(direction, static_cast<int>(tool));
  // The first repetition settles the verdict for all of them. If that one failed, the comparison
  // still runs, and a missing target gives "DIFFERS". It has to come before the target is removed.
  if (!g_verified.count(key)) g_verified[key] = SameContent(source, target) ? "byte-exact" : "DIFFERS";
  fs::remove(target, ec);
  state.SetBytesProcessed(state.iterations() * g_cfg.Size);
}

// Takes a copy to sort. An even count gives the mean of the middle two: 2, 4, 6, 10 gives 5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  g_cfg.Port = Env("FERLO_BENCH_FTP_PORT");
  g_cfg.User = Env("FERLO_BENCH_FTP_USER");
  g_cfg.Password = Env("FERLO_BENCH_FTP_PASSWORD");
  g_cfg.File = Env("FERLO_BENCH_FTP_FILE");
  g_cfg.ServerRoot = Env("FERLO_BENCH_SERVER_ROOT");
  g_cfg.Local = Env("FERLO_BENCH_LOCAL");
  g_cfg.Server = Env("FERLO_BENCH_SERVER", "the FTP server");
  g_cfg.Runs = std::max(1, std::atoi(Env("FERLO_BENCH_RUNS", "5").c_str()));
  // The ferlo program: run as a whole process like the others; without it
  // the engine runs inside this one.
  g_cfg.Program = Env("FERLO_BENCH_FERLO");
  std::error_code ec;
  // A missing file sets ec, which the check below treats like a missing setting. An empty user is
  // no error, as it stands for an anonymous log-in.
  g_cfg.Size = static_cast<int64_t>(fs::file_size(g_cfg.ServerRoot + "/" + g_cfg.File, ec));
  if (g_cfg.Port.empty() || g_cfg.File.empty() || g_cfg.Local.empty() || ec) {
    std::fprintf(stderr, "bench_ftp_transfer: run it through scripts/bench_transfer.sh (it starts the server and "
                         "makes the file)\n");
    return 2;
  }
  std::vector<Tool> tools{kFerlo};
  if (Available("curl")) tools.push_back(kCurl);
  if (Available("lftp")) tools.push_back(kLftp);
  // Downloads of all tools come first, then the uploads. One iteration for each repetition makes
  // every run count as one value in the medians.
  for (int direction : {0, 1})
    for (Tool tool : tools) {
      std::string name = std::string(direction == 0 ? "download/" : "upload/") + kToolNames[tool];
      benchmark::RegisterBenchmark(name.c_str(), BM_Transfer, direction, tool)
          ->Iterations(1)
          ->Repetitions(g_cfg.Runs)
          ->ReportAggregatesOnly(true)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // In MiB, so a file of 1 GiB gives 1024.
  const double mb = static_cast<double>(g_cfg.Size) / (1 << 20);
  std::printf("\n%.0f MiB, %s on loopback, median of %d runs (connect, log-in, transfer, QUIT)\n", mb,
              g_cfg.Server.c_str(), g_cfg.Runs);
  std::printf("%-9s %-6s %10s %10s %14s %12s  %s\n", "direction", "tool", "median s", "MiB/s", "ferlo vs this",
              "CPU s/GiB", "copy");
  for (int direction : {0, 1}) {
    double ferlo = Median(g_times[{direction, kFerlo}]);
    for (Tool tool : tools) {
      double t = Median(g_times[{direction, tool}]);
      // The other tool's time is on top: 3.0 s against 2.0 s for ferlo gives "1.50x".
      std::string ratio = tool == kFerlo || t <= 0 || ferlo <= 0 ? "" : std::to_string(t / ferlo).substr(0, 4) + "x";
      const std::vector<double>& cpu = g_cpu[{direction, tool}];
      // Scaled to 1 GiB: 0.5 s of CPU time for a 512 MiB file is 0.5 * 1024 / 512, shown as
      // "1.000".
      const std::string cpuText = cpu.empty() ? "-" : std::to_string(Median(cpu) * 1024 / mb).substr(0, 5);
      std::printf("%-9s %-6s %10.3f %10.1f %14s %12s  %s\n", direction == 0 ? "download" : "upload", kToolNames[tool], t,
                  t > 0 ? mb / t : 0.0, ratio.c_str(), cpuText.c_str(), g_verified[{direction, tool}].c_str());
    }
  }
  std::printf("(ferlo vs this: the tool's median time over ferlo's; above 1 means ferlo is faster)\n");
  bool allExact = true;
  // Reading g_verified with [] for the table added an empty verdict for each pair that never ran,
  // for example because of a filter, so such a pair also leads to exit status 1.
  for (auto& [key, verdict] : g_verified) allExact = allExact && verdict == "byte-exact";
  return allExact && !g_times.empty() ? 0 : 1;
}
