#include "transfer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "boundary/startup.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_login.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transaction.h"
#include "net/internet_server.h"
#include "queue/queue_item.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "util/numbers.h"
#include "util/url.h"

namespace ferlo::tools {

namespace fs = std::filesystem;

namespace {

// Makes the URL's folder a server path and, for resuming an upload, asks for
// the size of the server's file. A URL path is relative to the folder the
// log-in lands in (as curl and RFC 1738 have it), so that folder is asked for
// with PWD; "%2F" at the start makes it absolute. SIZE is asked in binary
// mode (servers refuse it in ASCII mode); 0 when there is no such file.
class TPrepareTransaction : public TFTPTransaction {
  FERLO_CLASS(TPrepareTransaction, TFTPTransaction)
 public:
  TPrepareTransaction(TSocketConnection* connection, const std::string& urlFolder, const std::string& name,
                      bool wantSize, std::string& folder, int64_t& size)
      : TFTPTransaction(connection), urlFolder_(urlFolder), name_(name), wantSize_(wantSize), folder_(folder),
        size_(size) {}
  void Execute() override {
    const bool relative = urlFolder_.empty() || urlFolder_[0] != '/';
    std::string home;
    if (relative) {
      SendLine("PWD");
      if (GetReply(true) == 2 && ReplyCode == 257) home = QuotedPath(LastLine.size() > 4 ? LastLine.substr(4) : "");
      if (Terminated) return;
    }
    // A reply without a usable path: the root, as the URL's own path says.
    const bool homeUsable = !home.empty() && home[0] == '/';
    folder_ = relative ? WithSlash(homeUsable ? home : std::string()) + urlFolder_ : urlFolder_;
    if (wantSize_) {
      SendLine("TYPE I");
      if (GetReply(true) == 2) FTPConnection()->SetTransferMode(tmBinary);
      if (Terminated) return;
      SendLine("SIZE " + ServerPath(folder_, name_));
      if (GetReply(true) == 2 && ReplyCode == 213) {
        size_t i = 3, length = 0;
        while (i < LastLine.size() && LastLine[i] == ' ') ++i;
        int64_t v = 0;
        // A size past 64 bits is no size: as if the server had none.
        if (i < LastLine.size() && ParseLeadingDecimal(std::string_view(LastLine).substr(i), v, length)) size_ = v;
      }
    }
    Succeeded = !Terminated;
  }

  static std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
  }
  // The path of a 257 reply: in double quotes, a doubled quote standing for one.
  static std::string QuotedPath(const std::string& text) {
    if (text.empty() || text[0] != '"') return text.substr(0, text.find(' '));
    std::string path;
    for (size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          path += '"';
          ++i;
          continue;
        }
        return path;
      }
      path += text[i];
    }
    return "";
  }

 private:
  std::string urlFolder_, name_;
  bool wantSize_;
  std::string& folder_;
  int64_t& size_;
};

// A fresh folder under the system's temporary folder, removed with its contents.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "ferlo-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct FTPAddress {
  std::string Host, UserName, Password, Folder, Name;
  int32_t Port = 21;
};

// The URL parser wants "user:@host" for a user without a password.
bool ParseFTPAddress(std::string url, FTPAddress& out, std::string& error) {
  error = "Invalid URL";
  if (!IsSafeCommandArgument(url)) return false;
  size_t start = url.find("://");
  if (start != std::string::npos) {
    start += 3;
    size_t end = url.find('/', start);
    size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start && url.substr(start, at - start).find(':') == std::string::npos)
      url = url.substr(0, at) + ":" + url.substr(at);
  }
  TURLParts parts;
  if (!ParseURL(url, "", parts) || parts.Protocol != ipFTP || parts.Host.empty()) return false;
  if (parts.Port <= 0 || parts.Port > 65535) return false;
  PercentDecode(parts.UserName);
  PercentDecode(parts.Password);
  // A decoded line end would start another command.
  if (!IsSafeCommandArgument(parts.UserName) || !IsSafeCommandArgument(parts.Password) ||
      !IsSafeCommandArgument(parts.Folder) || !IsSafeCommandArgument(parts.FileName))
    return false;
  out.Host = parts.Host;
  out.Port = parts.Port;
  out.UserName = parts.UserName;
  out.Password = parts.Password;
  // Relative to the log-in folder; "/%2F..." decodes to an absolute "//...".
  out.Folder = parts.Folder.empty() ? "" : parts.Folder.substr(1);
  out.Name = parts.FileName;
  error.clear();
  return true;
}

