/*
 * Tests the transfer queue as a data model: how items are built, stored in a site's profile,
 * loaded again, purged and queried. The storage tests fill a queue through BuildQueue, save it,
 * end the site store so that nothing stays in memory, and then open the same profile again.
 * Describe turns a queue into text, so two queues can be compared as strings. The query tests use
 * a manager without a site where no profile or limits are needed. Sites, options, hooks and the
 * queue factory are process-wide, so the fixture sets them up and takes them down around each
 * test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/compound_file.h"
#include "platform/system.h"
#include "net/thread_pool.h"
#include "queue/queue_manager.h"
#include "rtl/exceptions.h"
#include "rtl/property_stream.h"
#include "rtl/stream.h"
#include "storage/codec.h"
#include "storage/global_options.h"
#include "storage/site_store.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/storage_helpers.h"

namespace ferlo {
namespace {

using test::Held;
using test::Compressed;
using test::Decompressed;

// The site hands out a base type, so the cast yields null when its queue is of another kind or
// absent. Callers that can't go on without a queue assert on the result.
TTransferQueueManager* QueueOf(TSiteInformation* site) {
  return dynamic_cast<TTransferQueueManager*>(site->GetQueueManager());
}

// Appends one side of a transfer. The Own values are what the side holds itself, without what it
// would inherit from a parent item, so a stored value and an inherited one can be told apart.
void DescribeSide(std::string& out, const char* what, const TSiteDescription& s) {
  out += std::string(" ") + what + "(" + SiteTypeNames.Names[s.SiteType] + " folder=" + s.OwnFolder() +
         " name=" + s.Name + " wild=" + s.WildCard + " base=" + s.OwnURLBase() + " path=" + s.OwnSiteInfoPath() +
         " rel=" + std::to_string(s.IsRelative) + " temp=" + std::to_string(s.IsTempFile) +
         " valid=" + std::to_string(s.InfoValid()) + ")";
  // Size() can look a local file up on disk and make the information valid, so it is asked only
  // when that has already happened. Otherwise describing a queue would change it.
  if (s.InfoValid()) out += " size=" + std::to_string(s.Size());
}

// Writes one line per item, parents before their contents, and calls itself for sub-items one
// level deeper. The order of the lines is the order in the queue, so a moved item shows up as a
// difference.
void Describe(std::string& out, TTransferQueueItems& items, int depth) {
  for (int i = 0; i < items.Count(); ++i) {
    TTransferQueueItem& it = *items.Item(i);
    // Two spaces per level: a top-level item, at depth 1, gets two, and a file inside a
    // sub-folder, at depth 3, gets six. The start and completion times are not part of the text.
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + TransferItemTypeNames.Names[it.ItemType] + " " +
           TransferOperationNames.Names[it.Operation] + " " + TransferStageNames.Names[it.TransferStage] +
           " coll=" + std::to_string(it.CollisionAction) + " hold=" + std::to_string(it.Holding) +
           " sub=" + std::to_string(it.Submitted) + " att=" + std::to_string(it.AttemptsMade) +
           " attrs=" + std::to_string(it.NewAttributes) + " act=" + std::to_string(it.ActionToPerform) +
           " app=" + it.ActionAppOverride + " cmd=" + it.OwnCommandToPerform() + " status=" + it.Status() +
           " submittedAt=" + std::to_string(it.DateSubmittedAsFileTime) + " nest=" +
           std::to_string(it.MaxCacheNestingLevel) + " exp=" + std::to_string(it.Expanded) +
           " log=" + std::to_string(it.Log().Count());
    if (it.HasSource()) DescribeSide(out, "src", it.Source());
    if (it.HasDestination()) DescribeSide(out, "dst", it.Destination());
    out += "\n";
    if (it.HasSubItems()) Describe(out, it.SubItems(), depth + 1);
  }
}

// Describes the whole queue: the two queue-wide values, then both lists under their own headings,
// so an item that changed lists is noticed as well.
std::string Describe(TTransferQueueManager& m) {
  std::string out = "paused=" + std::to_string(m.PausedItems()) + " fxp=" + std::to_string(m.LastFXPTransferRate) +
                    "\npending\n";
  Describe(out, m.PendingItems(), 1);
  out += "completed\n";
  Describe(out, m.CompletedItems(), 1);
  return out;
}

using test::RunCommand;

// Gives each test its own folder for profiles, site classes and options. Tests reach a queue
// either through a site found in that folder or by making a manager directly.
class QueueModelTest : public ::testing::Test {
 protected:
  // The folders are set before the options are first used, so options are read from and written to
  // the test's own file. The factory makes sites create transfer queues; the one it replaces is
  // kept for TearDown.
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "classes");
    SetSiteClassesFolder(dir_ / "classes");
    SetOptionsFileName(dir_ / "options.cfg");
    previous_ = InstallTransferQueueManagerFactory();
    // Sites otherwise drop their pending items when they end.
    GlobalOptions().ClearQueueOnDisconnect = false;
  }
  // Sites are ended first, while the options and the factory they were made with are still in
  // place. The hooks are cleared last, because ending a site may still touch its queue.
  void TearDown() override {
    SiteStoreShutdown();
    GlobalOptionsShutdown();
    SetSiteQueueManagerFactory(previous_);
    SetQueueHooks({});
    SetListingChangedHook(nullptr);
  }

  // A tree of every kind: a folder copy from FTP to disk with files and a
  // sub-folder, a deletion, an attribute change and a kept completed item.
  static void BuildQueue(TTransferQueueManager& m) {
    // Other tests rely on this shape. Pending holds three top-level items: the docs tree of four
    // (docs, big.iso, deep, readme.txt), the deletion and the attribute change. With the completed
    // item that makes seven in all. Adding or reordering items changes the counts and index paths
    // expected elsewhere.
    int64_t now = NowAsFileTime();
    TTransferQueueItem* folder = m.PendingItems().AddFolder();
    folder->Source().SiteType = stFTPServer;
    folder->Source().SetFolder("/pub/");
    folder->Source().Name = "docs";
    folder->Source().WildCard = "*.txt;*.pdf";
    folder->Source().SetURLBase("ftp://ftp.example.org");
    folder->Destination().SiteType = stLocalSystem;
    folder->Destination().SetFolder("/tmp/down/");
    folder->Destination().Name = "docs";
    folder->TransferStage = tsProcessing;
    folder->Submitted = true;
    folder->Expanded = true;
    folder->CollisionAction = caResume;
    folder->DateSubmittedAsFileTime = now;
    folder->ActionToPerform = daView;
    folder->ActionAppOverride = "viewer";
    folder->Log().Add("227 Entering Passive Mode");
    folder->Log().Add("150 Opening");
    TTransferQueueItem* big = folder->SubItems().AddFile();
    big->Source().SiteType = stFTPServer;
    big->Source().Name = "big.iso";
    // The cast comes before the shift because 5 << 30 is 5368709120, more than 32 bits hold. A
    // size cut to 32 bits on its way through the stream would show.
    big->Source().SetSize(int64_t{5} << 30);  // 5 GiB
    big->Source().SetDate(45000.5);
    big->Destination().SiteType = stLocalSystem;
    big->Destination().Name = "big.iso";
    big->TransferStage = tsPending;
    big->Submitted = true;
    big->AttemptsMade = 2;
    big->Holding = true;
    TTransferQueueItem* sub = folder->SubItems().AddFolder();
    sub->Source().SiteType = stFTPServer;
    sub->Source().Name = "deep";
    sub->Destination().SiteType = stLocalSystem;
    sub->Destination().Name = "deep";
    sub->Submitted = true;
    sub->TransferStage = tsResolving;
    TTransferQueueItem* leaf = sub->SubItems().AddFile();
    leaf->Source().SiteType = stFTPServer;
    leaf->Source().Name = "readme.txt";
    leaf->Destination().SiteType = stLocalSystem;
    // This differs from the source name only in case, so folding the case or mixing up the two
    // sides changes the description.
    leaf->Destination().Name = "README.TXT";
    leaf->Submitted = true;
    leaf->TransferStage = tsUnresolved;
    leaf->SetCommandToPerform("SITE UTIME %fn%");
    TTransferQueueItem* del = m.PendingItems().AddFile();
    del->Operation = toDelete;
    del->Source().SiteType = stFTPServer;
    del->Source().SetFolder("/incoming/");
    del->Source().Name = "old.zip";
    // A profile path on the item itself: it names a site other than the one that owns the queue.
    del->Source().SetSiteInfoPath("/profiles/other.ftp");
    del->Submitted = true;
    del->TransferStage = tsPending;
    // Sets the text only if the item has none yet. Both arms of the conditional must have type
    // void, hence void() for the empty one.
    del->Status() == "" ? del->SetStatus("Deleting...") : void();
    TTransferQueueItem* attrs = m.PendingItems().AddFile();
    attrs->Operation = toModifyAttribs;
    attrs->Source().SiteType = stFTPServer;
    attrs->Source().Name = "run.sh";
    // Attributes are bits in one mask, so the two permissions are joined with or.
    attrs->NewAttributes = ItemAttributeBit(iaOwnerRead) | ItemAttributeBit(iaOwnerExecute);
    attrs->Submitted = true;
    attrs->TransferStage = tsPending;
    TTransferQueueItem* done = m.CompletedItems().AddFile();
    done->Source().SiteType = stHTTPServer;
    done->Source().SetFolder("/files/");
    done->Source().Name = "index.html";
    done->Source().RefererURL = "http://www.example.org/";
    done->Destination().SiteType = stLocalSystem;
    done->Destination().Name = "index.html";
    done->Destination().IsTempFile = true;
    done->Submitted = true;
    done->TransferStage = tsCompleted;
    done->DateSubmittedAsFileTime = now;
    done->DateStartedAsFileTime = now;
    // File times count units of 100 nanoseconds, so ten million of them is one second after the
    // start.
    done->DateCompletedAsFileTime = now + 10000000;
    done->SetStatus("Completed");
    // These two belong to the queue and not to an item. They are stored as well, so a queue with
    // empty lists still has something to save while they are set.
    m.LastFXPTransferRate = 12345;
    m.SetPausedItems(piFiles);
  }

  test::TempDir dir_;
  // The factory that was in force before SetUp; TearDown puts it back.
  TSiteQueueManagerFactory previous_;
};

// Runs a function once as a dispatched task, on a pool thread.
class TFunctionTask : public TObject, public IDispatchTask {
  FERLO_CLASS(TFunctionTask, TObject)
 public:
  explicit TFunctionTask(std::function<void()> body) : body_(std::move(body)) {}
  // Answers for its own interface and for IUnknown, and gives null with E_NOINTERFACE for others.
  // The cast selects the interface part of an object that has two bases. No reference is counted
  // here, in line with the fixed counts below.
  HRESULT QueryInterface(const TGUID& iid, void** obj) override {
    *obj = iid == IID_IDispatchTask || iid == IID_IUnknown ? static_cast<IDispatchTask*>(this) : nullptr;
    return *obj ? S_OK : E_NOINTERFACE;
  }
  // The counts are constant because the task lives on the test's stack and must not delete itself
  // on a release. The test therefore has to wait for the run before the task goes out of scope.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // onPool_ is written before the promise is set, and the waiting thread reads it after the wait,
  // so the promise also orders the access to it. A task can run once only: setting the promise a
  // second time throws.
  void Process(platform::Thread* thread) override {
    onPool_ = dynamic_cast<TPoolThread*>(thread) != nullptr;
    body_();
    done_.set_value();
  }
  // Waits for the run; true when it ran on a pool thread.
  bool RanOnAPoolThread() {
    // The future can be fetched once, so this method may be called once per task. The time limit
    // turns a task that was never run into a failed check instead of a hang.
    EXPECT_EQ(done_.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return onPool_;
  }

 private:
  std::function<void()> body_;
  // Signals the end of the run. It stays unset if the body throws, and the wait then runs into its
  // time limit.
  std::promise<void> done_;
  bool onPool_ = false;
};

// A folder tree as deep as stored values may nest loads whole on a pool thread,
// whose stack may be smaller than the main thread's; a deeper one is stored as
// deep as it may be, and the rest of the queue is kept.
TEST_F(QueueModelTest, FolderTreesLoadOnAPoolThreadUpToTheNestingLimit) {
  using propstream::kMaxPropertyDepth;
#if defined(__SANITIZE_THREAD__)
  // Each level's collection is locked while its items are read.
  GTEST_SKIP() << "ThreadSanitizer follows at most 64 locks held at once; this tree holds one per level";
#endif
  // The deepest tree that is stored whole, then one level more. Each round uses its own pair of
  // profiles, so nothing from the first is found by the second.
  for (int levels : {kMaxPropertyDepth, kMaxPropertyDepth + 1}) {
    SCOPED_TRACE(levels);
    Held<TSiteInformation> site(FindSite(dir_ / ("deep" + std::to_string(levels) + ".ftp")));
    Held<TSiteInformation> other(FindSite(dir_ / ("back" + std::to_string(levels) + ".ftp")));
    TTransferQueueManager* m = QueueOf(site.p);
    TTransferQueueManager* back = QueueOf(other.p);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(back, nullptr);
    // Points at the list the next folder goes into. Each turn adds one folder and steps into it,
    // so the loop builds a single chain named f0, f1 and so on.
    TTransferQueueItems* level = &m->PendingItems();
    for (int i = 0; i < levels; ++i) {
      TTransferQueueItem* f = level->AddFolder();
      f->Source().Name = "f" + std::to_string(i);
      level = &f->SubItems();
    }
    // A sibling placed behind the deep tree. It comes back as the second item only if the reader
    // finds the right place again after the nested values.
    m->PendingItems().AddFile()->Source().Name = "after";
    const std::string stored = WriteProperties(*m);
    TReadResult r;
    // The lambda writes to locals of this round, so they may be read only after the wait in
    // RanOnAPoolThread.
    TFunctionTask task([&] { r = ReadProperties(*back, stored.data(), stored.size()); });
    DispatchTask(&task);
    EXPECT_TRUE(task.RanOnAPoolThread());
    EXPECT_TRUE(r.Complete);
    int depth = 0;
    // Follows the chain down for as long as the name matches the level: the first folder must be
    // f0, the one inside it f1. A missing or misplaced level ends the count early.
    for (TTransferQueueItems* c = &back->PendingItems(); c->Count() > 0 && c->Item(0)->Source().Name == "f" + std::to_string(depth);
         c = &c->Item(0)->SubItems()) {
      ++depth;
      // Stops at a folder without contents before the loop step asks for its sub-items.
      if (!c->Item(0)->HasSubItems()) break;
    }
    // For a tree one level over the limit the count is the limit itself: the innermost folder is
    // lost, and the levels above it remain.
    EXPECT_EQ(depth, std::min(levels, kMaxPropertyDepth));
    ASSERT_EQ(back->PendingItems().Count(), 2);
    EXPECT_EQ(back->PendingItems().Item(1)->Source().Name, "after");
    // Both queues are emptied while their sites are still held, so the deep trees are not left for
    // the sites to save when they end.
    back->PendingItems().Clear();
    m->PendingItems().Clear();
  }
  FinalizeDispatcher();
}

// Resolves the link to the real path. In a command started through a shell, /proc/self/exe would
// name the process that opens it and not this test program.
std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The second process of the round trip: loads the profile and writes what it found.
TEST(QueueChild, ReadsBackTheProfile) {
  // In an ordinary run of all tests these are not set, and the test skips itself.
  // AQueueSurvivesARestart sets both and selects this test by name.
  const char* profile = std::getenv("FERLO_QUEUE_CHILD_PROFILE");
  const char* out = std::getenv("FERLO_QUEUE_CHILD_OUT");
  if (!profile || !out) GTEST_SKIP() << "run by QueueModelTest.AQueueSurvivesARestart";
  // The folders are derived from the profile's place, so this process uses the same classes and
  // options as the one that saved the queue. The fixture is not used because it would make a new,
  // empty folder.
  SetSiteClassesFolder(std::filesystem::path(profile).parent_path() / "classes");
  SetOptionsFileName(std::filesystem::path(profile).parent_path() / "options.cfg");
  InstallTransferQueueManagerFactory();
  {
    Held<TSiteInformation> site(FindSite(profile));
    TTransferQueueManager* m = QueueOf(site.p);
    ASSERT_NE(m, nullptr);
    // Binary mode, because the property stream behind the separator holds arbitrary bytes that the
    // parent compares one by one.
    std::ofstream f(out, std::ios::binary);
    f << Describe(*m) << "----\n" << WriteProperties(*m);
  }
  // Comes after the inner scope, which has let go of the site by then.
  SiteStoreShutdown();
  GlobalOptionsShutdown();
  SetSiteQueueManagerFactory(nullptr);
}

// The queue is read back by a second process running this same program, so a match can come only
// from what was written to disk and not from objects or caches still in memory.
TEST_F(QueueModelTest, AQueueSurvivesARestart) {
  const std::string file = dir_ / "site.ftp";
  std::string before, stream;
  {
    Held<TSiteInformation> site(FindSite(file));
    site->SetHostName("ftp.example.org");
    TTransferQueueManager* m = QueueOf(site.p);
    ASSERT_NE(m, nullptr);
    BuildQueue(*m);
    EXPECT_TRUE(m->SaveQueue(true));
    // Both pictures are taken while the site is open; the stream is compared too because it may
    // hold values that the description leaves out.
    before = Describe(*m);
    stream = WriteProperties(*m);
  }
  SiteStoreShutdown();  // the site saves itself once more as it ends
  // Opening the file directly shows that the queue was stored before a second process is started
  // to read it.
  ASSERT_TRUE(platform::CompoundFile::Open(file, true)->StreamExists("TQDefault"));

  const std::string out = dir_ / "child.txt";
  // The variables are set for this one command only. Paths are quoted for the shell, and the
  // filter limits the child to the reading test.
  std::string cmd = "FERLO_QUEUE_CHILD_PROFILE='" + file + "' FERLO_QUEUE_CHILD_OUT='" + out + "' '" + SelfExe() +
                    "' --gtest_filter=QueueChild.ReadsBackTheProfile > /dev/null 2>&1";
  // A child that skipped itself also ends with zero, so the search for the separator below is what
  // shows that it wrote its result.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string got = test::ReadFile(out);
  size_t cut = got.find("----\n");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(got.substr(0, cut), before);
  // 5 is the length of the separator with its newline; the stream starts right after it.
  EXPECT_EQ(got.substr(cut + 5), stream);
  // Spot checks of what the description holds.
  EXPECT_NE(before.find("    itFile toCopy tsUnresolved"), std::string::npos) << before;
  // The size of big.iso, 5 times 2 to the power 30.
  EXPECT_NE(before.find("size=5368709120"), std::string::npos);
  EXPECT_NE(before.find("path=/profiles/other.ftp"), std::string::npos);
  EXPECT_NE(before.find("paused=1 fxp=12345"), std::string::npos);
}

TEST_F(QueueModelTest, InspectShowsTheQueueStream) {
  // The tool is a separate program, and the test can run without it having been built.
  if (!std::filesystem::exists(FERLO_TOOL)) GTEST_SKIP() << "build the ferlo tool first";
  const std::string file = dir_ / "site.ftp";
  {
    Held<TSiteInformation> site(FindSite(file));
    BuildQueue(*QueueOf(site.p));
    QueueOf(site.p)->SaveQueue(true);
  }
  SiteStoreShutdown();
  std::string shown = RunCommand(std::string("'") + FERLO_TOOL + "' inspect '" + file + "' 2>&1");
  EXPECT_NE(shown.find("TQDefault"), std::string::npos) << shown;
  // The first path follows BuildQueue: pending item 0 is docs, its sub-item 1 is deep, and item 0
  // in there is readme.txt. The operation and the pause state must appear as names and not as
  // numbers.
  for (const char* s : {"PendingItems[0].SubItems[1].SubItems[0].Source.Name", "readme.txt", "toDelete",
                        "LastFXPTransferRate", "CompletedItems[0]", "piFiles"})
    EXPECT_NE(shown.find(s), std::string::npos) << s << "\n" << shown;
  EXPECT_EQ(shown.find("not in property form"), std::string::npos) << shown;
}

// A save (at the end of a run, on a worker thread) while a host is still
// filling an item in keeps the item; only loading drops one never submitted.
TEST_F(QueueModelTest, AnItemBeingFilledInOutlivesASaveButNotALoad) {
  const std::string file = dir_ / "site.ftp";
  int count = 0;
  {
    Held<TSiteInformation> site(FindSite(file));
    TTransferQueueManager* m = QueueOf(site.p);
    BuildQueue(*m);
    TTransferQueueItem* filling;
    {
      // The lock covers only the adding. Filling the item in goes on without it, and a save may
      // happen in between.
      TCollectionLock l(m->PendingItems());
      filling = m->PendingItems().AddFile();
    }
    count = m->PendingItems().Count();
    EXPECT_TRUE(m->SaveQueue(true));
    ASSERT_EQ(m->PendingItems().Count(), count);
    // Compares the object and not its contents: the host's pointer must still be the last item in
    // the list.
    EXPECT_EQ(m->PendingItems().IndexOf(filling), count - 1);
    // Written after the save, through the pointer the host kept. The item is still not submitted
    // at this point.
    filling->Source().Name = "still mine";
  }
  SiteStoreShutdown();
  Held<TSiteInformation> site(FindSite(file));
  TTransferQueueManager* m = QueueOf(site.p);
  // One fewer than before: the three submitted items from BuildQueue are back, and the fourth is
  // dropped by the load.
  EXPECT_EQ(m->PendingItems().Count(), count - 1);
  for (int i = 0; i < m->PendingItems().Count(); ++i) EXPECT_TRUE(m->PendingItems().Item(i)->Submitted);
  // The site would otherwise save itself again as it ends.
  site->SetAutoSave(false);
}

TEST_F(QueueModelTest, AnEmptyQueueHasNoStream) {
  const std::string file = dir_ / "site.ftp";
  {
    Held<TSiteInformation> site(FindSite(file));
    TTransferQueueManager* m = QueueOf(site.p);
    BuildQueue(*m);
    m->SaveQueue(true);
    ASSERT_TRUE(platform::CompoundFile::Open(file, true)->StreamExists("TQDefault"));
    // Everything the stream can hold is reset: both lists, the rate and the pause state.
    // BuildQueue sets all four.
    m->PendingItems().Clear();
    m->CompletedItems().Clear();
    m->LastFXPTransferRate = 0;
    m->SetPausedItems(piNone);
    m->SaveQueue(true);
    // The stream was there a moment ago, so saving an empty queue removes it and does not merely
    // skip the writing.
    EXPECT_FALSE(platform::CompoundFile::Open(file, true)->StreamExists("TQDefault"));
    // Without force, a second save within 5 seconds does nothing.
    BuildQueue(*m);
    // The queue has items again, so only the recent save can be the reason for the refusal.
    EXPECT_FALSE(m->SaveQueue(false));
  }
}

TEST_F(QueueModelTest, ADamagedQueueStreamLoadsWhatCameBeforeIt) {
  const std::string file = dir_ / "site.ftp";
  {
    Held<TSiteInformation> site(FindSite(file));
    BuildQueue(*QueueOf(site.p));
    QueueOf(site.p)->SaveQueue(true);
  }
  SiteStoreShutdown();
  // The stored stream is compressed. It is unpacked here, damaged and packed again, so the damage
  // reaches the property reader and is not caught when unpacking.
  const std::string good = Decompressed(platform::CompoundFile::Open(file, true)->ReadStream("TQDefault"));
  struct Case {
    std::string stream;
    // A top-level item survives only if it was read to its end. A cut at the deletion leaves docs,
    // so 1; a cut at readme.txt, two levels inside docs, takes the whole tree with it, so 0.
    int pending;  // top-level pending items that survive
    const char* why;
  } cases[] = {
      {[&] {
         // The replacement has the same length, so everything behind it keeps its place and only
         // the operation's name is unknown.
         std::string s = good;
         size_t at = s.find("toDelete");
         s.replace(at, 8, "toDelets");
         return s;
       }(),
       1, "unknown operation"},
      {good.substr(0, good.find("toDelete")), 1, "cut inside the second item"},
      {good.substr(0, good.find("readme.txt")), 0, "cut inside a sub-sub-item"},
      {good.substr(0, 3), 0, "cut in the first name"},
      {std::string("\x0CPendingItems\x0E\x01\x08Operation\x07\x08toUnlink\x00\x00\x00", 30), 0, "unknown only"},
  };
  for (const Case& c : cases) {
    {
      // The scope closes the file before the site opens it, and the commit makes the new stream
      // part of it.
      auto cf = platform::CompoundFile::Open(file);
      cf->WriteStream("TQDefault", Compressed(c.stream));
      cf->Commit();
    }
    Held<TSiteInformation> site(FindSite(file));
    TTransferQueueManager* m = QueueOf(site.p);
    ASSERT_NE(m, nullptr) << c.why;
    ASSERT_EQ(m->PendingItems().Count(), c.pending) << c.why << "\n" << Describe(*m);
    if (c.pending) {
      // The first item loaded whole: its tree is all there.
      EXPECT_EQ(m->PendingItems().Item(0)->Source().Name, "docs") << c.why;
      // docs itself, big.iso, deep and readme.txt.
      EXPECT_EQ(m->PendingItems().TreeCount(), 4) << c.why;
    }
    // Keeps the shortened queue from being written back as the site ends.
    site->SetAutoSave(false);
  }
  // Every cut of the stream loads a prefix and never fails.
  for (size_t n = 0; n < good.size(); n += 7) {
    // A manager without a site, so nothing is loaded from or saved to a profile and each round
    // starts empty.
    TTransferQueueManager m(nullptr, "");
    // The result is ignored, since a cut stream is expected to be incomplete. The first round
    // passes no bytes at all; the steps of 7 land inside names, lengths and values alike.
    ReadProperties(m, good.data(), n);
    m.Tidy(true);
    // BuildQueue makes seven items, so a partial load may hold fewer but never more.
    EXPECT_LE(m.PendingItems().TreeCount() + m.CompletedItems().TreeCount(), 7);
  }
}

TEST_F(QueueModelTest, LocalSizesComeFromTheDiskAfterLoading) {
  const std::string file = dir_ / "site.ftp";
  const std::string local = dir_ / "up.bin";
  // The temporary stream is closed at the end of this statement, so the 1234 bytes are on disk
  // from here on.
  std::ofstream(local) << std::string(1234, 'x');
  {
    Held<TSiteInformation> site(FindSite(file));
    TTransferQueueManager* m = QueueOf(site.p);
    TTransferQueueItem* up = m->PendingItems().AddFile();
    up->Source().SiteType = stLocalSystem;
    up->Source().SetFolder(dir_.path());
    up->Source().Name = "UP.BIN";
    up->Source().SetSize(99);  // a stale size: not stored for a local file
    up->Submitted = true;
    TTransferQueueItem* mem = m->PendingItems().AddFile();
    mem->Source().SiteType = stLocalSystem;
    mem->Source().Name = "memory";
    // A source that reads from memory takes its size from the stream. No file exists from which
    // that size could be found after loading.
    mem->Source().SetStream(new TStringStream(std::string(77, 'm')), false);
    EXPECT_EQ(mem->Source().Size(), 77);
    mem->Submitted = true;
    std::string s = WriteProperties(*m);
    // 0x0B is 11, the length of the name Source.Size, and 0x63 is the stale 99. The length of 14
    // is passed to the string so that it covers the name, the byte before it and the two after it.
    EXPECT_EQ(s.find(std::string("\x0BSource.Size\x02\x63", 14)), std::string::npos);
    // 0x4D is 77: the size of the memory source is stored, unlike that of the local file.
    EXPECT_NE(s.find(std::string("\x0BSource.Size\x02\x4D", 14)), std::string::npos);
    m->SaveQueue(true);
  }
  SiteStoreShutdown();
  // The item is stored under the name UP.BIN, so the file gets that spelling before the size is
  // asked for.
  std::filesystem::rename(local, dir_ / "UP.BIN");
  Held<TSiteInformation> site(FindSite(file));
  TTransferQueueManager* m = QueueOf(site.p);
  ASSERT_EQ(m->PendingItems().Count(), 2);
  TSiteDescription& src = m->PendingItems().Item(0)->Source();
  // The order matters: the first call to Size() is what looks at the disk. Asked the other way
  // round, the information would already be valid.
  EXPECT_FALSE(src.InfoValid());
  EXPECT_EQ(src.Size(), 1234);
  EXPECT_TRUE(src.InfoValid());
  // The stream is gone after the restart, so this comes from the stored size.
  EXPECT_EQ(m->PendingItems().Item(1)->Source().Size(), 77);
}

TEST_F(QueueModelTest, FoldersAndPaths) {
  TTransferQueueManager m(nullptr, "");
  TTransferQueueItem* parent = m.PendingItems().AddFolder();
  parent->Source().SiteType = stFTPServer;
  parent->Source().SetFolder("/pub/");
  parent->Source().Name = "docs";
  parent->Destination().SiteType = stLocalSystem;
  parent->Destination().SetFolder("/tmp/a:b");
  parent->Destination().Name = "what?.";
  TTransferQueueItem* child = parent->SubItems().AddFile();
  child->Source().SiteType = stFTPServer;
  child->Source().Name = "f.txt";
  child->Destination().SiteType = stLocalSystem;
  child->Destination().Name = "f.txt";
  // A child without a folder of its own gets its parent's folder plus the parent's name: /pub/ and
  // docs give /pub/docs/.
  EXPECT_EQ(child->Source().Folder(), "/pub/docs/");
  EXPECT_EQ(child->Source().FullPath(), "/pub/docs/f.txt");
  // On a local side the colon and the question mark become underscores, the dot at the end of
  // what?. is dropped, and the missing slash after the folder is added.
  EXPECT_EQ(child->Destination().Folder(), "/tmp/a_b/what_/");
  // Until a display folder is set, the real folder is shown in its place.
  EXPECT_EQ(parent->Source().DisplayFolder(), "/pub/");
  parent->Source().SetDisplayFolder("Public");
  EXPECT_EQ(parent->Source().DisplayFolder(), "Public");
  child->Source().IsRelative = true;
  // With IsRelative set the path stops at the folder, and the item's own name is left out.
  EXPECT_EQ(child->Source().FullPath(), "/pub/docs/");
  EXPECT_EQ(child->ParentItem(), parent);
  EXPECT_EQ(child->RootItem(), parent);
  EXPECT_EQ(child->Manager(), &m);
  EXPECT_EQ(parent->SubItems().Manager(), &m);
  // Paths and commands are inherited from the parents.
  parent->Source().SetSiteInfoPath("/p/other.ftp");
  parent->SetCommandToPerform("SITE X");
  // Each side inherits from the same side of the parent: the source finds the path set above,
  // while the destination stays empty.
  EXPECT_EQ(child->Source().SiteInfoPath(), "/p/other.ftp");
  EXPECT_EQ(child->Source().EffectiveSiteInfoPath(), "/p/other.ftp");
  EXPECT_EQ(child->Destination().SiteInfoPath(), "");
  EXPECT_EQ(child->CommandToPerform(), "SITE X");
  EXPECT_EQ(child->Source().URL(), "/pub/docs/f.txt");  // no base and no server to build one from
  parent->Source().SetURLBase("ftp://h");
  EXPECT_EQ(parent->Source().URL(), "ftp://h/pub/docs");
  // The parent's base address is set on its source only, and a local destination has no address to
  // show.
  EXPECT_EQ(child->Destination().URL(), "");
  EXPECT_EQ(child->Source().PathSeparator(), '/');
}

TEST_F(QueueModelTest, SetURL) {
  struct Case {
    const char* url;
    TSiteType site;
    TTransferItemType type;
    const char* folder;
    const char* name;
    const char* wild;
  } cases[] = {
      {"ftp://ftp.example.org/pub/file.txt", stFTPServer, itLink, "/pub/", "file.txt", ""},
      {"ftp://u:p@ftp.example.org:2121/pub/sub/*.zip", stFTPServer, itFolder, "/pub/sub/", "", "*.zip"},
      {"ftp://h/a?b", stFTPServer, itFolder, "/", "", "a?b"},
      {"http://www.example.org/a/b.html", stHTTPServer, itLink, "/a/", "b.html", ""},
      {"http://www.example.org/", stHTTPServer, itLink, "/", "", ""},
  };
  for (const Case& c : cases) {
    TTransferQueueManager m(nullptr, "");
    // The item starts without a type, so the type checked below was chosen by SetURL.
    TTransferQueueItem* item = m.PendingItems().AddItem(itNone);
    item->Source().SetURL(c.url);
    EXPECT_EQ(item->Source().SiteType, c.site) << c.url;
    EXPECT_EQ(item->ItemType, c.type) << c.url;
    EXPECT_EQ(item->Source().Folder(), c.folder) << c.url;
    EXPECT_EQ(item->Source().Name, c.name) << c.url;
    EXPECT_EQ(item->Source().WildCard, c.wild) << c.url;
  }
  // An https address stays one: the site it is made for knows no scheme.
  for (const char* url : {"https://www.example.org/a/b.html", "https://u:p@h:8443/x/"}) {
    TTransferQueueManager m(nullptr, "");
    TTransferQueueItem* item = m.PendingItems().AddItem(itNone);
    item->Source().SetURL(url);
    EXPECT_EQ(item->Source().SiteType, stHTTPServer);
    // The address comes back unchanged, with the user, password and port that were given.
    EXPECT_EQ(item->Source().URL(), url);
  }
  // Empty text, text that is no address, known schemes without a host, and a scheme the queue does
  // not transfer all raise the same error.
  for (const char* bad : {"", "no host here", "ftp://", "http://", "ftp://user:pw@", "mailto:someone@example.org"}) {
    TTransferQueueManager m(nullptr, "");
    TTransferQueueItem* item = m.PendingItems().AddItem(itNone);
    try {
      item->Source().SetURL(bad);
      // Reached only when SetURL did not throw.
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Invalid URL") << bad;
    }
    // A refused address leaves the item's type as it was.
    EXPECT_EQ(item->ItemType, itNone) << bad;
  }
}

TEST_F(QueueModelTest, PercentDone) {
  const int64_t G = int64_t{1} << 30;
  // The cases fix the rounding to the nearest whole percent, with halves going up: 1 of 200 is 0.5
  // and gives 1, 1 of 201 gives 0, 2 of 3 gives 67. Positions outside the range give 0 or 100, and
  // a size of zero gives 0. With the last case, multiplying the position by 100 in 64 bits would
  // overflow.
  struct Case {
    bool record;
    int64_t position, size;
    int32_t want;
  } cases[] = {
      {false, 0, 0, 0},     {true, 5, 0, 0},       {true, -5, 100, 0},           {true, 150, 100, 100},
      {true, 1, 3, 33},     {true, 2, 3, 67},      {true, 1, 200, 1},            {true, 1, 201, 0},
      {true, 2 * G, 5 * G, 40}, {true, 5 * G - 1, 5 * G, 100}, {true, 3 * G + G / 3, 5 * G, 67},
      {true, INT64_MAX / 2, INT64_MAX, 50},
  };
  for (const Case& c : cases) {
    TTransferQueueManager m(nullptr, "");
    TTransferQueueItem* item = m.PendingItems().AddFile();
    item->Operation = toDelete;  // keeps the queue's progress out of it
    // Without this call the item has no progress record, which must count as 0 percent.
    if (c.record) item->SetProgress(1, c.position, 0, c.size);
    EXPECT_EQ(item->PercentDone(), c.want) << c.position << "/" << c.size;
  }
}

TEST_F(QueueModelTest, FailuresHoldingAndPausing) {
  Held<TSiteInformation> site(FindSite(dir_ / "site.ftp"));
  TTransferQueueManager* m = QueueOf(site.p);
  // Both limits are marked as set on this site, so the values given here apply. Uploads get a
  // limit of one, which the up item below relies on.
  site->SetMaxDownloadAttemptsOverRidden(true);
  site->SetMaxUploadAttemptsOverRidden(true);
  site->SetMaxUploadAttempts(1);
  TTransferQueueItem* down = m->PendingItems().AddFile();
  down->Source().SiteType = stFTPServer;
  down->Destination().SiteType = stLocalSystem;
  down->Submitted = true;
  down->TransferStage = tsPending;
  struct Case {
    // An item has failed once its attempts reach the limit: 2 of 3 may go on, 3 of 3 may not. A
    // limit of zero or less means no limit, so 1000 attempts still pass.
    int32_t limit, attempts;
    bool failed;
  } cases[] = {{3, 2, false}, {3, 3, true}, {3, 7, true}, {1, 1, true}, {0, 1000, false}, {-1, 5, false}};
  for (const Case& c : cases) {
    site->SetMaxDownloadAttempts(c.limit);
    down->AttemptsMade = c.attempts;
    EXPECT_EQ(down->IsFailed(), c.failed) << c.limit << " " << c.attempts;
    EXPECT_EQ(down->CanProcess(false), !c.failed);
    EXPECT_EQ(m->PendingItems().HasFailed(), c.failed);
  }
  // Makes the item ready again for the holding and pausing checks further down.
  down->AttemptsMade = 0;
  // A local source counts upload attempts.
  TTransferQueueItem* up = m->PendingItems().AddFile();
  up->Source().SiteType = stLocalSystem;
  up->Submitted = true;
  up->AttemptsMade = 1;
  // One attempt is enough here, because the upload limit is 1 and not the download limit left over
  // from the loop.
  EXPECT_TRUE(up->IsFailed());
  up->AttemptsMade = 0;
  // Completed items never fail; permanent failures and aborts always do.
  up->TransferStage = tsCompleted;
  up->AttemptsMade = 5;
  // Five attempts are over the limit, but the stage is looked at first.
  EXPECT_FALSE(up->IsFailed());
  up->PermanentFailure = true;
  EXPECT_TRUE(up->IsFailed());
  // Index 1 is up, so that pointer must not be used from here on. It would otherwise count in the
  // list-wide checks that follow.
  m->PendingItems().Delete(1);

  EXPECT_TRUE(m->PendingItems().HasReadyFileTransfer());
  down->Holding = true;
  EXPECT_FALSE(down->CanProcess(false));
  // With true the hold is ignored; with false a held item has to wait.
  EXPECT_TRUE(down->CanProcess(true));
  down->Holding = false;
  down->InProcess = true;
  // An item that a worker already has must not be handed out a second time.
  EXPECT_FALSE(down->CanProcess(false));
  EXPECT_TRUE(m->PendingItems().HasInProcess());
  EXPECT_TRUE(m->PendingItems().HasInProcessFileTransfer());
  down->InProcess = false;
  EXPECT_FALSE(m->PendingItems().HasInProcess());

  TTransferQueueItem* del = m->PendingItems().AddFile();
  del->Operation = toDelete;
  del->Submitted = true;
  // piFiles stops file transfers only, so the deletion may still run; piAll stops both.
  m->SetPausedItems(piFiles);
  EXPECT_FALSE(down->CanProcess(false));
  EXPECT_TRUE(del->CanProcess(false));
  EXPECT_FALSE(m->PendingItems().HasReadyFileTransfer());
  m->SetPausedItems(piAll);
  EXPECT_FALSE(del->CanProcess(false));
  m->SetPausedItems(piNone);
  EXPECT_TRUE(down->CanProcess(false));
  site->SetAutoSave(false);
}

TEST_F(QueueModelTest, ItemQueries) {
  TTransferQueueManager m(nullptr, "");
  TTransferQueueItem* folder = m.PendingItems().AddEntry(ItemAttributeBit(iaFolder));
  EXPECT_EQ(folder->ItemType, itFolder);
  // The link bit wins when the folder bit is set too; with neither bit the entry is a file.
  EXPECT_EQ(m.PendingItems().AddEntry(ItemAttributeBit(iaFolder) | ItemAttributeBit(iaLink))->ItemType, itLink);
  EXPECT_EQ(m.PendingItems().AddEntry(0)->ItemType, itFile);
  // A folder without contents counts as completed.
  EXPECT_TRUE(folder->AllSubItemsCompleted());
  TTransferQueueItem* a = folder->SubItems().AddFile();
  TTransferQueueItem* b = folder->SubItems().AddFolder()->SubItems().AddFile();
  EXPECT_FALSE(folder->AllSubItemsCompleted());
  a->TransferStage = tsCompleted;
  EXPECT_FALSE(folder->AllSubItemsCompleted());
  folder->SubItems().Item(1)->TransferStage = tsCompleted;
  // Only the direct contents are looked at: b, one level further down, is still not completed.
  EXPECT_TRUE(folder->AllSubItemsCompleted());
  EXPECT_FALSE(folder->HasFailedSubItems());
  b->Aborted = true;
  // The search for failures does go down the tree, since b lies inside the inner folder.
  EXPECT_TRUE(folder->HasFailedSubItems());
  // FXP needs two FTP sides, and renames and attribute changes never are.
  folder->Source().SiteType = stFTPServer;
  folder->Destination().SiteType = stFTPServer;
  EXPECT_TRUE(folder->IsFXP());
  folder->Operation = toRename;
  EXPECT_FALSE(folder->IsFXP());
  folder->Operation = toCopy;
  folder->Destination().SiteType = stLocalSystem;
  EXPECT_FALSE(folder->IsFXP());
  // A folder is not a file transfer even though its operation is a copy; the transfers are the
  // files in it.
  EXPECT_FALSE(folder->IsFileTransfer());
  EXPECT_TRUE(a->IsCopyOrMove());
  // Durations, from file times.
  EXPECT_EQ(a->DurationMs(), 0);
  a->DateStartedAsFileTime = DateTimeToFileTime(45000.0);
  // 10000 units of 100 nanoseconds make one millisecond, so this is 4500 ms later.
  a->DateCompletedAsFileTime = a->DateStartedAsFileTime + 4500 * 10000;
  EXPECT_EQ(a->DurationMs(), 4500);
  // Zero stands for no date on both sides, so it is passed through and not converted to a day.
  EXPECT_EQ(DateTimeToFileTime(0), 0);
  EXPECT_EQ(FileTimeToDateTime(0), 0);
  // File times start in 1601 and date values at the end of 1899, 109205 days later; day 1 is
  // therefore day 109206. The second factor is the number of 100 nanosecond units in a day.
  EXPECT_EQ(DateTimeToFileTime(1.0), int64_t{109206} * 864000000000);
  // The quarter day must survive the way there and back; the tolerance is under a tenth of a
  // millisecond.
  EXPECT_NEAR(FileTimeToDateTime(DateTimeToFileTime(45123.25)), 45123.25, 1e-9);
  // Expanding shows the parents of an item.
  b->ExpandParents();
  EXPECT_TRUE(folder->Expanded);
  EXPECT_TRUE(folder->SubItems().Item(1)->Expanded);
  EXPECT_FALSE(b->Expanded);
}

TEST_F(QueueModelTest, PurgeAndExpiry) {
  TTransferQueueManager m(nullptr, "");
  auto add = [](TTransferQueueItems& items, bool submitted, TTransferStage stage) {
    TTransferQueueItem* i = items.AddFile();
    i->Submitted = submitted;
    i->TransferStage = stage;
    return i;
  };
  TTransferQueueItem* building = add(m.PendingItems(), false, tsPending);  // never submitted
  add(m.PendingItems(), true, tsCompleted);                         // completed: goes
  TTransferQueueItem* held = add(m.PendingItems(), true, tsCompleted);
  held->InProcess = true;                                           // a worker holds it: stays
  TTransferQueueItem* cancelled = add(m.PendingItems(), true, tsProcessing);
  cancelled->RemoveWhenDoneAborting = true;                         // goes
  TTransferQueueItem* folder = add(m.PendingItems(), true, tsProcessing);
  add(folder->SubItems(), true, tsPending);
  // The mark is on the list and not on its owner, so the folder item stays and only loses what is
  // in it.
  folder->SubItems().Cancelled = true;  // contents go with the next purge
  // A purge at the end of a run keeps an item a host is still filling in;
  // a queue just loaded drops one that was never submitted.
  m.PendingItems().Purge(true);
  // Five were added; the completed item and the cancelled one are gone, and the others keep their
  // order.
  ASSERT_EQ(m.PendingItems().Count(), 3);
  EXPECT_EQ(m.PendingItems().Item(0), building);
  EXPECT_EQ(m.PendingItems().Item(1), held);
  EXPECT_EQ(m.PendingItems().Item(2), folder);
  EXPECT_FALSE(folder->HasSubItems());
  // The second argument also drops what was never submitted. The building pointer is no longer
  // valid after this.
  m.PendingItems().Purge(true, true);
  ASSERT_EQ(m.PendingItems().Count(), 2);
  EXPECT_EQ(m.PendingItems().Item(0), held);
  EXPECT_EQ(m.PendingItems().Item(1), folder);

  int64_t now = NowAsFileTime();
  int64_t day = 864000000000;
  // With a limit of 7 days the ages 0 and 3 stay, while 8 and 30 go. The undated item goes as
  // well, which leaves two.
  for (int64_t age : {0, 3, 8, 30}) add(m.CompletedItems(), true, tsCompleted)->DateSubmittedAsFileTime = now - age * day;
  add(m.CompletedItems(), true, tsCompleted);  // no date counts as old
  m.ExpireCompleted();  // MaxQueueItemAge 7 days
  ASSERT_EQ(m.CompletedItems().Count(), 2);
  // Zero turns expiry off: even an item without a date stays, so the two from before become three.
  GlobalOptions().MaxQueueItemAge = 0;
  add(m.CompletedItems(), true, tsCompleted);
  m.ExpireCompleted();
  EXPECT_EQ(m.CompletedItems().Count(), 3);
}

TEST_F(QueueModelTest, LiveManagers) {
  // Created with new so that the test decides when it ends and can ask about the same address
  // afterwards.
  auto* m = new TTransferQueueManager(nullptr, "");
  EXPECT_TRUE(TTransferQueueManager::IsAlive(m));
  {
    TTransferQueueManager other(nullptr, "x");
    EXPECT_TRUE(TTransferQueueManager::IsAlive(&other));
    // An empty queue is written as a single zero byte.
    EXPECT_EQ(WriteProperties(other), std::string(1, '\0'));  // the name is never written
  }
  delete m;
  EXPECT_FALSE(TTransferQueueManager::IsAlive(m));
}

}  // namespace
}  // namespace ferlo
