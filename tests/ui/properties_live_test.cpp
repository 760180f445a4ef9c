// The properties dialog and the confirmation form over a server browser of a
// site served by vsftpd: the dialog opened by the browser's ShowProperties,
// permissions changed by check boxes and by typing (SITE CHMOD at the server,
// the mode on disk and in the fresh listing), rename, several items with
// different modes, a server that refuses attribute changes, and the delete
// question answered in the real form. Qt's offscreen platform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "ftp/browser_fixture.h"
#include "qt_waits.h"
#include "support/pinned_format.h"
#include "ui/confirm_dialog.h"
#include "ui/message_pump.h"
#include "ui/properties_dialog.h"
#include "ui/server_browser.h"

namespace ferlo::test {
namespace {

namespace fs = std::filesystem;
using ui::TdlgProperties;
using ui::TServerBrowser;

constexpr char kPassword[] = "s3cret";

class NoContainer : public ui::IBrowserContainer {
 public:
  int32_t QueryInterface(const void *, void **) override { return -1; }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  void BrowserDisconnected(ui::TBrowser *) override {}
  ui::TBrowser *GetActiveBrowser() override { return active; }
  ui::TBrowser *GetOppositeBrowser() override { return nullptr; }
  ui::TBrowser *GetCurrentBrowser() override { return active; }
  int32_t GetBrowserCount() override { return active ? 1 : 0; }
  void BrowserChanged(ui::TBrowser *) override {}
  void BrowserFolderChanged(const std::string &) override {}
  ui::TBrowser *active = nullptr;
};

int DiskMode(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

class PropertiesLiveTest : public BrowserSiteFixture {
 protected:
  void SetUp() override {
    BrowserSiteFixture::SetUp();
    if (HasFatalFailure()) return;
    GlobalOptions().ListViewOptions().DefaultViewStyle = vseDetails;
    GlobalOptions().ConfirmationsToHide = 0;
    pump_ = std::make_unique<ui::TQtMessagePump>();
    ui::InstallPropertiesDialog();
  }
  void TearDown() override {
    ui::SetServerPropertiesHook({});
    ui::SetConfirmShownHook({});
    browser_.reset();
    panel_.reset();
    pump_.reset();
    BrowserSiteFixture::TearDown();
  }
  // vsftpd over root_ with three files of known modes. A named user may
  // change modes of the files it owns; the anonymous user never may.
  bool Start(bool named) {
    for (const auto &[name, mode] : {std::pair<const char *, int>{"a.txt", 0644}, {"b.txt", 0644}, {"c.sh", 0755}}) {
      std::ofstream(root_ + "/" + name) << name;
      fs::permissions(root_ + "/" + name, fs::perms(mode));
    }
    std::vector<std::string> argv{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", root_,
                                  "--lifetime", "120"};
    if (named) argv.insert(argv.end(), {"--user", std::string("bob:") + kPassword});
    peer_ = StartPeerIfAvailable(argv, unavailable_);
    if (!peer_) return false;
    site_->Port = peer_->Port();
    if (named) {
      // The peer gave the served folder to its guest user; the files follow.
      struct stat st {};
      if (::stat(root_.c_str(), &st) != 0) return false;
      for (const char *name : {"a.txt", "b.txt", "c.sh"})
        if (::chown((root_ + "/" + name).c_str(), st.st_uid, st.st_gid) != 0) {
          unavailable_ = "cannot give the files to the server's user";
          return false;
        }
      site_->SetUserName("bob");
      site_->SetPassword(kPassword);
      serverFolder_ = "/";
    } else {
      site_->SetAnonymous(true);
      site_->SetPassword("");
      serverFolder_ = root_ + "/";
    }
    panel_ = std::make_unique<QWidget>();
    panel_->resize(700, 360);
    browser_ = std::make_unique<TServerBrowser>(panel_.get());
    browser_->CreateView(&container_, site_->FileName(), panel_.get());
    container_.active = browser_.get();
    browser_->OnFolderShown = [this](ui::TBrowser *) { ++shown_; };
    panel_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(panel_.get()));
    const int before = shown_;
    browser_->SetFolder(serverFolder_);
    return WaitServing([&] { return shown_ > before && browser_->Folder() == serverFolder_ && QueueIdle(); },
                       std::chrono::seconds(20));
  }
  void Select(std::initializer_list<std::string> names) {
    browser_->ListView()->Selection()->clearSelection();
    for (const std::string &n : names) {
      const int i = browser_->FindItem(n);
      ASSERT_GE(i, 0) << n;
      browser_->ListView()->SetSelected(i, true);
      browser_->ListView()->SetFocused(i);
    }
  }
  // Opens the properties of the selection as the browser does; act works on
  // the open dialog. A dialog the test forgot to close fails it.
  void WithProperties(std::function<void(TdlgProperties &)> act) {
    bool ran = false;
    QTimer::singleShot(0, [&] {
      auto *dialog = dynamic_cast<TdlgProperties *>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      ran = true;
      QTimer::singleShot(20000, dialog, [dialog] {
        ADD_FAILURE() << "the dialog was never closed";
        dialog->done(ui::mrCancel);
      });
      act(*dialog);
    });
    browser_->ShowProperties();
    EXPECT_TRUE(ran) << "no dialog was shown";
  }
  // The listing's mode of an item, -1 when it is not shown.
  int ListedMode(const std::string &name) {
    const int i = browser_->FindItem(name);
    const TFolderEntry *e = i >= 0 ? browser_->ItemEntry(i) : nullptr;
    return e ? ui::AttributesToChmod(e->Attributes) : -1;
  }
  // The queue is done, and a fresh listing of the folder satisfies done.
  template <class F>
  bool WaitView(F &&done) {
    if (!WaitServing([&] { return QueueIdle(); }, std::chrono::seconds(20))) return false;
    const int before = shown_;
    browser_->Refresh();
    return WaitServing([&] { return shown_ > before && QueueIdle() && done(); }, std::chrono::seconds(20));
  }
  static void Uncheck(TdlgProperties &d, TItemAttribute a) {
    QCheckBox *box = d.CheckBoxFor(a);
    while (box->checkState() != Qt::Unchecked) QTest::mouseClick(box, Qt::LeftButton);
  }

  PinnedFormatSettings pinned_;
  NoContainer container_;
  std::unique_ptr<ui::TQtMessagePump> pump_;
  std::unique_ptr<QWidget> panel_;
  std::unique_ptr<TServerBrowser> browser_;
  int shown_ = 0;
};

#define START_OR_SKIP(named) \
  if (!Start(named)) GTEST_SKIP() << unavailable_

TEST_F(PropertiesLiveTest, PermissionsByCheckBoxesAndByTyping) {
  START_OR_SKIP(true);
  EXPECT_EQ(ListedMode("a.txt"), 644);

  // By check boxes: group and everyone lose read.
  Select({"a.txt"});
  std::string chmodShown;
  WithProperties([&](TdlgProperties &d) {
    EXPECT_EQ(d.edtCHMOD->text(), "644");
    EXPECT_EQ(d.edtLocation->text().toStdString(), serverFolder_);
    Uncheck(d, iaGroupRead);
    Uncheck(d, iaAllRead);
    chmodShown = d.edtCHMOD->text().toStdString();
    QTest::mouseClick(d.btnOK, Qt::LeftButton);
  });
  EXPECT_EQ(chmodShown, "600");
  ASSERT_TRUE(WaitView([&] { return ListedMode("a.txt") == 600; })) << ListedMode("a.txt");
  EXPECT_EQ(CountCommand("SITE CHMOD 600"), 1);
  EXPECT_EQ(DiskMode(root_ + "/a.txt"), 0600);
  EXPECT_EQ(DiskMode(root_ + "/b.txt"), 0644) << "only the selected item";

  // By typing 600.
  Select({"b.txt"});
  WithProperties([&](TdlgProperties &d) {
    d.edtCHMOD->selectAll();
    QTest::keyClicks(d.edtCHMOD, "600");
    EXPECT_FALSE(d.CheckBoxFor(iaGroupRead)->isChecked());
    QTest::keyClick(d.edtCHMOD, Qt::Key_Return);
  });
  ASSERT_TRUE(WaitView([&] { return ListedMode("b.txt") == 600; })) << ListedMode("b.txt");
  EXPECT_EQ(CountCommand("SITE CHMOD 600"), 2);
  EXPECT_EQ(DiskMode(root_ + "/b.txt"), 0600);

  // A bad number: refused with its hint, nothing queued.
  Select({"c.sh"});
  WithProperties([&](TdlgProperties &d) {
    d.edtCHMOD->selectAll();
    QTest::keyClicks(d.edtCHMOD, "9");
    QTest::mouseClick(d.btnOK, Qt::LeftButton);
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(d.lblCHMODHint->isVisibleTo(&d));
    QTest::mouseClick(d.btnCancel, Qt::LeftButton);
  });
  EXPECT_EQ(CountCommand("SITE CHMOD"), 2);
  EXPECT_EQ(DiskMode(root_ + "/c.sh"), 0755);
}

TEST_F(PropertiesLiveTest, RenameThroughTheDialog) {
  START_OR_SKIP(true);
  Select({"a.txt"});
  WithProperties([&](TdlgProperties &d) {
    d.edtName->selectAll();
    QTest::keyClicks(d.edtName, "renamed.txt");
    QTest::mouseClick(d.btnOK, Qt::LeftButton);
  });
  ASSERT_TRUE(WaitView([&] { return browser_->FindItem("renamed.txt") >= 0 && browser_->FindItem("a.txt") < 0; }));
  EXPECT_EQ(CountCommand("RNFR /a.txt"), 1);
  EXPECT_EQ(CountCommand("RNTO /renamed.txt"), 1);
  EXPECT_EQ(CountCommand("SITE CHMOD"), 0) << "the name alone";
  EXPECT_TRUE(fs::exists(root_ + "/renamed.txt"));
}

TEST_F(PropertiesLiveTest, SeveralItemsChangeOnlyWhatTheUserTouched) {
  START_OR_SKIP(true);
  Select({"a.txt", "c.sh"});
  WithProperties([&](TdlgProperties &d) {
    EXPECT_EQ(d.edtName->text(), "2 Files, 0 Folders");
    EXPECT_EQ(d.CheckBoxFor(iaOwnerExecute)->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(d.CheckBoxFor(iaAllRead)->checkState(), Qt::Checked);
    EXPECT_EQ(d.edtCHMOD->text(), "");
    Uncheck(d, iaAllRead);
    QTest::mouseClick(d.btnOK, Qt::LeftButton);
  });
  ASSERT_TRUE(WaitView([&] { return ListedMode("a.txt") == 640 && ListedMode("c.sh") == 751; }))
      << ListedMode("a.txt") << " " << ListedMode("c.sh");
  EXPECT_EQ(DiskMode(root_ + "/a.txt"), 0640);
  EXPECT_EQ(DiskMode(root_ + "/c.sh"), 0751);
  EXPECT_EQ(DiskMode(root_ + "/b.txt"), 0644);
  // The user's selection is as it was.
  EXPECT_EQ(browser_->SelectedItems().size(), 2u);
}

TEST_F(PropertiesLiveTest, AServerThatRefusesAttributeChanges) {
  // Anonymous users of vsftpd may never change modes.
  START_OR_SKIP(false);
  std::atomic<int> handed{0};
  // The container's own log handler keeps hearing the server meanwhile.
  browser_->SetLogHandler([&](TInternetServer *, TSocketConnection *, const std::string &, TLogInfoType) {
    ++handed;
  });
  Select({"a.txt"});
  std::string chmodAfter, shown;
  bool groupReadAfter = true;
  WithProperties([&](TdlgProperties &d) {
    Uncheck(d, iaGroupRead);
    QTest::mouseClick(d.btnApply, Qt::LeftButton);
    // Each error line of the run is shown in turn (the server's "500" first):
    // the run's own verdict comes last.
    EXPECT_TRUE(WaitServing(
        [&] {
          return d.lblServerError->isVisibleTo(&d) &&
                 d.lblServerError->text().contains("Server does not support attribute modifications");
        },
        std::chrono::seconds(20)));
    shown = d.lblServerError->text().toStdString();
    chmodAfter = d.edtCHMOD->text().toStdString();
    groupReadAfter = d.CheckBoxFor(iaGroupRead)->isChecked();
    QTest::mouseClick(d.btnCancel, Qt::LeftButton);
  });
  EXPECT_NE(shown.find("Server does not support attribute modifications"), std::string::npos) << shown;
  EXPECT_EQ(chmodAfter, "604") << "the dialog keeps what the user set";
  EXPECT_FALSE(groupReadAfter);
  EXPECT_EQ(DiskMode(root_ + "/a.txt"), 0644);
  EXPECT_TRUE(site_->Unsupported(ufCHMOD));
  EXPECT_GT(handed, 0);
  // The dialog gone, the handler goes on hearing the server.
  const int before = handed;
  browser_->Refresh();
  ASSERT_TRUE(WaitServing([&] { return handed > before; }, std::chrono::seconds(20)));
}

TEST_F(PropertiesLiveTest, TheDeleteQuestionIsAskedInTheConfirmationForm) {
  START_OR_SKIP(true);
  Select({"b.txt"});
  QString text;
  ui::SetConfirmShownHook([&](ui::TfrmConfirm &form) {
    text = form.lblText->text();
    // The default button is No; the countdown is not for deletions.
    EXPECT_TRUE(form.DefaultButton()->text() == "&No");
    QTest::mouseClick(form.Buttons.at(0), Qt::LeftButton);
  });
  browser_->DeleteSelection();
  EXPECT_EQ(text, "Are you sure you want to delete \"b.txt\"?");
  ASSERT_TRUE(WaitView([&] { return browser_->FindItem("b.txt") < 0; }));
  EXPECT_FALSE(fs::exists(root_ + "/b.txt"));
}

}  // namespace
}  // namespace ferlo::test
