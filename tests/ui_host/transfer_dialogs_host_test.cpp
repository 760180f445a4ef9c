// TFerloTransferDialogs as a host uses it: ferlo_host and Qt only, the
// library loaded from a temporary folder. The host's QApplication is kept;
// the Open dialog is driven with QTest through its widgets while its modal
// loop runs inside the host's call, and the chosen files arrive through the
// queue with the host's events in the host's thread. Bad input shows nothing.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "../ui/dialog_script.h"
#include "boundary/host/ferlo_components.h"
#include "platform/system.h"
#include "rtl/stream.h"
#include "rtl/string_list.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

using namespace std::chrono_literals;
// Runs the Open and Save dialogs against a vsftpd peer and compares the files that reach the other
// side. The fixture lays out a served folder, a local folder and a copy of the library for each
// test. A script started before the blocking call works the modal dialog from inside it, waiting
// for each folder to show before acting. Once OK ends the dialog the call returns, and the test
// pumps events until the transfers are done. Without a peer the two transfer tests are skipped.
constexpr const char *kPassword = "Dlg-s3cret";

std::string Slurp(const std::string &path) {
  // A file that does not exist yet reads as an empty string, so callers can poll for it.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
bool PumpUntil(F &&done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Two loops are turned here: Qt's own events, then the messages of Application(), which Qt's
    // call is not asked to handle.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    Application().WaitMessage(20);
    Application().ProcessMessages();
  }
  return true;
}

// Null while no modal widget is up, or when it is not a QDialog.
QDialog *Modal() { return qobject_cast<QDialog *>(QApplication::activeModalWidget()); }

// The dialog's list in its details style.
QAbstractItemView *DetailsView(QDialog *d) {
  // A QTreeWidget is a QTreeView too, so the search finds both and the cast drops the former.
  // Hidden views are passed over because a click could not land there.
  for (QTreeView *v : d->findChildren<QTreeView *>())
    if (!qobject_cast<QTreeWidget *>(v) && v->isVisible()) return v;
  return nullptr;
}

// Looks through the top-level rows from the first one and stops at the first exact match; an
// invalid index means the name is absent.
QModelIndex Row(QAbstractItemView *v, const QString &name) {
  const QModelIndexList hits = v->model()->match(v->model()->index(0, 0), Qt::DisplayRole, name, 1, Qt::MatchExactly);
  return hits.isEmpty() ? QModelIndex() : hits.first();
}

// The modal dialog's list shows the name where a click finds it.
bool ModalShows(const char *name) {
  // Polled before the dialog is up as well, so a missing dialog or view must give false and not be
  // dereferenced.
  QDialog *d = Modal();
  QAbstractItemView *v = d ? DetailsView(d) : nullptr;
  return v && Row(v, name).isValid() && v->visualRect(Row(v, name)).isValid();
}

// Call it only after ModalShows was true for the same name, since neither the dialog nor the view
// is checked here.
void DoubleClickInModal(const char *name) {
  QAbstractItemView *v = DetailsView(Modal());
  // The rectangle is in viewport coordinates, hence the clicks go to viewport(). The point is
  // taken once, so both clicks hit the same spot.
  const QPoint at = v->visualRect(Row(v, name)).center();
  QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(v->viewport(), Qt::LeftButton, {}, at);
}

class DialogsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dir_ / "libferlo32e.so";
    std::filesystem::copy_file(FERLO_LIBRARY_PATH, library_);
    SetFerloLibraryFileName(library_);
    // The 1 replaces a value inherited from the caller or left by the previous test.
    setenv("FERLO_REGISTRY", (dir_ / "registry").c_str(), 1);
    root_ = dir_ / "root";
    local_ = dir_ / "local";
    std::filesystem::create_directories(root_ + "/docs");
    // The server's user owns the served root only; the Save test uploads here.
    std::filesystem::permissions(root_ + "/docs", std::filesystem::perms::all);
    std::filesystem::create_directories(local_);
    // Each temporary stream closes at the end of its statement, so the files are complete before a
    // test starts its peer.
    std::ofstream(root_ + "/docs/one.txt") << "one";
    std::ofstream(root_ + "/docs/two.bin") << std::string(300000, 't');
    std::ofstream(root_ + "/top.txt") << "top";
  }
  // Runs before dir_ is destroyed, so the library name no longer points into that folder when it
  // goes.
  void TearDown() override { SetFerloLibraryFileName(""); }
  // Null when the peer cannot be had, with the reason in unavailable_ for the skip message. The
  // caller must keep the result for as long as it needs the server.
  std::unique_ptr<test::PeerProcess> StartVsftpd() {
    return test::StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root",
                                       root_, "--lifetime", "120", "--user", std::string("bob:") + kPassword},
                                      unavailable_);
  }
  test::TempDir dir_;
  std::string library_, root_, local_, unavailable_;
};

