/*
 * Gives a command its surroundings: a temporary folder, settings pointed into it, a site for one
 * run, console output and signal handling. RunFTPTransfer shows the order they need:
 * InterruptWatch before any engine thread exists, then ScratchFolder, UseScratchSettings with its
 * path, and UnattendedSite. ConsoleOutput keeps progressShown_ under one mutex, so a log line
 * knows whether a progress line is open and ends it first.
 */
#include "tool_support.h"

#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"

namespace ferlo::tools {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "ferlo-XXXXXX").string();
  // mkdtemp writes the final name over the XXXXXX, so it needs a writable, null-terminated copy.
  // When it fails, path_ stays empty, and the destructor then removes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (mkdtemp(buf.data())) path_ = buf.data();
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void UseScratchSettings(const std::string& scratch) {
  SetSiteClassesFolder(scratch + "/classes");
  SetOptionsFileName(scratch + "/options.cfg");
  GlobalOptions().SetAutoSave(false);
}

bool HasControlCharacter(const std::string& s) {
  // The unsigned type matters: as a signed char, a byte from 128 up would be negative, and a UTF-8
  // name would be refused.
  for (unsigned char c : s)
    if (c < ' ' || c == 127) return true;
  return false;
}

bool CopyStandardInput(const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  char buf[65536];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
    if (std::fwrite(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
  // fread returns 0 at the end of input and on an error alike; ferror tells them apart. fclose is
  // checked too, since it writes out what is still buffered and can fail there.
  if (std::ferror(stdin)) ok = false;
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

TSiteInformation* UnattendedSite(const std::string& host, int32_t port, const std::string& userName,
                                 const std::string& password) {
  TSiteInformation* site = CreateQuickConnectSite(host, port, userName, password);
  if (!site) return nullptr;
  site->AddRef();
  site->SetHostName(host);
  site->Port = port;
  site->SoundEventsEnabled = false;
  site->SetMaxConnectionAttemptsOverRidden(true);
  site->SetMaxConnectionAttempts(1);
  site->SetMaxConnectionCountOverRidden(true);
  site->SetMaxConnectionCount(1);
  return site;
}

ConsoleOutput::ConsoleOutput(bool quiet) : quiet_(quiet), progress_(!quiet && isatty(STDERR_FILENO)) {}

ConsoleOutput::~ConsoleOutput() { EndProgress(); }

void ConsoleOutput::EndProgress() {
  std::lock_guard<std::mutex> g(lock_);
  if (progressShown_) std::fputc('\n', stderr);
  progressShown_ = false;
}

void ConsoleOutput::Log(const std::string& line) {
  if (quiet_) return;
  std::lock_guard<std::mutex> g(lock_);
  if (progressShown_) std::fputc('\n', stderr);
  progressShown_ = false;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ConsoleOutput::Progress(int64_t position, int64_t total) {
  if (!progress_) return;
  std::lock_guard<std::mutex> g(lock_);
  // Without a known total there is no percentage. Position 512 of 2048 shows 25%.
  if (total > 0)
    std::fprintf(stderr, "\r%lld of %lld bytes (%d%%)", static_cast<long long>(position),
                 static_cast<long long>(total), static_cast<int>(position * 100 / total));
  else
    std::fprintf(stderr, "\r%lld bytes", static_cast<long long>(position));
  std::fflush(stderr);
  progressShown_ = true;
}

void ConsoleOutput::Status(const std::string& line) {
  if (!progress_) return;
  std::lock_guard<std::mutex> g(lock_);
  // "\x1b[K" clears what a longer line left.
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
  progressShown_ = true;
}

// Changes the calling thread's signal mask, so the object must be destroyed on the thread that
// made it.
InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : onInterrupt_(std::move(onInterrupt)) {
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
  // The callback runs on this ordinary thread, not in a signal handler, so it may take a mutex. It
  // runs again for a further signal.
  watcher_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{signals_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the signals, so a stop wins when both are ready.
      if (fds[1].revents) return;
      signalfd_siginfo info;
      if (fds[0].revents && read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // Set before the callback, so code that the callback came too early for can still see the
        // interrupt.
        interrupted_ = true;
        onInterrupt_();
      }
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    ssize_t n = write(stop_, &one, sizeof one);
    (void)n;
    // The watcher must have ended before its two descriptors are closed.
    watcher_.join();
  }
  if (signals_ >= 0) close(signals_);
  if (stop_ >= 0) close(stop_);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace ferlo::tools
