#include "queue/progress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "queue/queue_manager.h"
#include "storage/global_options.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

TEST(TransferRate, SamplesAndWindow) {
  TTransferRateData r;
  EXPECT_EQ(r.Rate(), 0);
  r.AddSample(1000, 0, 10);
  EXPECT_EQ(r.LastSampleTick(), 0u);  // one sample is no span
  r.AddSample(1500, 100, 10);         // 500 ms later: no sample
  ASSERT_EQ(r.Samples.size(), 1u);
  r.AddSample(3500, 600, 10);  // 2.5 s counts as 2 whole seconds
  EXPECT_EQ(r.Rate(), 300);
  EXPECT_EQ(r.LastSampleTick(), 3500u);
  r.AddSample(4000, 10000, 10);  // too close to the newest
  EXPECT_EQ(r.Rate(), 300);
  // A byte count that went back (a restarted file) never gives a negative rate.
  TTransferRateData back;
  back.AddSample(1000, 500, 10);
  back.AddSample(3000, 100, 10);
  EXPECT_EQ(back.Rate(), 0);
  // The window keeps the newest samples; lowering it shrinks it at the next one.
  TTransferRateData w;
  for (uint32_t i = 1; i <= 12; ++i) w.AddSample(i * 1000, int64_t{i} * 1000, 10);
  ASSERT_EQ(w.Samples.size(), 10u);
  EXPECT_EQ(w.Samples.front().Tick, 3000u);
  EXPECT_EQ(w.Rate(), 1000);
  w.AddSample(13000, 13000, 3);
  ASSERT_EQ(w.Samples.size(), 3u);
  EXPECT_EQ(w.Samples.front().Tick, 11000u);
  w.AddSample(14000, 14000, 0);  // below the valid range: one sample, no rate
  EXPECT_EQ(w.Samples.size(), 1u);
  EXPECT_EQ(w.Rate(), 0);
  // The tick count wraps after 49 days.
  TTransferRateData wrap;
  wrap.AddSample(0xFFFFF000u, 0, 10);
  wrap.AddSample(0x00000FA0u, 8000, 10);  // 8000 ms later
  EXPECT_EQ(wrap.Rate(), 1000);
}

class QueueProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { SetOptionsFileName(dir_ / "options.cfg"); }
  void TearDown() override {
    SetQueueHooks({});
    GlobalOptionsShutdown();
  }
  TTransferQueueItem* AddTransfer(TTransferQueueItems& items, int64_t size) {
    TTransferQueueItem* i = items.AddFile();
    i->Source().SiteType = stFTPServer;
    i->Source().SetSize(size);
    i->Destination().SiteType = stLocalSystem;
    i->Submitted = true;
    i->TransferStage = tsPending;
    return i;
  }
  test::TempDir dir_;
};

TEST_F(QueueProgressTest, AResumedDownloadCountsOnlyThisRunsBytes) {
  const int64_t MB = 1 << 20;
  TTransferQueueManager m(nullptr, "");
  TTransferQueueItem* file = AddTransfer(m.PendingItems(), 3 * MB);
  file->InProcess = true;
  file->Aborted = true;  // keeps SetProgress from sampling at the real tick count
  file->SetProgress(1, MB, MB, 3 * MB);  // resumed at 1 MB
  m.ComputeProgress(10000);
  file->SetProgress(1, 2 * MB, MB, 3 * MB);
  file->Aborted = false;
  m.ComputeProgress(12500);
  const TQueueProgressData& d = m.ProgressData();
  EXPECT_EQ(d.StartBytes, MB);
  EXPECT_EQ(d.BytesDone, 2 * MB);
  EXPECT_EQ(d.BytesTotal, 3 * MB);
  EXPECT_EQ(d.FilesDone, 0);
  EXPECT_EQ(d.FilesTotal, 1);
  EXPECT_EQ(d.TransferRate, MB / 2);  // 1 MB over 2 whole seconds
  EXPECT_EQ(d.RemainingSeconds, 2);
  EXPECT_TRUE(d.Active);
  ASSERT_EQ(m.RateData()->Samples.size(), 2u);
  EXPECT_EQ(m.RateData()->Samples.front().Value, 0);
}

