// The texts shown for sizes, transfer rates and durations, with the user's
// separators.
#pragma once
#include <cstdint>
#include <string>

namespace ferlo {

// "1 byte", "1,023 bytes" (bytesWord), "1,023", "2KB", "1.5MB", "3.2GB";
// inBytes always writes bytes, atMostKB stops at KB.
std::string FormatSize(bool inBytes, bool bytesWord, bool atMostKB, int64_t size);
// "2.00 KB/s"; empty for 0 unless always.
std::string FormatRate(int32_t bytesPerSecond, bool always);
// "0:59", "1:00:00"; "?:??" when negative.
std::string FormatDuration(int32_t seconds);

}  // namespace ferlo