// SIGINT and SIGTERM abort the transfer instead of killing the process, so
// that the connection ends cleanly and the scratch folder goes. Every thread
// the engine starts meanwhile inherits the blocked mask; one watcher reads the
// signals from a signalfd, and an eventfd ends it at once.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt) : onInterrupt_(std::move(onInterrupt)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    signals_ = signalfd(-1, &set, SFD_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (signals_ < 0 || stop_ < 0) {
      pthread_sigmask(SIG_SETMASK, &previous_, nullptr);  // the default action then
      return;
    }
    watcher_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{signals_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents) return;
        signalfd_siginfo info;
        if (fds[0].revents && read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          interrupted_ = true;
          onInterrupt_();
        }
      }
    });
  }
  ~InterruptWatch() {
    if (watcher_.joinable()) {
      uint64_t one = 1;
      ssize_t n = write(stop_, &one, sizeof one);
      (void)n;
      watcher_.join();
    }
    if (signals_ >= 0) close(signals_);
    if (stop_ >= 0) close(stop_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  bool Interrupted() const { return interrupted_.load(); }

 private:
  std::function<void()> onInterrupt_;
  sigset_t previous_;
  int signals_ = -1, stop_ = -1;
  std::atomic<bool> interrupted_{false};
  std::thread watcher_;
};

FTPTransferResult Fail(const std::string& text) {
  FTPTransferResult r;
  r.ErrorText = text;
  return r;
}

}  // namespace

