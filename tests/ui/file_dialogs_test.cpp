// The Open, Save and folder dialogs over vsftpd and pyftpdlib, driven with
// QTest's keys and clicks inside their modal loops on Qt's offscreen
// platform: navigation, selection, the destination, the uploads through the
// queue, the quick-connect bar, the shortcuts and the folder dialog.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <filesystem>
#include <cstdlib>
#include <fstream>

#include "dialog_script.h"
#include "ftp/browser_fixture.h"
#include "qt_waits.h"
#include "rtl/string_list.h"
#include "storage/site_store.h"
#include "support/pinned_format.h"
#include "ui/file_dialogs.h"
#include "ui/message_pump.h"
#include "ui/server_browser.h"

namespace ferlo::test {
namespace {

using ui::TdlgBrowseForServerFileBase;
using ui::TServerBrowser;

// Reads the whole file unchanged, in binary mode. A file that cannot be opened gives an empty
// string, so wait conditions can poll for a transfer's target before it exists.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The active modal widget as a T, or null when there is none or it is of another type. Script
// conditions rely on the null, as they are polled before the dialog is up.
template <class T>
T *Shown() {
  return dynamic_cast<T *>(QApplication::activeModalWidget());
}

// Each test queues its steps in a DialogScript, starts it and then makes the blocking dialog call;
// the script's timer fires inside the modal loop and acts on whatever dialog is active. Transfers
// run through the queue after the call has returned, so their results are awaited with
// WaitServing. The static helpers reach the current dialog through Shown, which is why they take
// no dialog argument.
class FileDialogsTest : public BrowserSiteFixture {
 protected:
  void SetUp() override {
    BrowserSiteFixture::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so it has to be
    // checked here before its members are used.
    if (HasFatalFailure()) return;
    GlobalOptions().ListViewOptions().DefaultViewStyle = vseDetails;
    // The options are shared between tests, so the view style and the history are put into a known
    // state each time.
    GlobalOptions().QuickConnectHistory().Clear();
    pump_ = std::make_unique<ui::TQtMessagePump>();
    local_ = dir_ / "local";
    std::filesystem::create_directories(local_);
  }
  void TearDown() override {
    // The queue and the server's connections are drained first, while the pump, the manager and
    // the server still exist; only then are they taken down.
    WaitServing(
        [this] {
          // TearDown also runs after a failed SetUp or a skipped test, when there may be no server
          // or manager to wait for.
          if (!server_ || !manager_) return true;
          TCollectionLock l(manager_->PendingItems());
          return server_->BusyConnectionCount() == 0 && manager_->PendingItems().Count() == 0;
        },
        std::chrono::seconds(20));
    pump_.reset();
    BrowserSiteFixture::TearDown();
  }
  // The browser of the modal file dialog shows folder with its entries, and
  // the listing's run has ended (the next step's items start a run of their own).
  bool Ready(const std::string &folder) { return Showing(folder) && QueueIdle(); }
  // Tolerates a missing dialog or browser, since it is polled from the start. The folder must
  // match exactly, including the trailing slash, and an empty listing does not count as shown, so
  // it suits only folders that have entries.
  static bool Showing(const std::string &folder) {
    auto *d = Shown<ui::TdlgBrowseForServerResource>();
    TServerBrowser *b = d ? d->Browser() : nullptr;
    return b && b->Folder() == folder && b->ItemCount() > 0;
  }
  // Unlike Showing, this does not check for null: call it, and the helpers built on it, only from
  // a step whose condition has found the dialog and its browser.
  static TServerBrowser *Browser() { return Shown<ui::TdlgBrowseForServerResource>()->Browser(); }
  static QAbstractItemView *ListView() { return Browser()->ListView()->Current(); }
  // The point is in viewport coordinates, as visualRect gives them, so mouse events using it must
  // be sent to the view's viewport and not to the view itself.
  static QPoint RowCenter(const std::string &name) {
    const int row = Browser()->FindItem(name);
    QAbstractItemView *v = ListView();
    return v->visualRect(v->model()->index(row, 0)).center();
  }
  // The row of the name is laid out where a click finds it.
  static bool Clickable(const std::string &name) {
    const int row = Browser()->FindItem(name);
    if (row < 0) return false;
    QAbstractItemView *v = ListView();
    // Looking the point up again proves the layout is done: until then the rectangle may be empty
    // or belong to another row, and a click there would miss.
    const QModelIndex at = v->indexAt(RowCenter(name));
    return at.isValid() && at.row() == row && v->isVisible();
  }
  // A click then a double click, as a user's double click arrives.
  static void DoubleClick(const std::string &name) {
    // The point is taken once, before the first click, so both events land on the same spot.
    const QPoint at = RowCenter(name);
    QTest::mouseClick(ListView()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(ListView()->viewport(), Qt::LeftButton, {}, at);
  }
  // Replaces the selection: the old one is cleared first, because SetSelected is called per name
  // and adds to what is there.
  static void Select(const std::vector<std::string> &names) {
    ui::TBrowserListView *lv = Browser()->ListView();
    lv->Selection()->clearSelection();
    for (const std::string &n : names) lv->SetSelected(Browser()->FindItem(n), true);
  }

  std::unique_ptr<ui::TQtMessagePump> pump_;
  std::string local_;
};

// The script goes into docs/ and back to the root, selects two files, types another destination
// and presses OK. The folder and destination arguments are passed in as starting values and read
// back as the user's final choice.
TEST_F(FileDialogsTest, OpenNavigatesByDoubleClickAndDownloadsTwoFilesIntoTheTypedFolder) {
  START_VSFTPD_OR_SKIP();
  // This folder exists, so the destination box starts out visible and filled with it; the test
  // then replaces it.
  const std::string first = dir_ / "first";
  std::filesystem::create_directories(first);
  DialogScript script;
  script
      .Then("root shown", [&] { return Ready(serverFolder_) && Clickable("docs"); },
            [&] { DoubleClick("docs"); })
      .Then("docs shown", [&] { return Ready(serverFolder_ + "docs/"); },
            [&] {
              // The folder box follows the shown folder.
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              EXPECT_EQ(d->Combo->currentText().trimmed().toStdString(), "docs");
              // Backspace has to reach the file list to lead to the parent folder; in an edit box
              // it would delete text.
              ListView()->setFocus();
              QTest::keyClick(ListView(), Qt::Key_Backspace);
            })
      .Then("root again", [&] { return Ready(serverFolder_); },
            [&] {
              Select({"alpha.txt", "Beta.bin"});
              auto *d = Shown<ui::TdlgOpenFromServer>();
              // Several selected names are shown quoted and separated by two spaces, and the box
              // is disabled because there is no single name to edit.
              EXPECT_EQ(d->edtFileName->text().toStdString(), "\"alpha.txt\"  \"Beta.bin\"");
              EXPECT_FALSE(d->edtFileName->isEnabled());
              EXPECT_TRUE(d->edtDstFolder->isVisible());
              EXPECT_EQ(d->edtDstFolder->text().toStdString(), first);
              // The box already holds the first path; without clearing it the typed path would be
              // mixed into it.
              d->edtDstFolder->clear();
              QTest::keyClicks(d->edtDstFolder, QString::fromStdString(local_));
              QTest::mouseClick(d->btnOK, Qt::LeftButton);
            });
  // Must come before the dialog call, which does not return until the dialog closes.
  script.Start();
  std::string folder = serverFolder_, dest = first;
  const bool ok = ui::OpenFromServer(folder, dest, nullptr, nullptr, nullptr, false, false, nullptr, site_, nullptr, "");
  // Both checks are needed: a step that times out also leaves the script finished, so Failure
  // reports that case, while Finished catches a dialog that closed before the last step ran.
  ASSERT_TRUE(script.Finished());
  ASSERT_EQ(script.Failure(), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(folder, serverFolder_);
  EXPECT_EQ(dest, local_);
  // The dialog returns once the downloads are queued, so the files appear later. Size and content
  // are part of the condition, since a partly written file already exists on disk.
  ASSERT_TRUE(WaitServing(
      [&] { return QueueIdle() && Slurp(local_ + "/Beta.bin").size() == 1048576 && Slurp(local_ + "/alpha.txt") == "alpha"; },
      std::chrono::seconds(30)));
  EXPECT_EQ(Slurp(local_ + "/Beta.bin"), std::string(1048576, 'b'));
  // The replaced starting folder must have received nothing.
  EXPECT_TRUE(std::filesystem::is_empty(first));
}

// OK with a missing destination still returns true, yet no download follows; Cancel returns false.
// The return value therefore tells how the dialog was closed, not whether a transfer was queued.
TEST_F(FileDialogsTest, OpenCancelledOrWithAMissingDestinationQueuesNothing) {
  START_VSFTPD_OR_SKIP();
  struct Case {
    const char *name;
    std::string dest;
    bool pressOK;
    bool want;
  };
  const Case cases[] = {
      {"cancel", local_, false, false},
      {"destination missing", (dir_ / "missing"), true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DialogScript script;
    script.Then("root shown", [&] { return Ready(serverFolder_); },
                [&] {
                  auto *d = Shown<ui::TdlgOpenFromServer>();
                  // A folder that does not exist hides the box.
                  EXPECT_EQ(d->edtDstFolder->isVisible(), c.dest == local_);
                  Select({"alpha.txt"});
                  QTest::mouseClick(c.pressOK ? d->btnOK : d->btnCancel, Qt::LeftButton);
                });
    script.Start();
    std::string folder = serverFolder_, dest = c.dest;
    EXPECT_EQ(ui::OpenFromServer(folder, dest, nullptr, nullptr, nullptr, false, false, nullptr, site_, nullptr, ""),
              c.want);
    EXPECT_EQ(script.Failure(), "");
    // An unwanted download would arrive with a delay, so the queue must be idle before the missing
    // file proves anything.
    ASSERT_TRUE(WaitServing([&] { return QueueIdle(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(std::filesystem::exists(local_ + "/alpha.txt"));
  }
}

// Ready would wait for the listing to end, so this script looks for an item still pending and
// sends Escape at that moment. Afterwards both the pending items and the busy connections must
// drop to zero.
TEST_F(FileDialogsTest, ClosingWhileAListingRunsLeavesNoQueuedItem) {
  START_VSFTPD_OR_SKIP();
  DialogScript script;
  script.Then("the dialog, its listing asked for",
              [&] {
                auto *d = Shown<ui::TdlgOpenFromServer>();
                if (!d || !d->Browser()) return false;
                // The lock ends with the condition, so it is not held while the Escape step closes
                // the dialog and its listing is dropped.
                TCollectionLock l(manager_->PendingItems());
                return manager_->PendingItems().Count() > 0;
              },
              [&] { QTest::keyClick(Shown<ui::TdlgOpenFromServer>(), Qt::Key_Escape); });
  script.Start();
  std::string folder = serverFolder_ + "docs/", dest = local_;
  EXPECT_FALSE(ui::OpenFromServer(folder, dest, nullptr, nullptr, nullptr, false, false, nullptr, site_, nullptr, ""));
  EXPECT_EQ(script.Failure(), "");
  EXPECT_TRUE(WaitServing(
      [&] {
        TCollectionLock l(manager_->PendingItems());
        return manager_->PendingItems().Count() == 0 && server_->BusyConnectionCount() == 0;
      },
      std::chrono::seconds(20)));
}

// Covers the two forms of the name box: several files give a read-only list of quoted names, while
// a single file gives a bare name that can be edited and becomes the name on the server.
TEST_F(FileDialogsTest, SaveUploadsTwoFilesIntoTheChosenFolderAndOneUnderANewName) {
  START_VSFTPD_OR_SKIP();
  std::filesystem::create_directories(local_ + "/a");
  std::ofstream(local_ + "/a/one.txt") << "one";
  std::ofstream(local_ + "/a/two.txt") << "two two";
  std::ofstream(local_ + "/three.txt") << "three";
  {
    // Two files into pub/, chosen in the tree.
    DialogScript script;
    script
        .Then("root shown", [&] { return Ready(serverFolder_) && Clickable("pub"); },
              [&] {
                auto *d = Shown<ui::TdlgSaveToServer>();
                EXPECT_EQ(d->windowTitle().toStdString(), "Save");
                EXPECT_EQ(d->edtFileName->text().toStdString(), "\"one.txt\"  \"two.txt\"");
                EXPECT_TRUE(d->edtFileName->isReadOnly());
                // Both files come from the same local folder, so there is no structure to keep and
                // the check box stays hidden.
                EXPECT_FALSE(d->cbPreserveStructure->isVisible());
                DoubleClick("pub");
              })
        .Then("pub shown", [&] { return Ready(serverFolder_ + "pub/"); },
              [&] { QTest::mouseClick(Shown<ui::TdlgSaveToServer>()->btnOK, Qt::LeftButton); });
    script.Start();
    TStringList files;
    files.Add(local_ + "/a/one.txt");
    files.Add(local_ + "/a/two.txt");
    std::string folder = serverFolder_;
    EXPECT_TRUE(ui::SaveFilesToServer(folder, nullptr, nullptr, false, &files, site_, nullptr));
    EXPECT_EQ(script.Failure(), "");
    // The folder argument comes back as the one entered in the dialog.
    EXPECT_EQ(folder, serverFolder_ + "pub/");
    ASSERT_EQ(files.Count(), 2);
    // root_ is the served folder on disk, so uploads are checked there directly. The idle queue in
    // the condition covers one.txt as well, which is read only afterwards.
    ASSERT_TRUE(WaitServing([&] { return QueueIdle() && Slurp(root_ + "/pub/two.txt") == "two two"; },
                            std::chrono::seconds(30)));
    EXPECT_EQ(Slurp(root_ + "/pub/one.txt"), "one");
  }
  {
    // One file, its name typed.
    DialogScript script;
    script.Then("root shown", [&] { return Ready(serverFolder_); },
                [&] {
                  auto *d = Shown<ui::TdlgSaveToServer>();
                  EXPECT_EQ(d->edtFileName->text().toStdString(), "three.txt");
                  EXPECT_FALSE(d->edtFileName->isReadOnly());
                  d->edtFileName->setFocus();
                  // Selecting the old name lets the typed one replace it; Return then accepts the
                  // dialog as OK would.
                  d->edtFileName->selectAll();
                  QTest::keyClicks(d->edtFileName, "renamed.txt");
                  QTest::keyClick(d->edtFileName, Qt::Key_Return);
                });
    script.Start();
    TStringList files;
    files.Add(local_ + "/three.txt");
    std::string folder = serverFolder_;
    EXPECT_TRUE(ui::SaveFilesToServer(folder, nullptr, nullptr, false, &files, site_, nullptr));
    EXPECT_EQ(script.Failure(), "");
    // The new name applies to the server side alone; the caller's list keeps the local path.
    EXPECT_EQ(files[0], local_ + "/three.txt");
    ASSERT_TRUE(WaitServing([&] { return QueueIdle() && Slurp(root_ + "/renamed.txt") == "three"; },
                            std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/three.txt"));
  }
}

// The files share the folder base/, so names are shown relative to it: x1 and sub/x1. Uploaded
// flat, these two would land on the same name, which is why the check box is on and locked.
TEST_F(FileDialogsTest, SaveWithThePreservedStructureMakesTheFolderOnce) {
  START_VSFTPD_OR_SKIP();
  std::filesystem::create_directories(local_ + "/base/sub");
  for (const char *n : {"x1", "x2", "x3"}) std::ofstream(local_ + "/base/sub/" + n) << n;
  // The content differs from that of sub/x1, so a mix-up of the two files would show in the
  // comparison.
  std::ofstream(local_ + "/base/x1") << "outer";
  DialogScript script;
  script.Then("root shown", [&] { return Ready(serverFolder_); },
              [&] {
                auto *d = Shown<ui::TdlgSaveToServer>();
                // Two files of one name: the structure is kept and cannot be dropped.
                EXPECT_TRUE(d->cbPreserveStructure->isVisible());
                EXPECT_TRUE(d->cbPreserveStructure->isChecked());
                EXPECT_FALSE(d->cbPreserveStructure->isEnabled());
                EXPECT_EQ(d->edtFileName->text().toStdString(), "\"x1\"  \"sub/x1\"  \"sub/x2\"  \"sub/x3\"");
                QTest::mouseClick(d->btnOK, Qt::LeftButton);
              });
  script.Start();
  TStringList files;
  for (const char *n : {"x1", "sub/x1", "sub/x2", "sub/x3"}) files.Add(local_ + "/base/" + n);
  std::string folder = serverFolder_;
  EXPECT_TRUE(ui::SaveFilesToServer(folder, nullptr, nullptr, false, &files, site_, nullptr));
  EXPECT_EQ(script.Failure(), "");
  ASSERT_TRUE(WaitServing([&] { return QueueIdle() && Slurp(root_ + "/sub/x3") == "x3"; }, std::chrono::seconds(30)));
  EXPECT_EQ(Slurp(root_ + "/x1"), "outer");
  for (const char *n : {"x1", "x2", "x3"}) EXPECT_EQ(Slurp(root_ + "/sub/" + n), n);
  // Three of the uploads go into sub/, but the folder must be created a single time.
  EXPECT_EQ(CountCommand("MKD"), 1);
}

// An empty list and a null list both return before a dialog opens. No script or server is started,
// so a dialog that did open would block the test.
TEST_F(FileDialogsTest, SaveWithoutFilesIsFalseAtOnce) {
  TStringList files;
  std::string folder;
  EXPECT_FALSE(ui::SaveFilesToServer(folder, nullptr, nullptr, false, &files, site_, nullptr));
  EXPECT_FALSE(ui::SaveFilesToServer(folder, nullptr, nullptr, false, nullptr, site_, nullptr));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Under Xvfb (scripts/screenshots.sh): the three dialogs in real windows.
TEST_F(FileDialogsTest, ScreenshotsOfTheDialogs) {
  const char *dir = std::getenv("FERLO_SCREENSHOT_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "FERLO_SCREENSHOT_DIR is not set";
  START_VSFTPD_OR_SKIP();
  // Returns a step action for the given file name: it brings the active dialog to a fixed size,
  // saves its picture and rejects it, so nothing is transferred.
  auto grab = [&](const char *name) {
    return [name, dir] {
      QWidget *d = QApplication::activeModalWidget();
      d->resize(640, 460);
      // Lets the resize and the layout take effect before the picture is taken.
      QApplication::processEvents();
      EXPECT_TRUE(d->grab().save(QString::fromStdString(std::string(dir) + "/" + name)));
      static_cast<QDialog *>(d)->reject();
    };
  };
  {
    DialogScript script;
    script.Then("root shown", [&] { return Ready(serverFolder_); },
                [&] {
                  Select({"alpha.txt"});
                  // The trailing call runs the action at once, after the selection; the other two
                  // blocks hand it to Then uncalled.
                  grab("dialog-open.png")();
                });
    script.Start();
    std::string folder = serverFolder_, dest = local_;
    ui::OpenFromServer(folder, dest, nullptr, nullptr, nullptr, false, false, nullptr, site_, nullptr, "");
    EXPECT_EQ(script.Failure(), "");
  }
  {
    DialogScript script;
    script.Then("root shown", [&] { return Ready(serverFolder_); }, grab("dialog-save.png"));
    script.Start();
    std::ofstream(local_ + "/report.pdf") << "pdf";
    TStringList files;
    files.Add(local_ + "/report.pdf");
    std::string folder = serverFolder_;
    ui::SaveFilesToServer(folder, nullptr, nullptr, false, &files, site_, nullptr);
    EXPECT_EQ(script.Failure(), "");
  }
  {
    DialogScript script;
    // This dialog is judged by its filled folder box and an idle queue, not by the entries of a
    // file list.
    script.Then("tree shown",
                [&] {
                  auto *d = Shown<ui::TdlgBrowseForServerFolder>();
                  return d && d->edtFolder && !d->edtFolder->text().isEmpty() && QueueIdle();
                },
                grab("dialog-folder.png"));
    script.Start();
    std::string result;
    ui::BrowseForServerFolder(site_, serverFolder_, true, result, nullptr);
    EXPECT_EQ(script.Failure(), "");
  }
}

// The preserve flag goes in as the caller's wish and comes out as what applies. For /l/a/x and
// /l/a/y it turns from true to false, as both lie directly in /l/a; with /l/a/s/y as the second
// file it stays true and the name becomes s/y.
TEST(FileListText, NamesAsTheBoxShowsThem) {
  struct Case {
    const char *name;
    std::vector<std::string> files;
    bool preserve;
    std::string want;
    bool wantPreserve;
  };
  const Case cases[] = {
      {"one file, bare name", {"/l/a/one.txt"}, false, "one.txt", false},
      {"flat, quoted", {"/l/a/x", "/l/a/y"}, true, "\"x\"  \"y\"", false},
      {"sub-folders kept", {"/l/a/x", "/l/a/s/y"}, true, "\"x\"  \"s/y\"", true},
      {"structure not asked", {"/l/a/x", "/l/a/s/y"}, false, "\"x\"  \"y\"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    for (const std::string &f : c.files) list.Add(f);
    // FileListText may change the flag, so it gets a copy and the table row stays constant.
    bool preserve = c.preserve;
    EXPECT_EQ(ui::FileListText(list, preserve), c.want);
    EXPECT_EQ(preserve, c.wantPreserve);
  }
}

}  // namespace
}  // namespace ferlo::test