TEST_F(QueueProgressTest, TotalsCountOnlyQueuedFileTransfers) {
  const int64_t G = int64_t{1} << 30;
  TTransferQueueManager m(nullptr, "");
  m.CompletedBytes = 1000;
  m.CompletedCount = 2;
  TTransferQueueItem* folder = m.PendingItems().AddFolder();
  folder->Submitted = true;
  folder->TransferStage = tsProcessing;
  AddTransfer(folder->SubItems(), 5 * G);  // no record: the source's size
  TTransferQueueItem* done = AddTransfer(folder->SubItems(), 77);
  done->TransferStage = tsCompleted;  // finished, not in process: out
  TTransferQueueItem* unsubmitted = AddTransfer(m.PendingItems(), 50);
  unsubmitted->Submitted = false;
  TTransferQueueItem* hidden = m.PendingItems().AddFolder();  // not visited: its contents neither
  hidden->TransferStage = tsCompleted;
  hidden->Submitted = true;
  AddTransfer(hidden->SubItems(), 999);
  TTransferQueueItem* del = m.PendingItems().AddFile();
  del->Operation = toDelete;
  del->Submitted = true;
  m.ComputeProgress(5000);
  const TQueueProgressData& d = m.ProgressData();
  EXPECT_EQ(d.BytesDone, 1000);
  EXPECT_EQ(d.BytesTotal, 1000 + 5 * G);
  EXPECT_EQ(d.FilesDone, 2);
  EXPECT_EQ(d.FilesTotal, 3);
  EXPECT_FALSE(d.Active);
  EXPECT_EQ(d.RemainingSeconds, 0);
  EXPECT_EQ(d.ElapsedSeconds, 0);

  // Only deletions: nothing counted, no rate, nothing left.
  TTransferQueueManager dels(nullptr, "");
  TTransferQueueItem* only = dels.PendingItems().AddFile();
  only->Operation = toDelete;
  only->Submitted = true;
  only->InProcess = true;
  dels.ComputeProgress(0);
  EXPECT_EQ(dels.ProgressData().FilesTotal, 0);
  EXPECT_EQ(dels.ProgressData().TransferRate, 0);
  EXPECT_EQ(dels.ProgressData().RemainingSeconds, 0);

  // A running transfer without a rate yet: active, time left unknown.
  TTransferQueueManager running(nullptr, "");
  AddTransfer(running.PendingItems(), 100)->InProcess = true;
  running.StartTick = platform::GetTickCount() - 3500;
  running.ComputeProgress(0);
  EXPECT_TRUE(running.ProgressData().Active);
  EXPECT_EQ(running.ProgressData().RemainingSeconds, -1);
  EXPECT_EQ(running.ProgressData().ElapsedSeconds, 3);
  running.ResetRun();
  EXPECT_EQ(running.StartTick.load(), 0u);
  EXPECT_EQ(running.ProgressData().FilesTotal, 0);
  EXPECT_TRUE(running.RateData()->Samples.empty());
}

TEST_F(QueueProgressTest, ReportsAreDueOnceASecondUnlessForced) {
  TTransferQueueManager m(nullptr, "");
  int reports = 0;
  SetQueueHooks({.QueueProgress = [&](TTransferQueueManager& q) {
    EXPECT_EQ(&q, &m);
    ++reports;
  }});
  TTransferQueueItem* file = AddTransfer(m.PendingItems(), 1000);
  int itemReports = 0;
  file->OnItemProgress = [&](TTransferQueueItem& i) {
    EXPECT_EQ(&i, file);
    ++itemReports;
  };
  file->SetProgress(1, 100, 0, 1000);  // the first report is due at once
  EXPECT_EQ(reports, 1);
  uint32_t timer = m.LastProgressTick.load();
  EXPECT_NE(timer, 0u);
  file->SetProgress(1, 200, 0, 1000);  // within the second: not forwarded
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(itemReports, 2);
  EXPECT_EQ(m.ProgressData().BytesDone, 100);
  m.UpdateProgress(true, nullptr, 0);  // forced: reported, the timer stays
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(m.LastProgressTick.load(), timer);
  EXPECT_EQ(m.ProgressData().BytesDone, 200);
  // An aborted transfer and other operations do not report to the queue.
  file->Aborted = true;
  m.LastProgressTick = 0;
  file->SetProgress(1, 300, 0, 1000);
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(itemReports, 3);
  // The final report of a long transfer adds no sample.
  file->Aborted = false;
  file->DateStartedAsFileTime = NowAsFileTime() - 5000 * 10000;
  size_t samples = m.RateData()->Samples.size();
  m.ReportFinishedFile(*file, nullptr);
  EXPECT_EQ(reports, 3);
  EXPECT_EQ(m.RateData()->Samples.size(), samples);
}

TEST_F(QueueProgressTest, ConcurrentReportsNeverOverlap) {
  TTransferQueueManager m(nullptr, "");
  std::atomic<int> inside{0}, overlaps{0}, reports{0};
  SetQueueHooks({.QueueProgress = [&](TTransferQueueManager&) {
    if (inside.fetch_add(1) != 0) ++overlaps;
    ++reports;
    platform::Sleep(2);
    --inside;
  }});
  std::vector<TTransferQueueItem*> files;
  for (int i = 0; i < 4; ++i) files.push_back(AddTransfer(m.PendingItems(), 1 << 20));
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        files[static_cast<size_t>(t)]->SetProgress(1, i * 100, 0, 1 << 20);
        if (i % 50 == 0) m.UpdateProgress(true, nullptr, 0);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(reports.load(), 1);
  EXPECT_FALSE(m.InProgressUpdate.load());
}

TEST_F(QueueProgressTest, ListingsShowThatTheyStartedOnlyWhenLarge) {
  int changes = 0;
  SetListingChangedHook([&](TTransferQueueItem&) { ++changes; });
  TTransferQueueManager m(nullptr, "");
  TTransferQueueItem* list = m.PendingItems().AddFolder();
  list->Operation = toListFolder;
  list->Source().SiteType = stFTPServer;
  struct Case {
    uint8_t stage;
    int64_t size;
    int want;
  } cases[] = {{0, 100, 0}, {0, 32768, 0}, {0, 32769, 1}, {1, 0, 1}, {2, 100000, 0}};
  for (const Case& c : cases) {
    changes = 0;
    list->SetProgress(c.stage, 0, 0, c.size);
    EXPECT_EQ(changes, c.want) << int{c.stage} << " " << c.size;
  }
  SetListingChangedHook(nullptr);
}

}  // namespace
}  // namespace ferlo
