// The server browser over folders served by vsftpd and pyftpdlib: every
// change it makes is a queue item of the site's queue, seen at the server as
// commands and in its files; folders come back through the folder-ready
// message. Driven with QTest on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QDropEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ftp/browser_fixture.h"
#include "platform/hooks.h"
#include "qt_waits.h"
#include "storage/site_information_items.h"
#include "support/pinned_format.h"
#include "ui/confirm.h"
#include "ui/entries_codec.h"
#include "ui/folder_model.h"
#include "ui/message_pump.h"
#include "ui/server_browser.h"

namespace ferlo::test {
namespace {

namespace fs = std::filesystem;
using ui::TServerBrowser;

class OneBrowserContainer : public ui::IBrowserContainer {
 public:
  int32_t QueryInterface(const void*, void**) override { return -1; }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  void BrowserDisconnected(ui::TBrowser*) override { ++disconnected; }
  ui::TBrowser* GetActiveBrowser() override { return active; }
  ui::TBrowser* GetOppositeBrowser() override { return nullptr; }
  ui::TBrowser* GetCurrentBrowser() override { return active; }
  int32_t GetBrowserCount() override { return active ? 1 : 0; }
  void BrowserChanged(ui::TBrowser*) override {}
  void BrowserFolderChanged(const std::string& path) override { folders.push_back(path); }
  ui::TBrowser* active = nullptr;
  int disconnected = 0;
  std::vector<std::string> folders;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

enum TPeer { kVsftpd, kPyftpd };

class ServerBrowserTest : public BrowserSiteFixture, public ::testing::WithParamInterface<TPeer> {
 protected:
  void SetUp() override {
    BrowserSiteFixture::SetUp();
    if (HasFatalFailure()) return;
    GlobalOptions().ShowListViewSizesInBytes = true;
    GlobalOptions().ShowStatusBarSizesInBytes = true;
    GlobalOptions().ListViewOptions().DefaultViewStyle = vseDetails;
    GlobalOptions().ListViewOptions().AutoSizeColumns = false;
    GlobalOptions().SetDefaultServerColumnIndexes(std::string("\x03\x04\x05\x06", 4));
    GlobalOptions().ConfirmationsToHide = 0;
    pump_ = std::make_unique<ui::TQtMessagePump>();
    ui::SetConfirmAnswerHook([this](const ui::TConfirmQuestion& q) {
      questions_.push_back(q);
      return answer_;
    });
    savedBox_ = platform::SetMessageBoxHook([this](const std::string& text, const std::string& caption, uint32_t) {
      boxes_.push_back(caption + "|" + text);
      return boxAnswer_;
    });
    local_ = dir_ / "local";
    fs::create_directory(local_);
  }
  void TearDown() override {
    browser_.reset();
    panel_.reset();
    pump_.reset();
    ui::SetConfirmAnswerHook({});
    platform::SetMessageBoxHook(savedBox_);
    BrowserSiteFixture::TearDown();
  }
  // The served tree: files of known sizes and dates, three levels of folders.
  void MakeTree() {
    WriteFile(root_ + "/alpha.txt", "alpha");
    WriteFile(root_ + "/Beta.bin", std::string(1048576, 'b'));
    WriteFile(root_ + "/gamma.doc", std::string(3000, 'g'));
    fs::create_directories(root_ + "/one/two/three");
    WriteFile(root_ + "/one/two/three/deep.txt", "deep");
    fs::create_directory(root_ + "/docs");
    WriteFile(root_ + "/docs/readme.md", "# readme");
    // Dates a day apart: Beta oldest, alpha newest.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(root_ + "/Beta.bin", now - std::chrono::hours(72));
    fs::last_write_time(root_ + "/gamma.doc", now - std::chrono::hours(48));
    fs::last_write_time(root_ + "/alpha.txt", now - std::chrono::hours(24));
  }
  bool Start(TPeer peer, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{FERLO_PYTHON};
    if (peer == kPyftpd)
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", root_, "--user",
                               "tester:secret", "--lifetime", "120"});
    else
      argv.insert(argv.end(),
                  {std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", root_, "--lifetime", "120"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer_ = StartPeerIfAvailable(argv, unavailable_);
    if (!peer_) return false;
    site_->Port = peer_->Port();
    if (peer == kPyftpd) {
      site_->SetAnonymous(false);
      site_->SetUserName("tester");
      site_->SetPassword("secret");
    } else {
      site_->SetAnonymous(true);
      site_->SetPassword("");
    }
    // vsftpd's test mode is not chrooted: the served folder by its real path.
    serverFolder_ = peer == kVsftpd ? root_ + "/" : "/";
    MakeBrowser();
    return true;
  }
  void MakeBrowser() {
    panel_ = std::make_unique<QWidget>();
    panel_->resize(760, 380);
    browser_ = std::make_unique<TServerBrowser>(panel_.get());
    browser_->CreateView(&container_, site_->FileName(), panel_.get());
    container_.active = browser_.get();
    browser_->OnFolderShown = [this](ui::TBrowser*) { ++shown_; };
    panel_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(panel_.get()));
  }
  // Shows a folder and waits until it is filled and the queue is idle again.
  bool Show(const std::string& folder) {
    const int before = shown_;
    browser_->SetFolder(folder);
    return WaitShown(folder, before);
  }
  bool WaitShown(const std::string& folder, int before) {
    return WaitServing([&] { return shown_ > before && browser_->Folder() == folder && QueueIdle(); },
                       std::chrono::seconds(20));
  }
  // The queue finished what the browser submitted and the view was filled
  // again with the fresh listing that shows done().
  // The server saw one more command starting with prefix, the queue is idle
  // and the view shows done() after the listing that follows.
  template <class F>
  bool WaitView(const std::string& prefix, int before, F&& done) {
    if (!WaitServing([&] { return CountCommand(prefix) > before && QueueIdle(); }, std::chrono::seconds(20)))
      return false;
    // What the dialogs' interface does when the run ends (the user's F5 here).
    browser_->Refresh();
    return WaitServing([&] { return QueueIdle() && done(); }, std::chrono::seconds(20));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (int i = 0; i < browser_->ItemCount(); ++i) out.push_back(browser_->GetItemName(i));
    return out;
  }
  std::string Text(int row, int column) {
    const auto* m = browser_->ListView()->Model();
    return m->data(m->index(row, column)).toString().toStdString();
  }
  void Select(std::initializer_list<std::string> names) {
    browser_->ListView()->Selection()->clearSelection();
    for (const std::string& n : names) {
      const int i = browser_->FindItem(n);
      ASSERT_GE(i, 0) << n;
      browser_->ListView()->SetSelected(i, true);
      browser_->ListView()->SetFocused(i);
    }
  }
  bool HasName(const std::string& name) { return browser_->FindItem(name) >= 0; }
  // Types a name into the item's in-place editor and presses Enter.
  bool EditFocused(const QString& text) {
    QAbstractItemView* v = browser_->ListView()->Current();
    const QModelIndex index = browser_->ListView()->Model()->index(browser_->ListView()->Focused(), 0);
    auto* editor = qobject_cast<QLineEdit*>(v->indexWidget(index));
    if (!editor) return false;
    editor->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    return true;
  }
  void Drop(const QMimeData* data, const QPoint& at, Qt::DropAction action) {
    // As a drag arrives: it enters, moves to the point and is dropped.
    QWidget* viewport = browser_->ListView()->Current()->viewport();
    QDragEnterEvent enter(at, action | Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &enter);
    QDragMoveEvent move(at, action | Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &move);
    QDropEvent drop(QPointF(at), action | Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &drop);
  }
  QPoint Centre(int row) {
    QAbstractItemView* v = browser_->ListView()->Current();
    v->doItemsLayout();
    return v->visualRect(browser_->ListView()->Model()->index(row, 0)).center();
  }

