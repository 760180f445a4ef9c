// The folder tree of an FTP server and the folder cache in the site's
// profile: paths, activation, entries, notifications, the cache's validity
// rules within a run and across runs (a second process), damaged streams, and
// the profile as another reader sees it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ftp/folder.h"
#include "ftp/ftp_server.h"
#include "ftp/listing_parsers.h"
#include "net/line_fixture.h"
#include "platform/compound_file.h"
#include "platform/system.h"
#include "rtl/stream.h"
#include "storage/folder_cache.h"
#include "storage/site_information.h"
#include "storage/site_store.h"

namespace ferlo::test {
namespace {

// Five lines, of which the tests expect three entries: "." and ".." are dropped, leaving big.iso,
// lib and sub at indexes 0, 1 and 2. The size 5368709120 is 5 * 2^30, too large for 32 bits, so a
// truncated size would show.
const char kListing[] =
    "drwxr-xr-x 2 ftp ftp 4096 Jan 01  2020 .\r\n"
    "drwxr-xr-x 2 ftp ftp 4096 Jan 01  2020 ..\r\n"
    "-rw-r--r-- 1 ftp ftp 5368709120 Jan 01  2020 big.iso\r\n"
    "lrwxrwxrwx 1 ftp ftp 7 Jan 01  2020 lib -> usr/lib\r\n"
    "drwxr-xr-x 2 ftp ftp 4096 Jan 01  2020 sub\r\n";

// Writing leaves the position at the end, so it is set back to 0; code that reads from the current
// position would otherwise find nothing.
TMemoryStream StreamOf(const std::string& text) {
  TMemoryStream m;
  m.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  m.SetPosition(0);
  return m;
}

// Takes the whole buffer by its size, so neither the current position nor a NUL byte in the
// content shortens the result.
std::string TextOf(TMemoryStream& m) { return std::string(static_cast<const char*>(m.Memory()), m.Size()); }

// A file that cannot be opened gives an empty string, so a missing output file shows up in the
// caller's comparison and not here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// readlink writes no terminating NUL, hence the string is built from the returned length. A
// failure gives an empty string.
std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class FolderTest : public SiteFixture<TFTPServer> {
 protected:
  // The hooks go in before the base fixture's set-up, so they are in place before the site is
  // first used. Always on with seven valid days is the starting point of each test; ValidityRules
  // relies on the 7 when it makes an entry 8 days old.
  void SetUp() override {
    InstallFolderCacheHooks();
    SiteFixture::SetUp();
    ASSERT_NE(site_, nullptr);
    site_->SetDaysCacheValidOverRidden(true);
    site_->SetCacheActivation(caAlwaysOn);
    site_->SetDaysCacheValid(7);
  }
  // The reverse of SetUp: the base fixture is taken down while the hooks still work, then they are
  // emptied so that they do not reach later tests in this process.
  void TearDown() override {
    SiteFixture::TearDown();
    SetSiteFolderCacheHooks({});
  }
  // Goes through the server, which writes the cache and also reloads the folder if it is active.
  // StoreCachedFolder, used directly in other tests, changes the cache alone.
  void Store(const std::string& path, const std::string& text) {
    TMemoryStream m = StreamOf(text);
    server_->UpdateFolderInformation(path, m);
  }
  // Keeps the folder's own order, so comparing the result checks the order of the entries as well
  // as their names.
  std::vector<std::string> Names(TFolder* f) {
    std::vector<std::string> out;
    for (int i = 0; i < f->EntryCount(); ++i) out.push_back(f->EntryName(i));
    return out;
  }
};

TEST_F(FolderTest, FindFolderWalksAndCreates) {
  TFolder* root = server_->RootFolder();
  // With false as second argument FindFolder just looks up and gives null for a missing path,
  // while ForceFolder creates the nodes on the way. The empty path and "/" both mean the root.
  EXPECT_EQ(server_->FindFolder("", false), root);
  EXPECT_EQ(server_->FindFolder("/", false), root);
  EXPECT_EQ(server_->FindFolder("/a/b/", false), nullptr);
  TFolder* b = server_->ForceFolder("/a/b/");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Name(), "b");
  // Separators at the start and end make no difference to a lookup: "a/b" reaches the node that
  // "/a/b/" created.
  EXPECT_EQ(server_->FindFolder("a/b", false), b);
  EXPECT_EQ(b->Path(), "/a/b/");
  EXPECT_EQ(root->Path(), "/");
  // Two separators in a row make a folder with an empty name.
  TFolder* c = server_->ForceFolder("a//c");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->Parent(), nullptr);
  EXPECT_EQ(c->Parent()->Name(), "");
  // The chain is root, "a", "", "c". The "a" made for /a/b/ is used again and not created a second
  // time.
  EXPECT_EQ(c->Parent()->Parent(), root->FindChild("a"));
  // Names compare exactly.
  EXPECT_EQ(server_->FindFolder("/A/b", false), nullptr);
}

