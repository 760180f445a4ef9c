// Qt's event loop serves the library's message windows: messages posted and
// sent from worker threads are handled on the main thread while a QEventLoop
// (or a dialog's nested loop) runs, never on the worker.
#include "ui/message_pump.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <thread>

#include "platform/message_window.h"
#include "platform/system.h"
#include "ui/qt_waits.h"

namespace ferlo::test {
namespace {

constexpr uint32_t kPing = platform::WM_USER + 1;
constexpr uint32_t kQuit = platform::WM_USER + 2;

TEST(QtMessagePump, PostedAndSentMessagesFromWorkersRunOnTheMainThreadInsideAQEventLoop) {
  ui::TQtMessagePump pump;
  QEventLoop loop;
  const uint32_t mainThread = platform::CurrentThreadId();
  // Written only by the window procedure, read after the loop ended.
  int handled = 0, offThread = 0;
  std::vector<intptr_t> order;
  const platform::HWND wnd = platform::AllocateHWnd([&](platform::TMessage& m) {
    if (platform::CurrentThreadId() != mainThread) ++offThread;
    if (m.Msg == kPing) {
      ++handled;
      order.push_back(m.LParam);
      m.Result = m.LParam * 2;
    } else if (m.Msg == kQuit) {
      loop.quit();
    }
  });
  ASSERT_NE(wnd, 0u);

  constexpr int kEach = 200;
  std::atomic<int> sentRight{0};
  std::thread poster([&] {
    for (int i = 0; i < kEach; ++i) platform::PostMessage(wnd, kPing, 0, i);
  });
  std::thread sender([&] {
    for (int i = 0; i < kEach; ++i)
      if (platform::SendMessage(wnd, kPing, 0, 1000 + i) == 2 * (1000 + i)) ++sentRight;
  });
  std::thread closer([&] {
    poster.join();
    sender.join();
    platform::PostMessage(wnd, kQuit, 0, 0);
  });
  // A deadline in case the pump never serves: the test then fails, not hangs.
  QTimer::singleShot(30000, &loop, [&] { loop.exit(1); });
  const int rc = loop.exec();
  closer.join();
  EXPECT_EQ(rc, 0) << "the loop never saw the closing message";
  EXPECT_EQ(handled, 2 * kEach);
  EXPECT_EQ(sentRight.load(), kEach);
  EXPECT_EQ(offThread, 0);
  // Posted messages keep their order.
  std::vector<intptr_t> posted;
  for (intptr_t v : order)
    if (v < 1000) posted.push_back(v);
  ASSERT_EQ(posted.size(), static_cast<size_t>(kEach));
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(posted[static_cast<size_t>(i)], i);
  EXPECT_GT(pump.Handled(), 0);
  platform::DeallocateHWnd(wnd);
}

// A procedure that runs a nested loop (as a dialog does) still gets the
// messages that arrive meanwhile.
TEST(QtMessagePump, MessagesAreServedInsideANestedLoopStartedByAProcedure) {
  ui::TQtMessagePump pump;
  int inner = 0;
  bool nestedDone = false;
  const platform::HWND wnd = platform::AllocateHWnd([&](platform::TMessage& m) {
    if (m.Msg == kQuit) {
      std::thread worker([&] {
        for (int i = 0; i < 10; ++i) platform::SendMessage(m.WParam, kPing, 0, 0);
      });
      // A nested loop, as a dialog's: ends when the worker's ten sends were answered.
      WaitServing([&] { return inner == 10; });
      worker.join();
      nestedDone = true;
    } else if (m.Msg == kPing) {
      ++inner;
    }
  });
  platform::PostMessage(wnd, kQuit, wnd, 0);
  EXPECT_TRUE(WaitServing([&] { return nestedDone; }));
  EXPECT_EQ(inner, 10);
  platform::DeallocateHWnd(wnd);
}

}  // namespace
}  // namespace ferlo::test
