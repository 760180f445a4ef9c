// The file dialogs' quick-connect bar, their shortcuts and the folder dialog,
// on Qt's offscreen platform against pyftpdlib and vsftpd: a URL pasted into
// the host box switches the dialog to that server, a wrong password shows
// the server's reply without closing the dialog, no field or log shows the
// password; every action answers its key; the folder dialog shows the tree
// alone and returns the path as typed.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "dialog_script.h"
#include "ftp/browser_fixture.h"
#include "qt_waits.h"
#include "rtl/debug_log.h"
#include "storage/site_store.h"
#include "ui/file_dialogs.h"
#include "ui/message_pump.h"
#include "ui/server_browser.h"

namespace ferlo::test {
namespace {

using ui::TdlgBrowseForServerFileBase;
using ui::TServerBrowser;

constexpr const char *kPassword = "Qc-s3cret";

template <class T>
T *Shown() {
  return dynamic_cast<T *>(QApplication::activeModalWidget());
}

class QuickConnectTest : public BrowserSiteFixture {
 protected:
  void SetUp() override {
    BrowserSiteFixture::SetUp();
    if (HasFatalFailure()) return;
    GlobalOptions().ListViewOptions().DefaultViewStyle = vseDetails;
    GlobalOptions().QuickConnectHistory().Clear();
    GlobalOptions().SaveQuickConnectPasswords = false;
    GlobalOptions().HidePasswords = true;
    pump_ = std::make_unique<ui::TQtMessagePump>();
  }
  void TearDown() override {
    pump_.reset();
    BrowserSiteFixture::TearDown();
  }
  std::unique_ptr<PeerProcess> StartPyftpd() {
    std::ofstream(root_ + "/other.txt") << "other";
    return StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_,
                                 "--user", std::string("bob:") + kPassword, "--auth-failed-delay", "0", "--lifetime",
                                 "120"},
                                unavailable_);
  }
  static TServerBrowser *Browser() { return Shown<ui::TdlgBrowseForServerResource>()->Browser(); }
  // The browser shows a folder holding name, and its site's pool is idle.
  static bool ShowsEntry(const std::string &name) {
    auto *d = Shown<ui::TdlgBrowseForServerResource>();
    TServerBrowser *b = d ? d->Browser() : nullptr;
    if (!b || b->FindItem(name) < 0) return false;
    TSiteInformation *site = b->GetSite();
    auto *server = site ? dynamic_cast<TInternetServer *>(site->Server) : nullptr;
    return server && server->BusyConnectionCount() == 0;
  }
  // Every text a user could read in the dialog, but the password box's.
  static std::string VisibleTexts(QWidget *dialog, QLineEdit *passwordBox) {
    std::string all;
    for (QLineEdit *e : dialog->findChildren<QLineEdit *>())
      if (e != passwordBox) all += e->text().toStdString() + "\n";
    for (QComboBox *c : dialog->findChildren<QComboBox *>())
      for (int i = 0; i < c->count(); ++i) all += c->itemText(i).toStdString() + "\n";
    for (QLabel *l : dialog->findChildren<QLabel *>()) all += l->text().toStdString() + "\n";
    return all;
  }
  static void PasteIntoHost(TdlgBrowseForServerFileBase *d, const std::string &url) {
    QApplication::clipboard()->setText(QString::fromStdString(url));
    d->cbHost->lineEdit()->setFocus();
    d->cbHost->lineEdit()->clear();
    QTest::keyClick(d->cbHost->lineEdit(), Qt::Key_V, Qt::ControlModifier);
  }

  std::unique_ptr<ui::TQtMessagePump> pump_;
};