TEST_F(FolderTest, PathsFollowTheSiteSyntax) {
  TFolder* b = server_->ForceFolder("/a/b");
  site_->PathPrefix = "pre:";
  site_->PathSuffix = ";1";
  // The order is prefix, folder path with its closing separator, name, suffix: "pre:" + "/a/b/" +
  // "x y" + ";1".
  EXPECT_EQ(b->FullPath("x y"), "pre:/a/b/x y;1");
  site_->PathQuoteChar = '"';
  // Quotes inside the path are doubled, then the whole path is wrapped, with prefix and suffix
  // inside the outer quotes.
  EXPECT_EQ(b->FullPath("say \"hi\""), "\"pre:/a/b/say \"\"hi\"\";1\"");
  site_->PathPrefix.clear();
  site_->PathSuffix.clear();
  site_->PathQuoteChar = 0;
  site_->PathSeparator = '\\';
  TFolder* drive = server_->ForceFolder("C:\\dir");
  // The separator is taken from the site at the time of the call, and a path that starts with a
  // drive gets no separator in front.
  EXPECT_EQ(drive->Path(), "C:\\dir\\");
  // A server that cannot say where we are: names are all there is.
  site_->PathSeparator = '/';
  site_->UnsupportedFeatures |= FeatureBit(ufPWD);
  EXPECT_EQ(b->Path(), "b");
  site_->UnsupportedFeatures = 0;
}

TEST_F(FolderTest, CachedListingActivatesFolders) {
  TFolder* f = server_->ForceFolder("/pub");
  Store("/pub/", kListing);
  EXPECT_FALSE(f->Active());
  EXPECT_EQ(f->EntryCount(), 0);  // a listing for an inactive folder goes only to the cache
  int loaded = 0;
  f->OnLoaded = [&](TFolder*) { ++loaded; };
  // The result of AddRef says that this was the first reference, not that loading worked: it is
  // true here, false for the second reference below, and true again for /none, which has nothing
  // to load.
  EXPECT_TRUE(f->AddRef());
  EXPECT_TRUE(f->Active());
  EXPECT_EQ(loaded, 1);
  // The dot entries are gone and the link's name ends before " -> ", so "lib -> usr/lib" is listed
  // as "lib".
  EXPECT_EQ(Names(f), (std::vector<std::string>{"big.iso", "lib", "sub"}));
  EXPECT_EQ(f->EntrySize(0), 5368709120);
  EXPECT_EQ(f->EntryAttributes(1), 0x7FF);
  EXPECT_EQ(f->IndexOfEntry("sub"), 2);
  EXPECT_EQ(f->IndexOfEntry("SUB"), -1);
  EXPECT_FALSE(f->AddRef());
  // Two references are held, so giving one back leaves the folder active with its entries. The
  // second Release, further down, empties it.
  f->Release();
  EXPECT_TRUE(f->Active());
  EXPECT_EQ(f->EntryCount(), 3);
  // A new listing of an active folder reloads it at once.
  Store("/pub", "-rw-r--r-- 1 a b 1 Jan 01  2020 only\r\n");
  EXPECT_EQ(Names(f), std::vector<std::string>{"only"});
  f->Release();
  EXPECT_FALSE(f->Active());
  EXPECT_EQ(f->EntryCount(), 0);
  // Not cached at all: activation fails and the folder stays empty.
  TFolder* g = server_->ForceFolder("/none");
  EXPECT_TRUE(g->AddRef());
  EXPECT_FALSE(g->Active());
  // The failed activation still counted a reference, so it has to be given back like any other.
  g->Release();
}

