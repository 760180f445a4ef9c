// Progress of single transfers and of whole queues: the item's progress
// record, the queue's totals, and the window of byte samples the transfer
// rate is averaged over.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "rtl/object.h"

namespace ferlo {

// One report of the transfer code: bytes at the destination, where this
// attempt began (a resume), the expected total, and 0 starting / 1 running /
// 2 finished. Written by the worker that runs the item and read by the
// progress walk of other workers, hence the atomics.
struct TTransferProgress {
  std::atomic<int64_t> Position{0};
  std::atomic<int64_t> StartPosition{0};
  std::atomic<int64_t> Size{0};
  std::atomic<uint8_t> Stage{0};
};

// Position as a whole percentage of size, rounded, within 0 to 100; 0 for a
// size of 0 or less.
int32_t PercentDoneOf(int64_t position, int64_t size);

struct TProgressEntry {
  int64_t Value = 0;
  uint32_t Tick = 0;
};
using TProgressEntryArray = std::vector<TProgressEntry>;

class TTransferRateData : public TObject {
  FERLO_CLASS(TTransferRateData, TObject)
 public:
  // Oldest first; at most the window's size, at least 1000 ms apart.
  TProgressEntryArray Samples;

  // The window is the global TransferRateWindowSize.
  void AddSample(uint32_t tick, int64_t value);
  void AddSample(uint32_t tick, int64_t value, int32_t windowSize);
  // The newest sample's tick; 0 with fewer than two samples.
  uint32_t LastSampleTick() const;
  // Bytes per second over the window, counted in whole seconds.
  int32_t Rate() const;
  void Clear() { Samples.clear(); }
};

// A queue's totals, recomputed at most once a second.
struct TQueueProgressData {
  int64_t StartBytes = 0;  // present at their destinations when the current attempts began
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  int32_t FilesDone = 0;
  int32_t FilesTotal = 0;
  int32_t TransferRate = 0;  // bytes per second
  int32_t ElapsedSeconds = 0;
  int32_t RemainingSeconds = 0;  // -1: active, but no rate yet
  bool Active = false;
};

}  // namespace ferlo
