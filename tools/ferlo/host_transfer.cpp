#include "host_transfer.h"

#include <unistd.h>

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

#include "boundary/host/ferlo_components.h"
#include "rtl/ascii.h"
#include "rtl/stream.h"
#include "net/tls_layer.h"
#include "net/transfer_socket.h"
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
// classes, options), else a scratch set that the run leaves nothing of. True
// when the run's site is to be asked for QUIT (a URL's, on the scratch set).
bool ChooseSettings(const std::string& scratch, const std::string& sitePath) {
  const char* reg = std::getenv("FERLO_REGISTRY");
  if (reg && *reg) return false;
  std::string user;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    user = std::string(x) + "/ferlo/registry";
  else if (const char* h = std::getenv("HOME"); h && *h)
    user = std::string(h) + "/.config/ferlo/registry";
  std::error_code ec;
  if (!user.empty() && fs::exists(user, ec)) return false;
  // Like curl, the tool says goodbye to a server. A URL's site is asked to
  // (see Configure); its classes folder is never made, so the run writes no
  // class file. A profile's class comes from the scratch set, whose Default
  // class asks for QUIT, written before the library loads.
  const std::string classes = scratch + "/classes";
  if (!sitePath.empty()) {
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
  }
  const std::string file = scratch + "/registry";
  std::ofstream out(file);
  out << "[Software\\Morvane Works\\Ferlo v2]\n"
      << "SiteClasses=" << scratch << "/classes\n"
      << "OptionsFile=" << scratch << "/options.dat\n";
  setenv("FERLO_REGISTRY", file.c_str(), 1);
  return sitePath.empty();
}

// The engine asks for a password the run was not given: nobody here can
// answer its prompt, so the tool says where one goes.
constexpr const char* kPasswordRequired = "Password Required";
std::string PasswordRequiredText(const std::string& url) {
  const bool http = SameText(url.substr(0, 4), "http");
  return std::string(kPasswordRequired) + ": give it in the URL (user:password@host) or in " +
         (http ? "FERLO_HTTP_PASSWORD" : "FERLO_FTP_PASSWORD");
}

// A profile named on the command line, as the library takes it; empty when
// there is no such file.
std::string ProfilePath(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return std::string();
  return fs::absolute(path, ec).string();
}

// What the command line says beyond the URL; false, with the reason on
// standard error, when the library refuses it.
bool Configure(TFerloTransfer& transfer, const std::string& sitePath, bool active, bool tls, uint32_t limit,
               const std::string& serverType, bool quit, const std::string& password) {
  // The tool's --insecure, said once for the whole process.
  transfer.SetVerifyCertificates(TLSVerification());
  if (!sitePath.empty() && !transfer.SetSitePath(sitePath)) {
    std::fprintf(stderr, "ferlo: No such site profile: %s\n", sitePath.c_str());
    return false;
  }
  struct Setting {
    bool wanted;
    const char *name, *value;
  };
  const std::string speed = std::to_string(limit);
  const Setting settings[] = {{quit, "DisconnectWithQUITOverRidden", "True"},
                              {quit, "DisconnectWithQUIT", "True"},
                              {active, "UsePassiveMode", "False"},
                              {tls, "FTPSecurity", "fsRequired"},
                              {limit != 0, "MaxDownloadSpeedInBPS", speed.c_str()},
                              {limit != 0, "MaxUploadSpeedInBPS", speed.c_str()},
                              {!serverType.empty(), "ServerType", serverType.c_str()}};
  for (const Setting& s : settings)
    if (s.wanted && !transfer.SetSiteProperty(s.name, s.value)) {
      std::fprintf(stderr, "ferlo: the library does not take %s = %s\n", s.name, s.value);
      return false;
    }
  if (!password.empty() && !transfer.SetSiteProperty("Password", password)) {
    std::fprintf(stderr, "ferlo: the library does not take the password\n");
    return false;
  }
  return true;
}

