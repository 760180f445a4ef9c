/*
 * Checks how the site store turns names, paths and connection data into shared site and class
 * objects, and when those objects reach their files. The fixture points the store at a temporary
 * folder before a test and shuts store and options down after it. Tests then look objects up,
 * compare pointers to prove sharing, and read the files back to see what was saved. Saving hangs
 * on lifetime: the last release or a shutdown writes a changed profile, so many tests use an inner
 * block to force that moment.
 */
#include "storage/site_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/compound_file.h"
#include "rtl/exception_report.h"
#include "rtl/library_info.h"
#include "storage/codec.h"
#include "storage/global_options.h"
#include "storage/safe_file_stream.h"
#include "storage/site_information.h"
#include "support/temp_dir.h"
#include "support/storage_helpers.h"

namespace ferlo {
namespace {

using test::Held;
using test::Decompressed;

// Gives an empty text when the file has no Settings stream, so a search for a value fails in the
// caller's EXPECT.
std::string StoredSettings(const std::string& file) {
  auto cf = platform::CompoundFile::Open(file, true);
  return cf->StreamExists("Settings") ? Decompressed(cf->ReadStream("Settings")) : std::string();
}

// The registry file of the current user, for the length of a test.
class RegistryFile {
 public:
  RegistryFile(const std::string& file, const std::string& values) {
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // variable names it.
    std::ofstream(file) << "[\\Software\\Morvane Works\\Ferlo v2\\]\n" << values;
    const char* old = std::getenv("FERLO_REGISTRY");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("FERLO_REGISTRY", file.c_str(), 1);
  }
  ~RegistryFile() {
    // A variable that was unset must be unset again; setting it to an empty text would be a
    // different state.
    if (had_)
      setenv("FERLO_REGISTRY", old_.c_str(), 1);
    else
      unsetenv("FERLO_REGISTRY");
  }

 private:
  bool had_ = false;
  std::string old_;
};

class SiteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    classes_ = dir_ / "classes";
    std::filesystem::create_directory(classes_);
    SetSiteClassesFolder(classes_);
    SetOptionsFileName(dir_ / "options.cfg");
    // The hook captures the fixture, so it must be removed before reports_ is destroyed.
    SetExceptionReportHook([this](const std::string&, const std::string& m) { reports_.push_back(m); });
  }
  // The hook goes last, so that a report made during either shutdown still lands in reports_. The
  // temporary folder is a member and outlives this method, so saving at shutdown still has its
  // folder.
  void TearDown() override {
    SiteStoreShutdown();
    GlobalOptionsShutdown();
    SetExceptionReportHook(nullptr);
  }
  test::TempDir dir_;
  std::string classes_;
  std::vector<std::string> reports_;
};

TEST_F(SiteStoreTest, ClassNamesPathsAndFiles) {
  EXPECT_EQ(SiteClassesFolder(), classes_ + "/");
  TSiteClassInformation* def = FindSiteClass("");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->FileName(), classes_ + "/Default.cls");
  EXPECT_EQ(FindSiteClass("Default"), def);
  // Same pointer, not just an equal name: class names match without regard to case, and the empty
  // name stands for Default.
  EXPECT_EQ(FindSiteClass("DEFAULT"), def);
  EXPECT_EQ(def->GetName(), "Default");
  EXPECT_EQ(def->Ancestor(), nullptr);

  // No Web.cls exists here. The look-up still gives an object, with the path its file would have
  // and Default as its ancestor.
  TSiteClassInformation* web = FindSiteClass("Web");
  EXPECT_EQ(web->FileName(), classes_ + "/Web.cls");
  EXPECT_EQ(web->Ancestor(), def);
  EXPECT_EQ(FindSiteClass("Web.cls"), web);
  EXPECT_EQ(FindSiteClass(dir_ / "missing/Web.cls"), web);  // a missing file: the class of that name
  // Backslashes separate folders here too, so only Web is left as the class name.
  EXPECT_EQ(FindSiteClass("C:\\Classes\\Web.cls"), web);

  // An existing file is used where it is.
  const std::string own = dir_ / "own.cls";
  platform::CompoundFile::Create(own)->Commit();
  EXPECT_EQ(FindSiteClass(own)->FileName(), own);

  // A class file whose name differs in case only.
  platform::CompoundFile::Create(classes_ + "/Mixed.cls")->Commit();
  // The path takes the spelling found on disk, Mixed.cls, not the mixed that was asked for.
  EXPECT_EQ(FindSiteClass("mixed")->FileName(), classes_ + "/Mixed.cls");
}