  PinnedFormatSettings pinned_;
  OneBrowserContainer container_;
  std::unique_ptr<ui::TQtMessagePump> pump_;
  std::unique_ptr<QWidget> panel_;
  std::unique_ptr<TServerBrowser> browser_;
  std::vector<ui::TConfirmQuestion> questions_;
  std::vector<std::string> boxes_;
  int answer_ = ui::mrYes;
  int boxAnswer_ = platform::IDYES;
  platform::MessageBoxHook savedBox_;
  std::string local_;
  int shown_ = 0;
};

#define START_OR_SKIP(...) \
  if (!Start(__VA_ARGS__)) GTEST_SKIP() << unavailable_

// Three levels down and back up; each way up selects the folder left.
TEST_P(ServerBrowserTest, NavigatesDownAndUpSortsAndKeepsHistory) {
  MakeTree();
  START_OR_SKIP(GetParam());
  ASSERT_TRUE(Show(serverFolder_));
  EXPECT_EQ(Names(), (std::vector<std::string>{"docs", "one", "alpha.txt", "Beta.bin", "gamma.doc"}));
  EXPECT_EQ(browser_->ListView()->Model()->headerData(1, Qt::Horizontal).toString(), "Size");
  EXPECT_EQ(browser_->ListView()->Model()->headerData(2, Qt::Horizontal).toString(), "Type");
  EXPECT_EQ(browser_->ListView()->Model()->headerData(4, Qt::Horizontal).toString(), "Attributes");
  EXPECT_EQ(Text(0, 2), "File Folder");
  EXPECT_EQ(Text(0, 1), "") << "folders show no size";
  EXPECT_EQ(Text(3, 1), "1,048,576");
  EXPECT_EQ(Text(3, 4).size(), 9u) << "the permissions without the type letter";

  // Down three levels by opening each folder, as a double click does.
  std::string path = serverFolder_;
  for (const char* name : {"one", "two", "three"}) {
    const int before = shown_;
    browser_->OpenItem(browser_->FindItem(name), daDefault, "");
    path += std::string(name) + "/";
    ASSERT_TRUE(WaitShown(path, before)) << path;
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"deep.txt"});
  EXPECT_EQ(browser_->History().Count(), 4);
  // Up again: the folder we came from is the selected item.
  for (const char* name : {"three", "two", "one"}) {
    const int before = shown_;
    browser_->GoUp();
    path = path.substr(0, path.size() - std::string(name).size() - 1);
    ASSERT_TRUE(WaitShown(path, before)) << path;
    const int focused = browser_->ListView()->Focused();
    ASSERT_GE(focused, 0);
    EXPECT_EQ(browser_->GetItemName(focused), name);
    EXPECT_TRUE(browser_->ListView()->IsSelected(focused));
  }
  EXPECT_EQ(browser_->Folder(), serverFolder_);
  // Back in history: to three's parent chain again, answered from the cache.
  const int before = shown_;
  browser_->GoBack();
  ASSERT_TRUE(WaitShown(serverFolder_ + "one/", before));