// The local file of an HTTP download that keeps the name the user gave,
// whatever a redirection names; opened on first write, so a refused request
// creates nothing. Its size before then is the file's, for a resume.
//
// The library may move the body straight from the socket into the file
// behind it (it asks once the answer was taken, so opening then is right).
class TNamedFileStream : public TStream, public TDirectFileWindow {
  FERLO_CLASS(TNamedFileStream, TStream)
 public:
  explicit TNamedFileStream(std::string path) : path_(std::move(path)) {}
  TStream* DirectFile() override { return &File(); }
  int64_t DirectRoom() override { return std::numeric_limits<int64_t>::max(); }
  void WroteDirectly(int64_t) override {}
  int64_t Read(void* buffer, int64_t count) override { return File().Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override { return File().Write(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (file_) return file_->Seek(offset, origin);
    // Not opened yet: only the position moves.
    position_ = origin == soFromBeginning ? offset : origin == soFromEnd ? Size() + offset : position_ + offset;
    return position_;
  }
  int64_t Size() override {
    if (file_) return file_->Size();
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    return ec ? 0 : static_cast<int64_t>(size);
  }
  void SetSize(int64_t size) override { File().SetSize(size); }

 private:
  TFileStream& File() {
    if (!file_) {
      std::error_code ec;
      const bool exists = fs::exists(path_, ec);
      file_ = std::make_unique<TFileStream>(path_, (exists ? fmOpenReadWrite : fmCreate) | fmShareDenyNone);
      if (position_ > 0) file_->Seek(position_, soFromBeginning);
    }
    return *file_;
  }
  std::string path_;
  std::unique_ptr<TFileStream> file_;
  int64_t position_ = 0;
};

// The reason in an item's "Failed [reason]" status.
std::string FailureReason(const std::string& status) {
  if (status.rfind("Failed [", 0) == 0 && status.size() > 9 && status.back() == ']')
    return status.substr(8, status.size() - 9);
  return status;
}

// What one run of the component reported.
struct RunState {
  std::atomic<bool> interrupted{false};
  bool completed = false;  // OnQueueCompleted
  int finished = 0, failed = 0;
  bool singleDone = false;
  std::mutex lock;  // the texts below come from worker threads
  std::string lastError, lastBadReply;
  bool passwordRequired = false;
};

}  // namespace

int RunHostTransfer(const HostTransferRequest& r) {
  const std::string scheme = Scheme(r.URL);
  // With a profile, a bare path names the file on its server.
  const bool barePath = !r.SitePath.empty() && r.URL.find("://") == std::string::npos && !r.URL.empty();
  if (HasControlCharacter(r.URL) ||
      (!barePath && ((scheme != "ftp" && scheme != "http" && scheme != "https") || (r.Upload && scheme != "ftp")))) {
    std::fprintf(stderr, "ferlo: Invalid URL\n");
    return 1;
  }
  const std::string sitePath = ProfilePath(r.SitePath);
  if (!r.SitePath.empty() && sitePath.empty()) {
    std::fprintf(stderr, "ferlo: No such site profile: %s\n", r.SitePath.c_str());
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
  // A get into a folder takes the server's name (a redirection's, too).
  bool namedIntoFolder = false;
  struct Job {
    std::string Local, URL;
  };
  std::vector<Job> jobs;
  if (r.Upload) {
    const std::string mask = LastPart(local);
    if (HasMask(mask)) {
      // LOCALDIR/MASK: the component uploads single files, so the tool
      // sends the folder's matching files one after the other.
      local = local.substr(0, local.size() - mask.size() - 1);
      if (!fs::is_directory(local, ec)) {
        std::fprintf(stderr, "ferlo: Cannot read %s: no such folder\n", r.Local.c_str());
        return 1;
      }
      if (url.back() != '/') url += '/';
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(local, ec))
        if (entry.is_regular_file(ec) && fnmatch(mask.c_str(), entry.path().filename().c_str(), 0) == 0)
          names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) jobs.push_back({local + "/" + name, url + name});
      if (jobs.empty()) {
        std::fprintf(stderr, "ferlo: No file in %s matches %s\n", local.c_str(), mask.c_str());
        return 1;
      }
    } else {
      if (!fs::is_regular_file(local, ec)) {
        std::fprintf(stderr, "ferlo: Cannot read %s: no such file\n", r.Local.c_str());
        return 1;
      }
      if (url.back() == '/') url += fs::path(local).filename().string();
    }
  } else {
    const std::string name = LastPart(url);
    const bool http = scheme == "http" || scheme == "https";
    folder = !http && HasMask(name);
    // An HTTP URL may name no file: the local name, or in a folder the
    // server's answer, names it.
    if (name.empty() && !http) {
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
      if (fs::is_directory(local, ec)) {
        local = name.empty() ? local + "/" : (fs::path(local) / name).string();
        namedIntoFolder = true;
      }
      if (!fs::is_directory(fs::path(local).parent_path(), ec)) {
        std::fprintf(stderr, "ferlo: Cannot write %s: no such folder\n", r.Local.c_str());
        return 1;
      }
    }
  }

