// The engine's intervals, each shared by several waits and reports.
#pragma once
#include <cstdint>

namespace ferlo {

// A wait for network or abort events wakes at least this often, so that an
// abort or a response time-out is noticed within it.
inline constexpr uint32_t kEventWaitMilliseconds = 1000;
// A pause (between connection attempts, under a speed limit) looks for an
// abort this often.
inline constexpr uint32_t kPauseSliceMilliseconds = 200;
// The dispatch queue's worker ticks this often while it has nothing to do
// (the idle service of logged-in FTP connections).
inline constexpr uint32_t kIdleTickMilliseconds = 2000;
// Running progress is reported, and rate samples are taken, at most this often.
inline constexpr uint32_t kProgressIntervalMilliseconds = 1000;

}  // namespace ferlo
