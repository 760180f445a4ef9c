/*
 * Shows the library's Open or Save dialog and then pumps application messages until the chosen
 * transfers are done. DialogCommand checks the arguments and local paths first, so a bad one ends
 * the run before the component exists. The component's event handlers leave counts, the last error
 * and a progress line in local variables, which the message loop draws from and the final report
 * reads.
 */
#include "dialog_host.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "boundary/host/ferlo_components.h"
#include "rtl/string_list.h"
#include "tool_support.h"

namespace ferlo::tools {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int DialogUsage(bool save) {
  std::fprintf(stderr, save ? "usage: ferlo save-dialog [--quiet] [--fixed-name] URL|PROFILE FILE...\n"
                            : "usage: ferlo open-dialog [--quiet] [--single] URL|PROFILE [LOCALDIR]\n");
  return 2;
}

}  // namespace

// Parsing starts at argv[i]. Each mode knows its own switch: --single with save, or --fixed-name
// with open, is a usage error.
int DialogCommand(bool save, int argc, char** argv, int i, const std::string& library) {
  bool quiet = false, single = false, fixedName = false;
  std::vector<std::string> args;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quiet" || a == "-q")
      quiet = true;
    else if (!save && a == "--single")
      single = true;
    else if (save && a == "--fixed-name")
      fixedName = true;
    else if (a.size() > 1 && a[0] == '-')
      return DialogUsage(save);
    else
      args.push_back(a);
  }
  // Save needs a target and at least one file; open takes a target and at most one folder.
  if (args.empty() || (save && args.size() < 2) || (!save && args.size() > 2)) return DialogUsage(save);
  const std::string target = args[0];
  if (HasControlCharacter(target)) {
    std::fprintf(stderr, "ferlo: Invalid URL\n");
    return 1;
  }
  const bool byURL = target.find("://") != std::string::npos;
  std::error_code ec;
  TStringList files;
  std::string localDir;
  if (save) {
    for (size_t k = 1; k < args.size(); ++k) {
      // The component gets absolute paths. The first file that cannot be found ends the run, so
      // nothing is sent from a partly valid list.
      const std::string path = fs::absolute(args[k], ec).string();
      if (ec || !fs::is_regular_file(path, ec)) {
        std::fprintf(stderr, "ferlo: Cannot read %s: no such file\n", args[k].c_str());
        return 1;
      }
      files.Add(path);
    }
  } else {
    localDir = fs::absolute(args.size() > 1 ? args[1] : ".", ec).string();
    if (ec || !fs::is_directory(localDir, ec)) {
      std::fprintf(stderr, "ferlo: Cannot write %s: no such folder\n", args.size() > 1 ? args[1].c_str() : ".");
      return 1;
    }
  }
  if (!library.empty()) SetFerloLibraryFileName(library);

  ConsoleOutput console(quiet);
  // Guards lastError, which the log handler writes. The counts and the progress line are used
  // without it, because their events arrive through the message loop on this thread.
  std::mutex lock;
  std::string lastError, pendingLine;
  bool completed = false;
  int finished = 0, failed = 0;
  // Set a second back, so the first progress line passes the 100 ms test at once.
  auto lastDrawn = Clock::now() - std::chrono::seconds(1);
  int status = 1;
  {
    // Constructed after the locals its handlers refer to, so it is destroyed before them.
    TFerloTransferDialogs dialogs;
    dialogs.SetName("FerloTransferDialogs1");
    dialogs.SetOnLogInformation([&](TFerloBaseTransfer*, const std::string& text, TLogInfoType type) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (type == liError) lastError = text;
      }
      console.Log(text);
    });
    dialogs.SetOnProgress([&](TFerloBaseTransfer*, TProgressStage stage, TTransferItem& item) {
      if (stage != psFinished) return;
      ++finished;
      if (item.Failed) ++failed;
    });
    dialogs.SetOnQueueCompleted([&](TObject*) { completed = true; });
    if (console.ShowsProgress())
      dialogs.SetOnQueueProgress([&](TFerloBaseTransfer*, const TQueueProgressInfo& info) {
        char line[120];
        std::snprintf(line, sizeof line, "%d of %d files  %lld of %lld bytes", info.FilesDone, info.FilesTotal,
                      static_cast<long long>(info.BytesDone), static_cast<long long>(info.BytesTotal));
        // Overwrites a line not yet drawn: of several reports between two draws, the newest is
        // shown.
        pendingLine = line;
      });
    bool ok;
    try {
      if (save)
        ok = byURL ? dialogs.SaveToServerURL(target, fixedName, &files)
                   : dialogs.SaveToServerSite(target, fixedName, &files);
      else
        ok = byURL ? dialogs.OpenFromServerURL(target, single, false, localDir)
                   : dialogs.OpenFromServerSite(target, single, false, localDir);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ferlo: %s\n", e.what());
      return 1;
    }
    // A false result covers a cancelled dialog as well as a refused target, so a logged error is
    // preferred and the fallback names both possibilities.
    if (!ok) {
      std::lock_guard<std::mutex> g(lock);
      std::fprintf(stderr, "ferlo: %s\n",
                   !lastError.empty() ? lastError.c_str()
                   : byURL            ? "Cancelled, or not an ftp URL"
                                      : "Cancelled, or no such site profile");
      return 1;
    }
    // The queue runs what the dialog chose; the events come through this loop.
    const auto end = Clock::now() + std::chrono::hours(24);
    // Ends when the component is idle or reports completion, with a day as the limit. If nothing
    // is busy after the dialog, the body does not run.
    while (dialogs.IsBusy() && !completed && Clock::now() < end) {
      Application().WaitMessage(50);
      Application().ProcessMessages();
      if (!pendingLine.empty() && Clock::now() - lastDrawn >= std::chrono::milliseconds(100)) {
        console.Status(pendingLine);
        // Emptied after drawing, so the same line is not drawn again until a new report comes in.
        pendingLine.clear();
        lastDrawn = Clock::now();
      }
    }
    console.EndProgress();
    // One failed transfer is enough for status 1, whatever the others did.
    status = failed == 0 ? 0 : 1;
    if (failed) {
      std::lock_guard<std::mutex> g(lock);
      std::fprintf(stderr, "ferlo: %d of %d transfers failed: %s\n", failed, finished, lastError.c_str());
    } else if (!quiet) {
      std::printf("%d file%s transferred\n", finished, finished == 1 ? "" : "s");
    }
    dialogs.ReleaseInterface();
  }
  return status;
}

}  // namespace ferlo::tools
