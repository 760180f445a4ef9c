/*
 * Moves one file to or from an FTP server with the engine running in this process, and turns the
 * get and put command lines into a transfer request. RunFTPTransfer checks the URL and the local
 * file, builds a temporary site, a server and a single queue item, and lets a worker thread
 * connect and transfer while the caller waits. TransferCommand takes the other path: it fills a
 * HostTransferRequest and leaves the work to RunHostTransfer. Both rely on WithEmptyPassword to
 * bring a URL into the form the parser takes.
 */
#include "transfer.h"

#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
#include "net/tls_layer.h"
#include "queue/queue_item.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "util/numbers.h"
#include "util/texts.h"
#include "util/url.h"

#include "host_transfer.h"
#include "tool_support.h"

namespace ferlo::tools {

namespace fs = std::filesystem;

namespace {

// The result is never empty: an empty folder gives "/", "/pub" gives "/pub/", and "/pub/" stays as
// it is.
std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

FTPTransferResult Fail(const std::string& text) {
  FTPTransferResult r;
  r.ErrorText = text;
  return r;
}

}  // namespace

// The size of the server's file, asked in binary mode (servers refuse SIZE in
// ASCII mode) with raw commands; 0 when there is no such file. The reply is
// read from the server's log (lastReply: the last reply line logged).
int64_t ServerFileSize(TFTPServer& server, TFTPConnection* c, const std::string& path,
                       const std::function<std::string()>& lastReply) {
  // A hex escape swallows every hex digit after it. \xFF ends here because T is none, and S below
  // is none either; a command starting with A to F would need the literal split in two.
  server.CustomCommand(c, std::string(), nullptr, "\xFFTYPE I");
  // The connection's own record of the mode changes only when the server accepted the command, so
  // the two stay in step.
  if (c->LastReplyCode() / 100 == 2) c->SetTransferMode(tmBinary);
  server.CustomCommand(c, std::string(), nullptr, "\xFFSIZE " + path);
  const std::string reply = lastReply();
  // The code and the logged line must both say 213, so a line left by something else is not read
  // as a size. "213 1048576" gives 1048576. A failure also gives 0, which the caller cannot tell
  // from a missing or empty file.
  if (c->LastReplyCode() != 213 || reply.rfind("213 ", 0) != 0) return 0;
  int64_t size = 0;
  size_t length = 0;
  if (!ParseLeadingDecimal(TrimLeft(std::string_view(reply).substr(4)), size, length)) return 0;
  return size;
}

// The URL's folder as a server path. A URL path is relative to the folder the
// log-in lands in (as curl and RFC 1738 have it), so that folder is asked for
// with PWD; "%2F" at the start makes it absolute. Empty when the connection
// went.
std::string ServerFolder(TFTPServer& server, TFTPConnection* c, const std::string& urlFolder) {
  if (!urlFolder.empty() && urlFolder[0] == '/') return urlFolder;
  server.GetWorkingFolder(c);
  if (!c->GetConnected()) return std::string();
  // A reply without a usable path: the root, as the URL's own path says.
  const std::string home = c->LastSucceeded() ? c->CurrentFolder() : std::string();
  const bool homeUsable = !home.empty() && home[0] == '/';
  // With "/home/u" as the log-in folder, "pub/" becomes "/home/u/pub/". Without a usable one
  // WithSlash turns the empty string into "/", and the result is "/pub/".
  return WithSlash(homeUsable ? home : std::string()) + urlFolder;
}

// The URL parser wants "user:@host" for a user without a password.
bool ParseFTPAddress(std::string url, FTPAddress& out, std::string& error) {
  // Set in advance, so that each early return below reports it; cleared only on success.
  error = "Invalid URL";
  if (!IsSafeCommandArgument(url)) return false;
  WithEmptyPassword(url);
  TURLParts parts;
  if (!ParseURL(url, "", parts) || parts.Protocol != ipFTP || parts.Host.empty()) return false;
  if (parts.Port <= 0 || parts.Port > 65535) return false;
  // The check above saw the URL still encoded, where %0A is three ordinary characters. The parts
  // have to be checked again once decoded.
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



// Bad input is refused before the engine starts; later failures go into result, so that the
// clean-up at the end runs for them too. That clean-up has an order: the worker is joined,
// connection is cleared, the server is freed, then the items, the site and the engine go. The
// scratch folder outlasts them all, as its destructor runs on return.
FTPTransferResult RunFTPTransfer(const FTPTransferRequest& request) {
  FTPAddress address;
  std::string error;
  std::string url = request.URL;
  const bool tls = TakeFTPESScheme(url);
  if (!ParseFTPAddress(url, address, error)) return Fail(error);
  // A password in the URL wins over the request's. The request's has not been through
  // ParseFTPAddress, hence the check that follows.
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
  startup.emplace(TStartupOptions::InProcess());
  UseScratchSettings(scratch.Path());
  GlobalOptions().DefaultTransferMode = request.ASCII ? tmASCII : tmBinary;

  // Outlive the server: it may still log while it ends its connections.
  const auto onLog = request.OnLog;
  // Guards the three texts below: the log callback writes them, possibly on an engine thread,
  // while the worker reads lastReply.
  std::mutex rateLock;
  std::string rateText, lastErrorLine, lastReply;
  std::unique_ptr<TTransferQueueItems> items;
  TSiteInformation* site = UnattendedSite(address.Host, address.Port, address.UserName, address.Password);
  TFTPServer* server = nullptr;
  if (!site) {
    result.ErrorText = "Cannot create the site";
  } else {
    site->SetUserName(address.UserName);
    if (site->UserNameIsBlank()) site->SetAnonymous(true);
    site->SetPassword(address.Password);
    // A clean QUIT at the end.
    site->SetDisconnectWithQUITOverRidden(true);
    site->SetDisconnectWithQUIT(true);
    site->SetUsePassiveModeOverRidden(true);
    site->SetUsePassiveMode(!request.Active);
    if (tls) site->FTPSecurity = fsRequired;
    site->SetPreserveDownloadTimeStampsOverRidden(true);
    site->SetPreserveDownloadTimeStamps(false);
    site->SetPreserveUploadTimeStampsOverRidden(true);
    site->SetPreserveUploadTimeStamps(false);
    site->SetMaxDownloadSpeedInBPSOverRidden(true);
    site->SetMaxDownloadSpeedInBPS(request.Limit);
    site->SetMaxUploadSpeedInBPSOverRidden(true);
    site->SetMaxUploadSpeedInBPS(request.Limit);

    server = TSiteServer::Create<TFTPServer>(site);
    // The callback holds references to this function's locals, so the server must be freed before
    // they go. Only the latest text of each kind is kept, and onLog is called with rateLock
    // already released, so a slow receiver does not hold up a reader of those texts.
    server->SetOnLogInformation([&](TInternetServer*, TSocketConnection*, const std::string& text,
                                          TLogInfoType type) {
      if (type == liInformation && text.find("Transferred ") != std::string::npos &&
          text.find(" KB/s)") != std::string::npos) {
        std::lock_guard<std::mutex> g(rateLock);
        rateText = text;
      } else if (type == liError) {
        std::lock_guard<std::mutex> g(rateLock);
        lastErrorLine = text;
      } else if (type == liReply) {
        std::lock_guard<std::mutex> g(rateLock);
        lastReply = text;
      }
      if (onLog) onLog(text, type == liError);
    });

    items = std::make_unique<TTransferQueueItems>(nullptr, nullptr);
    TTransferQueueItem* item = items->AddFile();
    // remote and disk name the two ends whatever the direction; for a put, disk is the source and
    // remote the destination.
    TSiteDescription& remote = request.Upload ? item->Destination() : item->Source();
    TSiteDescription& disk = request.Upload ? item->Source() : item->Destination();
    remote.SiteType = stFTPServer;
    remote.SetFolder("/");  // made a server path once logged in
    remote.Name = address.Name;
    disk.SiteType = stLocalSystem;
    disk.SetFolder(WithSlash(local.parent_path().string()));
    disk.Name = local.filename().string();
    if (request.Upload) {
      disk.SetSize(static_cast<int64_t>(fs::file_size(local, ec)));
      remote.SetSize(0);
    } else {
      remote.SetSize(0);  // the 150 reply announces it
    }
    // No queue picks this item up: the worker passes it straight to Upload or Download, so its
    // state is set by hand.
    item->Submitted = true;
    item->TransferStage = tsProcessing;
    if (request.Resume) item->CollisionAction = caResume;
    if (request.OnProgress) {
      auto onProgress = request.OnProgress;
      item->OnItemProgress = [onProgress](TTransferQueueItem& i) {
        if (TTransferProgress* p = i.Progress()) onProgress(p->Position, p->Size);
      };
    }

    std::string resumeError;
    bool nothingToDo = false;
    {
      // The engine never waits for the network on the caller's thread.
      std::thread worker([&] {
        // An exception leaving a thread's function would end the whole process, so it is turned
        // into a failed result here.
        try {
          TFTPConnection* c = TSocketConnection::Create<TFTPConnection>(server);
          {
            std::lock_guard<std::mutex> g(connectionLock);
            connection = c;
          }
          // A signal that came before connection was set found nothing to abort, but it did set
          // the flag, which is caught here. One that comes later aborts through the callback.
          if (watch.Interrupted()) c->Abort();
          bool ok = c->Connect();
          bool transfer = ok && !watch.Interrupted();
          if (transfer) {
            const bool wantSize = request.Upload && request.Resume;
            const std::string folder = ServerFolder(*server, c, address.Folder);
            // The PWD exchange may have lost the connection, in which case folder is empty and
            // must not be used for a path.
            transfer = c->GetConnected() && !folder.empty() && !watch.Interrupted();
            const int64_t held = transfer && wantSize ? ServerFileSize(*server, c, WithSlash(folder) + remote.Name, [&] {
                                        std::lock_guard<std::mutex> g(rateLock);
                                        return lastReply;
                                      })
                                    : 0;
            transfer = transfer && c->GetConnected() && !watch.Interrupted();
            remote.SetFolder(folder);
            if (transfer && wantSize) {
              const int64_t size = disk.Size();
              // With 1000 bytes on disk, 1500 held by the server is refused, 1000 means there is
              // nothing to send, and 400 goes on as a resume with 400 as the remote size. An empty
              // local file is still sent, because a held size of 0 can also mean that the server
              // has no such file.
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
            // A refused resume is tried again at once as a whole transfer.
            for (int attempt = 0; attempt < 2; ++attempt) {
              // Cleared before each attempt, so that only a request made by this one counts. A
              // second attempt needs a failure, RetryNow set, a live connection and no interrupt;
              // there is never a third.
              item->RetryNow = false;
              if (request.Upload)
                server->Upload(c, item);
              else
                server->Download(c, item);
              if (c->LastSucceeded() || !item->RetryNow || !c->GetConnected() || watch.Interrupted()) break;
            }
          }
          // When nothing was sent, LastSucceeded speaks of the earlier steps and may well be true,
          // so a refusal noted in resumeError has to be tested as well. The outcome is copied
          // before Disconnect talks to the server again.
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
      // An interrupt overrides the outcome, even that of a transfer which had just finished.
      if (watch.Interrupted()) {
        result.Succeeded = false;
        result.ErrorText = "Interrupted";
      }
    }
  }

  {
    // The watcher is still running. Clearing the pointer under the lock keeps a late signal from
    // calling Abort on a connection that is freed with the server.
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
  // Last resort, after the engine's own text and the last error line logged, so a failure never
  // comes back without a reason.
  if (!result.Succeeded && result.ErrorText.empty()) result.ErrorText = "The transfer failed";
  return result;
}

}  // namespace ferlo::tools

namespace ferlo::tools {

namespace {

int TransferUsage(bool upload) {
  std::fprintf(stderr, upload ? "usage: ferlo put [OPTIONS] LOCALFILE ftp[es]://[user[:password]@]host[:port]/path\n"
                              : "usage: ferlo get [OPTIONS] ftp[es]://[user[:password]@]host[:port]/path LOCALFILE\n"
                                "       ferlo get [OPTIONS] http[s]://[user[:password]@]host[:port]/path LOCALFILE\n");
  std::fprintf(stderr,
               "options: --active (PORT instead of PASV), --ascii, --resume, --limit BYTES_PER_SECOND,\n"
               "         --retries N, --quiet (no server log), --site PROFILE (the server and log-in of a\n"
               "         stored site profile; the URL may then be a bare path); the password may also come\n"
               "         from FERLO_FTP_PASSWORD (FERLO_HTTP_PASSWORD for http)\n");
  return 2;
}

// The bound is the largest uint32_t, 4294967295, so the cast loses nothing. On failure value is
// left untouched.
bool ParseLimit(const std::string& text, uint32_t& value) {
  int64_t v = 0;
  if (!ParseDecimal(text, v, 0xFFFFFFFF)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool WithEmptyPassword(std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return false;
  const size_t end = url.find('/', start + 3);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return false;
  if (url.substr(start + 3, at - start - 3).find(':') != std::string::npos) return false;
  url.insert(at, ":");
  return true;
}

// Returns 2 for a wrong command line, 1 when standard input cannot be copied, and otherwise what
// RunHostTransfer returns. Options and operands may be mixed in any order.
int TransferCommand(bool upload, int argc, char** argv, int first, const std::string& library) {
  FTPTransferRequest request;
  request.Upload = upload;
  bool quiet = false;
  int32_t retries = 0;
  std::string sitePath;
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
    } else if (a == "--site" || a.rfind("--site=", 0) == 0) {
      // Both spellings are taken, --site FILE and --site=FILE; 7 is the length of "--site=". The
      // separate form uses up the next argument whatever it looks like, and a missing one becomes
      // the empty string refused below.
      sitePath = a == "--site" ? (i + 1 < argc ? argv[++i] : "") : a.substr(7);
      if (sitePath.empty()) {
        std::fprintf(stderr, "ferlo: --site wants a site profile's file\n");
        return 2;
      }
    } else if (a == "--retries" || a.rfind("--retries=", 0) == 0) {
      std::string v = a == "--retries" ? (i + 1 < argc ? argv[++i] : "") : a.substr(10);
      int64_t n = 0;
      if (!ParseDecimal(v, n, 100)) {
        std::fprintf(stderr, "ferlo: --retries wants a number from 0 to 100\n");
        return 2;
      }
      retries = static_cast<int32_t>(n);
    } else if (a == "--limit" || a.rfind("--limit=", 0) == 0) {
      std::string v = a == "--limit" ? (i + 1 < argc ? argv[++i] : "") : a.substr(8);
      if (!ParseLimit(v, request.Limit)) {
        std::fprintf(stderr, "ferlo: --limit wants a number of bytes per second\n");
        return 2;
      }
    } else if (a == "--") {
      // After "--" everything is an operand, even with a leading dash. A lone "-" is one too, as
      // the next test wants more than one character.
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
  // The scheme is compared without regard to case and decides which environment variable is read.
  // A put always reads the FTP one.
  const bool http = !upload && (SameText(request.URL.substr(0, 7), "http://") || SameText(request.URL.substr(0, 8), "https://"));
  if (const char* pw = std::getenv(http ? "FERLO_HTTP_PASSWORD" : "FERLO_FTP_PASSWORD")) request.Password = pw;

  // "-" sends what standard input holds, kept in a scratch file so that its
  // size is known before the transfer and a resume can read it again.
  ScratchFolder stdinCopy;
  if (upload && request.LocalFile == "-") {
    // Standard input has no file name to lend, so the URL must supply it.
    if (request.URL.empty() || request.URL.back() == '/') {
      std::fprintf(stderr, "ferlo: put - needs the server file's name at the end of the URL\n");
      return 2;
    }
    if (stdinCopy.Path().empty() || !CopyStandardInput(stdinCopy.Path() + "/stdin")) {
      std::fprintf(stderr, "ferlo: cannot read standard input\n");
      return 1;
    }
    request.LocalFile = stdinCopy.Path() + "/stdin";
  }

  // Transfers go through the library's transfer component.
  HostTransferRequest h;
  h.Upload = upload;
  std::string url = request.URL;
  h.TLS = TakeFTPESScheme(url);
  // The password from the environment is passed on only when the URL names a user without one. A
  // URL with its own password, or with no user at all, leaves h.Password unset.
  if (WithEmptyPassword(url)) h.Password = request.Password;
  h.URL = url;
  h.Local = request.LocalFile;
  h.Retries = retries;
  h.Quiet = quiet;
  h.Library = library;
  h.SitePath = sitePath;
  h.Active = request.Active;
  h.Resume = request.Resume;
  h.ASCII = request.ASCII;
  h.Limit = request.Limit;
  // stdinCopy is still alive during this call, so the copy of standard input can be read until the
  // transfer is over.
  return RunHostTransfer(h);
}

}  // namespace ferlo::tools