// A changed setting that affects parsing re-reads every shown folder from the cache.
TEST_F(FolderTest, ReparseReloadsActiveFolders) {
  TFolder* shown = server_->ForceFolder("/shown");
  TFolder* hidden = server_->ForceFolder("/hidden");
  Store("/shown", kListing);
  Store("/hidden", kListing);
  shown->AddRef();
  int reloads = 0;
  shown->OnLoaded = [&](TFolder*) { ++reloads; };
  hidden->OnLoaded = [&](TFolder*) { ADD_FAILURE() << "an inactive folder was loaded"; };
  TMemoryStream m = StreamOf("-rw-r--r-- 1 a b 1 Jan 01  2020 changed\r\n");
  // Written past the server on purpose: the shown folder keeps its three old entries until
  // something makes it read the cache again.
  ASSERT_TRUE(StoreCachedFolder(*site_, "/shown/", m));
  EXPECT_EQ(shown->EntryCount(), 3);  // the cache alone does not reload
  // Inverting the current value makes this a real change whatever the default is.
  site_->SetHideDotFiles(!site_->HideDotFiles());
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(Names(shown), std::vector<std::string>{"changed"});
  shown->Release();
}

TEST_F(FolderTest, EntriesGrowByTheRule) {
  TFolder folder(nullptr, "x", nullptr);
  std::vector<int32_t> capacities;
  for (int i = 0; i < 100; ++i) {
    folder.AddEntry("f" + std::to_string(i), 0, "", "", 0, i);
    if (capacities.empty() || capacities.back() != folder.EntryCapacity()) capacities.push_back(folder.EntryCapacity());
  }
  // The steps are 4 up to 12, then 16 up to 76, then a quarter of the capacity rounded down: 76 +
  // 19 = 95 and 95 + 23 = 118, which is enough for the 100 entries.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
  EXPECT_EQ(folder.EntryCount(), 100);
}

TEST_F(FolderTest, SubscribersLastFirstAndARaisingOneIsDropped) {
  TFolder* f = server_->ForceFolder("/s");
  Store("/s", kListing);
  // Static, so that the recording lambda can reach it without a capture; its context comes in
  // through the data pointer instead. It outlives the test body, hence the clear before use.
  static std::vector<std::string> calls;
  calls.clear();
  auto record = [](void* data, TFolder*, int kind) {
    calls.push_back(std::string(static_cast<const char*>(data)) + std::to_string(kind));
  };
  auto raise = [](void*, TFolder*, int) { throw std::runtime_error("subscriber fault"); };
  char a[] = "a", b[] = "b";
  f->Subscribe(record, a);
  f->Subscribe(raise, nullptr);
  f->Subscribe(record, b);
  f->Subscribe(record, b);
  // What remains is a, raise, b. Calls run from the last to the first, so b is told, the raising
  // one is dropped, and a is still told after it: "b1", "a1". Loading in AddRef adds no call to
  // the list.
  f->Unsubscribe(record, b);  // the last of the equal pairs
  f->AddRef();
  f->Release();  // entries cleared: kind 1
  EXPECT_EQ(calls, (std::vector<std::string>{"b1", "a1"}));
  calls.clear();
  f->AddRef();
  f->Release();
  EXPECT_EQ(calls, (std::vector<std::string>{"b1", "a1"}));  // the raising one is gone
}