TEST_F(QuickConnectTest, AURLSwitchesTheServerAndAWrongPasswordShowsTheReplyWithoutClosing) {
  auto peer = StartPyftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  const std::string port = std::to_string(peer->Port());
  const std::string wrongURL = "ftp://bob:wrong-Pw@127.0.0.1:" + port + "/pub/";
  const std::string goodURL = "ftp://bob:" + std::string(kPassword) + "@127.0.0.1:" + port + "/";
  std::vector<TSiteClassInformation *> changes;
  std::string status;
  DialogScript script;
  script
      .Then("shown without a site",
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              return d && d->isVisible() && d->cbHost;
            },
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              // No site: only the bar works, the host box has the focus.
              EXPECT_FALSE(d->pnlToolbar->isEnabled());
              EXPECT_FALSE(d->btnOK->isEnabled());
              EXPECT_TRUE(d->focusWidget() == d->cbHost->lineEdit() || d->focusWidget() == d->cbHost)
                  << d->focusWidget()->objectName().toStdString();
              PasteIntoHost(d, wrongURL);
              // The URL is taken apart into the boxes.
              EXPECT_EQ(d->cbHost->currentText().toStdString(), "127.0.0.1");
              EXPECT_EQ(d->edtPort->value(), peer->Port());
              EXPECT_EQ(d->edtUserName->text().toStdString(), "bob");
              EXPECT_EQ(d->QuickFolder, "/pub/");
              EXPECT_EQ(d->edtPassword->echoMode(), QLineEdit::Password);
              ASSERT_TRUE(d->btnConnect->isEnabled());
              QTest::mouseClick(d->btnConnect, Qt::LeftButton);
            })
      .Then("the server's reply in the status",
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              if (d) status = d->StatusPanel->text().toStdString();
              return d && d->StatusPanel->text().contains("530");
            },
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              EXPECT_TRUE(d->isVisible());
              EXPECT_TRUE(d->btnConnect->isChecked());
              EXPECT_EQ(VisibleTexts(d, d->edtPassword).find("wrong-Pw"), std::string::npos);
              // The history holds no password while Save Password is up.
              ASSERT_EQ(GlobalOptions().QuickConnectHistory().Count(), 1);
              EXPECT_EQ(GlobalOptions().QuickConnectHistory()[0], "ftp://bob@127.0.0.1:" + port + "/pub/");
              // Up again, then the right log-in.
              QTest::mouseClick(d->btnConnect, Qt::LeftButton);
              EXPECT_FALSE(d->btnConnect->isChecked());
              EXPECT_TRUE(d->cbHost->isEnabled());
              QTest::mouseClick(d->btnSavePassword, Qt::LeftButton);
              PasteIntoHost(d, goodURL);
              QTest::keyClick(d->cbHost->lineEdit(), Qt::Key_Return);
            })
      .Then("the other server's files", [&] { return ShowsEntry("other.txt"); },
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              EXPECT_TRUE(d->pnlToolbar->isEnabled());
              EXPECT_FALSE(d->cbHost->isEnabled());
              // Saved with its password, shown masked.
              ASSERT_GE(d->cbHost->count(), 1);
              EXPECT_EQ(d->cbHost->itemText(0).toStdString(), "ftp://bob:***@127.0.0.1:" + port + "/");
              EXPECT_EQ(VisibleTexts(d, d->edtPassword).find(kPassword), std::string::npos);
              QTest::mouseClick(d->btnCancel, Qt::LeftButton);
            });
  script.Start();
  std::string folder, dest;
  EXPECT_FALSE(ui::OpenFromServer(
      folder, dest, nullptr,
      [&](void *, ui::TdlgBrowseForServerResource *, TSiteClassInformation *, TSiteClassInformation *newSite) {
        changes.push_back(newSite);
      },
      nullptr, false, false, nullptr, nullptr, nullptr, ""));
  EXPECT_EQ(script.Failure(), "") << status;
  // Two sites, then none when the dialog went.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_NE(changes[0], nullptr);
  EXPECT_EQ(changes[1], nullptr);
  EXPECT_NE(changes[2], nullptr);
  EXPECT_EQ(changes[3], nullptr);
  EXPECT_TRUE(GlobalOptions().SaveQuickConnectPasswords);
}

