// The browser base over a folder served by vsftpd: the listing comes through
// the site's queue and the folder-ready message, fills the model and the
// views; history, view styles, status texts, selection and opening items,
// driven with QTest's keys and clicks on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QLabel>
#include <QListView>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <QWidget>

#include "ftp/browser_fixture.h"
#include "platform/system.h"
#include "qt_waits.h"
#include "rtl/format.h"
#include "support/pinned_format.h"
#include "ui/folder_model.h"
#include "ui/ftp_folder_browser.h"
#include "ui/message_pump.h"

namespace ferlo::test {
namespace {

using ui::TFTPFolderBrowser;

// A container holding one browser, recording what the browser tells it.
class RecordingContainer : public ui::IBrowserContainer {
 public:
  // The container is a plain member of the fixture, so its lifetime is not counted: AddRef and
  // Release give a constant, and QueryInterface refuses every request.
  int32_t QueryInterface(const void*, void**) override { return -1; }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  void BrowserDisconnected(ui::TBrowser*) override { ++disconnected; }
  ui::TBrowser* GetActiveBrowser() override { return active; }
  ui::TBrowser* GetOppositeBrowser() override { return nullptr; }
  ui::TBrowser* GetCurrentBrowser() override { return active; }
  int32_t GetBrowserCount() override { return active ? 1 : 0; }
  void BrowserChanged(ui::TBrowser*) override { ++changed; }
  void BrowserFolderChanged(const std::string& path) override { folders.push_back(path); }

  ui::TBrowser* active = nullptr;
  int disconnected = 0, changed = 0;
  std::vector<std::string> folders;
};

// Puts a real browser on a shown panel and counts its fills through OnFolderShown. Tests change
// folder and then wait for that count to rise, as the listing arrives later by message.
class BrowserTest : public BrowserSiteFixture {
 protected:
  void SetUp() override {
    BrowserSiteFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the browser would be built on a half-made fixture.
    if (HasFatalFailure()) return;
    // Sizes in plain bytes let the tests compare whole texts such as "1,048,576".
    GlobalOptions().ShowListViewSizesInBytes = true;
    GlobalOptions().ShowStatusBarSizesInBytes = true;
    GlobalOptions().ListViewOptions().DefaultViewStyle = vseDetails;
    pump_ = std::make_unique<ui::TQtMessagePump>();
    panel_ = std::make_unique<QWidget>();
    panel_->resize(720, 360);
    browser_ = std::make_unique<TFTPFolderBrowser>(panel_.get(), server_);
    browser_->CreateView(&container_, site_->FileName(), panel_.get());
    container_.active = browser_.get();
    panel_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(panel_.get()));
    // Key clicks and focus depend on the window being active, so SetUp waits for that and not just
    // for the window to appear.
    panel_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(panel_.get()));
    // SetUp runs on the thread that drives the widgets; its id is the yardstick for the handler
    // below. A test that installs its own OnFolderShown replaces this handler, and then shown_ no
    // longer moves.
    mainThread_ = platform::CurrentThreadId();
    browser_->OnFolderShown = [this](ui::TBrowser*) {
      ++shown_;
      if (platform::CurrentThreadId() != mainThread_) ++shownOffThread_;
    };
  }
  void TearDown() override {
    // Taken down in the reverse order of building: the browser stands on the panel, and both were
    // made while the pump existed. The base goes last because the browser uses its server and
    // site.
    browser_.reset();
    panel_.reset();
    pump_.reset();
    BrowserSiteFixture::TearDown();
  }
  // Shows folder and waits until it is filled and the queue is idle again.
  bool Show(const std::string& folder) {
    // Counted before the request. Taken afterwards, the number could already include the new fill,
    // and the wait would run to its limit.
    const int before = shown_;
    browser_->SetFolder(folder);
    return WaitFor(folder, before);
  }
  bool WaitFor(const std::string& folder, int shownBefore) {
    // All three conditions are needed. The folder name alone already holds when the same folder is
    // refreshed, the count alone would accept a fill for another folder, and an idle queue keeps
    // leftover work out of the next step.
    return WaitServing([&] { return shown_ > shownBefore && browser_->Folder() == folder && QueueIdle(); });
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (int i = 0; i < browser_->ListView()->Count(); ++i) out.push_back(browser_->GetItemName(i));
    return out;
  }
  std::string Text(int row, int column) {
    // Reads through the view's model, so row is the place after sorting, the same numbering as
    // GetItemName and FindItem.
    const auto* m = browser_->ListView()->Model();
    return m->data(m->index(row, column)).toString().toStdString();
  }
  std::string PanelText(int i) { return browser_->Panel(i)->text().toStdString(); }
  void Select(std::initializer_list<int> rows) {
    // SetSelected adds to what is selected, so the old selection is cleared first.
    browser_->ListView()->Selection()->clearSelection();
    for (int r : rows) browser_->ListView()->SetSelected(r, true);
  }
  QPoint Centre(int row) {
    QAbstractItemView* v = browser_->ListView()->Current();
    // Views lay their items out later; a click needs the places now.
    v->doItemsLayout();
    return v->visualRect(browser_->ListView()->Model()->index(row, 0)).center();
  }