  // Sorting by column click: name, size and date, both ways; folders stay
  // before the files ascending and after them descending.
  ASSERT_TRUE(Show(serverFolder_));
  QHeaderView* header = browser_->ListView()->Details()->header();
  struct {
    int section;
    int32_t sortValue;
    std::vector<std::string> names;
  } const clicks[] = {
      {1, 2, {"docs", "one", "alpha.txt", "gamma.doc", "Beta.bin"}},
      {1, -2, {"Beta.bin", "gamma.doc", "alpha.txt", "one", "docs"}},
      {3, 4, {"docs", "one", "Beta.bin", "gamma.doc", "alpha.txt"}},
      {3, -4, {"alpha.txt", "gamma.doc", "Beta.bin", "one", "docs"}},
      {0, 1, {"docs", "one", "alpha.txt", "Beta.bin", "gamma.doc"}},
      {0, -1, {"gamma.doc", "Beta.bin", "alpha.txt", "one", "docs"}},
  };
  for (const auto& c : clicks) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(c.section) + header->sectionSize(c.section) / 2,
                             header->height() / 2));
    EXPECT_EQ(browser_->SortColumn(), c.sortValue);
    EXPECT_EQ(Names(), c.names) << "sort " << c.sortValue;
    EXPECT_EQ(header->sortIndicatorSection(), c.section);
  }
  browser_->SetSortColumn(1);
  // The selection follows its items through a sort.
  Select({"gamma.doc"});
  browser_->SetSortColumn(-2);
  EXPECT_EQ(browser_->GetItemName(browser_->SelectedItems().at(0)), "gamma.doc");
  EXPECT_EQ(browser_->GetItemName(browser_->ListView()->Focused()), "gamma.doc");
}