FTPTransferResult RunFTPTransfer(const FTPTransferRequest& request) {
  FTPAddress address;
  std::string error;
  if (!ParseFTPAddress(request.URL, address, error)) return Fail(error);
  if (address.Password.empty()) address.Password = request.Password;
  if (!IsSafeCommandArgument(address.Password)) return Fail("Invalid password");

  std::error_code ec;
  fs::path local = fs::absolute(request.LocalFile, ec);
  if (ec || request.LocalFile.empty()) return Fail("Invalid local file name");
  if (request.Upload) {
    if (!fs::is_regular_file(local, ec)) return Fail("Cannot read " + request.LocalFile + ": no such file");
    if (address.Name.empty()) address.Name = local.filename().string();
  } else {
    if (address.Name.empty()) return Fail("The URL names no file");
    if (fs::is_directory(local, ec)) local /= address.Name;
    if (!fs::is_directory(local.parent_path(), ec))
      return Fail("Cannot write " + request.LocalFile + ": no such folder");
  }
  if (local.filename().empty()) return Fail("Invalid local file name");

  // Before the engine starts any thread: they all inherit the blocked signals.
  std::mutex connectionLock;
  TFTPConnection* connection = nullptr;  // under connectionLock
  InterruptWatch watch([&] {
    std::lock_guard<std::mutex> g(connectionLock);
    if (connection) connection->Abort();
  });
  ScratchFolder scratch;
  if (scratch.Path().empty()) return Fail("Cannot create a temporary folder");

  FTPTransferResult result;
  const auto started = std::chrono::steady_clock::now();
  // The engine runs in this process: no library load, but the same wiring.
  std::optional<TFerloStartup> startup;
  startup.emplace(TStartupOptions{.Library = false, .StartWinSock = true});
  // Settings of this run only: the class folder is never made, so no class
  // file is written, and the options are not saved.
  SetSiteClassesFolder(scratch.Path() + "/classes");
  SetOptionsFileName(scratch.Path() + "/options.cfg");
  GlobalOptions().SetAutoSave(false);
  GlobalOptions().DefaultTransferMode = request.ASCII ? tmASCII : tmBinary;

  // Outlive the server: it may still log while it ends its connections.
  const auto onLog = request.OnLog;
  std::mutex rateLock;
  std::string rateText, lastErrorLine;
  std::unique_ptr<TTransferQueueItems> items;
  // A quick connection's temporary site: never saved, its file removed at its end.
  TSiteInformation* site = CreateQuickConnectSite(address.Host, address.Port, address.UserName, address.Password);
  TFTPServer* server = nullptr;
  if (!site) {
    result.ErrorText = "Cannot create the site";
  } else {
    site->AddRef();
    site->SetHostName(address.Host);
    site->Port = address.Port;
    site->SetUserName(address.UserName);
    if (site->UserNameIsBlank()) site->SetAnonymous(true);
    site->SetPassword(address.Password);
    // Unattended: one attempt, one connection, no sounds; a clean QUIT at the end.
    site->SoundEventsEnabled = false;
    site->SetMaxConnectionAttemptsOverRidden(true);
    site->SetMaxConnectionAttempts(1);
    site->SetMaxConnectionCountOverRidden(true);
    site->SetMaxConnectionCount(1);
    site->SetDisconnectWithQUITOverRidden(true);
    site->SetDisconnectWithQUIT(true);
    site->SetUsePassiveModeOverRidden(true);
    site->SetUsePassiveMode(!request.Active);
    site->SetPreserveDownloadTimeStampsOverRidden(true);
    site->SetPreserveDownloadTimeStamps(false);
    site->SetPreserveUploadTimeStampsOverRidden(true);
    site->SetPreserveUploadTimeStamps(false);
    site->SetMaxDownloadSpeedInBPSOverRidden(true);
    site->SetMaxDownloadSpeedInBPS(request.Limit);
    site->SetMaxUploadSpeedInBPSOverRidden(true);
    site->SetMaxUploadSpeedInBPS(request.Limit);

    server = TSiteServer::Create<TFTPServer>(site);
    server->SetOnLogInformation([&](TInternetServer*, TSocketConnection*, const std::string& text,
                                          TLogInfoType type) {
      if (type == liInformation && text.find("Transferred ") != std::string::npos &&
          text.find(" KB/s)") != std::string::npos) {
        std::lock_guard<std::mutex> g(rateLock);
        rateText = text;
      } else if (type == liError) {
        std::lock_guard<std::mutex> g(rateLock);
        lastErrorLine = text;
      }
      if (onLog) onLog(text, type == liError);
    });

    items = std::make_unique<TTransferQueueItems>(nullptr, nullptr);
    TTransferQueueItem* item = items->AddFile();
    TSiteDescription& remote = request.Upload ? item->Destination() : item->Source();
    TSiteDescription& disk = request.Upload ? item->Source() : item->Destination();
    remote.SiteType = stFTPServer;
    remote.SetFolder("/");  // made a server path once logged in
    remote.Name = address.Name;
    disk.SiteType = stLocalSystem;
    disk.SetFolder(TPrepareTransaction::WithSlash(local.parent_path().string()));
    disk.Name = local.filename().string();
    if (request.Upload) {
      disk.SetSize(static_cast<int64_t>(fs::file_size(local, ec)));
      remote.SetSize(0);
    } else {
      remote.SetSize(0);  // the 150 reply announces it
    }
    item->Submitted = true;
    item->TransferStage = tsProcessing;
    if (request.Resume) item->CollisionAction = caResume;

    std::string resumeError;
    bool nothingToDo = false;
    {
      // The engine never waits for the network on the caller's thread.
      std::thread worker([&] {
        try {
          TFTPConnection* c = TSocketConnection::Create<TFTPConnection>(server);
          {
            std::lock_guard<std::mutex> g(connectionLock);
            connection = c;
          }
          if (watch.Interrupted()) c->Abort();
          bool ok = c->Connect();
          bool transfer = ok && !watch.Interrupted();
          if (transfer) {
            std::string folder;
            int64_t held = 0;
            const bool wantSize = request.Upload && request.Resume;
            server->ManageTransaction(TTransaction::Create<TPrepareTransaction>(c, address.Folder, remote.Name,
                                                                                wantSize, folder, held));
            transfer = c->LastSucceeded() && !folder.empty() && !watch.Interrupted();
            remote.SetFolder(folder);
            if (transfer && wantSize) {
              const int64_t size = disk.Size();
              if (held > size) {
                transfer = false;
                resumeError = "The server's file is larger than the local file; nothing was sent";
              } else if (held == size && size > 0) {
                transfer = false;
                nothingToDo = true;
              }
              remote.SetSize(held);
            }
          }
          if (transfer) {
            if (request.Upload)
              server->Upload(c, item);
            else
              server->Download(c, item);
          }
          result.Succeeded = c->LastSucceeded() && resumeError.empty();
          result.Flags = c->LastFlags();
          result.ErrorText = resumeError.empty() ? c->LastErrorText() : resumeError;
          if (nothingToDo && result.Succeeded && onLog) onLog("The server's file is complete already", false);
          if (ok) c->Disconnect();
        } catch (const std::exception& e) {
          result.Succeeded = false;
          result.ErrorText = e.what();
        }
      });
      worker.join();
      if (watch.Interrupted()) {
        result.Succeeded = false;
        result.ErrorText = "Interrupted";
      }
    }
  }

  {
    std::lock_guard<std::mutex> g(connectionLock);
    connection = nullptr;
  }
  if (server) TInternetServer::Free(server);
  items.reset();
  {
    std::lock_guard<std::mutex> g(rateLock);
    result.RateText = rateText;
    // A refused log-in may leave no error text; the server's own words say why.
    if (!result.Succeeded && result.ErrorText.empty()) result.ErrorText = lastErrorLine;
  }
  if (site) site->Release();
  startup.reset();
  SetSiteClassesFolder("");
  result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!result.Succeeded && result.ErrorText.empty()) result.ErrorText = "The transfer failed";
  return result;
}

}  // namespace ferlo::tools

