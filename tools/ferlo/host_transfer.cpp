#include "host_transfer.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "boundary/host/ferlo_components.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "tool_support.h"

namespace ferlo::tools {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The scheme of a URL, in lower case; empty without "://".
std::string Scheme(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return std::string();
  std::string s = url.substr(0, colon);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string LastPart(const std::string& url) {
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

bool HasMask(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// "1.5 MB" style, without the locale: the line is for eyes, not for parsers.
std::string Amount(double bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) bytes /= 1024, ++u;
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return buf;
}

std::string Duration(int32_t seconds) {
  if (seconds < 0) return "--:--";
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(buf, sizeof buf, "%d:%02d", seconds / 60, seconds % 60);
  return buf;
}

// The library's settings: the user's own when there are any (stored site
// classes, options), else a scratch set that the run leaves nothing of.
void ChooseSettings(const std::string& scratch) {
  const char* reg = std::getenv("FERLO_REGISTRY");
  if (reg && *reg) return;
  std::string user;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    user = std::string(x) + "/ferlo/registry";
  else if (const char* h = std::getenv("HOME"); h && *h)
    user = std::string(h) + "/.config/ferlo/registry";
  std::error_code ec;
  if (!user.empty() && fs::exists(user, ec)) return;
  // Like curl, the tool says goodbye to a server: a Default class of the
  // scratch set asks for QUIT. It is written before the library loads.
  const std::string classes = scratch + "/classes";
  fs::create_directories(classes, ec);
  SetSiteClassesFolder(classes);
  if (TSiteClassInformation* cls = FindSiteClass("")) {
    cls->AddRef();
    cls->SetDisconnectWithQUITOverRidden(true);
    cls->SetDisconnectWithQUIT(true);
    cls->Release();
  }
  ReleaseAllClasses();
  SetSiteClassesFolder("");
  const std::string file = scratch + "/registry";
  std::ofstream out(file);
  out << "[Software\\Morvane Works\\Ferlo v2]\n"
      << "SiteClasses=" << scratch << "/classes\n"
      << "OptionsFile=" << scratch << "/options.dat\n";
  setenv("FERLO_REGISTRY", file.c_str(), 1);
}

// What one run of the component reported.
struct RunState {
  std::atomic<bool> interrupted{false};
  bool completed = false;  // OnQueueCompleted
  int finished = 0, failed = 0;
  bool singleDone = false;
  std::mutex lock;  // the texts below come from worker threads
  std::string lastError, lastBadReply;
};

}  // namespace

int RunHostTransfer(const HostTransferRequest& r) {
  const std::string scheme = Scheme(r.URL);
  if (HasControlCharacter(r.URL) || (scheme != "ftp" && scheme != "http") || (r.Upload && scheme != "ftp")) {
    std::fprintf(stderr, "ferlo: Invalid URL\n");
    return 1;
  }
  std::error_code ec;
  std::string url = r.URL;
  std::string local = fs::absolute(r.Local, ec).string();
  if (ec || r.Local.empty()) {
    std::fprintf(stderr, "ferlo: Invalid local file name\n");
    return 1;
  }
  bool folder = false;
  if (r.Upload) {
    const std::string mask = LastPart(local);
    if (HasMask(mask)) {
      // LOCALDIR/MASK: the queue uploads the folder's matching files.
      folder = true;
      local = local.substr(0, local.size() - mask.size() - 1);
      if (!fs::is_directory(local, ec)) {
        std::fprintf(stderr, "ferlo: Cannot read %s: no such folder\n", r.Local.c_str());
        return 1;
      }
      if (url.back() != '/') url += '/';
      url += mask;
    } else {
      if (!fs::is_regular_file(local, ec)) {
        std::fprintf(stderr, "ferlo: Cannot read %s: no such file\n", r.Local.c_str());
        return 1;
      }
      if (url.back() == '/') url += fs::path(local).filename().string();
    }
  } else {
    const std::string name = LastPart(url);
    folder = HasMask(name);
    if (name.empty()) {
      std::fprintf(stderr, "ferlo: The URL names no file\n");
      return 1;
    }
    if (folder) {
      fs::create_directories(local, ec);
      if (!fs::is_directory(local, ec)) {
        std::fprintf(stderr, "ferlo: Cannot write %s: no such folder\n", r.Local.c_str());
        return 1;
      }
    } else {
      if (fs::is_directory(local, ec)) local = (fs::path(local) / name).string();
      if (!fs::is_directory(fs::path(local).parent_path(), ec)) {
        std::fprintf(stderr, "ferlo: Cannot write %s: no such folder\n", r.Local.c_str());
        return 1;
      }
    }
  }

  RunState state;
  // Before the library starts any thread: they all inherit the blocked signals.
  InterruptWatch watch([&] { state.interrupted = true; });
  ScratchFolder scratch;
  if (scratch.Path().empty()) {
    std::fprintf(stderr, "ferlo: Cannot create a temporary folder\n");
    return 1;
  }
  ChooseSettings(scratch.Path());
  if (!r.Library.empty()) SetFerloLibraryFileName(r.Library);

  ConsoleOutput console(r.Quiet);
  std::string rateLine;
  auto lastDrawn = Clock::now() - std::chrono::seconds(1);
  int exitStatus = 1;
  {
    TFerloTransfer transfer;
    transfer.SetName("FerloTransfer1");
    transfer.SetOnLogInformation([&](TFerloBaseTransfer*, const std::string& text, TLogInfoType type) {
      {
        std::lock_guard<std::mutex> g(state.lock);
        if (type == liError) state.lastError = text;
        // The server's own words say why better than the engine's summary.
        if ((type == liReply || type == liError) && text.size() > 3 && (text[0] == '4' || text[0] == '5') &&
            isdigit(static_cast<unsigned char>(text[1])) && isdigit(static_cast<unsigned char>(text[2])))
          state.lastBadReply = text;
        if (type == liInformation && text.rfind("Transferred ", 0) == 0) rateLine = text;
      }
      console.Log(text);
    });
    transfer.SetOnProgress([&](TFerloBaseTransfer*, TProgressStage stage, TTransferItem& item) {
      if (stage != psFinished) return;
      ++state.finished;
      if (item.Failed) ++state.failed;
      if (!folder && (item.Completed || item.Failed)) state.singleDone = true;
    });
    transfer.SetOnQueueCompleted([&](TObject*) { state.completed = true; });
    if (console.ShowsProgress()) {
      transfer.SetOnQueueProgress([&](TFerloBaseTransfer*, const TQueueProgressInfo& info) {
        // At most ten redraws a second.
        const auto now = Clock::now();
        if (now - lastDrawn < std::chrono::milliseconds(100)) return;
        lastDrawn = now;
        char line[160];
        const int percent =
            info.BytesTotal > 0 ? static_cast<int>(info.BytesDone * 100 / info.BytesTotal) : 0;
        std::snprintf(line, sizeof line, "%3d%%  %s of %s  %s/s  %s left", percent,
                      Amount(static_cast<double>(info.BytesDone)).c_str(),
                      Amount(static_cast<double>(info.BytesTotal)).c_str(),
                      Amount(info.TransferRate).c_str(), Duration(info.RemainingSeconds).c_str());
        console.Status(line);
      });
    }

    auto pump = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
      const auto end = Clock::now() + limit;
      while (!done() && Clock::now() < end) {
        Application().WaitMessage(50);
        Application().ProcessMessages();
      }
      return done();
    };

    try {
      for (int attempt = 0; attempt <= r.Retries; ++attempt) {
        state.completed = state.singleDone = false;
        state.finished = state.failed = 0;
        const bool started = r.Upload ? transfer.UploadFile(local, url) : transfer.DownloadFile(local, url);
        if (!started) {
          console.EndProgress();
          std::fprintf(stderr, "ferlo: Invalid URL\n");
          return 1;
        }
        // A day at most: the engine's own time-outs end a dead transfer first.
        pump([&] { return state.completed || state.singleDone || state.interrupted; }, std::chrono::hours(24));
        if (state.interrupted) {
          // The partial file stays for --resume.
          if (transfer.Pause())
            pump([&] { return transfer.IsPaused() && !transfer.IsBusy(); }, std::chrono::seconds(30));
          console.EndProgress();
          std::fflush(stdout);
          std::fprintf(stderr, "ferlo: Interrupted\n");
          exitStatus = 130;
          break;
        }
        // The run's last reports arrive with its completion.
        pump([&] { return !transfer.IsBusy(); }, std::chrono::seconds(30));
        const bool ok = state.failed == 0 && (state.finished > 0 || folder);
        console.EndProgress();
        if (ok) {
          exitStatus = 0;
          break;
        }
        if (attempt < r.Retries && !r.Quiet) console.Log("Trying again...");
      }
    } catch (const EAbort&) {
      console.EndProgress();
      std::fprintf(stderr, "ferlo: cannot load the library%s%s\n", FerloLibraryError().empty() ? "" : ": ",
                   FerloLibraryError().c_str());
      return 1;
    }
  }
  if (exitStatus == 1) {
    std::lock_guard<std::mutex> g(state.lock);
    std::string why = !state.lastBadReply.empty() ? state.lastBadReply
                      : !state.lastError.empty()  ? state.lastError
                                                  : "The transfer failed";
    std::fflush(stdout);
    std::fprintf(stderr, "ferlo: %s\n", why.c_str());
  } else if (exitStatus == 0 && r.Quiet && !rateLine.empty()) {
    std::printf("%s\n", rateLine.c_str());
  }
  return exitStatus;
}

}  // namespace ferlo::tools