TEST_F(FolderTest, DirtyFoldersLeaveTheCache) {
  TFolder* keep = server_->ForceFolder("/keep");
  TFolder* gone = server_->ForceFolder("/keep/gone");
  Store("/keep", kListing);
  Store("/keep/gone", kListing);
  gone->Dirty = true;
  // Takes the marked folder out of both the cache and the tree, while its parent, which is not
  // marked, keeps its cached listing.
  server_->RemoveDirtyChildren();
  EXPECT_TRUE(HasCachedFolder(*site_, "/keep/"));
  EXPECT_FALSE(HasCachedFolder(*site_, "/keep/gone/"));
  EXPECT_EQ(keep->ChildCount(), 0);  // the inactive leaf freed itself
  // A new server of the site finds the cached folders as nodes.
  TFTPServer* other = TSiteServer::Create<TFTPServer>(site_);
  EXPECT_NE(other->FindFolder("/keep", false), nullptr);
  EXPECT_EQ(other->FindFolder("/keep/gone", false), nullptr);
  TInternetServer::Free(other);
}

TEST_F(FolderTest, CacheKeysIdsAndStreamNames) {
  // The key gets a separator in front and exactly one at the end, so different spellings of one
  // path share an entry. A drive path such as "C:\x\" gets none in front, whereas a plain "x"
  // becomes "\x\".
  EXPECT_EQ(FolderCacheKey(*site_, "a/b//"), "/a/b/");
  EXPECT_EQ(FolderCacheKey(*site_, "/"), "/");
  site_->PathSeparator = '\\';
  EXPECT_EQ(FolderCacheKey(*site_, "C:\\x\\"), "C:\\x\\");
  EXPECT_EQ(FolderCacheKey(*site_, "x"), "\\x\\");
  site_->PathSeparator = '/';
  // The number is written in upper-case hexadecimal: 26 is 1A.
  EXPECT_EQ(CachedFolderStreamName(26), "CF1A");
  for (const char* p : {"/one", "/two", "/three"}) {
    TMemoryStream m = StreamOf(p);
    ASSERT_TRUE(StoreCachedFolder(*site_, p, m));
  }
  TFolderHistory& h = site_->CacheList().FolderHistory();
  EXPECT_EQ(h.FindEntry("/TWO/")->ID, 2);  // keys ignore letter case
  ASSERT_TRUE(RemoveCachedFolder(*site_, "two"));
  EXPECT_FALSE(RemoveCachedFolder(*site_, "two"));
  TMemoryStream m = StreamOf("again");
  ASSERT_TRUE(StoreCachedFolder(*site_, "/four/", m));
  // The three folders above took 1, 2 and 3. Removing 2 does not free its number for the next
  // folder, which gets 4 and so the stream CF4.
  EXPECT_EQ(h.FindEntry("/four/")->ID, 4);
  std::vector<std::string> names = site_->GetElementNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "CF4"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "CF2"), names.end());
  TMemoryStream back;
  ASSERT_TRUE(LoadCachedFolder(*site_, "/four", back, false));
  EXPECT_EQ(TextOf(back), "again");
  ClearFolderCache(*site_);
  EXPECT_EQ(h.Count(), 0);
  names = site_->GetElementNames();
  // Clearing takes away the stored list itself too, not just its entries.
  EXPECT_EQ(std::find(names.begin(), names.end(), "Cache List"), names.end());
}

TEST_F(FolderTest, ValidityRules) {
  TMemoryStream m = StreamOf(kListing);
  ASSERT_TRUE(StoreCachedFolder(*site_, "/pub", m));
  TFolderHistoryEntry* e = site_->CacheList().FolderHistory().FindEntry("/pub/");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(IsFolderCacheValid(*site_, "/pub"));
  // Eight days old with seven valid: not valid, not loaded, still listed.
  e->DateModified = platform::Now() - 8;
  EXPECT_FALSE(IsFolderCacheValid(*site_, "/pub"));
  // Filled beforehand to show that a refused load empties the stream and does not leave old bytes
  // in it.
  TMemoryStream out = StreamOf("left over");
  EXPECT_FALSE(LoadCachedFolder(*site_, "/pub", out, false));
  EXPECT_EQ(out.Size(), 0);
  EXPECT_TRUE(HasCachedFolder(*site_, "/pub"));
  EXPECT_TRUE(LoadCachedFolder(*site_, "/pub", out, true));  // the age can be ignored
  ClearExpiredFolders(*site_);
  EXPECT_FALSE(HasCachedFolder(*site_, "/pub"));

  // The clean-up above removed the entry, so the pointer e must not be used from here on; the
  // history is asked again below.
  ASSERT_TRUE(StoreCachedFolder(*site_, "/pub", m));
  site_->SetDaysCacheValid(0);
  EXPECT_FALSE(IsFolderCacheValid(*site_, "/pub"));
  site_->SetDaysCacheValid(7);
  site_->SetCacheActivation(caAlwaysOff);
  EXPECT_FALSE(IsFolderCacheValid(*site_, "/pub"));
  site_->SetCacheActivation(caSessionOnly);
  EXPECT_TRUE(IsFolderCacheValid(*site_, "/pub"));
  // 1.0 / 86400 of a day is one second. In session-only mode an entry from just before the
  // session's start is already too old, although it is far within the seven days.
  site_->CacheList().FolderHistory().FindEntry("/pub/")->DateModified = site_->SessionStart() - 1.0 / 86400;
  EXPECT_FALSE(IsFolderCacheValid(*site_, "/pub"));
}

