/*
 * Copies between two FTP servers by putting a single item on the destination site's queue and
 * polling until the queue and both servers are idle. CopyCommand checks the command line; RunCopy
 * starts the engine, makes the sites and servers, and logs in on both sides to turn the URL
 * folders into server paths before it fills in the item. Log handlers store the last error, reply
 * and rate line under outcomeLock, and an interrupt reaches the queue through a pointer under
 * managerLock. Tear-down order matters: connections disconnect, log handlers come off, servers go,
 * sites are released, then the engine ends.
 */
#include "copy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boundary/startup.h"
#include "ftp/ftp_connection.h"
#include "ftp/ftp_server.h"
#include "net/internet_server.h"
#include "queue/queue_item.h"
#include "queue/queue_manager.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"

#include "tool_support.h"
#include "transfer.h"

namespace ferlo::tools {

namespace {

int CopyUsage() {
  std::fprintf(stderr,
               "usage: ferlo copy [OPTIONS] ftp://[user[:password]@]host[:port]/path ftp://[user[:password]@]host[:port]/path\n"
               "options: --retr-first (RETR before STOR), --quiet (no server logs);\n"
               "         a wildcard (* or ?) in the source's name copies the matching files of its folder\n"
               "         into the destination folder (a URL ending in /); the passwords may also come from\n"
               "         FERLO_FTP_PASSWORD\n");
  return 2;
}

bool HasWildcard(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// Makes a folder ready for a name to be appended: "" gives "/", "/pub" gives "/pub/", and "/pub/"
// stays as it is.
std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// An empty Destination.Name means that the copy keeps the source's name.
struct CopyRequest {
  FTPAddress Source, Destination;
  bool RetrFirst = false;
};

// One side's site, set for an unattended copy.
TSiteInformation* CopySite(const FTPAddress& a) {
  TSiteInformation* site = UnattendedSite(a.Host, a.Port, a.UserName, a.Password);
  if (!site) return nullptr;
  site->SetUserName(a.UserName);
  // Has to follow SetUserName, because the blank test looks at the name just set.
  if (site->UserNameIsBlank()) site->SetAnonymous(true);
  site->SetPassword(a.Password);
  site->SetDisconnectWithQUITOverRidden(true);
  site->SetDisconnectWithQUIT(true);
  site->SetPreserveUploadTimeStampsOverRidden(true);
  site->SetPreserveUploadTimeStamps(false);
  // One attempt, as curl makes: a failure is reported, not retried later.
  site->SetMaxDownloadAttemptsOverRidden(true);
  site->SetMaxDownloadAttempts(1);
  site->SetSecondsBetweenDownloadAttemptsOverRidden(true);
  site->SetSecondsBetweenDownloadAttempts(0);
  // RunCopy calls Release once for each site it got from here, so when both calls return the same
  // object it is released twice.
  return site;
}

// Logs in on a connection of the server and makes the URL's folder a server
// path; the connection goes back idle, logged in, for the queue. Empty, with
// the reason, when the log-in fails.
std::string LogInAndResolve(TFTPServer& server, const std::string& urlFolder, std::string& error,
                            const std::function<void(TFTPConnection*, const std::string&)>& then = nullptr) {
  TSocketConnection* c = server.CheckForAvailableConnections(icaReturn, true);
  auto* ftp = dynamic_cast<TFTPConnection*>(c);
  if (!ftp) {
    error = "No connection to " + server.GetSiteName();
    return std::string();
  }
  // Stays empty both when Connect fails and when ServerFolder finds no path; the two cases share
  // the error branch below.
  std::string folder;
  if (ftp->Connect()) folder = ServerFolder(server, ftp, urlFolder);
  if (folder.empty()) {
    error = ftp->LastErrorText().empty() ? "Unable to log in" : ftp->LastErrorText();
  } else if (then) {
    // Runs while the connection is still reserved and logged in, so the callback can send commands
    // on it.
    then(ftp, folder);
  }
  // Reached after a failed log-in too, so that connection is handed back as well.
  server.DoConnectionActionCompleted(c);
  return folder;
}

// A wildcard's folder item can be fine itself while a file below it failed, so both are asked.
bool ItemFailed(TTransferQueueItem& item) { return item.IsFailed() || item.HasFailedSubItems(); }

int RunCopy(const CopyRequest& request, ConsoleOutput& console, bool quiet) {
  // The pointer is null except while the item is in the queue. At other times the interrupt
  // callback leaves the queue alone, and the Interrupted() checks further down decide.
  std::mutex managerLock;
  TTransferQueueManager* manager = nullptr;  // under managerLock
  InterruptWatch watch([&] {
    std::lock_guard<std::mutex> g(managerLock);
    if (manager) manager->PendingItems().AbortAll();
  });
  ScratchFolder scratch;
  if (scratch.Path().empty()) {
    std::fprintf(stderr, "ferlo: cannot create a temporary folder\n");
    return 1;
  }
  // Optional, so that the tear-down can end the engine at a chosen point: after the servers and
  // sites are gone, but while the scratch folder object still exists.
  std::optional<TFerloStartup> startup;
  startup.emplace(TStartupOptions::InProcess());
  UseScratchSettings(scratch.Path());
  // An ASCII transfer lets servers convert line ends, so the copy would not be byte for byte.
  GlobalOptions().DefaultTransferMode = tmBinary;

  std::mutex outcomeLock;
  std::string lastError, rateText, lastReply;
  // Starts as failure; nothing but the end of the queue branch can turn it into 0.
  int exitCode = 1;
  TSiteInformation* srcSite = CopySite(request.Source);
  TSiteInformation* dstSite = srcSite ? CopySite(request.Destination) : nullptr;
  TFTPServer* srcServer = nullptr;
  TFTPServer* dstServer = nullptr;
  if (!srcSite || !dstSite) {
    lastError = "Cannot create the sites";
  } else {
    const bool sameSite = srcSite == dstSite;
    // One server on both sides copies over two of its connections.
    if (sameSite) dstSite->SetMaxConnectionCount(2);
    // Set on the destination site because its queue runs the copy. STOR goes first unless
    // --retr-first was given.
    dstSite->FXPOptions().SendSTORCommandFirst = !request.RetrFirst;
    dstServer = dynamic_cast<TFTPServer*>(FindOrCreateSiteServer(dstSite, TSiteServer::ClassOf<TFTPServer>()));
    srcServer = sameSite ? dstServer
                         : dynamic_cast<TFTPServer*>(FindOrCreateSiteServer(srcSite, TSiteServer::ClassOf<TFTPServer>()));
    // Builds a log handler. The label is captured by value because it must outlive this call; the
    // rest refers to RunCopy's locals, which is why the handlers are taken off before the function
    // returns.
    const auto logTo = [&](const std::string& label) {
      return [&, label](TInternetServer*, TSocketConnection*, const std::string& text, TLogInfoType type) {
        {
          // The inner scope frees the lock before the console writes, so slow output does not hold
          // up readers of these strings.
          std::lock_guard<std::mutex> g(outcomeLock);
          if (type == liError) lastError = text;
          if (type == liInformation && text.rfind("Transferred ", 0) == 0) rateText = text;
          if (type == liReply) lastReply = text;
        }
        console.Log(label + text);
      };
    };
    if (dstServer) dstServer->SetOnLogInformation(logTo(sameSite ? "" : "[destination] "));
    if (srcServer && !sameSite) srcServer->SetOnLogInformation(logTo("[source] "));

    // Written by the thread below and read after its join, so they need no lock.
    std::string srcFolder, dstFolder, error;
    int64_t srcSize = 0;
    const bool wildcard = HasWildcard(request.Source.Name);
    if (srcServer && dstServer) {
      // The engine never waits for the network on the caller's thread.
      std::thread([&] {
        // The size, for the byte count and the estimate: not every server
        // announces it in its RETR reply.
        srcFolder = LogInAndResolve(*srcServer, request.Source.Folder, error,
                                    [&](TFTPConnection* c, const std::string& folder) {
                                      if (wildcard) return;
                                      // For folder "/pub" and name "a.zip" this asks about
                                      // "/pub/a.zip". The callback returns a copy of the newest
                                      // logged reply, taken under the lock.
                                      srcSize = ServerFileSize(*srcServer, c, WithSlash(folder) + request.Source.Name,
                                                               [&] {
                                                                 std::lock_guard<std::mutex> g(outcomeLock);
                                                                 return lastReply;
                                                               });
                                    });
        // With no source folder the destination is not tried, so error keeps the source's reason.
        if (!srcFolder.empty() && !watch.Interrupted())
          dstFolder = LogInAndResolve(*dstServer, request.Destination.Folder, error);
      }).join();
    } else {
      error = "Cannot create the servers";
    }
    auto* queue = dynamic_cast<TTransferQueueManager*>(dstSite->GetQueueManager());
    if (!queue) error = "The destination has no queue";
    // Past this test the queue is not null and both folders are known.
    if (!error.empty() || srcFolder.empty() || dstFolder.empty() || watch.Interrupted()) {
      // A logged error survives only when error is the generic "Unable to log in"; a connection's
      // own error text, or a missing queue, replaces it.
      std::lock_guard<std::mutex> g(outcomeLock);
      // The server's own words say more than a bare failure.
      if (watch.Interrupted())
        lastError = "Interrupted";
      else if (lastError.empty() || error != "Unable to log in")
        lastError = error;
    } else {
      TQueueHooks hooks;
      if (console.ShowsProgress())
        hooks.QueueProgress = [&](TTransferQueueManager& m) {
          const TQueueProgressData& p = m.ProgressData();
          console.Progress(p.BytesDone, p.BytesTotal);
        };
      // The earlier hooks are kept and put back after the run, since the new one refers to this
      // function's console.
      TQueueHooks previous = SetQueueHooks(hooks);
      {
        std::lock_guard<std::mutex> g(managerLock);
        manager = queue;
      }
      TTransferQueueItem* item = wildcard ? queue->PendingItems().AddFolder() : queue->PendingItems().AddFile();
      TSiteDescription& src = item->Source();
      src.SiteType = stFTPServer;
      if (!sameSite) src.SetSiteInfoPath(srcSite->FileName());
      src.SetFolder(WithSlash(srcFolder));
      TSiteDescription& dst = item->Destination();
      dst.SiteType = stFTPServer;
      if (wildcard) {
        src.WildCard = request.Source.Name;
        // The folder item is the destination folder itself, made when missing.
        std::string folder = dstFolder;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // The destination folder is split into parent and name: "/pub/new/" loses its slash, the
        // cut is at 4, and the item gets folder "/pub/" and name "new". For "/new" the cut is 0
        // and the parent is "/".
        const size_t cut = folder.find_last_of('/');
        dst.SetFolder(WithSlash(cut == std::string::npos || cut == 0 ? "/" : folder.substr(0, cut)));
        dst.Name = cut == std::string::npos ? folder : folder.substr(cut + 1);
      } else {
        src.Name = request.Source.Name;
        src.SetSize(srcSize);
        dst.SetFolder(WithSlash(dstFolder));
        // A destination of "/backup/" with source "a.txt" gives "/backup/a.txt".
        dst.Name = request.Destination.Name.empty() ? request.Source.Name : request.Destination.Name;
      }
      // Comes after all fields are filled in. The pointer is not used again; the code below looks
      // the items up in the pending and completed collections.
      item->SubmitItem(true);

      // Done when nothing is pending or held and no connection of either
      // server is at work; an interrupted item stays pending, paused.
      const auto idle = [&] {
        return !queue->PendingItems().HasInProcess() && dstServer->BusyConnectionCount() == 0 &&
               srcServer->BusyConnectionCount() == 0;
      };
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int pending;
        {
          TCollectionLock l(queue->PendingItems());
          pending = queue->PendingItems().Count();
        }
        // An empty pending list is not enough, as a connection may still be finishing. After an
        // interrupt the item stays pending, so the count is not waited for.
        if ((pending == 0 || watch.Interrupted()) && idle()) break;
      }
      {
        // Cleared before the tear-down, so a late interrupt cannot call into a queue that is going
        // away.
        std::lock_guard<std::mutex> g(managerLock);
        manager = nullptr;
      }
      SetQueueHooks(previous);
      bool failed = watch.Interrupted();
      {
        TCollectionLock l(queue->PendingItems());
        // An item still pending at this point was never completed, so it counts as a failure.
        if (queue->PendingItems().Count() > 0) failed = true;
      }
      {
        TCollectionLock l(queue->CompletedItems());
        for (int i = 0; i < queue->CompletedItems().Count(); ++i) {
          TTransferQueueItem* done = queue->CompletedItems().Item(i);
          if (!ItemFailed(*done)) continue;
          failed = true;
          std::lock_guard<std::mutex> g(outcomeLock);
          const std::string& status = done->Status();
          // The last failed item with a status wins; with none, the logged error stands.
          if (!status.empty()) lastError = status;
        }
      }
      if (watch.Interrupted()) {
        std::lock_guard<std::mutex> g(outcomeLock);
        lastError = "Interrupted";
      }
      exitCode = failed ? 1 : 0;
    }
  }
  // Connections log out (QUIT) on a thread of their own before the servers
  // go, not while a server's lock is held.
  std::thread([&] {
    // With one server on both sides the second entry is null, so it is not handled twice.
    for (TFTPServer* server : {srcServer, dstServer == srcServer ? nullptr : dstServer}) {
      if (!server) continue;
      std::vector<TSocketConnection*> idle;
      while (TSocketConnection* c = server->CheckForAvailableConnections(icaReturn, false)) {
        c->Disconnect();
        idle.push_back(c);
      }
      // Handed back after the loop has run dry; returned at once, a connection could be offered
      // again and the loop would not end.
      for (TSocketConnection* c : idle) server->DoConnectionActionCompleted(c);
    }
  }).join();
  if (dstServer) dstServer->SetOnLogInformation(nullptr);
  if (srcServer && srcServer != dstServer) srcServer->SetOnLogInformation(nullptr);
  FinalizeSiteServers();
  if (dstSite) dstSite->Release();
  if (srcSite) srcSite->Release();
  startup.reset();
  SetSiteClassesFolder("");
  console.EndProgress();
  std::lock_guard<std::mutex> g(outcomeLock);
  if (exitCode != 0) {
    // Pushes out buffered standard output first, so the error line comes after it.
    std::fflush(stdout);
    std::fprintf(stderr, "ferlo: %s\n", lastError.empty() ? "The copy failed" : lastError.c_str());
  } else if (quiet && !rateText.empty()) {
    // With --quiet the log that carries the rate line is not shown, so it is printed here.
    std::printf("%s\n", rateText.c_str());
  }
  return exitCode;
}

}  // namespace

int CopyCommand(int argc, char** argv, int first) {
  CopyRequest request;
  bool quiet = false;
  std::vector<std::string> operands;
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quiet") {
      quiet = true;
    } else if (a == "--retr-first") {
      request.RetrFirst = true;
    } else if (a == "--") {
      // The inner loop uses up the same index, so everything after "--" is an operand, even a name
      // that starts with a dash.
      for (++i; i < argc; ++i) operands.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "ferlo: unknown option %s\n", a.c_str());
      return CopyUsage();
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 2) return CopyUsage();
  std::string error;
  for (int side = 0; side < 2; ++side) {
    FTPAddress& a = side ? request.Destination : request.Source;
    if (HasControlCharacter(operands[side]) || !ParseFTPAddress(operands[side], a, error)) {
      // A URL refused for a control character was not parsed and may leave error empty, hence the
      // fallback text.
      std::fprintf(stderr, "ferlo: %s: %s\n", side ? "destination" : "source", error.empty() ? "Invalid URL" : error.c_str());
      return 2;
    }
    // Applies to each side whose URL has no password, so both sides may get the same one.
    if (a.Password.empty())
      if (const char* pw = std::getenv("FERLO_FTP_PASSWORD")) a.Password = pw;
  }
  if (request.Source.Name.empty()) {
    std::fprintf(stderr, "ferlo: the source URL names no file\n");
    return 2;
  }
  if (HasWildcard(request.Source.Name) && !request.Destination.Name.empty()) {
    std::fprintf(stderr, "ferlo: a wildcard copies into a folder: end the destination URL with /\n");
    return 2;
  }
  ConsoleOutput console(quiet);
  return RunCopy(request, console, quiet);
}

}  // namespace ferlo::tools