// Rename in place, create and delete a folder: RNFR/RNTO, MKD and RMD at the
// server, the view filled again from the fresh listing.
TEST_P(ServerBrowserTest, RenameCreateAndDeleteThroughTheQueue) {
  MakeTree();
  START_OR_SKIP(GetParam());
  ASSERT_TRUE(Show(serverFolder_));
  Select({"alpha.txt"});
  browser_->RenameFocused();
  ASSERT_TRUE(EditFocused("omega.txt"));
  ASSERT_TRUE(WaitView("RNTO", 0, [&] { return HasName("omega.txt") && !HasName("alpha.txt"); }));
  EXPECT_EQ(CountCommand("RNFR " + serverFolder_ + "alpha.txt"), 1);
  EXPECT_EQ(CountCommand("RNTO " + serverFolder_ + "omega.txt"), 1);
  EXPECT_EQ(ReadFile(root_ + "/omega.txt"), "alpha");

  // A new folder: named in place, MKD, shown after the listing.
  fs::create_directory(root_ + "/New Folder");
  fs::create_directory(root_ + "/New Folder (2)");
  WriteFile(root_ + "/New Folder (3).txt", "");
  browser_->Refresh();
  ASSERT_TRUE(WaitView("LIST", CountCommand("LIST"), [&] { return HasName("New Folder (2)"); }));
  browser_->NewFolder();
  const int row = browser_->ListView()->Focused();
  ASSERT_GE(row, 0);
  EXPECT_EQ(browser_->ItemEntry(row), nullptr) << "the item being named has no entry";
  EXPECT_EQ(browser_->GetItemName(row), "New Folder (3)");
  ASSERT_TRUE(EditFocused("made"));
  ASSERT_TRUE(WaitView("MKD", 0, [&] { return HasName("made") && browser_->ItemEntry(browser_->FindItem("made")); }));
  EXPECT_EQ(CountCommand("MKD"), 1);
  EXPECT_TRUE(fs::is_directory(root_ + "/made"));

  // Escape on a new folder's editor takes the item away again.
  const int count = browser_->ItemCount();
  browser_->NewFolder();
  {
    QAbstractItemView* v = browser_->ListView()->Current();
    auto* editor = qobject_cast<QLineEdit*>(
        v->indexWidget(browser_->ListView()->Model()->index(browser_->ListView()->Focused(), 0)));
    ASSERT_NE(editor, nullptr);
    QTest::keyClick(editor, Qt::Key_Escape);
  }
  EXPECT_EQ(browser_->ItemCount(), count);

  // Delete: No frees the item, Yes removes the folder.
  Select({"made"});
  answer_ = ui::mrNo;
  int pendingBefore;
  {
    TCollectionLock l(manager_->PendingItems());
    pendingBefore = manager_->PendingItems().Count();
  }
  browser_->DeleteSelection();
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0].Caption, "Confirm Folder Delete");
  EXPECT_EQ(questions_[0].Text, "Are you sure you want to delete the folder \"made\" and all its contents?");
  EXPECT_EQ(questions_[0].Kind, cmDelete);
  EXPECT_EQ(questions_[0].DefaultResult, ui::mrNo);
  EXPECT_EQ(questions_[0].Buttons, (std::vector<int>{ui::mrYes, ui::mrNo}));
  {
    TCollectionLock l(manager_->PendingItems());
    EXPECT_EQ(manager_->PendingItems().Count(), pendingBefore) << "No leaves nothing queued";
  }
  answer_ = ui::mrYes;
  browser_->DeleteSelection();
  ASSERT_TRUE(WaitView("RMD", 0, [&] { return !HasName("made"); }));
  EXPECT_EQ(CountCommand("RMD"), 1);
  EXPECT_FALSE(fs::exists(root_ + "/made"));

  // One file and several items ask their own questions; a hidden kind none.
  Select({"omega.txt"});
  answer_ = ui::mrNo;
  browser_->DeleteSelection();
  EXPECT_EQ(questions_.back().Caption, "Confirm File Delete");
  EXPECT_EQ(questions_.back().Text, "Are you sure you want to delete \"omega.txt\"?");
  Select({"omega.txt", "gamma.doc"});
  browser_->DeleteSelection();
  EXPECT_EQ(questions_.back().Caption, "Confirm Multiple File Delete");
  EXPECT_EQ(questions_.back().Text, "Are you sure you want to delete these 2 items?");
  const size_t asked = questions_.size();
  GlobalOptions().ConfirmationsToHide = 1u << cmDelete;
  Select({"gamma.doc"});
  browser_->DeleteSelection();
  EXPECT_EQ(questions_.size(), asked) << "a hidden confirmation answers Yes unasked";
  ASSERT_TRUE(WaitView("DELE", 0, [&] { return !HasName("gamma.doc"); }));
  EXPECT_FALSE(fs::exists(root_ + "/gamma.doc"));
  EXPECT_TRUE(fs::exists(root_ + "/omega.txt"));
}