// A damaged stream is no listing: the folder stays inactive and empty, the
// entry goes, and the next use lists again.
TEST_F(FolderTest, DamagedStreamLeavesTheFolderInactive) {
  TFolder* f = server_->ForceFolder("/pub");
  Store("/pub", std::string(kListing) + kListing + kListing);
  // Read now, because the damaged entry will be gone from the history after the folder's
  // activation.
  const int32_t id = site_->CacheList().FolderHistory().FindEntry("/pub/")->ID;
  TMemoryStream raw;
  ASSERT_TRUE(site_->LoadStream(CachedFolderStreamName(id), raw));
  {
    // The file is changed underneath the site, so the cache list still names the stream. The block
    // closes the file before AddRef reads it.
    auto file = platform::CompoundFile::Open(site_->FileName(), false);
    ASSERT_TRUE(file);
    std::string bytes = file->ReadStream(CachedFolderStreamName(id));
    bytes.resize(bytes.size() / 2);  // cut short
    file->WriteStream(CachedFolderStreamName(id), bytes);
    file->Close();
  }
  EXPECT_TRUE(f->AddRef());
  EXPECT_FALSE(f->Active());
  EXPECT_EQ(f->EntryCount(), 0);
  EXPECT_FALSE(f->IsCached());
  f->Release();
}

// A child process opens the profile the parent wrote and reports what it finds.
TEST(FolderCacheChild, ReportsTheCache) {
  // Both variables are set just by Child(), so an ordinary run of the test binary skips this test.
  const char* profile = std::getenv("FERLO_CACHE_CHILD_PROFILE");
  const char* out = std::getenv("FERLO_CACHE_CHILD_OUT");
  if (!profile || !out) GTEST_SKIP() << "run by FolderCacheAcrossRuns";
  TempDir dir;
  SetSiteClassesFolder(dir.path());
  SetOptionsFileName(dir / "options.cfg");
  TSiteInformation* site = FindSite(profile);
  ASSERT_NE(site, nullptr);
  site->AddRef();
  TMemoryStream m;
  const bool valid = IsFolderCacheValid(*site, "/pub");
  const bool read = LoadCachedFolder(*site, "/pub", m, false);
  // Three words for the parent to compare: the entry exists, it is valid, and the text or "-" when
  // loading was refused. "cached invalid -" is an entry that is there but not used.
  std::ofstream(out, std::ios::binary) << (HasCachedFolder(*site, "/pub") ? "cached " : "absent ")
                                       << (valid ? "valid " : "invalid ") << (read ? TextOf(m) : std::string("-"));
  // Turned off before the release, as the child is there to read the profile and not to write to
  // it.
  site->SetAutoSave(false);
  site->Release();
  SiteStoreShutdown();
  GlobalOptionsShutdown();
}