  // A user's double click: the first click, then the second one that the
  // window system reports as a double click.
  void DoubleClick(int row, Qt::KeyboardModifiers keys = {}) {
    QWidget* viewport = browser_->ListView()->Current()->viewport();
    const QPoint at = Centre(row);
    QTest::mouseClick(viewport, Qt::LeftButton, keys, at);
    QTest::mouseDClick(viewport, Qt::LeftButton, keys, at);
  }

  PinnedFormatSettings pinned_;
  RecordingContainer container_;
  std::unique_ptr<ui::TQtMessagePump> pump_;
  std::unique_ptr<QWidget> panel_;
  std::unique_ptr<TFTPFolderBrowser> browser_;
  uint32_t mainThread_ = 0;
  int shown_ = 0, shownOffThread_ = 0;
};

TEST_F(BrowserTest, AFolderListedThroughTheQueueFillsTheModelFoldersFirst) {
  START_VSFTPD_OR_SKIP();
  ASSERT_TRUE(Show(serverFolder_));
  EXPECT_EQ(shownOffThread_, 0) << "the folder-ready message is handled on the main thread";
  EXPECT_GE(browser_->ListingProgressCount(), 1);
  // Within the files the expected order is that of the bytes: the capital B (66) comes before the
  // small a (97).
  EXPECT_EQ(Names(), (std::vector<std::string>{"docs", "pub", "Beta.bin", "alpha.txt", "huge.iso"}));
  // Cut to 32 bits, this size would read 705,032,704, which is 5,000,000,000 less 4,294,967,296.
  EXPECT_EQ(Text(4, ui::fcSize), "5,000,000,000") << "a size past 4 GB";
  EXPECT_EQ(Text(2, ui::fcSize), "1,048,576");
  EXPECT_EQ(Text(0, ui::fcSize), "") << "folders show no size";
  EXPECT_FALSE(Text(3, ui::fcDate).empty());
  EXPECT_EQ(Text(0, ui::fcAttributes).substr(0, 1), "d");
  EXPECT_EQ(browser_->ListView()->Model()->headerData(ui::fcDate, Qt::Horizontal).toString(), "Modified");
  // The three files add up to 5,001,048,581 bytes, and the two folders add nothing.
  EXPECT_EQ(browser_->SizeTotal(), 5000000000LL + 1048576 + 5);
  EXPECT_EQ(browser_->SubTarget(), serverFolder_);

  // Sorting by size keeps the folders first.
  browser_->ListView()->Details()->sortByColumn(ui::fcSize, Qt::DescendingOrder);
  // Descending order turns the two folders round as well, but within their own group.
  EXPECT_EQ(Names(), (std::vector<std::string>{"pub", "docs", "huge.iso", "Beta.bin", "alpha.txt"}));
  // The sort column is kept as the column number plus one, negative for descending. The added one
  // lets column 0 carry a sign too, so the 1 set below means column 0 ascending.
  EXPECT_EQ(browser_->SortColumn(), -(ui::fcSize + 1));
  browser_->SetSortColumn(1);
  EXPECT_EQ(Names().front(), "docs");

  // A second browser on the same folder is answered from the cache.
  const size_t commands = Commands().size();
  // This browser has no container, which CreateView must accept, and a counter of its own, because
  // WaitFor watches the fixture's browser.
  QWidget panel2;
  TFTPFolderBrowser second(&panel2, server_);
  second.CreateView(nullptr, site_->FileName(), &panel2);
  int secondShown = 0;
  second.OnFolderShown = [&](ui::TBrowser*) { ++secondShown; };
  second.SetFolder(serverFolder_);
  ASSERT_TRUE(WaitServing([&] { return secondShown > 0; }));
  EXPECT_EQ(second.ListView()->Count(), 5);
  // The count was taken before the second browser was made, so any request of its own to the
  // server would show here.
  EXPECT_EQ(Commands().size(), commands) << "no command for a cached folder";
  EXPECT_EQ(log_.Count("Reading information from cache for folder " + serverFolder_), 1);

  // Refresh lists again; the items of the old fill are deleted first.
  int deleted = 0;
  browser_->OnItemDeleted = [&](ui::TBrowser*, int) { ++deleted; };
  const int before = shown_;
  browser_->Refresh();
  ASSERT_TRUE(WaitFor(serverFolder_, before));
  // One LIST came from the first Show and one from the refresh; the second browser added none.
  EXPECT_EQ(CountCommand("LIST"), 2);
  EXPECT_GE(deleted, 5);
  // Whole sets of five are required, but not exactly one set: 5 or 10 deletions pass, while 7
  // would mean a fill was removed in part.
  EXPECT_EQ(deleted % 5, 0);
}