// Two local files dropped on a folder of the view are uploaded into it; a
// file dragged out to a local folder is downloaded, both byte-exact.
TEST_P(ServerBrowserTest, DropLocalFilesOnAFolderAndDragAFileOut) {
  MakeTree();
  START_OR_SKIP(GetParam());
  ASSERT_TRUE(Show(serverFolder_));
  std::string a(70001, '\0'), b;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7 + 3);
  b = "second file\r\nwith CRLF\n";
  WriteFile(local_ + "/up1.bin", a);
  WriteFile(local_ + "/up2.dat", b);
  QMimeData uris;
  uris.setUrls({QUrl::fromLocalFile(QString::fromStdString(local_ + "/up1.bin")),
                QUrl::fromLocalFile(QString::fromStdString(local_ + "/up2.dat")),
                QUrl::fromLocalFile(QString::fromStdString(local_ + "/missing.bin"))});
  Drop(&uris, Centre(browser_->FindItem("docs")), Qt::CopyAction);
  EXPECT_EQ(browser_->LastSubmitted().size(), 2u);
  ASSERT_TRUE(WaitServing([&] { return QueueIdle() && fs::exists(root_ + "/docs/up2.dat") && fs::exists(root_ + "/docs/up1.bin") && fs::file_size(root_ + "/docs/up1.bin") == a.size(); }, std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(root_ + "/docs/up1.bin"), a);
  EXPECT_EQ(ReadFile(root_ + "/docs/up2.dat"), b);
  EXPECT_TRUE(questions_.empty()) << "a copy asks nothing";
  EXPECT_TRUE(fs::exists(local_ + "/up1.bin")) << "a copy keeps the source";

  // Out: the drag's data offers the entries; a local folder view of the
  // library tells the queue its folder.
  Select({"Beta.bin"});
  std::unique_ptr<QMimeData> data(browser_->GetCopyDataObject());
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->hasFormat(ui::FolderEntriesMimeType));
  ui::TFolderEntriesDataStore store;
  const QByteArray bytes = data->data(ui::FolderEntriesMimeType);
  ASSERT_TRUE(ui::TFolderEntriesDataStore::Decode(std::string_view(bytes.constData(), bytes.size()), store));
  ASSERT_EQ(store.Count(), 1);
  EXPECT_EQ(store.GetEntry(0).Name, "Beta.bin");
  EXPECT_EQ(store.GetEntry(0).Size, 1048576);
  EXPECT_EQ(store.Folder, serverFolder_);
  EXPECT_EQ(store.SiteFile, site_->FileName());
  ui::TDragInfo info = ui::DragInfoFromMimeData(data.get());
  info.Effect = Qt::CopyAction;
  info.Dropped = true;
  browser_->DownloadEntries(info, local_ + "/");
  ASSERT_TRUE(WaitServing([&] { return QueueIdle() && fs::exists(local_ + "/Beta.bin") && fs::file_size(local_ + "/Beta.bin") == 1048576; }, std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(local_ + "/Beta.bin"), ReadFile(root_ + "/Beta.bin"));

  // A desktop file manager asks for file URLs: it gets them once the queue
  // fetched the files into a folder of their own.
  Select({"alpha.txt"});
  std::unique_ptr<QMimeData> out(browser_->GetCopyDataObject());
  auto* own = dynamic_cast<ui::TServerMimeData*>(out.get());
  ASSERT_NE(own, nullptr);
  own->RequestLocalFiles = true;
  const QList<QUrl> urls = out->urls();
  ASSERT_EQ(urls.size(), 1);
  ASSERT_TRUE(urls[0].isLocalFile());
  EXPECT_EQ(ReadFile(urls[0].toLocalFile().toStdString()), "alpha");
  ASSERT_TRUE(WaitServing([&] { return QueueIdle(); }));

  // Server items dropped on their own folder are refused; on a sub-folder
  // they move there after the move question (a rename on the same site).
  Select({"alpha.txt"});
  std::unique_ptr<QMimeData> self(browser_->GetCopyDataObject());
  ui::TDragInfo back = ui::DragInfoFromMimeData(self.get());
  back.Effect = Qt::MoveAction;
  back.Dropped = true;
  browser_->DropOnView(back);
  EXPECT_EQ(back.Effect, Qt::IgnoreAction);
  Drop(self.get(), Centre(browser_->FindItem("docs")), Qt::MoveAction);
  ASSERT_FALSE(questions_.empty());
  EXPECT_EQ(questions_.back().Caption, "Confirm");
  EXPECT_EQ(questions_.back().Kind, cmMove);
  ASSERT_TRUE(WaitServing([&] { return QueueIdle() && fs::exists(root_ + "/docs/alpha.txt"); }, std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(root_ + "/alpha.txt"));
  EXPECT_EQ(ReadFile(root_ + "/docs/alpha.txt"), "alpha");
}

// Cases that one server shows as well as the other: vsftpd's.
class ServerBrowserCases : public ServerBrowserTest {};

// A name that is not UTF-8 is shown escaped, renamed in place and downloaded
// under its own bytes.
TEST_P(ServerBrowserCases, NamesThatAreNotUtf8) {
  const std::string latin1 = "caf\xE9.bin", renamed = "caf\xE9-2.bin";
  WriteFile(root_ + "/" + latin1, "bytes of a latin-1 name");
  WriteFile(root_ + "/back\\slash.txt", "b");
  START_OR_SKIP(GetParam());
  ASSERT_TRUE(Show(serverFolder_));
  const int row = browser_->FindItem(latin1);
  ASSERT_GE(row, 0);
  EXPECT_EQ(Text(row, 0), "caf\\xE9.bin");
  EXPECT_EQ(Text(browser_->FindItem("back\\slash.txt"), 0), "back\\slash.txt") << "UTF-8 names stand as they are";
  EXPECT_EQ(ui::NameFromDisplay(QString::fromStdString(Text(row, 0))), latin1);

  Select({latin1});
  browser_->DownloadSelection(false, local_);
  ASSERT_TRUE(WaitServing([&] { return QueueIdle() && fs::exists(local_ + "/" + latin1); }, std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(local_ + "/" + latin1), "bytes of a latin-1 name");

  Select({latin1});
  browser_->RenameFocused();
  ASSERT_TRUE(EditFocused("caf\\xE9-2.bin"));
  ASSERT_TRUE(WaitView("RNTO", 0, [&] { return HasName(renamed); }));
  EXPECT_TRUE(fs::exists(root_ + "/" + renamed));
  EXPECT_FALSE(fs::exists(root_ + "/" + latin1));
  // What the properties dialog calls.
  EXPECT_TRUE(browser_->RenameItem(renamed, latin1));
  EXPECT_FALSE(browser_->RenameItem("no such item", "x"));
  ASSERT_TRUE(WaitServing([&] { return QueueIdle() && fs::exists(root_ + "/" + latin1); }, std::chrono::seconds(20)));
}

// On pyftpdlib, which lists dot files (vsftpd hides them) and closes on
// request during a listing.
class ServerBrowserOnPyftpdlib : public ServerBrowserTest {};

// Masks, hidden dot files, the column kinds, the Ext column's captions and
// renames, sorting by size past 4 GiB and the kept selection.
TEST_P(ServerBrowserOnPyftpdlib, MasksColumnsSortingAndRefresh) {
  WriteFile(root_ + "/report.txt", "r");
  WriteFile(root_ + "/letter.doc", "l");
  WriteFile(root_ + "/small.bin", std::string(1024, 's'));
  WriteFile(root_ + "/.profile", "p");
  fs::create_directory(root_ + "/.git");
  fs::create_directory(root_ + "/sub");
  {
    std::ofstream(root_ + "/big.iso").flush();
    fs::resize_file(root_ + "/big.iso", 3LL << 30);
  }
  START_OR_SKIP(GetParam());
  ASSERT_TRUE(Show(serverFolder_));
  EXPECT_TRUE(HasName(".profile"));
  EXPECT_TRUE(HasName(".git"));

  struct {
    std::string mask;
    std::vector<std::string> names;
  } const masks[] = {
      {"*.txt;*.doc", {".git", "sub", "letter.doc", "report.txt"}},
      {"*.*;*.txt", {".git", "sub", ".profile", "big.iso", "letter.doc", "report.txt", "small.bin"}},
      {"", {".git", "sub", ".profile", "big.iso", "letter.doc", "report.txt", "small.bin"}},
  };
  for (const auto& m : masks) {
    browser_->SetMask(m.mask);
    EXPECT_EQ(Names(), m.names) << m.mask;
  }
  EXPECT_EQ(browser_->Panel(0)->text().toStdString(), "*.*");
  site_->SetHideDotFilesOverRidden(true);
  site_->SetHideDotFiles(true);
  browser_->SetMask("*");
  EXPECT_EQ(Names(), (std::vector<std::string>{"sub", "big.iso", "letter.doc", "report.txt", "small.bin"}));

  // Size: column 2 of the default kinds; a second click turns the order.
  browser_->ColumnClicked(1);
  EXPECT_EQ(browser_->SortColumn(), 2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"sub", "letter.doc", "report.txt", "small.bin", "big.iso"}));
  browser_->ColumnClicked(1);
  EXPECT_EQ(browser_->SortColumn(), -2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"big.iso", "small.bin", "report.txt", "letter.doc", "sub"}))
      << "descending, the folders come last";
  browser_->ColumnClicked(1);
  EXPECT_EQ(browser_->SortColumn(), 2);

  // A refresh keeps the selected and focused items, the Ext column shown.
  browser_->SetColumnKinds({ui::ckExt, ui::ckSize});
  EXPECT_TRUE(browser_->ExtColumnShown());
  EXPECT_EQ(browser_->ListView()->Model()->headerData(1, Qt::Horizontal).toString(), "Ext");
  const int report = browser_->FindItem("report.txt");
  EXPECT_EQ(Text(report, 0), "report");
  EXPECT_EQ(Text(report, 1), "txt");
  EXPECT_EQ(Text(browser_->FindItem("sub"), 1), "") << "folders have no extension";
  Select({"small.bin", "report.txt"});
  const int before = shown_;
  browser_->Refresh();
  ASSERT_TRUE(WaitShown(serverFolder_, before));
  std::vector<std::string> selected;
  for (int i : browser_->SelectedItems()) selected.push_back(browser_->GetItemName(i));
  EXPECT_EQ(selected, (std::vector<std::string>{"small.bin", "report.txt"})) << "sorted by the Ext column now";
  EXPECT_EQ(browser_->GetItemName(browser_->ListView()->Focused()), "report.txt");
  EXPECT_EQ(browser_->SizeSelected(), 1025);

  // Renaming with the Ext column: the editor holds the name only.
  Select({"report.txt"});
  browser_->RenameFocused();
  {
    QAbstractItemView* v = browser_->ListView()->Current();
    auto* editor = qobject_cast<QLineEdit*>(
        v->indexWidget(browser_->ListView()->Model()->index(browser_->ListView()->Focused(), 0)));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text().toStdString(), "report");
  }
  ASSERT_TRUE(EditFocused("summary"));
  ASSERT_TRUE(WaitView("RNTO", 0, [&] { return HasName("summary.txt"); }));
  EXPECT_TRUE(fs::exists(root_ + "/summary.txt"));

  // Description stays empty, Modified shows the date.
  browser_->SetColumnKinds({ui::ckDescription, ui::ckModified});
  EXPECT_EQ(browser_->ListView()->Model()->headerData(1, Qt::Horizontal).toString(), "Description");
  const int letter = browser_->FindItem("letter.doc");
  EXPECT_EQ(Text(letter, 1), "");
  EXPECT_FALSE(Text(letter, 2).empty());
  // The column menu offers every kind but the empty one and "In Folder".
  const auto menu = browser_->ColumnMenuKinds();
  ASSERT_EQ(menu.size(), 8u);
  EXPECT_EQ(menu.front().first, ui::ckExt);
  browser_->ToggleColumnKind(ui::ckSize);
  EXPECT_EQ(GlobalOptions().DefaultServerColumnIndexes().substr(0, 3), std::string("\x03\x05\x07", 3))
      << "the new columns in the order of the kinds, stored";
}