  if (jobs.empty()) jobs.push_back({local, url});

  RunState state;
  // Before the library starts any thread: they all inherit the blocked signals.
  InterruptWatch watch([&] { state.interrupted = true; });
  ScratchFolder scratch;
  if (scratch.Path().empty()) {
    std::fprintf(stderr, "ferlo: Cannot create a temporary folder\n");
    return 1;
  }
  const bool askQuit = ChooseSettings(scratch.Path(), sitePath);
  if (!r.Library.empty()) SetFerloLibraryFileName(r.Library);

  ConsoleOutput console(r.Quiet);
  std::string rateLine, pendingLine;
  auto lastDrawn = Clock::now() - std::chrono::seconds(1);
  int exitStatus = 1;
  {
    TFerloTransfer transfer;
    transfer.SetName("FerloTransfer1");
    transfer.SetOnLogInformation([&](TFerloBaseTransfer*, const std::string& text, TLogInfoType type) {
      {
        std::lock_guard<std::mutex> g(state.lock);
        if (type == liError) state.lastError = text;
        if (text == kPasswordRequired) state.passwordRequired = true;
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
        char line[160];
        if (info.BytesTotal > 0)
          std::snprintf(line, sizeof line, "%3d%%  %s of %s  %s/s  %s left",
                        static_cast<int>(info.BytesDone * 100 / info.BytesTotal),
                        Amount(static_cast<double>(info.BytesDone)).c_str(),
                        Amount(static_cast<double>(info.BytesTotal)).c_str(), Amount(info.TransferRate).c_str(),
                        Duration(info.RemainingSeconds).c_str());
        else  // the size is not known yet
          std::snprintf(line, sizeof line, "%s  %s/s", Amount(static_cast<double>(info.BytesDone)).c_str(),
                        Amount(info.TransferRate).c_str());
        // Drawn by the loop below, at most ten times a second.
        pendingLine = line;
      });
    }

    auto pump = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
      const auto end = Clock::now() + limit;
      while (!done() && Clock::now() < end) {
        Application().WaitMessage(50);
        Application().ProcessMessages();
        const auto now = Clock::now();
        if (!pendingLine.empty() && now - lastDrawn >= std::chrono::milliseconds(100)) {
          console.Status(pendingLine);
          pendingLine.clear();
          lastDrawn = now;
        }
      }
      return done();
    };