// The listing's worker posts the folder-ready message; a running QEventLoop
// hands it to the browser on the main thread.
TEST_F(BrowserTest, TheFolderArrivesWhileAQEventLoopRuns) {
  START_VSFTPD_OR_SKIP();
  QEventLoop loop;
  uint32_t shownOn = 0;
  // Replaces the fixture's counting handler, so the end of the wait is the loop's quit() and not
  // shown_.
  browser_->OnFolderShown = [&](ui::TBrowser*) {
    shownOn = platform::CurrentThreadId();
    loop.quit();
  };
  browser_->SetFolder(serverFolder_);
  // A guard against waiting for ever: exit(1) makes exec() return 1, while quit() makes it return
  // 0. With the loop as context, the timer's call is dropped once the loop is gone.
  QTimer::singleShot(20000, &loop, [&] { loop.exit(1); });
  EXPECT_EQ(loop.exec(), 0) << "the folder never arrived";
  EXPECT_EQ(shownOn, mainThread_);
  EXPECT_EQ(browser_->ListView()->Count(), 5);
  // The message can arrive before the queue has finished its work, so the test lets it settle
  // before TearDown.
  EXPECT_TRUE(WaitServing([&] { return QueueIdle(); }));
}

TEST_F(BrowserTest, BackForwardAndUpWithTheirEnablingAndHints) {
  START_VSFTPD_OR_SKIP();
  EXPECT_FALSE(browser_->CanGoBack());
  EXPECT_FALSE(browser_->CanGoForward());
  EXPECT_EQ(browser_->GetBackHint(), "");
  EXPECT_EQ(browser_->GetForwardHint(), "");
  ASSERT_TRUE(Show(serverFolder_));
  EXPECT_EQ(browser_->HistoryIndex, 0);

  // A double click on a folder opens it.
  std::vector<std::pair<int, std::string>> navigations;
  // Records every navigation with its kind and name; the whole list is compared once Up has run.
  browser_->OnNavigate = [&](ui::TBrowser*, int32_t kind, const std::string& name) {
    navigations.emplace_back(kind, name);
  };
  const int docs = browser_->FindItem("docs");
  ASSERT_EQ(docs, 0);
  Select({docs});
  int before = shown_;
  DoubleClick(docs);
  ASSERT_TRUE(WaitFor(serverFolder_ + "docs/", before));
  EXPECT_EQ(Names(), std::vector<std::string>{"readme.md"});
  EXPECT_TRUE(browser_->CanGoBack());
  EXPECT_FALSE(browser_->CanGoForward());
  const std::string root = serverFolder_;
  const std::string rootShort = ui::HistoryShortName(root);
  // The hint has two halves divided by a bar: the short name first, then the full path.
  EXPECT_EQ(browser_->GetBackHint(), Format("Backward to %s|Backward to %s", rootShort, root));

  before = shown_;
  browser_->GoBack();
  ASSERT_TRUE(WaitFor(root, before));
  EXPECT_FALSE(browser_->CanGoBack());
  EXPECT_TRUE(browser_->CanGoForward());
  EXPECT_EQ(browser_->GetForwardHint(), "Forward to docs|Forward to " + root + "docs/");

  before = shown_;
  browser_->GoForward();
  ASSERT_TRUE(WaitFor(root + "docs/", before));
  // Forward moves along the existing history, back to entry 1, and adds nothing to it.
  EXPECT_EQ(browser_->HistoryIndex, 1);

  // Up from docs: the parent comes from the cache with docs selected.
  before = shown_;
  browser_->GoUp();
  ASSERT_TRUE(WaitFor(root, before));
  EXPECT_EQ(browser_->ListView()->Focused(), docs);
  EXPECT_TRUE(browser_->ListView()->IsSelected(docs));
  // Up does not step back but adds an entry. The history now reads root, docs, root.
  EXPECT_EQ(browser_->History().Count(), 3);
  // The kinds as they occurred: 1 opened docs by name, 2 went back, 3 went forward and 0 went up.
  // Only the opening carries a name.
  EXPECT_EQ(navigations, (std::vector<std::pair<int, std::string>>{{1, "docs"}, {2, ""}, {3, ""}, {0, ""}}));

  // Enter opens the focused folder as a double click does.
  const int pub = browser_->FindItem("pub");
  Select({pub});
  // Selection and focus are separate, and Enter acts on the focused item, so both are put on pub.
  browser_->ListView()->SetFocused(pub);
  before = shown_;
  QTest::keyClick(browser_->ListView()->Current(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor(root + "pub/", before));
  EXPECT_FALSE(browser_->CanGoForward()) << "a new folder cuts off what lay ahead";
}

TEST_F(BrowserTest, StatusTextsForNoneOneAndSeveralSelectedItems) {
  START_VSFTPD_OR_SKIP();
  ASSERT_TRUE(Show(serverFolder_));
  const TGlobalOptions& o = GlobalOptions();
  const int64_t total = 5000000000LL + 1048576 + 5;
  const std::string totals = Format("%d %s, %s", 5, "entries", o.FormatStatusSize(total));
  // State is 0 for nothing selected, 1 for one item and 2 for more. Word follows the number, so
  // zero takes the plural like several.
  struct Case {
    const char* Name;
    std::vector<int> Rows;
    uint8_t State;
    int64_t Size;
    const char* Word;
  };
  const int beta = browser_->FindItem("Beta.bin"), alpha = browser_->FindItem("alpha.txt"),
            huge = browser_->FindItem("huge.iso"), docs = browser_->FindItem("docs");
  const std::vector<Case> cases = {
      {"none", {}, 0, 0, "entries"},
      {"one file", {beta}, 1, 1048576, "entry"},
      {"one folder", {docs}, 1, 0, "entry"},
      {"several", {alpha, beta, huge, docs}, 2, 5000000000LL + 1048576 + 5, "entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    browser_->ListView()->Selection()->clearSelection();
    for (int r : c.Rows) browser_->ListView()->SetSelected(r, true);
    EXPECT_EQ(browser_->SelectionState, c.State);
    EXPECT_EQ(browser_->SizeSelected(), c.Size);
    // The second panel describes the whole folder, so its text must stay the same whatever is
    // selected.
    EXPECT_EQ(PanelText(1), totals);
    // For Beta.bin alone this gives "1 entry selected, 1,048,576 bytes". A selected folder counts
    // as an entry but adds no bytes.
    EXPECT_EQ(PanelText(2), Format("%d %s %s, %s", static_cast<int32_t>(c.Rows.size()), c.Word, "selected",
                                   o.FormatStatusSize(c.Size)));
  }
  EXPECT_EQ(PanelText(0), "*.*");

  // An item that becomes focused and selected is reported once it is both.
  std::vector<int> selectedItems;
  browser_->OnItemSelected = [&](ui::TBrowser*, int item) { selectedItems.push_back(item); };
  // Nothing may be selected when the focus moves, or the focus alone would complete the pair and
  // the next check would fail.
  Select({});
  browser_->ListView()->SetFocused(beta);
  EXPECT_TRUE(selectedItems.empty()) << "focused only";
  browser_->ListView()->SetSelected(beta, true);
  EXPECT_EQ(selectedItems, std::vector<int>{beta});
  EXPECT_EQ(o.FormatStatusSize(1048576), "1,048,576 bytes");

  browser_->SetShowOnlyLastStatusPanel(true);
  // A panel is hidden by pressing its maximum width to 0; the last one must still claim some room.
  EXPECT_EQ(browser_->Panel(0)->maximumWidth(), 0);
  EXPECT_EQ(browser_->Panel(1)->maximumWidth(), 0);
  EXPECT_GT(browser_->Panel(2)->minimumWidth(), 0);
  browser_->SetShowOnlyLastStatusPanel(false);
  EXPECT_GT(browser_->Panel(1)->maximumWidth(), 16);
}

// Three files of 1,048,576 bytes, one selected: the totals in bytes.
TEST_F(BrowserTest, ThreeMegabyteFilesOneSelected) {
  // Each stream is a temporary that closes at the end of its statement, so the bytes are written
  // before the server lists the folder.
  for (const char* n : {"a.bin", "b.bin", "c.bin"}) std::ofstream(root_ + "/" + n) << std::string(1048576, 'x');
  peer_ = StartPeerIfAvailable(
      {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", root_, "--lifetime", "120"},
      unavailable_);
  if (!peer_) GTEST_SKIP() << unavailable_;
  // The site is pointed at the port this server reported, with an anonymous login, before the
  // first folder is requested.
  site_->Port = peer_->Port();
  site_->SetAnonymous(true);
  site_->SetPassword("");
  ASSERT_TRUE(Show(root_ + "/"));
  Select({1});
  // The total is 3 x 1,048,576 = 3,145,728. The files are equal in size, so the choice of row 1
  // does not affect the texts.
  EXPECT_EQ(PanelText(1), "3 entries, 3,145,728 bytes");
  EXPECT_EQ(PanelText(2), "1 entry selected, 1,048,576 bytes");
}

TEST_F(BrowserTest, ViewStylesAndTheirViews) {
  // Set is a plain int so that a number outside the styles can be tried: 7 must end up as the list
  // style.
  struct Case {
    int Set;
    TViewStyleEx Expected;
    bool Details;
    QListView::ViewMode Mode;
    QListView::Flow Flow;
  };
  const Case cases[] = {
      {vseLargeIcons, vseLargeIcons, false, QListView::IconMode, QListView::LeftToRight},
      {vseSmallIcons, vseSmallIcons, false, QListView::ListMode, QListView::LeftToRight},
      {vseList, vseList, false, QListView::ListMode, QListView::TopToBottom},
      {vseDetails, vseDetails, true, QListView::ListMode, QListView::TopToBottom},
      {7, vseList, false, QListView::ListMode, QListView::TopToBottom},
  };
  EXPECT_EQ(browser_->ViewStyle(), vseDetails) << "the options' default style";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Set);
    browser_->SetViewStyle(c.Set);
    EXPECT_EQ(browser_->ViewStyle(), c.Expected);
    // Two widgets serve the four styles. Details has a view of its own; the other three share one
    // QListView and differ in its mode and flow.
    QAbstractItemView* v = browser_->ListView()->Current();
    if (c.Details) {
      EXPECT_EQ(v, browser_->ListView()->Details());
    } else {
      ASSERT_EQ(v, browser_->ListView()->List());
      EXPECT_EQ(browser_->ListView()->List()->viewMode(), c.Mode);
      EXPECT_EQ(browser_->ListView()->List()->flow(), c.Flow);
    }
  }
  browser_->SetViewStyle(vseDetails);
  // Details is the last style in the cycle, so the next step wraps round to large icons and the
  // one after gives small icons.
  browser_->CycleViewStyle();
  EXPECT_EQ(browser_->ViewStyle(), vseLargeIcons);
  browser_->CycleViewStyle();
  EXPECT_EQ(browser_->ViewStyle(), vseSmallIcons);
}

TEST_F(BrowserTest, ColumnWidthsAppliedAndRead) {
  browser_->SetViewStyle(vseDetails);
  // "wide" in the text below is not a number, so the second column must keep the width read here
  // while its neighbours change.
  const int second = browser_->ListView()->ColumnWidth(1);
  browser_->ApplyColumnWidths("120,wide,80");
  EXPECT_EQ(browser_->ListView()->ColumnWidth(0), 120);
  EXPECT_EQ(browser_->ListView()->ColumnWidth(1), second);
  EXPECT_EQ(browser_->ListView()->ColumnWidth(2), 80);
  const std::string read = browser_->ReadColumnWidths();
  // rfind with position 0 tests for a prefix. The widths of the remaining columns follow in the
  // text and are not fixed by this test.
  EXPECT_EQ(read.rfind("120," + std::to_string(second) + ",80,", 0), 0u) << read;
  EXPECT_EQ(GlobalOptions().DefaultColumnWidthsServer, read) << "a resize is remembered";
  browser_->SetViewStyle(vseList);
  EXPECT_EQ(browser_->ReadColumnWidths(), "") << "only the details have columns";
}

TEST_F(BrowserTest, HistoryShortNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/pub/docs/", "docs"}, {"/", ""}, {"/pub/", "pub"}, {"C:\\data\\", "data"}, {"name", "name"}};
  for (const auto& [entry, name] : cases) EXPECT_EQ(ui::HistoryShortName(entry), name) << entry;
  browser_->History().Add("/");
  browser_->History().Add("/pub/");
  browser_->History().Add("/pub/docs/");
  // The history is filled by hand, so no server is needed. The back hint describes the entry
  // before the index and the forward hint the one after it: at 2, back names "/pub/"; at 1, back
  // names "/" and forward "/pub/docs/".
  browser_->HistoryIndex = 2;
  EXPECT_EQ(browser_->GetBackHint(), "Backward to pub|Backward to /pub/");
  browser_->HistoryIndex = 1;
  // The root has an empty short name, so the first half of the hint ends after the blank.
  EXPECT_EQ(browser_->GetBackHint(), "Backward to |Backward to /");
  EXPECT_EQ(browser_->GetForwardHint(), "Forward to docs|Forward to /pub/docs/");
}

TEST_F(BrowserTest, ClicksAltAndOpeningTheSelection) {
  START_VSFTPD_OR_SKIP();
  ASSERT_TRUE(Show(serverFolder_));
  // Item views take their mouse events on the viewport, and Centre gives points in its
  // coordinates. The pointer stays good here because the test never changes the view style.
  QWidget* viewport = browser_->ListView()->Current()->viewport();
  const int alpha = browser_->FindItem("alpha.txt"), beta = browser_->FindItem("Beta.bin"),
            pub = browser_->FindItem("pub"), docs = browser_->FindItem("docs");
  int activated = 0;
  browser_->OnFileActivate = [&](ui::TBrowser*) { ++activated; };

  // Alt with a double click shows the properties and opens nothing.
  Select({alpha});
  DoubleClick(alpha, Qt::AltModifier);
  EXPECT_EQ(browser_->PropertiesShown(), 1);
  EXPECT_TRUE(browser_->OpenedFiles().empty());
  EXPECT_EQ(activated, 0);
  DoubleClick(alpha);
  // OpenedFiles grows through the whole test and is never emptied, so each later check includes
  // the earlier openings.
  EXPECT_EQ(browser_->OpenedFiles(), std::vector<std::string>{"alpha.txt"});
  EXPECT_EQ(activated, 1);

  // Single-click mode: a left click opens, a right click does not.
  GlobalOptions().ListViewOptions().ClickMode = cmSingle;
  QTest::mouseClick(viewport, Qt::RightButton, {}, Centre(beta));
  QTest::mouseClick(viewport, Qt::LeftButton, {}, Centre(beta));
  // Two entries are alpha.txt from the double click and Beta.bin from the left click. The full
  // list compared further down would also show an extra entry from the right click.
  ASSERT_TRUE(WaitServing([&] { return browser_->OpenedFiles().size() == 2; }));
  EXPECT_EQ(browser_->OpenedFiles().back(), "Beta.bin");
  // Double-click mode is put back at once, since the options are global and would outlast this
  // step.
  GlobalOptions().ListViewOptions().ClickMode = cmDouble;

  // Two files and a folder: only the files are opened.
  Select({alpha, beta, pub});
  browser_->ListView()->SetFocused(alpha);
  browser_->OpenSelection(daOpen, "");
  // The last two entries are from this call, in list order: Beta.bin stands in row 2 and alpha.txt
  // in row 3, although alpha.txt has the focus.
  EXPECT_EQ(browser_->OpenedFiles(), (std::vector<std::string>{"alpha.txt", "Beta.bin", "Beta.bin", "alpha.txt"}));
  // Only folders, the focus on none of them: the first selected one in list order.
  Select({pub, docs});
  browser_->ListView()->SetFocused(alpha);
  const int before = shown_;
  browser_->OpenSelection(daOpen, "");
  // docs stands in row 0 and pub in row 1, so docs is opened even though pub was selected first.
  ASSERT_TRUE(WaitFor(serverFolder_ + "docs/", before));
}

// The server goes away while the browser shows it: the binding ends, the
// view empties and nothing dangles (ASan).
TEST_F(BrowserTest, AServerThatGoesAwayEndsTheBinding) {
  START_VSFTPD_OR_SKIP();
  ASSERT_TRUE(Show(serverFolder_));
  ASSERT_TRUE(browser_->Connected());
  // A folder-ready message is still on its way when the server goes.
  ASSERT_TRUE(WaitServing([&] { return QueueIdle(); }));
  browser_->Interface()->PostFolderReady(browser_->Interface()->Folder());
  // No events are processed between the post and the Free below, so the message is still waiting
  // when the server goes.
  const int shownBefore = shown_;
  TInternetServer::Free(server_);
  // Free ended the object, so the fixture's pointer is cleared before anything can use it.
  server_ = nullptr;
  EXPECT_EQ(browser_->Interface(), nullptr);
  EXPECT_FALSE(browser_->Connected());
  EXPECT_EQ(browser_->ListView()->Count(), 0);
  EXPECT_TRUE(browser_->SimplePanel());
  // Gives the message several chances to arrive; without these rounds the unchanged count would
  // prove nothing.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(shown_, shownBefore) << "the waiting message is never delivered";
  EXPECT_EQ(container_.disconnected, 1);
  EXPECT_EQ(container_.folders.back(), "") << "the container hears that no folder is shown";
  // With no server bound, these calls must simply return.
  browser_->SetFolder("/");
  browser_->Refresh();
  browser_->GoUp();
  // Gives the fixture a live server again before its TearDown runs.
  server_ = TSiteServer::Create<TFTPServer>(site_);
}

// The browser in details view, grabbed to a PNG in the build folder; with
// FERLO_SCREENSHOT_DIR set (scripts/screenshots.sh) every view style there.
TEST_F(BrowserTest, ScreenshotOfTheDetailsView) {
  START_VSFTPD_OR_SKIP();
  ASSERT_TRUE(Show(serverFolder_));
  Select({browser_->FindItem("huge.iso")});
  // An unset variable reads as an empty string, which selects the build folder and, in the loop
  // below, the details view alone.
  const QString chosen = qEnvironmentVariable("FERLO_SCREENSHOT_DIR");
  const QString folder = chosen.isEmpty() ? QString(FERLO_BINARY_DIR) + "/screenshots" : chosen;
  ASSERT_TRUE(QDir().mkpath(folder));
  const std::pair<TViewStyleEx, const char*> styles[] = {
      {vseDetails, "details"}, {vseLargeIcons, "large-icons"}, {vseSmallIcons, "small-icons"}, {vseList, "list"}};
  for (const auto& [style, name] : styles) {
    if (chosen.isEmpty() && style != vseDetails) continue;
    browser_->SetViewStyle(style);
    if (style == vseDetails)
      for (int c = 0; c < ui::fcCount; ++c) browser_->ListView()->Details()->resizeColumnToContents(c);
    // Views put off their layout, so it is forced and pending events are handled before the grab;
    // otherwise the picture could still show the previous style.
    browser_->ListView()->Current()->doItemsLayout();
    QCoreApplication::processEvents();
    const QPixmap shot = panel_->grab();
    ASSERT_FALSE(shot.isNull());
    // A pixmap's size is in device pixels, so this equality rests on a device pixel ratio of 1.
    EXPECT_EQ(shot.size(), panel_->size());
    const QString file = folder + "/browser-" + name + ".png";
    ASSERT_TRUE(shot.save(file)) << file.toStdString();
    EXPECT_GT(QFileInfo(file).size(), 0);
  }
}

}  // namespace
}  // namespace ferlo::test