TEST_F(SiteStoreTest, TheClassesFolderComesFromTheRegistryElseBesideTheLibrary) {
  // SetUp gave the folder explicitly; the shutdown drops it, so the next call has to work it out
  // from the registry. The shutdowns inside the blocks do the same for the following case.
  SiteStoreShutdown();
  {
    RegistryFile reg(dir_ / "registry", "SiteClasses=" + dir_.path() + "/fromreg\n");
    EXPECT_EQ(SiteClassesFolder(), dir_.path() + "/fromreg/");
    SiteStoreShutdown();
  }
  {
    // The key is present but lacks SiteClasses, which leads to the folder beside the library.
    RegistryFile reg(dir_ / "registry", "Other=1\n");
    EXPECT_EQ(SiteClassesFolder(), LibraryFolder() + "SiteClasses/");
    SiteStoreShutdown();
  }
  EXPECT_EQ(ReadRegistryString(FerloRegistryKey, "SiteClasses", true), "");
  SetSiteClassesFolder(classes_);
}

TEST_F(SiteStoreTest, ALinkToAProfileGivesTheProfilesSite) {
  const std::string profile = dir_ / "p.ftp";
  std::filesystem::create_directory(dir_ / "links");
  {
    // Held lets go at the end of the block, which writes p.ftp and gives the links a real target.
    Held<TSiteInformation> s(FindSite(profile));
    s->SetHostName("h");
  }
  std::filesystem::create_symlink("p.ftp", dir_ / "rel.ftp");
  std::filesystem::create_symlink(profile, dir_ / "links/abs.ftp");
  // Two hops: links/chain.ftp leads to rel.ftp, and that to p.ftp. Relative targets count from the
  // folder of the link itself.
  std::filesystem::create_symlink("../rel.ftp", dir_ / "links/chain.ftp");
  TSiteInformation* site = FindSite(profile);
  EXPECT_EQ(FindSite(dir_ / "rel.ftp"), site);
  EXPECT_EQ(FindSite(dir_ / "links/abs.ftp"), site);
  EXPECT_EQ(FindSite(dir_ / "links/chain.ftp"), site);
  EXPECT_EQ(site->HostName(), "h");
  EXPECT_EQ(site->GetName(), "p");
}

TEST_F(SiteStoreTest, TheDefaultProfileIsBesideTheLibrary) {
  TSiteInformation* s = FindSite("");
  std::string want = LibraryFileName();
  // Cuts the extension only when the last dot comes after the last slash: /a/ferlo.so gives
  // /a/ferlo.ftp, while /a.b/ferlo keeps its whole name and gives /a.b/ferlo.ftp.
  want =
      want.substr(0, want.find_last_of('.') > want.find_last_of('/') ? want.find_last_of('.') : want.size()) + ".ftp";
  EXPECT_EQ(s->FileName(), want);
  EXPECT_EQ(FindSite(""), s);
  s->SetAutoSave(false);  // nothing is written beside the test program
}

