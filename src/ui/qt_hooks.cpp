/*
 * Puts Qt dialogs, the system beep and the desktop's openers behind the platform's four hooks
 * while a TQtHooks object lives. Each setter hands back the hook it replaces, which the object
 * keeps and returns in its destructor. Message and input boxes go through OnGuiThread, so a worker
 * may raise them; the sound and shell hooks run on the calling thread. QtBoxStyle translates the
 * flags going in, BoxAnswer the pressed button coming out.
 */
#include "ui/qt_hooks.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QThread>
#include <QUrl>
#include <condition_variable>
#include <mutex>

namespace ferlo::ui {

namespace {

// Widgets live on the GUI thread: a worker's question is asked there, and the
// worker waits for the answer as it would for a message box of its own.
template <class F>
auto OnGuiThread(F &&f) -> decltype(f()) {
  // On the GUI thread itself the question must run in place: queued, it would wait for an event
  // loop that this very wait blocks.
  if (!qApp || QThread::currentThread() == qApp->thread()) return f();
  // Our own lock carries the hand-over, so the answer is seen whole here.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  decltype(f()) result{};
  // f and the locals are captured by reference, which holds because this frame stays until done is
  // set. The GUI thread must be running an event loop, or the wait has no end.
  QMetaObject::invokeMethod(
      qApp,
      [&] {
        auto answer = f();
        std::lock_guard<std::mutex> g(m);
        result = answer;
        done = true;
        // Notified with the lock held, so the waiter cannot return and destroy cv before this call
        // is through.
        cv.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return done; });
  return result;
}

}  // namespace

TQtBoxStyle QtBoxStyle(uint32_t flags) {
  TQtBoxStyle s{QMessageBox::Ok, QMessageBox::NoIcon, QMessageBox::Ok};
  // The low four bits choose the buttons and the next four the icon: MB_YESNO | MB_ICONQUESTION
  // gives Yes and No, the question icon and Yes as default.
  switch (flags & 0xF) {
    case platform::MB_OKCANCEL:
      s = {QMessageBox::Ok | QMessageBox::Cancel, 0, QMessageBox::Ok};
      break;
    case platform::MB_YESNOCANCEL:
      s = {QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, 0, QMessageBox::Yes};
      break;
    case platform::MB_YESNO:
      s = {QMessageBox::Yes | QMessageBox::No, 0, QMessageBox::Yes};
      break;
    default:
      break;
  }
  switch (flags & 0xF0) {
    case platform::MB_ICONERROR:
      s.Icon = QMessageBox::Critical;
      break;
    case platform::MB_ICONQUESTION:
      s.Icon = QMessageBox::Question;
      break;
    case platform::MB_ICONWARNING:
      s.Icon = QMessageBox::Warning;
      break;
    case platform::MB_ICONINFORMATION:
      s.Icon = QMessageBox::Information;
      break;
    default:
      s.Icon = QMessageBox::NoIcon;
      break;
  }
  return s;
}

int BoxAnswer(int button) {
  switch (button) {
    case QMessageBox::Ok:
      return platform::IDOK;
    case QMessageBox::Yes:
      return platform::IDYES;
    case QMessageBox::No:
      return platform::IDNO;
    default:
      return platform::IDCANCEL;
  }
}

TQtHooks::TQtHooks() {
  box_ = platform::SetMessageBoxHook([](const std::string &text, const std::string &caption, uint32_t flags) {
    return OnGuiThread([&] {
      const TQtBoxStyle s = QtBoxStyle(flags);
      QMessageBox box(static_cast<QMessageBox::Icon>(s.Icon), QString::fromStdString(caption),
                      QString::fromStdString(text), static_cast<QMessageBox::StandardButtons>(s.Buttons),
                      QApplication::activeWindow());
      box.setDefaultButton(static_cast<QMessageBox::StandardButton>(s.Default));
      if (flags & platform::MB_SETFOREGROUND) box.setWindowFlag(Qt::WindowStaysOnTopHint);
      // The library's messages are still served while the box runs its loop.
      return BoxAnswer(box.exec());
    });
  });
  input_ = platform::SetInputBoxHook([](const std::string &caption, const std::string &prompt, std::string &value) {
    return OnGuiThread([&] {
      bool ok = false;
      const QString text =
          QInputDialog::getText(QApplication::activeWindow(), QString::fromStdString(caption),
                                QString::fromStdString(prompt), QLineEdit::Normal, QString::fromStdString(value), &ok);
      // A cancelled dialog leaves the caller's value as it was.
      if (ok) value = text.toStdString();
      return ok;
    });
  });
  sound_ = platform::SetSoundHook([](const std::string &soundFile) {
    // Qt Widgets plays no sound files: an empty name is the system's beep,
    // a file goes to the desktop's player.
    if (soundFile.empty()) {
      QApplication::beep();
      return true;
    }
    if (!QFileInfo::exists(QString::fromStdString(soundFile))) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(soundFile)));
  });
  shell_ = platform::SetShellOpenHook([](const std::string &target) {
    const QString t = QString::fromStdString(target);
    const QUrl url = QUrl::fromUserInput(t, QString(), QUrl::AssumeLocalFile);
    return url.isValid() && QDesktopServices::openUrl(url);
  });
}

TQtHooks::~TQtHooks() {
  // Nested TQtHooks objects must end in the reverse order of their making, or the hooks of an
  // ended one come back.
  platform::SetShellOpenHook(std::move(shell_));
  platform::SetSoundHook(std::move(sound_));
  platform::SetInputBoxHook(std::move(input_));
  platform::SetMessageBoxHook(std::move(box_));
}

}  // namespace ferlo::ui