TEST_F(QuickConnectTest, EveryActionAnswersItsKeyAndBackspaceGoesUpOnlyFromTheViews) {
  START_VSFTPD_OR_SKIP();
  auto ready = [&](const std::string &folder) {
    return [this, folder] {
      auto *d = Shown<TdlgBrowseForServerFileBase>();
      return d && d->Browser() && d->Browser()->Folder() == folder && d->Browser()->ItemCount() > 0 && QueueIdle();
    };
  };
  auto key = [](int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    auto *d = Shown<TdlgBrowseForServerFileBase>();
    QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : d;
    QTest::keyClick(target, static_cast<Qt::Key>(k), mods);
  };
  int listings = 0;
  DialogScript script;
  script
      .Then("docs shown", ready(serverFolder_ + "docs/"),
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              // The captions and keys of the action list.
              EXPECT_EQ(d->actnRefresh->text().toStdString(), "Refres&h");
              EXPECT_EQ(d->actnCreateFolder->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
              EXPECT_FALSE(d->actnViewStyleThumbnails->isVisible());
              // In the file-name box Backspace edits the text.
              d->edtFileName->setFocus();
              d->edtFileName->setText("ab");
              d->edtFileName->end(false);
              key(Qt::Key_Backspace);
              EXPECT_EQ(d->edtFileName->text().toStdString(), "a");
              EXPECT_EQ(d->Browser()->Folder(), serverFolder_ + "docs/");
              d->Browser()->ListView()->Current()->setFocus();
              key(Qt::Key_Backspace);
            })
      .Then("up to the root", ready(serverFolder_),
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              EXPECT_TRUE(d->actnBrowseBack->isEnabled());
              key(Qt::Key_Left, Qt::AltModifier);
            })
      .Then("back in docs", ready(serverFolder_ + "docs/"), [&] { key(Qt::Key_Right, Qt::AltModifier); })
      .Then("forward to the root", ready(serverFolder_),
            [&] {
              listings = CountCommand("LIST");
              key(Qt::Key_F5);
            })
      .Then("refreshed", [&] { return CountCommand("LIST") > listings && ready(serverFolder_)(); },
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              // From the tree Backspace goes up too.
              d->frmBrowserFrame->TreeView->setFocus();
              d->Browser()->SetFolder(serverFolder_ + "pub/");
            })
      .Then("pub shown", ready(serverFolder_ + "pub/"),
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              d->frmBrowserFrame->TreeView->setFocus();
              key(Qt::Key_Backspace);
            })
      .Then("root from the tree", ready(serverFolder_),
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              d->Browser()->ListView()->Current()->setFocus();
              key(Qt::Key_N, Qt::ControlModifier);
            })
      .Then("a new folder being named",
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              if (!d) return false;
              for (QLineEdit *e : d->Browser()->ListView()->Widget()->findChildren<QLineEdit *>())
                if (e->isVisible()) return true;
              return false;
            },
            [&] {
              auto *d = Shown<TdlgBrowseForServerFileBase>();
              // Enter belongs to the editor now.
              EXPECT_FALSE(d->btnOK->isDefault());
              QLineEdit *editor = nullptr;
              for (QLineEdit *e : d->Browser()->ListView()->Widget()->findChildren<QLineEdit *>())
                if (e->isVisible()) editor = e;
              editor->selectAll();
              QTest::keyClicks(editor, "made");
              QTest::keyClick(editor, Qt::Key_Return);
            })
      .Then("made on the server, the dialog still open",
            [&] {
              return std::filesystem::is_directory(root_ + "/made") && QueueIdle() &&
                     Shown<TdlgBrowseForServerFileBase>() != nullptr;
            },
            [&] { QTest::keyClick(Shown<TdlgBrowseForServerFileBase>(), Qt::Key_Escape); });
  script.Start();
  std::string folder = serverFolder_ + "docs/", dest;
  EXPECT_FALSE(ui::OpenFromServer(folder, dest, nullptr, nullptr, nullptr, false, false, nullptr, site_, nullptr, ""));
  EXPECT_EQ(script.Failure(), "");
}

TEST_F(QuickConnectTest, TheFolderDialogShowsTheTreeAloneAndReturnsThePathAsTyped) {
  START_VSFTPD_OR_SKIP();
  struct Case {
    const char *name;
    bool ok;
    bool keep;
    std::string want;
  };
  const Case cases[] = {
      {"typed path", true, false, "/typed/elsewhere/"},
      {"cancel keeps", false, true, serverFolder_},
      {"cancel clears", false, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DialogScript script;
    script.Then("folder shown",
                [&] {
                  auto *d = Shown<ui::TdlgBrowseForServerFolder>();
                  return d && d->edtFolder && d->edtFolder->text().toStdString() == serverFolder_ && QueueIdle();
                },
                [&] {
                  auto *d = Shown<ui::TdlgBrowseForServerFolder>();
                  EXPECT_EQ(d->windowTitle().toStdString(), "Browse for Folder");
                  EXPECT_FALSE(d->frmBrowserFrame->pnlListView->isVisible());
                  EXPECT_TRUE(d->frmBrowserFrame->TreeView->isVisible());
                  d->edtFolder->setFocus();
                  d->edtFolder->selectAll();
                  QTest::keyClicks(d->edtFolder, "/typed/elsewhere/");
                  QTest::mouseClick(c.ok ? d->btnOK : d->btnCancel, Qt::LeftButton);
                });
    script.Start();
    std::string result;
    EXPECT_EQ(ui::BrowseForServerFolder(site_, serverFolder_, c.keep, result, nullptr), c.ok);
    EXPECT_EQ(script.Failure(), "");
    EXPECT_EQ(result, c.want);
  }
}

}  // namespace
}  // namespace ferlo::test
