// What every command of the tool that runs the engine in its own process needs:
// a scratch folder for its temporary site, and SIGINT/SIGTERM turned into an
// abort of the work under way.
#pragma once
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ferlo {
class TSiteInformation;
}

namespace ferlo::tools {

// A fresh folder under the system's temporary folder, removed with its contents.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // Empty when the folder could not be made.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The site classes and the options file of this run live in the scratch
// folder and are never written: the class folder is not made, and the options
// are not saved. A run reads and leaves nothing of the user's settings.
void UseScratchSettings(const std::string& scratch);

// A URL or a part of one holding a control character (code below 32, or 127)
// is no URL the tool takes.
bool HasControlCharacter(const std::string& s);

// Copies all of standard input into a new file; false when either fails.
bool CopyStandardInput(const std::string& path);

// A quick connection's temporary site for the run (never saved, its file
// removed at its end), set for unattended use: no sounds, one connection
// attempt, one connection. Null when it cannot be made; the caller holds a
// reference and releases it.
TSiteInformation* UnattendedSite(const std::string& host, int32_t port, const std::string& userName,
                                 const std::string& password);

// The server log on standard output and, where someone watches standard error
// on a terminal, a progress line there that a log line never runs into. Both
// may be called from the engine's threads.
class ConsoleOutput {
 public:
  // quiet: no log and no progress line.
  explicit ConsoleOutput(bool quiet);
  ~ConsoleOutput();
  bool ShowsProgress() const { return progress_; }
  void Log(const std::string& line);
  void Progress(int64_t position, int64_t total);
  // Redraws the progress line with a text of the caller's.
  void Status(const std::string& line);
  // Ends a progress line shown, before the outcome is printed.
  void EndProgress();

 private:
  const bool quiet_, progress_;
  std::mutex lock_;
  bool progressShown_ = false;
};

// SIGINT and SIGTERM abort the work instead of killing the process, so that
// the connection ends cleanly, a partial file is flushed and the scratch folder
// goes. Every thread the engine starts meanwhile inherits the blocked mask; one
// watcher reads the signals from a signalfd, and an eventfd ends it at once.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  bool Interrupted() const { return interrupted_.load(); }

 private:
  std::function<void()> onInterrupt_;
  sigset_t previous_;
  int signals_ = -1, stop_ = -1;
  std::atomic<bool> interrupted_{false};
  std::thread watcher_;
};

}  // namespace ferlo::tools
