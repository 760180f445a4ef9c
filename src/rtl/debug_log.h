// The debug log: "Debug.txt" in the library's folder, one line per call, opened,
// appended and closed each time so it survives a crash and can be read live.
#pragma once
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "rtl/format.h"

namespace ferlo {

// -1 is off; a line of level L is written when L <= DebugLevel.
extern std::atomic<int8_t> DebugLevel;

inline bool DebugEnabled(int8_t level) { return level <= DebugLevel.load(std::memory_order_relaxed); }

// Switches logging on (first time: new file, banner), changes the level, or off (<0).
void DebugInitialize(int8_t level);

void DebugLogV(std::string_view format, std::initializer_list<TVarRec> args, int8_t level);
void DebugLogText(std::string_view text, int8_t level);

// DebugLog("TSocketConnection.ConnectControlSocket(%s:%d)", {host, port}, 2)
inline void DebugLog(std::string_view format, std::initializer_list<TVarRec> args, int8_t level) {
  if (DebugEnabled(level)) DebugLogV(format, args, level);
}

// Inside a catch block whose work goes on: "<where>: <message>" of the exception
// being handled, so that a swallowed error still says what it was.
void DebugLogCurrentException(std::string_view where, int8_t level);

// Library start-up and shut-down (the last line, "Application Stopped on ...").
void DebugLogStartup();
void DebugLogShutdown();

// Tests place "Debug.txt" elsewhere than the library's folder (set before
// logging is first switched on).
void SetDebugLogFolder(const std::string& folder);

// The current log file name; empty until logging was first switched on.
std::string DebugLogFileName();

}  // namespace ferlo