namespace ferlo::tools {

namespace {

int TransferUsage(bool upload) {
  std::fprintf(stderr, upload ? "usage: ferlo put [OPTIONS] LOCALFILE ftp://[user[:password]@]host[:port]/path\n"
                              : "usage: ferlo get [OPTIONS] ftp://[user[:password]@]host[:port]/path LOCALFILE\n");
  std::fprintf(stderr,
               "options: --active (PORT instead of PASV), --ascii, --resume, --limit BYTES_PER_SECOND,\n"
               "         --quiet (no server log); the password may also come from FERLO_FTP_PASSWORD\n");
  return 2;
}

bool ParseLimit(const std::string& text, uint32_t& value) {
  int64_t v = 0;
  if (!ParseDecimal(text, v, 0xFFFFFFFF)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int TransferCommand(bool upload, int argc, char** argv, int first) {
  FTPTransferRequest request;
  request.Upload = upload;
  bool quiet = false;
  std::vector<std::string> operands;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--active") {
      request.Active = true;
    } else if (a == "--ascii") {
      request.ASCII = true;
    } else if (a == "--resume") {
      request.Resume = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--limit" || a.rfind("--limit=", 0) == 0) {
      std::string v = a == "--limit" ? (i + 1 < argc ? argv[++i] : "") : a.substr(8);
      if (!ParseLimit(v, request.Limit)) {
        std::fprintf(stderr, "ferlo: --limit wants a number of bytes per second\n");
        return 2;
      }
    } else if (a == "--") {
      for (++i; i < argc; ++i) operands.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "ferlo: unknown option %s\n", a.c_str());
      return TransferUsage(upload);
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 2) return TransferUsage(upload);
  request.URL = upload ? operands[1] : operands[0];
  request.LocalFile = upload ? operands[0] : operands[1];
  if (const char* pw = std::getenv("FERLO_FTP_PASSWORD")) request.Password = pw;

  std::mutex out;
  request.OnLog = [&](const std::string& line, bool) {
    if (quiet) return;
    std::lock_guard<std::mutex> g(out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  FTPTransferResult r = RunFTPTransfer(request);
  if (!r.Succeeded) {
    std::fflush(stdout);
    std::fprintf(stderr, "ferlo: %s\n", r.ErrorText.c_str());
    return 1;
  }
  // The log printed it already unless it was quiet.
  if (quiet && !r.RateText.empty()) std::printf("%s\n", r.RateText.c_str());
  return 0;
}

}  // namespace ferlo::tools
