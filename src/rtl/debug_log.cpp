/*
 * Writes levelled, timed lines to a log file. DebugInitialize sets the level and picks the file
 * name; the logging calls check the level and funnel into WriteLine, which adds the prefix. One
 * critical section, made on demand, guards the file name, the folder override, the tick counter
 * and the writing. While no file name is set, lines are dropped.
 */
#include "rtl/debug_log.h"


#include <cstdio>
#include <mutex>

#include "platform/files.h"
#include "platform/hooks.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "rtl/format_settings.h"
#include "rtl/library_info.h"

namespace ferlo {

std::atomic<int8_t> DebugLevel{-1};

namespace {

constexpr size_t kBufferSize = 512;

// Created at start-up, or by the first call that needs it; freed at shut-down.
std::atomic<platform::CriticalSection*> g_lock{nullptr};
std::mutex g_lockCreation;
// Never destroyed: the library's unload writes the last line after static
// destructors may already have run.
std::string& g_fileName = *new std::string;
std::string& g_folderOverride = *new std::string;
uint32_t g_lastTick = 0;

// The first load serves the usual case without the mutex; the second, under g_lockCreation, keeps
// two threads from each creating a lock.
platform::CriticalSection* Lock() {
  platform::CriticalSection* l = g_lock.load();
  if (l) return l;
  std::lock_guard<std::mutex> g(g_lockCreation);
  l = g_lock.load();
  if (!l) {
    l = new platform::CriticalSection;
    g_lock.store(l);
  }
  return l;
}

void SetLevel(int8_t level) {
  DebugLevel.store(level);
  Lock();
}

void WriteLine(std::string_view text, int8_t level) {
  platform::CriticalSection* lock = Lock();
  uint32_t elapsed;
  {
    platform::Guard g(*lock);
    uint32_t now = platform::GetTickCount();
    // Unsigned subtraction survives a wrap of the counter: from 0xFFFFFFFB to 5 gives 10. The lock
    // is released before formatting, so two threads may write in another order than they took
    // their ticks.
    elapsed = now - g_lastTick;
    g_lastTick = now;
  }
  char tag[16];
  if (platform::IsMainThread())
    std::snprintf(tag, sizeof tag, "\xC2\xB7 main \xC2\xB7");
  else
    std::snprintf(tag, sizeof tag, "%08X", platform::CurrentThreadId());
  std::string line;
  try {
    // The limit covers the whole line, prefix included. Level 2 after 15 ms on a worker thread
    // starts with "2  000015ms  " and an eight-digit thread id, 23 bytes with the spaces, which
    // leaves 489 for the text.
    line = FormatBuf(kBufferSize, "%0.1x  %0.6dms  %s  %s",
                     {static_cast<int32_t>(level), static_cast<int64_t>(elapsed), tag, text});
  } catch (...) {
    return;
  }
  // Keeps one call on one line by replacing line breaks and other control bytes. Without the
  // unsigned cast, UTF-8 bytes would count as negative where char is signed and be replaced too.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 32) c = '~';
  if (line.size() < 509) line += "\r\n";
  platform::Guard g(*lock);
  if (g_fileName.empty()) return;
  platform::FileHandle h = platform::OpenFile(g_fileName, platform::faWrite, platform::fsRead | platform::fsWrite,
                                              platform::OPEN_ALWAYS, true, 0644);
  if (h == platform::InvalidFileHandle) return;  // dropped; the next line tries again
  if (platform::SeekFile(h, 0, 2) >= 0) platform::WriteFile(h, line.data(), static_cast<int64_t>(line.size()));
  platform::CloseFile(h);
}

std::string Banner() {
  try {
    // No version resource here: the numbers are 0.
    int major = 0, minor = 0, release = 0, build = 0;
    std::string date = FormatShortDateTime(platform::FileModifiedDateTime(LibraryFileName()));
    return Format("Ferlo %d.%d%d.%d (%s)", major, minor, release, build, date);
  } catch (...) {
    return "Ferlo";
  }
}

std::string OsText() {
  platform::OsVersion v = platform::GetOsVersion();
  return Format("%s (%d.%.2d.%d), %s", v.Name, v.Major, v.Minor, v.Build, v.Details);
}

}  // namespace

void DebugLogV(std::string_view format, std::initializer_list<TVarRec> args, int8_t level) {
  if (!DebugEnabled(level)) return;
  std::string text;
  try {
    text = FormatBuf(kBufferSize, format, args);
  } catch (const EConvertError&) {
    // A bad format string must not take the caller down; log what it was.
    text = std::string(format.substr(0, kBufferSize));
  }
  WriteLine(text, level);
}

void DebugLogText(std::string_view text, int8_t level) {
  if (!DebugEnabled(level)) return;
  WriteLine(text.substr(0, kBufferSize), level);
}

void DebugInitialize(int8_t level) {
  // The level goes first, or the banner lines below would fail their own level check.
  SetLevel(level);
  if (level < 0) return;
  bool first;
  {
    platform::Guard g(*Lock());
    // An empty name marks the first switch-on, the only time the old file is deleted. Switching
    // off leaves the name in place, so switching on again continues the same file.
    first = g_fileName.empty();
    if (first) {
      g_fileName = (g_folderOverride.empty() ? LibraryFolder() : g_folderOverride) + "Debug.txt";
      platform::DeleteFile(g_fileName);
      g_lastTick = platform::GetTickCount();
    }
  }
  if (!first) {
    DebugLog("DebugLevel changed to %d", {static_cast<int32_t>(level)}, 0);
    return;
  }
  DebugLog("%s Started on %s with DebugLevel = %d",
           {Banner(), FormatShortDateTime(platform::Now()), static_cast<int32_t>(level)}, 0);
  DebugLog("Running on %s", {OsText()}, 0);
}

void DebugLogCurrentException(std::string_view where, int8_t level) {
  if (!DebugEnabled(level)) return;
  DebugLogV("%s: %s", {where, platform::CurrentExceptionMessage()}, level);
}

void DebugLogStartup() { SetLevel(-1); }

void DebugLogShutdown() {
  DebugLog("Application Stopped on %s", {FormatShortDateTime(platform::Now())}, 0);
  // The stop line above needs the file name, so it is written before this. The exchange hands the
  // pointer to a single caller, which deletes it; a later Lock() makes a new one.
  platform::CriticalSection* l = g_lock.exchange(nullptr);
  if (!l) return;
  {
    platform::Guard g(*l);
    g_fileName.clear();
  }
  delete l;
}

void SetDebugLogFolder(const std::string& folder) {
  platform::Guard g(*Lock());
  // DebugInitialize joins folder and file name directly, so a missing slash is added here: "logs"
  // becomes "logs/". An empty folder stays empty and selects the library's own.
  g_folderOverride = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

std::string DebugLogFileName() {
  platform::Guard g(*Lock());
  return g_fileName;
}

}  // namespace ferlo
