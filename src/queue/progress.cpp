/*
 * Turns byte counts and tick times into the figures shown for a transfer. Samples enter a sliding
 * window, and the rate comes from its oldest and newest entries.
 */
#include "queue/progress.h"

#include <algorithm>

#include "net/intervals.h"
#include "platform/system.h"
#include "storage/global_options.h"

namespace ferlo {

int32_t PercentDoneOf(int64_t position, int64_t size) {
  if (size <= 0 || position <= 0) return 0;
  if (position >= size) return 100;
  // 128 bits: position * 200 must not overflow for the largest files.
  __int128 num = static_cast<__int128>(position) * 200 + size;
  // Adding one size before dividing by two sizes rounds to nearest: 2 of 3 gives 403 / 6 = 67.
  return static_cast<int32_t>(num / (static_cast<__int128>(size) * 2));
}

void TTransferRateData::AddSample(uint32_t tick, int64_t value) {
  AddSample(tick, value, GlobalOptions().TransferRateWindowSize);
}

void TTransferRateData::AddSample(uint32_t tick, int64_t value, int32_t windowSize) {
  if (tick == 0) tick = platform::GetTickCount();
  // Signed difference: the tick count wraps after 49 days.
  if (!Samples.empty() && static_cast<int32_t>(tick - Samples.back().Tick) < int32_t{kProgressIntervalMilliseconds}) return;
  size_t w = static_cast<size_t>(std::max(windowSize, 1));
  // Leaves room for the new sample, also after the window shrank: 10 samples and w = 4 drop 7.
  if (Samples.size() >= w) Samples.erase(Samples.begin(), Samples.begin() + static_cast<long>(Samples.size() - (w - 1)));
  Samples.push_back({value, tick});
}

uint32_t TTransferRateData::LastSampleTick() const { return Samples.size() < 2 ? 0 : Samples.back().Tick; }

int32_t TTransferRateData::Rate() const {
  if (Samples.size() < 2) return 0;
  int64_t bytes = std::max<int64_t>(Samples.back().Value - Samples.front().Value, 0);
  // Unsigned subtraction survives the tick wrap; whole seconds make 2900 ms count as 2.
  uint32_t seconds = (Samples.back().Tick - Samples.front().Tick) / 1000;
  if (seconds == 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(bytes / seconds, INT32_MAX));
}

}  // namespace ferlo