// Each test plays several runs on one profile: this process stores and shuts the site down, then a
// child process opens the file.
class FolderCacheAcrossRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFolderCacheHooks();
    SetSiteClassesFolder(dir_.path());
    SetOptionsFileName(dir_ / "options.cfg");
  }
  void TearDown() override {
    SiteStoreShutdown();
    GlobalOptionsShutdown();
    SetSiteFolderCacheHooks({});
  }
  // Stores a listing in a site of this process, optionally ages it, ends the site.
  void StoreAndEnd(TCacheActivation activation, double ageDays) {
    TSiteInformation* site = FindSite(profile_);
    ASSERT_NE(site, nullptr);
    site->AddRef();
    site->SetDaysCacheValidOverRidden(true);
    site->SetCacheActivation(activation);
    site->SetDaysCacheValid(7);
    TMemoryStream m = StreamOf("LISTING BYTES");
    ASSERT_TRUE(StoreCachedFolder(*site, "/pub/", m));
    // An age of 0 keeps the date the store gave. Otherwise the date is changed in memory and the
    // list is saved, so that the file holds the older date.
    if (ageDays > 0) {
      site->CacheList().FolderHistory().FindEntry("/pub/")->DateModified = platform::Now() - ageDays;
      ASSERT_TRUE(site->SaveCacheList());
    }
    site->Release();
    // Ends the site as the end of a run would, so the child depends on nothing but what is in the
    // file.
    SiteStoreShutdown();
  }
  // Starts this same test binary, filtered to the one child test. Its own output is discarded, and
  // the findings come back through the file.
  std::string Child() {
    const std::string out = dir_ / "child.txt";
    std::string cmd = "FERLO_CACHE_CHILD_PROFILE='" + profile_ + "' FERLO_CACHE_CHILD_OUT='" + out + "' '" +
                      SelfExe() + "' --gtest_filter=FolderCacheChild.ReportsTheCache > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return ReadAll(out);
  }
  TempDir dir_;
  std::string profile_ = dir_ / "site.ftp";
};

TEST_F(FolderCacheAcrossRuns, ValidWithinDaysCacheValid) {
  StoreAndEnd(caAlwaysOn, 0);
  EXPECT_EQ(Child(), "cached valid LISTING BYTES");
}

TEST_F(FolderCacheAcrossRuns, NotValidAfterDaysCacheValid) {
  StoreAndEnd(caAlwaysOn, 6.5);
  EXPECT_EQ(Child(), "cached valid LISTING BYTES");
  TSiteInformation* site = FindSite(profile_);
  site->AddRef();
  // The first child ran at 6.5 days, still inside the limit of 7. Now the same profile is opened
  // here and moved past it.
  site->CacheList().FolderHistory().FindEntry("/pub/")->DateModified = platform::Now() - 8;
  site->SaveCacheList();
  EXPECT_FALSE(IsFolderCacheValid(*site, "/pub"));
  site->Release();
  SiteStoreShutdown();
  // Past the limit, the listing was cleaned up when the site ended.
  EXPECT_EQ(Child(), "absent invalid -");
}

TEST_F(FolderCacheAcrossRuns, SessionOnlyIsNotUsedInTheNextRun) {
  StoreAndEnd(caSessionOnly, 0);
  // The entry is still in the profile, but it dates from before the child's own session start, so
  // it is not used.
  EXPECT_EQ(Child(), "cached invalid -");
}

TEST_F(FolderCacheAcrossRuns, ProfileOpensInOlefile) {
  StoreAndEnd(caAlwaysOn, 0);
  const std::string outDir = dir_ / "dump";
  std::filesystem::create_directory(outDir);
  std::string cmd = std::string("'") + FERLO_PYTHON + "' '" + FERLO_TEST_PEERS + "/cfb_tool.py' olefile-dump '" +
                    profile_ + "' '" + outDir + "' > /dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  // 127 is the shell's status for a command it cannot run, which leads to a skip; other failures
  // of the reader fail the test.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 127) GTEST_SKIP() << "python3 cannot run the olefile reader";
  ASSERT_EQ(rc, 0);
  const std::string manifest = ReadAll(outDir + "/manifest.txt");
  EXPECT_NE(manifest.find("\tCache List\n"), std::string::npos) << manifest;
  // The first stored folder has the number 1, hence CF1. The tab and line break around the name
  // keep a name such as CF10 from matching.
  EXPECT_NE(manifest.find("\tCF1\n"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace ferlo::test
