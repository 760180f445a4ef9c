/*
 * Downloads one http URL to a local file or folder. HTTPGetCommand turns arguments into a request;
 * RunHTTPGet checks it, starts the engine on a scratch settings folder, wires site, server, queue
 * item and connection by hand, and runs the transfer on a worker thread that it joins at once. The
 * connection pointer is shared with the interrupt watch under one mutex, the texts caught from the
 * log under another. Teardown has a fixed order: the pointer is cleared first, then server, item,
 * stream, site and engine go.
 */
#include "http_get.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "boundary/startup.h"
#include "http/http_server.h"
#include "net/internet_server.h"
#include "net/thread_pool.h"
#include "net/winsock.h"
#include "queue/queue_item.h"
#include "storage/global_options.h"
#include "storage/safe_file_stream.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "util/paths.h"
#include "util/texts.h"
#include "util/url.h"

#include "tool_support.h"

namespace ferlo::tools {

namespace fs = std::filesystem;

namespace {

// A file opened on first use (a refused request creates nothing), and not a
// safe file stream: the name the user gave stays, whatever redirections say.
class TNamedFileStream : public TStream {
  FERLO_CLASS(TNamedFileStream, TStream)
 public:
  // OPEN_ALWAYS opens an existing file without emptying it and creates a missing one, so a resumed
  // download still finds the bytes already there.
  explicit TNamedFileStream(const std::string& path) : file_(path, fmOpenWrite | fmShareDenyNone, OPEN_ALWAYS) {}
  int64_t Read(void* buffer, int64_t count) override { return file_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override { return file_.Write(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return file_.Seek(offset, origin); }
  int64_t Size() override { return file_.Size(); }
  void SetSize(int64_t size) override {
    // The file may not be open yet when the size is set; a read of zero bytes is a first use that
    // opens it without moving any data.
    if (!file_.IsOpen()) {
      char none = 0;
      file_.Read(&none, 0);
    }
    file_.SetSize(size);
  }
  void Flush() { file_.FlushBuffers(); }

 private:
  TSafeFileStream file_;
};

bool IsHTTPURL(const std::string& s) { return s.size() > 7 && SameText(std::string_view(s).substr(0, 7), "http://"); }

HTTPGetResult Fail(const std::string& text) {
  HTTPGetResult r;
  r.ErrorText = text;
  return r;
}

}  // namespace

HTTPGetResult RunHTTPGet(const HTTPGetRequest& request) {
  std::string url = request.URL;
  if (HasControlCharacter(url)) return Fail("Invalid URL");
  TURLParts parts;
  if (!ParseURL(url, "", parts) || parts.Protocol != ipHTTP || parts.Host.empty() || parts.Port <= 0 ||
      parts.Port > 65535)
    return Fail("Invalid URL");
  // The request's password only fills a gap: user:@host/f with the password pw becomes
  // user:pw@host/f, while a URL that has its own password keeps it.
  if (!parts.UserName.empty() && parts.Password.empty() && !request.Password.empty())
    url = "http://" + parts.UserName + ":" + request.Password + "@" + url.substr(url.find('@') + 1);

  std::error_code ec;
  if (request.LocalFile.empty()) return Fail("Invalid local file name");
  fs::path local = fs::absolute(request.LocalFile, ec);
  if (ec) return Fail("Invalid local file name");
  const bool intoFolder = fs::is_directory(local, ec);
  if (!intoFolder && !fs::is_directory(local.parent_path(), ec))
    return Fail("Cannot write " + request.LocalFile + ": no such folder");
  if (!intoFolder && local.filename().empty()) return Fail("Invalid local file name");

  std::mutex connectionLock;
  THTTPConnection* connection = nullptr;  // under connectionLock
  // Declared after the mutex and the pointer, so it is destroyed before them and its callback
  // never refers to dead locals.
  InterruptWatch watch([&] {
    std::lock_guard<std::mutex> g(connectionLock);
    if (connection) connection->Abort();
  });
  ScratchFolder scratch;
  if (scratch.Path().empty()) return Fail("Cannot create a temporary folder");

  HTTPGetResult result;
  const auto started = std::chrono::steady_clock::now();
  // The engine runs in this process: no library load, but the same wiring.
  std::optional<TFerloStartup> startup;
  startup.emplace(TStartupOptions::InProcess());
  UseScratchSettings(scratch.Path());

  const auto onLog = request.OnLog;
  std::mutex rateLock;
  std::string rateText, lastErrorLine;
  std::unique_ptr<TTransferQueueItems> items;
  std::unique_ptr<TNamedFileStream> named;
  // Without a site the download is skipped but the teardown below still runs; server, items and
  // named are then null and are passed over.
  TSiteInformation* site = UnattendedSite(parts.Host, parts.Port, "", "");
  THTTPServer* server = nullptr;
  if (!site) {
    result.ErrorText = "Cannot create the site";
  } else {
    site->SetPreserveDownloadTimeStampsOverRidden(true);
    site->SetPreserveDownloadTimeStamps(false);
    site->SetMaxDownloadSpeedInBPSOverRidden(true);
    site->SetMaxDownloadSpeedInBPS(request.Limit);

    server = TSiteServer::Create<THTTPServer>(site);
    // The latest matching line wins, so rateText and lastErrorLine hold the last rate and the last
    // error. Each lock ends with its branch, so the caller's callback runs without it.
    server->SetOnLogInformation([&](TInternetServer*, TSocketConnection*, const std::string& text, TLogInfoType type) {
      if (type == liInformation && text.rfind("Transferred ", 0) == 0) {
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
    TSiteDescription& source = item->Source();
    source.SiteType = stHTTPServer;
    // Parsed again because url may have gained the password above; parts still describes the URL
    // as given.
    TURLParts full;
    ParseURL(url, "", full);
    source.SetURLBase(BuildURL(full.Host, full.Port, full.UserName, full.Password, "http", 80));
    source.SetFolder(full.Folder);
    source.Name = full.FileName;
    TSiteDescription& disk = item->Destination();
    disk.SiteType = stLocalSystem;
    // With a folder the engine writes the file itself and the URL's name is only the starting
    // point; with a file name the item gets a stream on exactly that path.
    if (intoFolder) {
      disk.SetFolder(local.string());
      disk.Name = MakeValidFileName(full.FileName);
    } else {
      disk.SetFolder(local.parent_path().string());
      disk.Name = local.filename().string();
      named = std::make_unique<TNamedFileStream>(local.string());
      disk.SetStream(named.get(), true);
    }
    item->Submitted = true;
    item->TransferStage = tsProcessing;
    if (request.Resume) item->CollisionAction = caResume;
    if (request.OnProgress) {
      auto onProgress = request.OnProgress;
      item->OnItemProgress = [onProgress](TTransferQueueItem& i) {
        if (TTransferProgress* p = i.Progress()) onProgress(p->Position, p->Size);
      };
    }

    // Exceptions must be caught in here: one leaving a thread's function ends the process. The
    // worker writes result without a lock, which works because the main thread touches it only
    // after the join.
    std::thread worker([&] {
      try {
        THTTPConnection* c = TSocketConnection::Create<THTTPConnection>(server);
        {
          std::lock_guard<std::mutex> g(connectionLock);
          connection = c;
        }
        // A signal that came before the pointer was published found null and aborted nothing, so
        // the flag is checked once more now that the connection can be seen.
        if (watch.Interrupted()) c->Abort();
        if (named)
          server->DownloadToStream(c, item);
        else
          server->DownloadToFile(c, item);
        result.Succeeded = c->LastSucceeded();
        result.Flags = c->LastFlags();
        result.ErrorText = c->LastErrorText();
      } catch (const std::exception& e) {
        result.Succeeded = false;
        result.ErrorText = e.what();
      }
    });
    worker.join();
    if (named) named->Flush();
    result.LocalFile = named ? local.string() : disk.FullPath();
    // An interrupt overrides whatever the worker reported, even a transfer that had just finished.
    if (watch.Interrupted()) {
      result.Succeeded = false;
      result.ErrorText = "Interrupted";
    }
  }

  {
    // The watch is still active during the teardown; with the pointer null its callback cannot
    // reach a connection while the server is being freed.
    std::lock_guard<std::mutex> g(connectionLock);
    connection = nullptr;
  }
  if (server) TInternetServer::Free(server);
  // The item holds a raw pointer to the stream, so it goes before the stream does.
  items.reset();
  named.reset();
  {
    std::lock_guard<std::mutex> g(rateLock);
    result.RateText = rateText;
    // The error text is the connection's own if it gave one, else the last error line of the log,
    // else the fixed text at the end.
    if (!result.Succeeded && result.ErrorText.empty()) result.ErrorText = lastErrorLine;
  }
  if (site) site->Release();
  startup.reset();
  SetSiteClassesFolder("");
  result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!result.Succeeded && result.ErrorText.empty()) result.ErrorText = "The download failed";
  return result;
}

// Looks past options to the first operand and decides by that alone. In "--limit 500 URL" the 500
// is skipped as the option's value, else it would be taken for the operand; --limit=500 is one
// argument and needs no such step.
bool NamesHTTPURL(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--limit") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return IsHTTPURL(a);  // the first operand is the URL
  }
  return false;
}

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: ferlo get [OPTIONS] http://[user[:password]@]host[:port]/path LOCALFILE|FOLDER\n"
               "options: --resume, --limit BYTES_PER_SECOND, --quiet (no server log, no progress);\n"
               "         the password may also come from FERLO_HTTP_PASSWORD\n");
  return 2;
}

bool ParseLimit(const std::string& text, uint32_t& value) {
  // Ten digits at most keep v far from overflowing 64 bits; the range check below settles the
  // rest: 4294967295 passes, 4294967296 does not. On failure value is left alone.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int HTTPGetCommand(int argc, char** argv, int first) {
  HTTPGetRequest request;
  bool quiet = false;
  std::vector<std::string> operands;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--resume") {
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
      return Usage();
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 2) return Usage();
  request.URL = operands[0];
  request.LocalFile = operands[1];
  if (const char* pw = std::getenv("FERLO_HTTP_PASSWORD")) request.Password = pw;

  ConsoleOutput console(quiet);
  request.OnLog = [&](const std::string& line, bool) { console.Log(line); };
  if (console.ShowsProgress())
    request.OnProgress = [&](int64_t position, int64_t total) { console.Progress(position, total); };
  HTTPGetResult r = RunHTTPGet(request);
  console.EndProgress();
  if (!r.Succeeded) {
    // Log lines still buffered on standard output come out ahead of the error on standard error.
    std::fflush(stdout);
    std::fprintf(stderr, "ferlo: %s\n", r.ErrorText.c_str());
    return 1;
  }
  if (quiet && !r.RateText.empty()) std::printf("%s\n", r.RateText.c_str());
  return 0;
}

}  // namespace ferlo::tools