// The history keeps 20 folders; a site without PWD keeps none and names
// items by their bare names.
TEST_P(ServerBrowserCases, HistoryLimitAndNoPwd) {
  for (int i = 0; i < 22; ++i) fs::create_directory(root_ + "/d" + std::to_string(i));
  START_OR_SKIP(GetParam());
  ASSERT_TRUE(Show(serverFolder_));
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(Show(serverFolder_ + "d" + std::to_string(i) + "/"));
  EXPECT_EQ(browser_->History().Count(), 20);
  EXPECT_EQ(browser_->History().Get(19), serverFolder_ + "d20/");
  EXPECT_EQ(browser_->History().Get(0), serverFolder_ + "d1/");
  ASSERT_TRUE(Show(serverFolder_));
  EXPECT_EQ(browser_->GetItemPath(browser_->FindItem("d3")), serverFolder_ + "d3");
  EXPECT_EQ(browser_->GetItemURL(browser_->FindItem("d3")), site_->GetURL() + serverFolder_ + "d3");
  const int count = browser_->History().Count();
  site_->UnsupportedFeatures |= FeatureBit(ufPWD);
  EXPECT_EQ(browser_->GetItemPath(browser_->FindItem("d3")), "d3") << "bare names";
  browser_->FolderReady(browser_->Interface(), browser_->Interface()->Folder());
  EXPECT_EQ(browser_->History().Count(), count);
  site_->UnsupportedFeatures &= static_cast<TUnsupportedFeatures>(~FeatureBit(ufPWD));
}