TEST_F(DialogsHost, TheOpenDialogDownloadsTwoChosenFilesWithTheEventsInTheHostThread) {
  auto peer = StartVsftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  QApplication *hostApp = qApp;
  const uint32_t host = platform::CurrentThreadId();
  TFerloTransferDialogs dialogs;
  // Guards the log alone. The lists and counters go without a lock because their handlers are
  // expected in the host's thread, which the loop over threads checks at the end.
  std::mutex lock;
  std::vector<std::string> urls;
  std::vector<uint32_t> threads;
  std::string log;
  int finished = 0, completed = 0;
  dialogs.SetOnURLChanged([&](TFerloTransferDialogs *, const char *url) {
    urls.push_back(url);
    threads.push_back(platform::CurrentThreadId());
  });
  dialogs.SetOnProgress([&](TFerloBaseTransfer *, TProgressStage stage, TTransferItem &) {
    threads.push_back(platform::CurrentThreadId());
    if (stage == psFinished) ++finished;
  });
  dialogs.SetOnQueueCompleted([&](TObject *) {
    threads.push_back(platform::CurrentThreadId());
    ++completed;
  });
  dialogs.SetOnLogInformation([&](TFerloBaseTransfer *, const std::string &text, TLogInfoType) {
    std::lock_guard<std::mutex> g(lock);
    log += text + "\n";
  });
  // Passed to the call as the download folder, then replaced in the dialog by local_. Files found
  // in local_ show that the typed folder wins.
  const std::string other = dir_ / "other";
  std::filesystem::create_directories(other);
  const std::string base = "ftp://bob:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(peer->Port());
  test::DialogScript script;
  script
      .Then("the root folder", [&] { return ModalShows("docs"); },
            [&] {
              EXPECT_EQ(Modal()->windowTitle().toStdString(), "Open");
              DoubleClickInModal("docs");
            })
      .Then("docs opened",
            [&] { return ModalShows("one.txt"); },
            [&] {
              // one.txt exists only in docs, so its row showing means the folder change is over.
              QDialog *d = Modal();
              QAbstractItemView *v = DetailsView(d);
              v->setFocus();
              // Select adds to the selection and does not replace it, so whatever was current must
              // be cleared first or it would be downloaded too.
              v->selectionModel()->clearSelection();
              for (const char *n : {"one.txt", "two.bin"})
                v->selectionModel()->select(Row(v, n), QItemSelectionModel::Select | QItemSelectionModel::Rows);
              auto *dest = d->findChild<QLineEdit *>("edtDstFolder");
              ASSERT_NE(dest, nullptr);
              dest->clear();
              QTest::keyClicks(dest, QString::fromStdString(local_));
              // The password shows nowhere in clear.
              for (QLineEdit *e : d->findChildren<QLineEdit *>()) {
                // Only fields in clear are checked: text() returns the real characters of a masked
                // field as well.
                if (e->echoMode() == QLineEdit::Normal) {
                  EXPECT_FALSE(e->text().contains(kPassword));
                }
              }
              QTest::mouseClick(d->findChild<QPushButton *>("btnOK"), Qt::LeftButton);
            });
  // Must come before the call below, which does not return until the dialog has closed.
  script.Start();
  ASSERT_TRUE(dialogs.OpenFromServerURL(base + "/", false, false, other));
  EXPECT_EQ(script.Failure(), "");
  EXPECT_EQ(qApp, hostApp);
  EXPECT_TRUE(dialogs.IsBusy());
  const bool arrived =
      PumpUntil([&] { return Slurp(local_ + "/two.bin").size() == 300000 && finished >= 2 && completed >= 1; }, 20s);
  ASSERT_TRUE(arrived) << log;
  EXPECT_EQ(Slurp(local_ + "/one.txt"), "one");
  EXPECT_EQ(Slurp(local_ + "/two.bin"), std::string(300000, 't'));
  EXPECT_FALSE(dialogs.IsBusy());
  for (uint32_t t : threads) EXPECT_EQ(t, host);
  // One URL for each folder shown (the user's log-in is chrooted by vsftpd);
  // never the password in the log.
  ASSERT_GE(urls.size(), 2u);
  // The URLs given to the host keep the user and password they were opened with, unlike the log.
  EXPECT_EQ(urls.front(), base + "/");
  EXPECT_EQ(urls.back(), base + "/docs/");
  // Finding the masked command proves that the log-in was logged, so the next check does not pass
  // merely on an empty log.
  EXPECT_NE(log.find("PASS *****"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  // The handlers refer to locals declared after dialogs, which are destroyed before it, so it is
  // released while they still exist.
  dialogs.ReleaseInterface();
}

TEST_F(DialogsHost, TheSaveDialogUploadsAFileAndAHostStreamIntoTheChosenFolder) {
  auto peer = StartVsftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  std::ofstream(local_ + "/plain.txt") << "plain";
  // The second file's contents come from the host's stream; its path gives the name.
  TStringStream stream("from the stream");
  TStringList files;
  files.Add(local_ + "/plain.txt");
  // No streamed.txt is written to the local folder, so its contents on the server can only have
  // come from the stream.
  files.AddObject(local_ + "/streamed.txt", &stream);
  TFerloTransferDialogs dialogs;
  int completed = 0;
  std::mutex lock;
  std::string log;
  dialogs.SetOnQueueCompleted([&](TObject *) { ++completed; });
  dialogs.SetOnLogInformation([&](TFerloBaseTransfer *, const std::string &text, TLogInfoType) {
    std::lock_guard<std::mutex> g(lock);
    log += text + "\n";
  });
  test::DialogScript script;
  script
      .Then("the root folder", [&] { return ModalShows("docs"); },
            [&] {
              EXPECT_EQ(Modal()->windowTitle().toStdString(), "Save");
              // The upload goes to the folder on show when OK is clicked, so docs is opened first.
              DoubleClickInModal("docs");
            })
      .Then("docs opened",
            [&] { return ModalShows("one.txt"); },
            [&] { QTest::mouseClick(Modal()->findChild<QPushButton *>("btnOK"), Qt::LeftButton); });
  script.Start();
  const std::string base = "ftp://bob:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(peer->Port());
  ASSERT_TRUE(dialogs.SaveToServerURL(base + "/", false, &files));
  EXPECT_EQ(script.Failure(), "");
  const bool arrived = PumpUntil(
      [&] {
        // Contents are compared, not mere existence, because a file appears on the server before
        // its upload is complete.
        return completed >= 1 && Slurp(root_ + "/docs/streamed.txt") == "from the stream" &&
               Slurp(root_ + "/docs/plain.txt") == "plain";
      },
      20s);
  ASSERT_TRUE(arrived) << log;
  // The host's list and stream are the host's still.
  ASSERT_EQ(files.Count(), 2);
  EXPECT_EQ(files[1], local_ + "/streamed.txt");
  EXPECT_EQ(files.Objects(1), &stream);
  EXPECT_EQ(stream.DataString(), "from the stream");
  dialogs.ReleaseInterface();
}

TEST_F(DialogsHost, BadInputIsFalseWithNothingShown) {
  TFerloTransferDialogs dialogs;
  int shown = 0;
  // The timer also fires inside a modal loop, so a dialog that opened by mistake is counted and
  // dismissed, and the test fails instead of hanging.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (QDialog *d = Modal()) {
      ++shown;
      d->reject();
    }
  });
  watch.start(5);
  TStringList files;
  files.Add(local_ + "/x.txt");
  TStringList none;
  EXPECT_FALSE(dialogs.OpenFromServerSite((dir_ / "missing.ftp").c_str(), false, false, local_));
  EXPECT_FALSE(dialogs.OpenFromServerSite("", false, false, local_));
  EXPECT_FALSE(dialogs.OpenFromServerURL("http://127.0.0.1/", false, false, local_));
  EXPECT_FALSE(dialogs.OpenFromServerURL("not a url", false, false, local_));
  EXPECT_FALSE(dialogs.SaveToServerURL("gopher://127.0.0.1/", false, &files));
  EXPECT_FALSE(dialogs.SaveToServerSite((dir_ / "missing.ftp").c_str(), false, &files));
  // The scheme is one the other tests use with success, so here it is the empty list that is
  // refused.
  EXPECT_FALSE(dialogs.SaveToServerURL("ftp://127.0.0.1/", false, &none));
  EXPECT_EQ(shown, 0);
  // Nothing queued: Cancel has nothing to do.
  EXPECT_FALSE(dialogs.Cancel());
  dialogs.ReleaseInterface();
}

}  // namespace
}  // namespace ferlo