    try {
      if (!Configure(transfer, sitePath, r.Active, r.TLS, r.Limit, "", askQuit, r.Password)) return 1;
      transfer.SetResumeDownloads(r.Resume && !r.Upload);
      transfer.SetResumeUploads(r.Resume && r.Upload);
      // Byte-exact unless asked, whatever the options' ASCII file list says.
      transfer.SetTransferMode(r.ASCII ? 1 : 2);
      for (const Job& job : jobs) {
      exitStatus = 1;
      for (int attempt = 0; attempt <= r.Retries; ++attempt) {
        state.completed = state.singleDone = false;
        state.finished = state.failed = 0;
        // An HTTP file keeps its given name through redirections.
        const bool named = !r.Upload && !folder && !namedIntoFolder && (scheme == "http" || scheme == "https");
        const bool started = r.Upload ? transfer.UploadFile(job.Local, job.URL)
                             : named  ? transfer.DownloadToStream(job.URL, "", new TNamedFileStream(job.Local))
                                      : transfer.DownloadFile(job.Local, job.URL);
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
      if (exitStatus != 0) break;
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
    std::string why = state.passwordRequired      ? PasswordRequiredText(r.URL)
                      : !state.lastBadReply.empty() ? state.lastBadReply
                      : !state.lastError.empty()  ? FailureReason(state.lastError)
                                                  : "The transfer failed";
    std::fflush(stdout);
    std::fprintf(stderr, "ferlo: %s\n", why.c_str());
  } else if (exitStatus == 0 && r.Quiet && !rateLine.empty()) {
    std::printf("%s\n", rateLine.c_str());
  }
  return exitStatus;
}

int RunHostListing(const HostListingRequest& r, std::vector<HostListedEntry>& entries) {
  const std::string sitePath = ProfilePath(r.SitePath);
  if (!r.SitePath.empty() && sitePath.empty()) {
    std::fprintf(stderr, "ferlo: No such site profile: %s\n", r.SitePath.c_str());
    return 1;
  }
  ScratchFolder scratch;
  if (scratch.Path().empty()) {
    std::fprintf(stderr, "ferlo: cannot create a temporary folder\n");
    return 1;
  }
  const bool askQuit = ChooseSettings(scratch.Path(), sitePath);
  if (!r.Library.empty()) SetFerloLibraryFileName(r.Library);

  // A progress line only where someone watches, and never in the way of the log.
  const bool progress = !r.Quiet && !r.Verbose && isatty(STDERR_FILENO);
  std::mutex out;
  std::string host = r.URL;
  if (const size_t start = host.find("://"); start != std::string::npos) {
    host = host.substr(start + 3);
    host = host.substr(0, host.find('/'));
    host = host.substr(host.rfind('@') == std::string::npos ? 0 : host.rfind('@') + 1);
  } else {
    host = fs::path(sitePath).stem().string();
  }
  std::string lastError;
  bool passwordRequired = false;
  bool done = false, ok = false;
  std::string status;
  int exitStatus = 1;
  {
    TFerloTransfer transfer;
    transfer.SetName("FerloTransfer1");
    transfer.SetOnLogInformation([&](TFerloBaseTransfer*, const std::string& text, TLogInfoType type) {
      std::lock_guard<std::mutex> g(out);
      if (type == liError) lastError = text;
      if (text == kPasswordRequired) passwordRequired = true;
      if (r.Verbose) std::fprintf(stderr, "%s\n", text.c_str());
      if (progress && type == liCommand && text.rfind("PASS", 0) != 0)
        std::fprintf(stderr, "\r\033[K%s", (host + ": " + text).c_str());
    });
    try {
      if (!Configure(transfer, sitePath, r.Active, r.TLS, 0, r.ServerType, askQuit, r.Password)) return 1;
      const bool started = transfer.ListFolder(
          r.URL, [&](bool succeeded, const std::string&, const std::string& why, const TListedFolderEntry* list,
                     int32_t count) {
            done = true;
            ok = succeeded;
            status = why;
            for (int32_t i = 0; succeeded && i < count; ++i)
              entries.push_back(HostListedEntry{list[i].Name, list[i].Owner, list[i].Group, list[i].Attributes,
                                                list[i].Date, list[i].Size});
          });
      if (!started) {
        std::fprintf(stderr, "ferlo: Invalid URL\n");
        return 1;
      }
      // A day at most: the engine's own time-outs end a dead listing first.
      const auto end = Clock::now() + std::chrono::hours(24);
      while (!done && Clock::now() < end) {
        Application().WaitMessage(50);
        Application().ProcessMessages();
      }
    } catch (const EAbort&) {
      std::fprintf(stderr, "ferlo: cannot load the library%s%s\n", FerloLibraryError().empty() ? "" : ": ",
                   FerloLibraryError().c_str());
      return 1;
    }
    exitStatus = ok ? 0 : 1;
  }
  if (progress) std::fprintf(stderr, "\r\033[K");
  if (exitStatus != 0) {
    std::lock_guard<std::mutex> g(out);
    // The engine's own line says more about a connection that gave up.
    std::string why = passwordRequired                                 ? PasswordRequiredText(r.URL)
                      : !status.empty() && status != "Unable to connect" ? status
                      : !lastError.empty()                              ? lastError
                      : !status.empty()                                 ? status
                                                                        : "The listing failed";
    std::fprintf(stderr, "ferlo: %s\n", why.c_str());
    entries.clear();
  }
  return exitStatus;
}

}  // namespace ferlo::tools