// Server items dropped within one site: a copy needs two connections and
// asks for them; a move asks only the move question and renames.
TEST_P(ServerBrowserCases, DropsWithinOneSite) {
  WriteFile(root_ + "/a.bin", "aaaa");
  fs::create_directory(root_ + "/to");
  START_OR_SKIP(GetParam());
  site_->SetMaxConnectionCountOverRidden(true);
  site_->SetMaxConnectionCount(1);
  ASSERT_TRUE(Show(serverFolder_));
  Select({"a.bin"});
  std::unique_ptr<QMimeData> data(browser_->GetCopyDataObject());
  ui::TDragInfo info = ui::DragInfoFromMimeData(data.get());
  boxAnswer_ = platform::IDNO;
  browser_->TransferFromDrop(info, serverFolder_ + "to/");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].substr(0, boxes_[0].find('|')), "Connection Count Too Low");
  EXPECT_NE(boxes_[0].find("for \"" + site_->GetName() + "\" and continue"), std::string::npos);
  EXPECT_TRUE(browser_->LastSubmitted().empty()) << "No cancels the drop";
  EXPECT_EQ(site_->MaxConnectionCount(), 1);

  // Yes: two connections, a copy item between the two folders.
  boxAnswer_ = platform::IDYES;
  browser_->TransferFromDrop(info, serverFolder_ + "to/");
  EXPECT_EQ(site_->MaxConnectionCount(), 2);
  ASSERT_EQ(browser_->LastSubmitted().size(), 1u);
  {
    TCollectionLock l(manager_->PendingItems());
    TTransferQueueItem* q = browser_->LastSubmitted()[0];
    if (manager_->PendingItems().IndexOf(q) >= 0) {
      EXPECT_EQ(q->Operation, toCopy);
      EXPECT_EQ(q->Destination().Folder(), serverFolder_ + "to/");
    }
  }
  ASSERT_TRUE(WaitServing([&] { return QueueIdle(); }, std::chrono::seconds(30)));

  // A move within the site: the move question, then a rename.
  std::error_code ec;
  fs::remove(root_ + "/to/a.bin", ec);
  const size_t boxes = boxes_.size();
  Select({"a.bin"});
  std::unique_ptr<QMimeData> cut(browser_->GetCutDataObject());
  Drop(cut.get(), Centre(browser_->FindItem("to")), Qt::MoveAction);
  EXPECT_EQ(boxes_.size(), boxes) << "no connection question for a move";
  ASSERT_FALSE(questions_.empty());
  EXPECT_EQ(questions_.back().Text, "Are you sure you wish to MOVE all the files? Select \"No\" to COPY instead of MOVE");
  EXPECT_EQ(questions_.back().Buttons, (std::vector<int>{ui::mrYes, ui::mrNo, ui::mrCancel}));
  ASSERT_TRUE(WaitServing([&] { return QueueIdle() && !fs::exists(root_ + "/a.bin"); }, std::chrono::seconds(20)));
  EXPECT_EQ(CountCommand("RNTO " + serverFolder_ + "to/a.bin"), 1);
}

