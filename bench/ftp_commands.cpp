// Command round trips on one control connection: a log-in, then N folders
// created and removed again (MKD, RMD), by the engine's command transactions,
// by lftp and by curl, against the same FTP server in one run; prints the
// median time of each and the ratio to the engine. scripts/bench_commands.sh
// starts the server.
//
// Environment: FERLO_BENCH_FTP_PORT, FERLO_BENCH_FTP_USER, FERLO_BENCH_FTP_PASSWORD,
// FERLO_BENCH_SERVER_ROOT (the server's root as a local folder),
// FERLO_BENCH_SERVER (a name for the table), FERLO_BENCH_RUNS (default 5),
// FERLO_BENCH_FOLDERS (default 300).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_programs.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_server.h"
#include "net/internet_server.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"

// Times the same folder commands for each tool and checks the outcome on the server's disk. The
// entry point fills g_cfg from the environment, points the engine's settings at a scratch folder
// and registers BM_Commands once for each tool found. BM_Commands takes a fresh number from g_run,
// runs the tool, and adds the seconds to g_times if the folders are gone. The table printed after
// the benchmarks is worked out from g_times alone.
extern char** environ;

using ferlo::bench::Available;
using ferlo::bench::Env;

namespace {

namespace fs = std::filesystem;

struct Config {
  std::string Port, User, Password, ServerRoot, Server;
  int Runs = 5;
  int Folders = 300;
};
Config g_cfg;

enum Tool { kFerlo, kLftp, kCurl };
// Indexed by Tool, so the names must stay in the order of the enum.
const char* const kToolNames[] = {"ferlo", "lftp", "curl"};
// Seconds of the successful runs, by Tool; a failed run adds nothing.
std::map<int, std::vector<double>> g_times;

bool RunProgram(const std::vector<std::string>& argv) { return ferlo::bench::Spawn(argv).Ok; }

// The run number keeps the names of one run apart from those of the next: run 2, folder 5 is
// "bench-2-5".
std::string FolderName(int run, int i) { return "bench-" + std::to_string(run) + "-" + std::to_string(i); }

// The engine: one connection, log-in, the folders, QUIT.
bool RunFerlo(const fs::path& work, int run) {
  ferlo::TSiteInformation* site = ferlo::FindSite((work / "site.ftp").string());
  if (!site) return false;
  // This reference is given back at the end, once the server made from the site has been freed.
  site->AddRef();
  site->SetHostName("127.0.0.1");
  site->Port = std::atoi(g_cfg.Port.c_str());
  site->SetUserName(g_cfg.User);
  site->SetPassword(g_cfg.Password);
  site->SetMaxConnectionAttemptsOverRidden(true);
  site->SetMaxConnectionAttempts(1);
  site->SetDisconnectWithQUITOverRidden(true);
  site->SetDisconnectWithQUIT(true);
  site->SoundEventsEnabled = false;
  auto* server = ferlo::TSiteServer::Create<ferlo::TFTPServer>(site);
  bool ok = true;
  // The engine never waits for the network on the main thread.
  std::thread worker([&] {
    auto* c = ferlo::TSocketConnection::Create<ferlo::TFTPConnection>(server);
    ok = c->Connect();
    // The first failure ends the loop: a failed MKD skips its RMD, and ok then stays false
    // whatever the connection reports later.
    for (int i = 0; ok && i < g_cfg.Folders; ++i) {
      server->CreateFolder(c, "/", FolderName(run, i));
      ok = c->LastSucceeded();
      if (ok) server->RemoveFolder(c, "/", FolderName(run, i));
      ok = ok && c->LastSucceeded();
    }
    if (!ok) std::fprintf(stderr, "ferlo: %s\n", c->LastErrorText().c_str());
    c->Disconnect();
  });
  // The thread uses ok and server by reference, so it must have ended before the server is freed
  // and ok is returned.
  worker.join();
  ferlo::TInternetServer::Free(server);
  ferlo::FinalizeSiteServers();
  site->Release();
  return ok;
}

bool RunLftp(int run) {
  // With cmd:fail-exit lftp stops at the first command that fails and exits with an error, which
  // is how RunProgram learns of it.
  std::string script = "set cmd:fail-exit yes; set ftp:ssl-allow no; set net:max-retries 1; ";
  for (int i = 0; i < g_cfg.Folders; ++i)
    script += "mkdir /" + FolderName(run, i) + "; rmdir /" + FolderName(run, i) + "; ";
  script += "bye";
  return RunProgram({"lftp", "-e", script, "-u", g_cfg.User + "," + g_cfg.Password, "-p", g_cfg.Port, "127.0.0.1"});
}

bool RunCurl(int run) {
  // The commands go before the listing of the root that curl asks for.
  std::vector<std::string> a{"curl", "-s", "-S", "-o", "/dev/null", "--user", g_cfg.User + ":" + g_cfg.Password};
  for (int i = 0; i < g_cfg.Folders; ++i) {
    // Each -Q adds one command that curl sends ahead of the transfer, in the order given; 300
    // folders make 600 of them on one connection.
    a.insert(a.end(), {"-Q", "MKD /" + FolderName(run, i), "-Q", "RMD /" + FolderName(run, i)});
  }
  a.push_back("ftp://127.0.0.1:" + g_cfg.Port + "/");
  return RunProgram(a);
}

int g_run = 0;

void BM_Commands(benchmark::State& state, Tool tool, fs::path work) {
  for (auto _ : state) {
    const int run = g_run++;
    auto start = std::chrono::steady_clock::now();
    bool ok = tool == kFerlo ? RunFerlo(work, run) : tool == kLftp ? RunLftp(run) : RunCurl(run);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Every folder must be gone again: the server did the work.
    bool clean = true;
    // Looks at the server's root on disk and stops at the first folder still there.
    for (int i = 0; i < g_cfg.Folders && clean; ++i)
      clean = !fs::exists(fs::path(g_cfg.ServerRoot) / FolderName(run, i));
    // Leaves before the time is recorded, so a failed run can't pull the median down.
    if (!ok || !clean) {
      state.SkipWithError(ok ? "folders left behind" : "the commands failed");
      break;
    }
    g_times[tool].push_back(seconds);
    state.SetIterationTime(seconds);
  }
  // Two commands for each folder: 300 folders count as 600 items.
  state.SetItemsProcessed(state.iterations() * g_cfg.Folders * 2);
}

// Sorts its own copy, so the caller's order is kept; for 1, 2, 3, 4 the result is 2.5, and for no
// values 0.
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
  g_cfg.ServerRoot = Env("FERLO_BENCH_SERVER_ROOT");
  g_cfg.Server = Env("FERLO_BENCH_SERVER", "the FTP server");
  // atoi gives 0 for text that is no number, and max raises that to one run.
  g_cfg.Runs = std::max(1, std::atoi(Env("FERLO_BENCH_RUNS", "5").c_str()));
  g_cfg.Folders = std::max(1, std::atoi(Env("FERLO_BENCH_FOLDERS", "300").c_str()));
  if (g_cfg.Port.empty() || g_cfg.User.empty() || g_cfg.ServerRoot.empty()) {
    std::fprintf(stderr, "bench_ftp_commands: run it through scripts/bench_commands.sh (it starts the server)\n");
    return 2;
  }
  const fs::path work = fs::temp_directory_path() / ("ferlo-bench-commands-" + std::to_string(::getpid()));
  fs::create_directories(work / "classes");
  ferlo::SetSiteClassesFolder((work / "classes").string());
  ferlo::SetOptionsFileName((work / "options.cfg").string());