TEST_F(SiteStoreTest, QuickConnections) {
  // Holds the same host, user and password as the quick connection below, so only its being a
  // stored profile can keep the two apart.
  Held<TSiteInformation> stored(FindSite(dir_ / "stored.ftp"));
  stored->SetHostName("ftp.example.com");
  stored->SetUserName("joe");
  stored->SetPassword("pw");

  Held<TSiteInformation> a(CreateQuickConnectSite("ftp.example.com", 21, "joe", "pw"));
  EXPECT_NE(a.p, stored.p);
  EXPECT_TRUE(a->IsTemporary());
  EXPECT_FALSE(a->AutoSave());
  EXPECT_EQ(a->GetName(), "ftp.example.com");
  EXPECT_TRUE(a->MaxConnectionCountOverRidden());
  EXPECT_EQ(a->MaxConnectionCount(), 1);
  EXPECT_EQ(a->GetURL(), "ftp://joe:pw@ftp.example.com");
  const std::string temp = a->FileName();
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(temp.rfind(platform::TempFolder() + TempFilePrefix, 0), 0u) << temp;
  struct stat st {};
  ASSERT_EQ(stat(temp.c_str(), &st), 0);
  // The mask drops the file type bits; what remains is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(GlobalOptions().TempFiles(), std::vector<std::string>{temp});
  // The temporary file stays empty, so the password never reaches it.
  EXPECT_EQ(st.st_size, 0);

  // The host matches without regard to case, while the different password below makes a new site.
  EXPECT_EQ(CreateQuickConnectSite("FTP.Example.com", 21, "joe", "pw"), a.p);
  Held<TSiteInformation> b(CreateQuickConnectSite("ftp.example.com", 21, "joe", "other"));
  EXPECT_NE(b.p, a.p);
  Held<TSiteInformation> c(CreateQuickConnectSite("ftp.example.com", 2121, "", ""));
  EXPECT_TRUE(c->IsAnonymous());
  EXPECT_EQ(c->GetURL(), "ftp://ftp.example.com:2121");
  // An empty user and the user anonymous count as the same connection.
  EXPECT_EQ(CreateQuickConnectSite("ftp.example.com", 2121, "anonymous", ""), c.p);

  // The count goes from 1 to 2 and back, so the file must survive this release.
  a.p->AddRef();
  a.p->Release();
  EXPECT_TRUE(std::filesystem::exists(temp));
  TSiteInformation* gone = a.p;
  // Cleared so that Held does not release a second time; the release by hand is then the last one
  // and removes the file.
  a.p = nullptr;
  gone->Release();
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(SiteStoreTest, AStoredProfileIsNotTakenForAQuickConnection) {
  {
    Held<TSiteInformation> stored(FindSite(dir_ / "stored.ftp"));
    stored->SetHostName("h");
    stored->SetAnonymous(true);
    Held<TSiteInformation> q(CreateQuickConnectSite("h", 21, "", ""));
    EXPECT_NE(q.p, stored.p);
    EXPECT_FALSE(stored->IsTemporary());
  }
  // A profile mistaken for a temporary site would have lost its file at the last release.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "stored.ftp"));
  EXPECT_NE(StoredSettings(dir_ / "stored.ftp").find("HostName"), std::string::npos);
}

TEST_F(SiteStoreTest, AQuickConnectionsDefaultQueueIsNeverWritten) {
  // The queue saves its default stream after items; a temporary site's file
  // stays empty (no synced write), while a named queue and a stored profile
  // still go to their files.
  Held<TSiteInformation> quick(CreateQuickConnectSite("q.example.com", 21, "u", "p"));
  const std::string temp = quick->FileName();
  // Reports success although nothing is written, so callers need no special case for temporary
  // sites.
  EXPECT_TRUE(quick->SaveQueueStream("", "queue bytes"));
  EXPECT_TRUE(quick->DeleteQueue(""));
  EXPECT_EQ(std::filesystem::file_size(temp), 0u);
  EXPECT_TRUE(quick->SaveQueueStream("Named", "named bytes"));
  EXPECT_GT(std::filesystem::file_size(temp), 0u);
  EXPECT_EQ(quick->QueueNames(), std::vector<std::string>{"Named"});

  const std::string storedFile = dir_ / "queued.ftp";
  {
    Held<TSiteInformation> stored(FindSite(storedFile));
    EXPECT_TRUE(stored->SaveQueueStream("", "queue bytes"));
    TMemoryStream m;
    // Reads the default queue back under its stream name, the contrast to the quick connection
    // above.
    EXPECT_TRUE(stored->LoadStream(TSiteInformation::QueueStreamName(""), m));
    EXPECT_EQ(std::string(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size())), "queue bytes");
  }
}