// 10,000 entries: filled and sorted; scrolling to the end in steps lets a
// timer of the loop run between every step.
TEST_P(ServerBrowserCases, TenThousandEntriesAndScrolling) {
  fs::create_directory(root_ + "/many");
  for (int i = 0; i < 10000; ++i) std::ofstream(root_ + "/many/f" + std::to_string(100000 + i) + ".dat") << i;
  START_OR_SKIP(GetParam());
  ASSERT_TRUE(Show(serverFolder_ + "many/"));
  ASSERT_EQ(browser_->ItemCount(), 10000);
  EXPECT_EQ(browser_->GetItemName(0), "f100000.dat");
  EXPECT_EQ(browser_->GetItemName(9999), "f109999.dat");
  QTreeView* details = browser_->ListView()->Details();
  QScrollBar* bar = details->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(0);
  int steps = 0;
  for (int v = 0; v <= bar->maximum(); v += std::max(bar->pageStep(), bar->maximum() / 25), ++steps) {
    bar->setValue(v);
    const int before = ticks;
    ASSERT_TRUE(WaitServing([&] { return ticks > before; }, std::chrono::seconds(5))) << "the loop was blocked";
  }
  bar->setValue(bar->maximum());
  QCoreApplication::processEvents();
  const QModelIndex last = details->indexAt(QPoint(5, 5));
  ASSERT_TRUE(last.isValid());
  EXPECT_GT(last.row(), 9900);
  EXPECT_GT(steps, 10);
}

// The server browser in a window, details and large icons, grabbed to PNGs:
// in the build folder, or with FERLO_SCREENSHOT_DIR set (scripts/screenshots.sh)
// there, both views with the folder tree beside them.
TEST_P(ServerBrowserCases, ScreenshotsOfTheDetailsAndIconViews) {
  MakeTree();
  WriteFile(root_ + "/notes.md", "# notes");
  WriteFile(root_ + "/photo.png", std::string(204800, 'p'));
  WriteFile(root_ + "/setup.tar.gz", std::string(5 << 20, 'z'));
  START_OR_SKIP(GetParam());
  // A window of the size a dialog gives it, the tree on the left.
  QWidget window;
  window.resize(900, 420);
  auto* layout = new QHBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* tree = new QTreeWidget(&window);
  tree->setHeaderHidden(true);
  tree->setMaximumWidth(220);
  layout->addWidget(tree);
  panel_->setParent(&window);
  layout->addWidget(panel_.get(), 1);
  window.setWindowTitle("ferlo - server browser");
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(Show(serverFolder_ + "one/"));
  ASSERT_TRUE(Show(serverFolder_));
  browser_->FillTree(tree);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "Server");
  EXPECT_EQ(TServerBrowser::NodeFolder(tree->currentItem()), browser_->Interface()->Folder())
      << "the shown folder is the tree's current node";
  Select({"Beta.bin"});
  const QString chosen = qEnvironmentVariable("FERLO_SCREENSHOT_DIR");
  const QString folder = chosen.isEmpty() ? QString(FERLO_BINARY_DIR) + "/screenshots" : chosen;
  ASSERT_TRUE(QDir().mkpath(folder));
  const std::pair<TViewStyleEx, const char*> styles[] = {{vseDetails, "details"}, {vseLargeIcons, "icons"}};
  for (const auto& [style, name] : styles) {
    if (chosen.isEmpty() && style != vseDetails) continue;
    browser_->SetViewStyle(style);
    if (style == vseDetails)
      for (int c = 0; c < browser_->ListView()->ColumnCount(); ++c)
        browser_->ListView()->Details()->resizeColumnToContents(c);
    browser_->ListView()->Current()->doItemsLayout();
    QCoreApplication::processEvents();
    const QPixmap shot = window.grab();
    ASSERT_FALSE(shot.isNull());
    const QString file = folder + "/server-browser-" + name + ".png";
    ASSERT_TRUE(shot.save(file)) << file.toStdString();
    EXPECT_GT(QFileInfo(file).size(), 0);
  }
  panel_->setParent(nullptr);
  browser_.reset();
}

INSTANTIATE_TEST_SUITE_P(Peer, ServerBrowserCases, ::testing::Values(kVsftpd),
                         [](const auto&) { return "Vsftpd"; });

// A server that closes during a listing: the error in the status bar, the
// folder shown before stays.
TEST_P(ServerBrowserOnPyftpdlib, AServerClosingDuringAListing) {
  MakeTree();
  START_OR_SKIP(GetParam(), {"--close-on-list-after", "1"});
  ASSERT_TRUE(Show(serverFolder_));
  const std::vector<std::string> before = Names();
  browser_->SetFolder(serverFolder_ + "docs/");
  ASSERT_TRUE(WaitServing([&] { return !browser_->ListingError().empty() && QueueIdle(); }, std::chrono::seconds(30)));
  EXPECT_EQ(browser_->StatusBar()->currentMessage().toStdString(), browser_->ListingError());
  EXPECT_EQ(browser_->Folder(), serverFolder_);
  EXPECT_EQ(Names(), before);
  EXPECT_EQ(browser_->SubTarget(), serverFolder_);
}

INSTANTIATE_TEST_SUITE_P(Peer, ServerBrowserOnPyftpdlib, ::testing::Values(kPyftpd),
                         [](const auto&) { return "Pyftpdlib"; });

INSTANTIATE_TEST_SUITE_P(Peers, ServerBrowserTest, ::testing::Values(kVsftpd, kPyftpd),
                         [](const auto& info) { return info.param == kVsftpd ? "Vsftpd" : "Pyftpdlib"; });

}  // namespace
}  // namespace ferlo::test