  std::vector<Tool> tools{kFerlo};
  if (Available("lftp")) tools.push_back(kLftp);
  if (Available("curl")) tools.push_back(kCurl);
  // One iteration for each repetition, so every repetition adds one time to g_times and 5 runs
  // give the median five values.
  for (Tool tool : tools)
    benchmark::RegisterBenchmark((std::string("mkd_rmd/") + kToolNames[tool]).c_str(), BM_Commands, tool, work)
        ->Iterations(1)
        ->Repetitions(g_cfg.Runs)
        ->ReportAggregatesOnly(true)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both are shut down before the folder that holds their files is removed.
  ferlo::SiteStoreShutdown();
  ferlo::GlobalOptionsShutdown();
  std::error_code ec;
  fs::remove_all(work, ec);

  std::printf("\n%d folders created and removed (%d commands) on one connection, %s on loopback, median of %d runs "
              "(connect, log-in, commands, QUIT)\n",
              g_cfg.Folders, 2 * g_cfg.Folders, g_cfg.Server.c_str(), g_cfg.Runs);
  std::printf("%-6s %10s %14s %14s\n", "tool", "median s", "us/command", "this vs ferlo");
  const double ferlo = Median(g_times[kFerlo]);
  for (Tool tool : tools) {
    const double t = Median(g_times[tool]);
    // Cut to four characters: 1.2 s against 0.8 s for ferlo gives "1.50x". The cell stays empty
    // for ferlo itself and where either median is 0.
    std::string ratio = tool == kFerlo || t <= 0 || ferlo <= 0 ? "" : std::to_string(t / ferlo).substr(0, 4) + "x";
    // A median of 0.6 s for 300 folders is 600000 us over 600 commands, shown as 1000.0.
    std::printf("%-6s %10.3f %14.1f %14s\n", kToolNames[tool], t, t * 1e6 / (2.0 * g_cfg.Folders), ratio.c_str());
  }
  std::printf("(this vs ferlo: the tool's median time over ferlo's; above 1 means ferlo is faster)\n");
  return g_times[kFerlo].empty() ? 1 : 0;
}
