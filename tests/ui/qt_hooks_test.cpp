// The Qt forms of the platform hooks: a message box and an input box shown
// by the hooks, answered by a click and by typing, while a worker's messages
// to the main thread are still served; the console forms come back after.
#include "ui/qt_hooks.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

#include "platform/hooks.h"
#include "platform/message_window.h"
#include "qt_waits.h"
#include "ui/message_pump.h"

namespace ferlo::test {
namespace {

TEST(QtHooks, WindowsFlagsMapToQtButtonsIconsAndAnswers) {
  struct Case {
    uint32_t Flags;
    int Buttons;
    int Icon;
  };
  const Case cases[] = {
      {platform::MB_OK, QMessageBox::Ok, QMessageBox::NoIcon},
      {platform::MB_OKCANCEL | platform::MB_ICONWARNING, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Warning},
      {platform::MB_YESNO | platform::MB_ICONQUESTION, QMessageBox::Yes | QMessageBox::No, QMessageBox::Question},
      {platform::MB_YESNOCANCEL | platform::MB_ICONERROR, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
       QMessageBox::Critical},
      {platform::MB_OK | platform::MB_ICONINFORMATION, QMessageBox::Ok, QMessageBox::Information},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flags);
    const ui::TQtBoxStyle s = ui::QtBoxStyle(c.Flags);
    EXPECT_EQ(s.Buttons, c.Buttons);
    EXPECT_EQ(s.Icon, c.Icon);
  }
  EXPECT_EQ(ui::BoxAnswer(QMessageBox::Ok), platform::IDOK);
  EXPECT_EQ(ui::BoxAnswer(QMessageBox::Yes), platform::IDYES);
  EXPECT_EQ(ui::BoxAnswer(QMessageBox::No), platform::IDNO);
  EXPECT_EQ(ui::BoxAnswer(QMessageBox::Cancel), platform::IDCANCEL);
}

// Answers the next modal dialog once it is shown, from Qt's loop.
template <class F>
void WhenModalShows(F&& answer) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, answer] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      answer(w);
    }
  });
  timer->start(10);
}

TEST(QtHooks, AMessageBoxRunsWhileWorkersAreServedAndGivesTheWindowsAnswer) {
  ui::TQtMessagePump pump;
  ui::TQtHooks hooks;
  constexpr uint32_t kPing = platform::WM_USER + 7;
  std::atomic<int> pings{0};
  const platform::HWND wnd = platform::AllocateHWnd([&](platform::TMessage& m) {
    if (m.Msg == kPing) ++pings;
  });
  // A worker sends while the box is up; the box is answered only after the
  // main thread has handled every send.
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) platform::SendMessage(wnd, kPing, 0, 0);
  });
  WhenModalShows([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Replace the file?");
    EXPECT_EQ(box->windowTitle(), "Confirm");
    WaitServing([&] { return pings.load() == 20; });
    box->button(QMessageBox::No)->click();
  });
  const int answer =
      platform::MessageBox("Replace the file?", "Confirm", platform::MB_YESNO | platform::MB_ICONQUESTION);
  worker.join();
  EXPECT_EQ(answer, platform::IDNO);
  EXPECT_EQ(pings.load(), 20);
  platform::DeallocateHWnd(wnd);
}

TEST(QtHooks, AnInputBoxTakesTheTypedTextOrKeepsTheValueOnCancel) {
  ui::TQtHooks hooks;
  WhenModalShows([](QWidget* w) {
    auto* dialog = qobject_cast<QInputDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->labelText(), "Folder name:");
    QLineEdit* edit = dialog->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, "incoming");
    dialog->accept();
  });
  std::string value = "New Folder";
  EXPECT_TRUE(platform::InputBox("Create folder", "Folder name:", value));
  EXPECT_EQ(value, "incoming");

  WhenModalShows([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
  value = "kept";
  EXPECT_FALSE(platform::InputBox("Create folder", "Folder name:", value));
  EXPECT_EQ(value, "kept");
}

// A worker's question is asked on the GUI thread and the worker gets the answer.
TEST(QtHooks, AWorkersMessageBoxIsShownOnTheGuiThread) {
  ui::TQtHooks hooks;
  std::atomic<int> answer{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    answer = platform::MessageBox("Retry?", "Transfer", platform::MB_OKCANCEL);
    done = true;
  });
  WhenModalShows([](QWidget* w) {
    EXPECT_EQ(w->thread(), qApp->thread());
    qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click();
  });
  EXPECT_TRUE(WaitServing([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(answer.load(), platform::IDOK);
}

TEST(QtHooks, TheConsoleFormsComeBackAfterwards) {
  {
    ui::TQtHooks hooks;
    // Installed: each setter hands back the Qt form, which goes back in.
    auto box = platform::SetMessageBoxHook({});
    EXPECT_TRUE(box);
    platform::SetMessageBoxHook(box);
  }
  // Empty hooks are the console forms.
  EXPECT_FALSE(platform::SetMessageBoxHook({}));
  EXPECT_FALSE(platform::SetInputBoxHook({}));
  EXPECT_FALSE(platform::SetSoundHook({}));
  EXPECT_FALSE(platform::SetShellOpenHook({}));
}

}  // namespace
}  // namespace ferlo::test