TEST_F(SiteStoreTest, ShutDownEndsWhatNobodyHolds) {
  const std::string keptFile = dir_ / "kept.ftp", looseFile = dir_ / "loose.ftp";
  // One site is held by a reference and the other by nobody, so the shutdown must treat them
  // differently: loose is saved and ended, kept is left alone.
  TSiteInformation* kept = FindSite(keptFile);
  kept->AddRef();
  TSiteInformation* loose = FindSite(looseFile);
  loose->SetHostName("loose");
  TSiteClassInformation* web = FindSiteClass("Web");
  // Gives the class a change to save, so that the later appearance of Web.cls proves when it was
  // written.
  web->SetMaxConnectionCountOverRidden(true);
  kept->SetAncestorName("Web");
  SiteStoreShutdown();
  EXPECT_NE(StoredSettings(looseFile).find("loose"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(keptFile));
  // The held site and its class live on, outside any registry.
  EXPECT_EQ(kept->RefCount(), 1);
  EXPECT_EQ(kept->Ancestor(), web);
  // Not written yet, because kept still uses the class; releasing kept below saves both files.
  EXPECT_FALSE(std::filesystem::exists(classes_ + "/Web.cls"));
  kept->SetHostName("kept");
  kept->Release();
  EXPECT_NE(StoredSettings(keptFile).find("kept"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(classes_ + "/Web.cls"));
  // A new store starts on the next look-up.
  SetSiteClassesFolder(classes_);
  Held<TSiteInformation> again(FindSite(keptFile));
  EXPECT_EQ(again->HostName(), "kept");
  EXPECT_EQ(again->AncestorName(), "Web");
}

TEST_F(SiteStoreTest, ThreadsAskingForOnePathGetOneObject) {
  constexpr int kThreads = 4, kRounds = 12;
  // Some profiles name a class, so that loading them looks classes up too.
  {
    Held<TSiteClassInformation> web(FindSiteClass("Web"));
    web->SetMaxConnectionCountOverRidden(true);
    web->SetMaxConnectionCount(3);
  }
  // Drops the loaded classes, so the rounds read Web from its file while threads compete for it.
  // The folder has to be set again afterwards.
  SiteStoreShutdown();
  SetSiteClassesFolder(classes_);
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = dir_ / ("t" + std::to_string(round) + ".ftp");
    // Odd rounds start from a saved profile with Web as ancestor; even rounds start with no file
    // at all.
    if (round % 2) {
      Held<TSiteInformation> s(FindSite(path));
      s->SetAncestorName("Web");
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<TSiteInformation*> sites(kThreads);
    std::vector<TSiteClassInformation*> classes(kThreads);
    std::vector<TSiteInformation*> quick(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // Threads report in and spin until go is set, so that their look-ups overlap instead of
        // running one after another.
        ++ready;
        while (!go.load()) std::this_thread::yield();
        sites[i] = FindSiteReferenced(path);
        // Rounds 0, 3, 6 and 9 ask for the default class, the others for a name not used before.
        classes[i] = FindSiteClass(round % 3 ? "Other" + std::to_string(round) : "");
        {
          // CreateQuickConnectSite adds no reference for the caller, so the lock makes look-up and
          // AddRef one step.
          platform::Guard g(SiteStoreLock());
          quick[i] = CreateQuickConnectSite("h" + std::to_string(round), 21, "u", "p");
          quick[i]->AddRef();
        }
        (void)sites[i]->MaxConnectionCount();
      });
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) {
      EXPECT_EQ(sites[i], sites[0]) << round;
      EXPECT_EQ(classes[i], classes[0]) << round;
      EXPECT_EQ(quick[i], quick[0]) << round;
    }
    // One reference per thread and none for the store itself.
    EXPECT_EQ(sites[0]->RefCount(), kThreads);
    // Odd rounds inherit the 3 set on Web; even rounds have the default of 1.
    EXPECT_EQ(sites[0]->MaxConnectionCount(), round % 2 ? 3 : 1);
    // Let go on several threads at once: the last one ends the objects.
    std::vector<std::thread> releasers;
    for (int i = 0; i < kThreads; ++i)
      releasers.emplace_back([&, i] {
        sites[i]->Release();
        quick[i]->Release();
      });
    for (auto& t : releasers) t.join();
  }
  EXPECT_TRUE(reports_.empty());
}

// The count can drop to zero between any two loops, so a look-up may meet an object that is just
// ending. It must give a usable one, whether shared or newly made.
TEST_F(SiteStoreTest, LookUpsRaceWithTheLastRelease) {
  const std::string path = dir_ / "busy.ftp";
  constexpr int kThreads = 4, kLoops = 20;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < kLoops; ++n) {
        // The reference has to come with the look-up: with a separate AddRef, another thread's
        // release could end the site in between.
        TSiteInformation* s = FindSiteReferenced(path);
        if (s->FileName() != path) ++mismatches;
        s->Statistics();
        s->Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
}  // namespace ferlo
