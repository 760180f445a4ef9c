/*
 * Checks that site profiles and site classes survive being saved, released and loaded again, and
 * that damaged, old or looping files load without failing. Most tests work in two phases: an inner
 * scope changes a site through Held, whose end drops the reference and so saves and ends the site,
 * and then a second look-up reads the file back. Expected bytes are checked, and hand-made files
 * built, as a property name followed by a type byte and its value. The fixture gives the global
 * site store a temporary folder, options file and hooks, and takes them away again, because that
 * state outlives a single test.
 */
#include "storage/site_information.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <tuple>

#include "platform/compound_file.h"
#include "platform/system.h"
#include "rtl/exception_report.h"
#include "rtl/stream.h"
#include "storage/codec.h"
#include "storage/global_options.h"
#include "storage/site_information_defaults.h"
#include "storage/site_store.h"
#include "support/temp_dir.h"
#include "support/storage_helpers.h"
#include "util/case_sensitive_string_list.h"
#include "util/dates.h"
#include "util/texts.h"

namespace ferlo {
namespace {

using test::Held;
using test::Name;
using test::Compressed;
using test::Decompressed;

// Gives an empty string when there is no "Settings" stream. A check that a name is absent
// therefore also passes on a profile without settings, so pair it with a check for something that
// must be there.
std::string StoredSettings(const std::string& file) {
  auto cf = platform::CompoundFile::Open(file, true);
  return cf->StreamExists("Settings") ? Decompressed(cf->ReadStream("Settings")) : std::string();
}

std::vector<std::string> Elements(const std::string& file) {
  return platform::CompoundFile::Open(file, true)->ElementNames();
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A settings file written by hand: "Version" 3 first, so that it is not upgraded.
void WriteSettingsFile(const std::string& file, const std::string& entries,
                       const std::vector<std::pair<std::string, std::string>>& streams = {}) {
  // The entries are plain concatenated properties. The zero byte added here ends the list, so
  // callers must not add their own.
  auto cf = platform::CompoundFile::Create(file);
  cf->WriteStream("Settings", Compressed(entries + std::string(1, '\0')));
  for (const auto& [name, data] : streams) cf->WriteStream(name, data);
  cf->Commit();
}

// The mask drops the file type bits and keeps the permissions. The zeroed struct makes a file that
// cannot be found give 0, which matches none of the modes the tests expect.
unsigned Mode(const std::string& file) {
  struct stat st {};
  stat(file.c_str(), &st);
  return st.st_mode & 0777;
}

// A queue the way the queue layer will attach one: its items are its stream.
class TFakeQueue : public TSiteQueueManager {
  FERLO_CLASS(TFakeQueue, TSiteQueueManager)
 public:
  // The table is built once, on first use, and extends the table of TPersistent. "Items" is the
  // one property this class adds, so it is what a saved queue stream carries.
  static const TPropertyTable& PropertyTable() {
    static const TPropertyTable t =
        TPropertyBuilder<TFakeQueue>(&TPersistent::PropertyTable()).StringList("Items", &TFakeQueue::Items).Done();
    return t;
  }
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  // The counting methods use Calls without a check, so it must be set before any of them runs.
  // InstallFakeQueues does so; the queues NamedQueues makes directly leave it null.
  void AfterLoad() override { ++Calls->afterLoad; }
  void BeforeSave() override { ++Calls->beforeSave; }
  void ClearPending() override {
    Items.clear();
    ++Calls->clearPending;
  }
  void ResumeProcessing() override { ++Calls->resume; }

  // The counts live outside the queue because tests read them after the site, and its queue with
  // it, has ended.
  struct Counts {
    int afterLoad = 0, beforeSave = 0, clearPending = 0, resume = 0;
  };
  std::vector<std::string> Items;
  Counts* Calls = nullptr;
};

class SiteInformationTest : public ::testing::Test {
 protected:
  // The folder, options file and report hook are process-wide, so they are set before a test body
  // makes its first site. Nothing is then read from or written to the user's own settings.
  void SetUp() override {
    classes_ = dir_ / "classes";
    std::filesystem::create_directory(classes_);
    SetSiteClassesFolder(classes_);
    SetOptionsFileName(dir_ / "options.cfg");
    // Reports are collected instead of shown, so that a test can demand that loading raised none.
    SetExceptionReportHook([this](const std::string&, const std::string& m) { reports_.push_back(m); });
  }
  // The store is shut down first, while the hooks and the factory are still in place. They are
  // reset afterwards because the lambdas hold "this" and would otherwise point to a fixture that
  // is gone when the next test runs.
  void TearDown() override {
    SiteStoreShutdown();
    GlobalOptionsShutdown();
    SetSiteQueueManagerFactory(nullptr);
    SetSiteFolderCacheHooks({});
    SetExceptionReportHook(nullptr);
  }
  // Must run before the site under test is looked up, since a site made without a factory has no
  // queue manager.
  void InstallFakeQueues() {
    SetSiteQueueManagerFactory([this](TSiteInformation&) {
      auto q = std::make_unique<TFakeQueue>();
      q->Calls = &queueCalls_;
      return q;
    });
  }
  // The cast is unchecked: it holds only for sites made after InstallFakeQueues. A null manager
  // stays null.
  static TFakeQueue* Queue(TSiteInformation* s) { return static_cast<TFakeQueue*>(s->GetQueueManager()); }

  test::TempDir dir_;
  std::string classes_;
  std::vector<std::string> reports_;
  TFakeQueue::Counts queueCalls_;
};

TEST_F(SiteInformationTest, ProfileReadBackGivesTheSameValues) {
  const std::string file = dir_ / "site.ftp";
  std::string written;
  {
    // The reference is dropped at the end of this block. The look-up after it therefore has to
    // load from disk and does not get the same object back.
    Held<TSiteInformation> s(FindSite(file));
    s->SetHostName("ftp.example.com");
    s->Port = 2121;
    // Blanks and tabs around a user name are trimmed, so "joe" is expected below.
    s->SetUserName("  joe\t");
    s->SetPassword("secret");
    s->Account = "acct";
    s->ShellContextDstFolder = "/dst";
    s->ShellContextDstPrompt = false;
    s->UsesRelativePaths = true;
    s->UnsupportedFeatures = FeatureBit(ufResume) | FeatureBit(ufPWD);
    s->SetServerTypeReported(stUNIX);
    s->SharedFlag = true;
    // 5000000000 does not fit in 32 bits, so a counter cut to 32 bits on its way through the file
    // would show up.
    s->Statistics().BytesDownloaded = 5000000000;
    // Above 2147483647 but within an unsigned 32-bit number: reading it back as signed would turn
    // it negative. The speed limit below uses the same value for the same reason.
    s->Statistics().FilesUploaded = 3000000000u;
    // Negative rates are held at 0, which is what the second half expects.
    s->Statistics().SetMaxRateDownload(-5);
    s->Statistics().SetMaxRateUpload(777);
    s->Statistics().LastConnectTime = 45000.5;
    // The flag belongs with the value: a setting that is not overridden is answered by the
    // ancestor and left out of the file.
    s->SetMaxConnectionCountOverRidden(true);
    s->SetMaxConnectionCount(4);
    s->SetMaxDownloadSpeedInBPSOverRidden(true);
    s->SetMaxDownloadSpeedInBPS(3000000000u);
    s->SetHideDotFilesOverRidden(true);
    s->SetHideDotFiles(true);
    s->SetDaysCacheValidOverRidden(true);
    s->SetCacheActivation(caAlwaysOn);
    s->SetDaysCacheValid(30);
    s->Comments().Add("first line");
    // Longer than 255 characters, so its length cannot go in the single length byte that short
    // strings use.
    s->Comments().Add(std::string(300, 'c'));
    s->SetCustomCommandsOverRidden(true);
    TCustomCommand* cmd = s->OwnCustomCommands().AddItem();
    cmd->SetDisplayName("List");
    cmd->Commands().Add("SITE LIST %fn%");
    cmd->RefreshWhenDone = false;
    s->SetDownloadConversionOverRidden(true);
    s->OwnDownloadConversion().CaseConversion = ccLower;
    TReplaceableItem* r = s->OwnDownloadConversion().ReplaceableStrings().AddItem();
    r->UnwantedSubString = " ";
    r->WantedSubString = "_";
    s->SetFireWallOptionsOverRidden(true);
    s->OwnFireWallOptions().FireWallType = ftSocks5;
    s->OwnFireWallOptions().HostName = "proxy";
    s->OwnFireWallOptions().Port = 1080;
    s->OwnFireWallOptions().Password = "fwpw";
    s->SetInitialServerFoldersOverRidden(true);
    // The list tells case apart and allows duplicates, but drops empty lines. Three of these four
    // entries remain, so index 2 below is the last valid one.
    for (const char* f : {"/a", "/A", "/a", ""}) s->OwnInitialServerFolders().Add(f);
    s->SetInitialServerFoldersDefIndex(2);
    // The explicit length of 8 is needed: built from the bare literal, the string would end at its
    // first zero byte and be empty.
    s->Icon = std::string("\0\0\1\0icon", 8);
    s->Save();
    // Taken after the save and compared as a whole with the reloaded site, so that a property
    // without a check of its own is covered too.
    written = WriteProperties(*s.p);
  }
  EXPECT_EQ(Mode(file), 0600u);
  Held<TSiteInformation> s(FindSite(file));
  EXPECT_EQ(WriteProperties(*s.p), written);
  EXPECT_EQ(s->HostName(), "ftp.example.com");
  EXPECT_EQ(s->Port, 2121);
  EXPECT_EQ(s->UserName(), "joe");
  EXPECT_EQ(s->Password(), "secret");
  EXPECT_EQ(s->Account, "acct");
  EXPECT_FALSE(s->ShellContextDstPrompt);
  EXPECT_EQ(s->UnsupportedFeatures, FeatureBit(ufResume) | FeatureBit(ufPWD));
  EXPECT_EQ(s->ServerType(), stUNIX);
  EXPECT_TRUE(s->SharedFlag);
  EXPECT_EQ(s->Statistics().BytesDownloaded, 5000000000);
  EXPECT_EQ(s->Statistics().FilesUploaded, 3000000000u);
  EXPECT_EQ(s->Statistics().MaxRateDownload(), 0);
  EXPECT_EQ(s->Statistics().MaxRateUpload(), 777);
  EXPECT_EQ(s->MaxConnectionCount(), 4);
  EXPECT_EQ(s->MaxDownloadSpeedInBPS(), 3000000000u);
  EXPECT_TRUE(s->HideDotFiles());
  EXPECT_EQ(s->CacheActivation(), caAlwaysOn);
  EXPECT_EQ(s->DaysCacheValid(), 30);
  EXPECT_EQ(s->Comments().Count(), 2);
  EXPECT_EQ(s->Comments()[1], std::string(300, 'c'));
  // Added as "List" and found as "list": command names are compared without regard to case.
  ASSERT_NE(s->CustomCommands().FindCommand("list"), nullptr);
  EXPECT_FALSE(s->CustomCommands().FindCommand("list")->RefreshWhenDone);
  // The space becomes "_" and the name goes to lower case, so both the replacement list and the
  // case rule came back from the file.
  EXPECT_EQ(TSiteClassInformation::ConvertFileName(s->DownloadConversion(), "My File.TXT"), "my_file.txt");
  EXPECT_EQ(s->FireWallOptions().FireWallType, ftSocks5);
  EXPECT_EQ(s->FireWallOptions().Password, "fwpw");
  // Case kept, duplicates kept, the empty line dropped.
  EXPECT_EQ(s->InitialServerFolders().ToVector(), (std::vector<std::string>{"/a", "/A", "/a"}));
  EXPECT_EQ(s->InitialServerFoldersDefIndex(), 2);
  EXPECT_EQ(s->Icon, std::string("\0\0\1\0icon", 8));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(SiteInformationTest, SettingsNotOverriddenComeFromTheClassAndFromDefault) {
  {
    // An empty name means the class "Default", the root that other classes and sites fall back to.
    Held<TSiteClassInformation> def(FindSiteClass(""));
    def->SetResponseTimeOut(45);  // the class "Default" answers for itself
    Held<TSiteClassInformation> web(FindSiteClass("Web"));
    EXPECT_EQ(web->Ancestor(), def.p);
    // A class other than "Default" needs the flag for its value to count and to be stored. The
    // response time is left alone here, so it has to come from "Default".
    web->SetMaxConnectionCountOverRidden(true);
    web->SetMaxConnectionCount(4);
    web->SetFireWallOptionsOverRidden(true);
    web->OwnFireWallOptions().HostName = "proxy.web";
    Held<TSiteInformation> site(FindSite(dir_ / "a.ftp"));
    site->SetAncestorName("Web");
    site->SetUsePassiveModeOverRidden(true);
    site->SetUsePassiveMode(false);
  }
  for (const char* f : {"Default.cls", "Web.cls"}) EXPECT_EQ(Mode(classes_ + "/" + f), 0600u) << f;
  std::string webStream = StoredSettings(classes_ + "/Web.cls");
  // Type byte 2 announces a one-byte number, here 4. Checking name and value together keeps a 4
  // elsewhere in the stream from matching.
  EXPECT_NE(webStream.find(Name("MaxConnectionCount") + "\x02\x04"), std::string::npos);
  EXPECT_EQ(webStream.find(Name("ResponseTimeOut")), std::string::npos);
  EXPECT_EQ(webStream.find(Name("AncestorName")), std::string::npos);  // "Default" is not stored

  std::string siteStream = StoredSettings(dir_ / "a.ftp");
  // Type byte 6 is a short string and 3 its length, followed by "Web".
  EXPECT_NE(siteStream.find(Name("AncestorName") + "\x06\x03Web"), std::string::npos);
  EXPECT_EQ(siteStream.find(Name("MaxConnectionCount")), std::string::npos);

  Held<TSiteInformation> site(FindSite(dir_ / "a.ftp"));
  EXPECT_EQ(site->AncestorName(), "Web");
  EXPECT_EQ(site->MaxConnectionCount(), 4);
  // The own value stays at its default of 1 while the effective one is 4, so inheriting does not
  // copy values into the site.
  EXPECT_EQ(site->OwnMaxConnectionCount(), 1);
  // Found two levels up: neither the site nor "Web" overrides it, so the 45 of "Default" answers.
  EXPECT_EQ(site->ResponseTimeOut(), 45);
  EXPECT_FALSE(site->UsePassiveMode());
  EXPECT_EQ(site->MaxDownloadAttempts(), 3);
  EXPECT_EQ(site->FireWallOptions().HostName, "proxy.web");
  EXPECT_EQ(site->Ancestor()->Ancestor(), FindSiteClass("Default"));

  // No AncestorName at all: the class "Default".
  Held<TSiteInformation> plain(FindSite(dir_ / "b.ftp"));
  EXPECT_EQ(plain->AncestorName(), "Default");
  EXPECT_EQ(plain->MaxConnectionCount(), 1);
  EXPECT_EQ(plain->ResponseTimeOut(), 45);
}

TEST_F(SiteInformationTest, AClassKeepsItsAncestorWhenItIsSaved) {
  {
    Held<TSiteClassInformation> sub(FindSiteClass("Sub"));
    // "Web" has no file here. The name is stored all the same, since it differs from "Default",
    // the one ancestor that is left out of the file.
    sub->SetAncestorName("Web");
  }
  EXPECT_NE(StoredSettings(classes_ + "/Sub.cls").find(Name("AncestorName") + "\x06\x03Web"), std::string::npos);
  Held<TSiteClassInformation> sub(FindSiteClass("Sub"));
  EXPECT_EQ(sub->AncestorName(), "Web");
}

TEST_F(SiteInformationTest, MissingClassFilesLeaveTheDefaults) {
  // The byte 7 is the length of "Nowhere" and must be changed along with the name, or the
  // properties after it are misread.
  WriteSettingsFile(dir_ / "a.ftp", Name("Version") + "\x02\x03" + Name("AncestorName") + "\x06\x07Nowhere" +
                                        Name("HostName") + "\x06\x01h");
  {
    Held<TSiteInformation> s(FindSite(dir_ / "a.ftp"));
    // The name is kept although no such class file exists, so saving the profile does not move the
    // site to "Default" for good. The values fall back to the built-in defaults.
    EXPECT_EQ(s->AncestorName(), "Nowhere");
    EXPECT_EQ(s->HostName(), "h");
    EXPECT_EQ(s->MaxConnectionCount(), 1);
    EXPECT_EQ(s->ResponseTimeOut(), 90);
    EXPECT_TRUE(s->UsePassiveMode());
  }
  // Without a classes folder nothing is written there, and nothing fails.
  SiteStoreShutdown();
  SetSiteClassesFolder(dir_ / "no-such-folder");
  {
    Held<TSiteInformation> s(FindSite(dir_ / "a.ftp"));
    EXPECT_EQ(s->KeepAliveIntervalInSeconds(), 120);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-folder"));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(SiteInformationTest, AnUnknownNameLosesOnlyWhatFollowsIt) {
  // Reading stops at "Mystery", since the reader cannot go on past a name it does not know. The
  // port after it is 0x49 0x08, low byte first, so 0x0849 or 2121. It is never reached, and 21
  // remains.
  WriteSettingsFile(dir_ / "a.ftp", Name("Version") + "\x02\x03" + Name("HostName") + "\x06\x01h" + Name("Mystery") +
                                        "\x02\x01" + Name("Port") + std::string("\x03\x49\x08", 3));
  Held<TSiteInformation> s(FindSite(dir_ / "a.ftp"));
  EXPECT_EQ(s->HostName(), "h");
  EXPECT_EQ(s->Port, 21);
  EXPECT_TRUE(reports_.empty());
}

// A profile written with TLS set (or EPSV learnt) still loads everything else
// in a program that stops at the first name it does not know: the settings
// come last, and only when they are set.
TEST_F(SiteInformationTest, TheTLSSettingIsStoredLastAndOnlyWhenSet) {
  {
    Held<TSiteInformation> s(FindSite(dir_ / "plain.ftp"));
    s->SetHostName("h");
    s->SetUserName("joe");
    s->Save();
    // The settings are left out at their defaults, so an ordinary profile holds no name that an
    // older reader would stop at.
    EXPECT_EQ(WriteProperties(*s.p).find("FTPSecurity"), std::string::npos);
    EXPECT_EQ(WriteProperties(*s.p).find("EPSVUnsupported"), std::string::npos);
  }
  for (TFTPSecurity mode : {fsWhenOffered, fsRequired}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // A file for each mode, so that the second pass does not load what the first one stored.
    const std::string file = dir_ / ("tls" + std::to_string(static_cast<int>(mode)) + ".ftp");
    {
      Held<TSiteInformation> s(FindSite(file));
      s->SetHostName("h");
      s->SetUserName("joe");
      s->UsesRelativePaths = true;
      s->FTPSecurity = mode;
      s->EPSVUnsupported = true;
      s->Save();
      const std::string written = WriteProperties(*s.p);
      const size_t at = written.find("FTPSecurity");
      ASSERT_NE(at, std::string::npos);
      // The last occurrence is compared, so no later copy of these names can hide behind
      // "FTPSecurity". A name that is absent gives npos, the largest value, and fails as well.
      for (const char* earlier : {"HostName", "UserName", "UsesRelativePaths"})
        EXPECT_LT(written.rfind(earlier), at) << earlier;
      // This checks the order alone, as npos would pass too. That the name is stored is shown by
      // reading it back below.
      EXPECT_GT(written.find("EPSVUnsupported"), at);
    }
    Held<TSiteInformation> s(FindSite(file));
    EXPECT_EQ(s->FTPSecurity, mode);
    EXPECT_TRUE(s->EPSVUnsupported);
    EXPECT_EQ(s->UserName(), "joe");
  }
}

TEST_F(SiteInformationTest, AnonymousAndBlankUserNames) {
  {
    Held<TSiteInformation> s(FindSite(dir_ / "anon.ftp"));
    EXPECT_TRUE(s->IsAnonymous());  // the default
    // A password set on an anonymous site is not written: when read back, the site answers with
    // the e-mail address from the options.
    s->SetPassword("typed");
    Held<TSiteInformation> b(FindSite(dir_ / "blank.ftp"));
    // A blank name differs from the anonymous default, which is stored as no name at all. It
    // therefore needs the marker "UserNameIsBlank", where type byte 9 stands for true.
    b->SetUserName("");
    b->SetPassword("pw");
  }
  std::string anon = StoredSettings(dir_ / "anon.ftp");
  EXPECT_EQ(anon.find(Name("UserName")), std::string::npos);
  EXPECT_EQ(anon.find(Name("Password")), std::string::npos);
  std::string blank = StoredSettings(dir_ / "blank.ftp");
  EXPECT_NE(blank.find(Name("UserNameIsBlank") + "\x09"), std::string::npos);
  EXPECT_NE(blank.find(Name("Password") + "\x06\x02pw"), std::string::npos);

  Held<TSiteInformation> s(FindSite(dir_ / "anon.ftp"));
  EXPECT_EQ(s->UserName(), "anonymous");
  EXPECT_EQ(s->Password(), PlaceholderAnonymousEmail);
  // The anonymous password is worked out on every call and not kept in the site, so a changed
  // option shows at once, and clearing it brings the placeholder back.
  GlobalOptions().AnonymousEmail = "me@example.org";
  EXPECT_EQ(s->Password(), "me@example.org");
  GlobalOptions().AnonymousEmail.clear();
  EXPECT_EQ(s->Password(), PlaceholderAnonymousEmail);
  Held<TSiteInformation> b(FindSite(dir_ / "blank.ftp"));
  EXPECT_EQ(b->UserName(), "");
  EXPECT_FALSE(b->IsAnonymous());
  EXPECT_EQ(b->Password(), "pw");
  b->SetAnonymous(true);
  EXPECT_EQ(b->UserName(), "anonymous");
}

TEST_F(SiteInformationTest, AnExplicitServerTypeDerivesThePathSyntax) {
  {
    Held<TSiteInformation> s(FindSite(dir_ / "mvs.ftp"));
    // Setting the type fills in the path fields straight away. The values assigned below replace
    // them and go into the file, so the second half shows that loading derives them again.
    s->SetServerType(stIBM_MVS);
    EXPECT_EQ(s->PathSeparator, '.');
    EXPECT_EQ(s->PathQuoteChar, '\'');
    // Stored path values that the derived syntax overrides on loading.
    s->PathSeparator = '\\';
    s->PathPrefix = "pre";
    s->PathSuffix = "suf";
  }
  Held<TSiteInformation> s(FindSite(dir_ / "mvs.ftp"));
  EXPECT_EQ(s->ServerType(), stIBM_MVS);
  EXPECT_EQ(s->PathSeparator, '.');
  EXPECT_EQ(s->PathQuoteChar, '\'');
  EXPECT_EQ(s->PathPrefix, "");
  EXPECT_EQ(s->PathSuffix, "");
  // A reported type counts only while the explicit one is automatic.
  s->SetServerTypeReported(stVMS_UCX);
  EXPECT_EQ(s->PathSeparator, '.');
  EXPECT_EQ(s->PathQuoteChar, '\'');
  // With the explicit type back on automatic, the reported type set earlier takes over and the
  // path fields are derived anew. The reported value was remembered, not dropped.
  s->SetServerType(stAutoDetect);
  EXPECT_EQ(s->ServerType(), stVMS_UCX);
  EXPECT_EQ(s->PathSuffix, "]");
  EXPECT_EQ(s->PathQuoteChar, '\0');
  EXPECT_EQ(ServerTypeDisplayName(stIBM_MVS), "IBM MVS");
  // The names are looked up by enum value, so the table needs one per server type. Checking the
  // last name too catches a list with the right length but a wrong end.
  EXPECT_EQ(ServerTypeNames.Names.size(), static_cast<size_t>(ServerTypeCount));
  EXPECT_EQ(ServerTypeNames.Names.back(), "stPassport160");
}

TEST_F(SiteInformationTest, QueueStreamNames) {
  // These names are part of the file format. If the way they are made changes, queues in existing
  // profiles are no longer found. The empty name is the default queue.
  EXPECT_EQ(TSiteInformation::QueueStreamName(""), "TQDefault");
  EXPECT_EQ(TSiteInformation::QueueStreamName("abc"), "TQ000300006783024D0127");
  EXPECT_EQ(TSiteInformation::QueueStreamName("abcdefghijk"), "TQ000BAB88670B19E90463");
}

TEST_F(SiteInformationTest, UpgradeRemovesTheOldCacheElements) {
  const std::string file = dir_ / "old.ftp";
  {
    auto cf = platform::CompoundFile::Create(file);
    // Version 2 is what sets off the upgrade. This file is built without WriteSettingsFile, so the
    // closing zero byte is added here.
    cf->WriteStream("Settings", Compressed(Name("Version") + "\x02\x02" + Name("HostName") + "\x06\x01h" + '\0'));
    // The old cache elements are "CF" in capitals followed by hex digits: CF1A and CF0 go. Cf2B
    // has a small f, CF has no digits and the G of CFG1 is no hex digit, so these stay.
    for (const char* e : {"History", "Cached Folders", "ShellOptions", "CF1A", "Cf2B", "CF", "CFG1", "CF0"})
      cf->WriteStream(e, "x");
    cf->Commit();
  }
  // Taken before loading, because the upgrade stamps DateLastPacked. The comparison below leaves a
  // little room for rounding.
  double before = platform::Now();
  Held<TSiteInformation> s(FindSite(file));
  EXPECT_EQ(s->HostName(), "h");
  EXPECT_EQ(s->Version(), 3);
  EXPECT_GE(s->DateLastPacked(), before - 1e-6);
  // Read while the site is still held: the upgrade changes the file during loading and does not
  // wait for the next save.
  auto names = Elements(file);
  for (const char* gone : {"History", "Cached Folders", "ShellOptions", "CF1A", "CF0"})
    EXPECT_FALSE(Has(names, gone)) << gone;
  for (const char* kept : {"Settings", "Cf2B", "CF", "CFG1"}) EXPECT_TRUE(Has(names, kept)) << kept;
}

TEST_F(SiteInformationTest, ConvertFileName) {
  // The folder part is dropped first, and only ASCII letters change case, so the Ä stays.
  // Replacements come before the case rule: "f.TXT" becomes "f.doc" and then "F.DOC"; the other
  // way round would give "F.doc". Inserted text is not searched again, so "a" to "aa" turns "aba"
  // into "aabaa" and ends. An empty search text does nothing.
  struct Case {
    TCaseConversion conversion;
    std::vector<std::tuple<std::string, std::string, bool, bool>> replace;  // unwanted, wanted, case, all
    std::string in, out;
  } cases[] = {
      {ccCapitalizeAll, {}, "MY FILE.TXT", "My File.txt"},
      {ccCapitalizeFirst, {}, "MY FILE.TXT", "My file.txt"},
      {ccLower, {}, "/some/Folder/ÄB.TXT", "Äb.txt"},
      {ccUpper, {}, "a b.txt", "A B.TXT"},
      {ccNone, {}, "", ""},
      {ccNone, {{" ", "_", false, true}}, "a b c", "a_b_c"},
      {ccNone, {{" ", "_", false, false}}, "a b c", "a_b c"},
      {ccNone, {{"X", "-", true, true}}, "xXx", "x-x"},
      {ccNone, {{"X", "-", false, true}}, "xXx", "---"},
      {ccNone, {{"a", "aa", false, true}}, "aba", "aabaa"},
      {ccNone, {{"", "z", false, true}}, "ab", "ab"},
      {ccUpper, {{"txt", "doc", false, true}}, "f.TXT", "F.DOC"},
  };
  for (const Case& c : cases) {
    TConversionOptions conv;
    conv.CaseConversion = c.conversion;
    for (const auto& [unwanted, wanted, cs, all] : c.replace) {
      TReplaceableItem* item = conv.ReplaceableStrings().AddItem();
      EXPECT_TRUE(item->ReplaceAll);  // the declared default
      item->UnwantedSubString = unwanted;
      item->WantedSubString = wanted;
      item->CaseSensitive = cs;
      item->ReplaceAll = all;
    }
    EXPECT_EQ(TSiteClassInformation::ConvertFileName(conv, c.in), c.out) << c.in;
  }
}

// Plain fields behind the interface, so that a test can change one value and leave the rest.
struct FakeSource : TCommandMacroSource {
  std::string top = "/top", full = "/f/x.txt", folder = "/f", name = "x.txt";
  int64_t size = 1234;
  double date = 0;
  std::string TopmostFolder() const override { return top; }
  std::string FullPath() const override { return full; }
  std::string Folder() const override { return folder; }
  std::string Name() const override { return name; }
  int64_t Size() const override { return size; }
  double Date() const override { return date; }
};

TEST_F(SiteInformationTest, ExpandCommandMacros) {
  FakeSource item;
  double d = 0, t = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 1, 2, d));
  ASSERT_TRUE(TryEncodeTime(3, 4, 5, 0, t));
  // A date is a count of days with the time as its fraction, so the two parts can be added.
  item.date = d + t;
  // Without an item there is nothing to insert: macros stay as they are and only the doubled
  // percent sign is reduced to one.
  EXPECT_EQ(TCustomCommand::ExpandCommandMacros(nullptr, "a%%b %fn% %p%"), "a%b %fn% %p%");
  // Macros are replaced before doubled percent signs are reduced: in "%%fn%" the "%fn%" goes first
  // and leaves "%x.txt". In the last case the empty name closes "%f" and "n%" up into a new
  // "%fn%", which is expanded in turn. "%p%" is not an item macro and stays for the user's
  // parameter.
  struct Case {
    std::string name, line, out;
  } cases[] = {
      {"x.txt", "%cf%|%fp%|%ff%|%fn%|%fs%|%fd%", "/top|/f/x.txt|/f|x.txt|1234|20240102030405"},
      {"x.txt", "%fn% %fn%", "x.txt x.txt"},
      {"x.txt", "%fd[yyyy-mm-dd hh:nn:ss]%", "2024-01-02 03:04:05"},
      {"x.txt", "D%fd[yymmdd]%.log", "D240102.log"},
      {"x.txt", "SITE %p% %fn%", "SITE %p% x.txt"},
      {"x.txt", "%fd[%p]%", "%fd[%p]%"},
      {"x.txt", "100%% of %fn%", "100% of x.txt"},
      {"x.txt", "%%fn%", "%x.txt"},
      // A value that holds macros is inserted as it stands.
      {"%fn%%fn%", "RETR %fn%", "RETR %fn%%fn%"},
      {"a%%b%fd[x]%", "%fn%", "a%%b%fd[x]%"},
      // Text of the line itself that closes up around an empty value is read again.
      {"", "%f%fn%n%", ""},
  };
  for (const Case& c : cases) {
    item.name = c.name;
    EXPECT_EQ(TCustomCommand::ExpandCommandMacros(&item, c.line), c.out) << c.line;
  }
  EXPECT_TRUE(TCustomCommand::NeedsParameter("SITE %p%"));
  EXPECT_TRUE(TCustomCommand::NeedsParameter("SITE %p[Name]%"));
  // Macro names are case-sensitive: "%P%" asks for nothing.
  EXPECT_FALSE(TCustomCommand::NeedsParameter("SITE %P% %fn%"));
  TCustomCommands commands(nullptr);
  TCustomCommand* cmd = commands.AddItem();
  EXPECT_TRUE(cmd->RefreshWhenDone);
  cmd->Commands().Add("CWD %c");
  EXPECT_FALSE(cmd->UsesCurrentFolder());
  cmd->Commands().Add("f%");
  EXPECT_FALSE(cmd->UsesCurrentFolder());  // the lines are joined with CR LF
  cmd->Commands().Add("CWD %cf%");
  EXPECT_TRUE(cmd->UsesCurrentFolder());
}

TEST_F(SiteInformationTest, MacroExpansionEndsOnAnyInput) {
  // The fixed seed makes a failing line come back on the next run.
  std::mt19937 rng(7);
  // Three of the twelve characters are percent signs, so that random text often forms whole,
  // nested or broken macros.
  const std::string alphabet = "%%%fncpdsx[]";
  auto text = [&](size_t maxLen) {
    std::string s(rng() % (maxLen + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  FakeSource item;
  // The item's values are random as well, since inserted text that looks like a macro is the
  // likeliest cause of endless expansion. Such a fault would show as a hang, and growing output as
  // a broken size limit: 1600 bytes for a line of 24.
  for (int i = 0; i < 3000; ++i) {
    item.top = text(6);
    item.full = text(6);
    item.folder = text(6);
    item.name = text(8);
    std::string line = text(24);
    std::string out = TCustomCommand::ExpandCommandMacros(&item, line);
    // Every macro of the line gives at most one value (or a date of at most a few dozen bytes).
    EXPECT_LE(out.size(), line.size() * 64 + 64) << line;
  }
}

TEST_F(SiteInformationTest, DamagedProfileStreamsNeverFail) {
  // Class names read from damaged streams must not leave files behind.
  SiteStoreShutdown();
  SetSiteClassesFolder(dir_ / "no-classes-here");
  std::string good;
  {
    // Made directly with an empty name, not looked up by file, so the stream is handled in memory
    // alone.
    TSiteInformation* s = TInformationStorage::Create<TSiteInformation>("");
    s->SetHostName("ftp.example.com");
    s->SetAncestorName("Web");
    s->SetCustomCommandsOverRidden(true);
    s->OwnCustomCommands().AddItem()->Commands().Add("NOOP");
    s->SetDownloadConversionOverRidden(true);
    s->OwnDownloadConversion().ReplaceableStrings().AddItem()->UnwantedSubString = "x";
    s->SetServerType(stVMS_UCX);
    s->Statistics().BytesUploaded = 1 << 20;
    good = WriteProperties(*s);
    // The object has no reference yet. Taking one and dropping it again ends it in the regular
    // way.
    s->AddRef();
    s->Release();
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    std::string bad = good;
    // The limit is drawn anew on each pass: at least one byte changes and at most four, with the
    // small numbers more likely.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
    // About one stream in four is also cut short, possibly to nothing.
    if (rng() % 4 == 0) bad.resize(rng() % bad.size());
    TSiteInformation* s = TInformationStorage::Create<TSiteInformation>("");
    // The result is of no interest, only that reading returns. The calls after it use whatever was
    // half loaded, including an ancestor with a garbled name.
    ReadProperties(*s, bad.data(), bad.size());
    (void)s->MaxConnectionCount();
    (void)s->FireWallOptions().Port;
    (void)WriteProperties(*s);
    s->AddRef();
    s->Release();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-classes-here"));
}

TEST_F(SiteInformationTest, ObjectGroupsAndConversionLookup) {
  Held<TSiteClassInformation> web(FindSiteClass("Web"));
  Held<TSiteInformation> s(FindSite(dir_ / "a.ftp"));
  s->SetAncestorName("Web");
  EXPECT_EQ(s->FindConversion(cdDownload), nullptr);
  web->OwnDownloadConversion().CaseConversion = ccUpper;
  // The lookup takes own objects in use, whatever the flags say.
  EXPECT_EQ(s->FindConversion(cdDownload), &web->OwnDownloadConversion());
  EXPECT_EQ(s->FindConversion(cdUpload), nullptr);
  // The effective conversion does go by the flags. Neither the site nor "Web" has its flag set, so
  // it comes from "Default", although the lookup above found the one of "Web".
  EXPECT_EQ(&s->DownloadConversion(), &FindSiteClass("")->OwnDownloadConversion());

  s->SetDownloadConversionOverRidden(true);
  s->OwnDownloadConversion().CaseConversion = ccLower;
  EXPECT_EQ(&s->DownloadConversion(), &s->OwnDownloadConversion());
  EXPECT_EQ(s->FindConversion(cdDownload), &s->OwnDownloadConversion());
  // Turning the flag off clears the own object, so turning it on again starts from defaults and
  // not from the old ccLower. The folder list below is emptied in the same way.
  s->SetDownloadConversionOverRidden(false);
  s->SetDownloadConversionOverRidden(true);
  EXPECT_EQ(s->OwnDownloadConversion().CaseConversion, ccNone);

  s->SetInitialLocalFoldersOverRidden(true);
  s->OwnInitialLocalFolders().Add("/home");
  s->SetInitialLocalFoldersOverRidden(false);
  EXPECT_EQ(s->InitialLocalFolders().Count(), 0);
}

TEST_F(SiteInformationTest, AncestorLoopsAreRefused) {
  // Two class files that name each other.
  WriteSettingsFile(classes_ + "/A.cls", Name("Version") + "\x02\x03" + Name("AncestorName") +
                                             "\x06\x01"
                                             "B");
  // The literal is split before the letter because a hex escape takes in as many hex digits as
  // follow: "\x01A" would be the single character 0x1A. The count of 7 would show in the site if A
  // had taken B as its ancestor.
  WriteSettingsFile(classes_ + "/B.cls", Name("Version") + "\x02\x03" + Name("AncestorName") +
                                             "\x06\x01"
                                             "A" +
                                             Name("MaxConnectionCountOverRidden") + "\x09" +
                                             Name("MaxConnectionCount") + "\x02\x07");
  WriteSettingsFile(dir_ / "a.ftp", Name("Version") + "\x02\x03" + Name("AncestorName") +
                                        "\x06\x01"
                                        "A");
  Held<TSiteInformation> s(FindSite(dir_ / "a.ftp"));
  TSiteClassInformation* a = FindSiteClass("A");
  TSiteClassInformation* b = FindSiteClass("B");
  TSiteClassInformation* def = FindSiteClass("");
  // B, loaded while A was, took A; A then could not take B.
  EXPECT_EQ(s->Ancestor(), a);
  EXPECT_EQ(b->Ancestor(), a);
  EXPECT_EQ(a->Ancestor(), def);
  // The chain is the site, A, "Default". B hangs below A and is not on it, so its 7 does not
  // count.
  EXPECT_EQ(s->MaxConnectionCount(), 1);
  EXPECT_EQ(s->ResponseTimeOut(), 90);
  // A refused ancestor must not leave a reference behind, or B would never be released.
  int32_t refs = b->RefCount();
  a->SetAncestor(b);
  EXPECT_EQ(a->Ancestor(), def);
  EXPECT_EQ(b->RefCount(), refs);
  int depth = 0;
  // The limit ends the test with a failure if the chain does loop, where a bare walk would never
  // finish.
  for (TSiteClassInformation* c = s.p; c; c = c->Ancestor()) ASSERT_LT(++depth, 10);
}

TEST_F(SiteInformationTest, NewFilesAreForTheOwnerOnlyAndReplacedFilesKeepTheirMode) {
  const std::string fresh = dir_ / "fresh.ftp", shared = dir_ / "shared.ftp";
  // The file has to exist with its own mode before the site is saved, since the test is about
  // replacing it. Both sites are changed below so that there is something to save.
  WriteSettingsFile(shared, Name("Version") + "\x02\x03");
  chmod(shared.c_str(), 0640);
  {
    Held<TSiteInformation> a(FindSite(fresh));
    a->SetPassword("pw");
    Held<TSiteInformation> b(FindSite(shared));
    b->SetHostName("h");
  }
  EXPECT_EQ(Mode(fresh), 0600u);
  EXPECT_EQ(Mode(shared), 0640u);
  EXPECT_EQ(Mode(classes_ + "/Default.cls"), 0600u);
}

TEST_F(SiteInformationTest, HostQuirks) {
  Held<TSiteInformation> s(FindSite(dir_ / "q.ftp"));
  // Setting this host name switches passive mode off as an override of the site itself, not by
  // marking PASV as unsupported.
  s->SetHostName(std::string(PassiveModeOffHost));
  EXPECT_TRUE(s->UsePassiveModeOverRidden());
  EXPECT_FALSE(s->UsePassiveMode());
  EXPECT_FALSE(s->Unsupported(ufPASVMode));
  // The other host marks the feature as unsupported. The upper-case form shows that host names are
  // matched without regard to case.
  s->SetHostName(UpperCase(PASVUnsupportedHost));
  EXPECT_TRUE(s->Unsupported(ufPASVMode));
  // An assignment, so the PASV bit set by the host name is gone. A server without SITE is still
  // taken to support chmod; only the ufCHMOD bit denies it.
  s->UnsupportedFeatures = FeatureBit(ufSITE);
  EXPECT_TRUE(s->SupportsChmod());
  s->UnsupportedFeatures |= FeatureBit(ufCHMOD);
  EXPECT_FALSE(s->SupportsChmod());
}

TEST_F(SiteInformationTest, URLs) {
  Held<TSiteInformation> s(FindSite(dir_ / "u.ftp"));
  s->SetFromURL("ftp://joe:pw@ftp.example.com:2121/pub/file.txt");
  EXPECT_EQ(s->HostName(), "ftp.example.com");
  EXPECT_EQ(s->Port, 2121);
  EXPECT_EQ(s->UserName(), "joe");
  EXPECT_EQ(s->Password(), "pw");
  // The URL names the site, so the path it was set from is left out. Port and login appear because
  // they differ from the defaults.
  EXPECT_EQ(s->GetURL(), "ftp://joe:pw@ftp.example.com:2121");
  s->SetFromURL("mailto:someone");  // refused by the parser: nothing changes
  EXPECT_EQ(s->HostName(), "ftp.example.com");
  // Parts the URL does not give go back to their defaults: the login becomes anonymous, and the
  // earlier port 2121 no longer appears in the result.
  s->SetFromURL("ftp://ftp.other.org/");
  EXPECT_TRUE(s->IsAnonymous());
  EXPECT_EQ(s->GetURL(), "ftp://ftp.other.org");
}

TEST_F(SiteInformationTest, TheDefaultQueueIsStoredWithTheProfile) {
  const std::string file = dir_ / "q.ftp";
  {
    Held<TSiteInformation> s(FindSite(file));
    EXPECT_EQ(s->GetQueueManager(), nullptr);  // no queue layer yet
  }
  InstallFakeQueues();
  // Has to be off for the first round, or the items would be cleared when the site ends and none
  // would reach the file.
  GlobalOptions().ClearQueueOnDisconnect = false;
  {
    Held<TSiteInformation> s(FindSite(file));
    ASSERT_NE(Queue(s.p), nullptr);
    // Called once even though the profile has no stored queue yet.
    EXPECT_EQ(queueCalls_.afterLoad, 1);
    Queue(s.p)->Items = {"one", "two"};
  }
  EXPECT_EQ(queueCalls_.beforeSave, 1);
  EXPECT_EQ(queueCalls_.clearPending, 0);
  EXPECT_TRUE(Has(Elements(file), "TQDefault"));
  GlobalOptions().ClearQueueOnDisconnect = true;
  {
    Held<TSiteInformation> s(FindSite(file));
    EXPECT_EQ(Queue(s.p)->Items, (std::vector<std::string>{"one", "two"}));
  }
  // Cleared at the end, before the profile was saved.
  EXPECT_EQ(queueCalls_.clearPending, 1);
  // A third load shows that the emptied queue is what reached the file, and not just what was left
  // in memory.
  Held<TSiteInformation> s(FindSite(file));
  EXPECT_TRUE(Queue(s.p)->Items.empty());
}

TEST_F(SiteInformationTest, NamedQueues) {
  InstallFakeQueues();
  const std::string file = dir_ / "q.ftp";
  Held<TSiteInformation> s(FindSite(file));
  TFakeQueue q;
  q.Items = {"a"};
  EXPECT_TRUE(s->SaveQueue("My Queue", &q));
  // Saving under the same name replaces the queue: the name is listed once below.
  EXPECT_TRUE(s->SaveQueue("My Queue", &q));
  EXPECT_TRUE(s->SaveQueue("abc", &q));
  // A null queue is accepted, but its name is not listed.
  EXPECT_TRUE(s->SaveQueue("x", nullptr));
  // Sorted without regard to case: "My Queue" was saved first, and by byte value "M" would come
  // before "a".
  EXPECT_EQ(s->QueueNames(), (std::vector<std::string>{"abc", "My Queue"}));
  EXPECT_TRUE(Has(Elements(file), "TQ000300006783024D0127"));
  EXPECT_EQ(Mode(file), 0600u);
  TFakeQueue back;
  EXPECT_TRUE(s->LoadQueue("My Queue", back));
  EXPECT_EQ(back.Items, q.Items);
  EXPECT_TRUE(s->DeleteQueue("abc"));
  // The second call finds nothing to delete and says so.
  EXPECT_FALSE(s->DeleteQueue("abc"));
  EXPECT_FALSE(Has(Elements(file), "TQ000300006783024D0127"));
  EXPECT_EQ(s->QueueNames(), (std::vector<std::string>{"My Queue"}));
  TFakeQueue none;
  EXPECT_FALSE(s->LoadQueue("never saved", none));
  EXPECT_TRUE(none.Items.empty());
  EXPECT_TRUE(s->DeleteQueue(""));
}

TEST_F(SiteInformationTest, ADamagedQueueStreamGivesAnEmptyQueue) {
  InstallFakeQueues();
  GlobalOptions().ClearQueueOnDisconnect = false;
  const std::string file = dir_ / "q.ftp";
  // The first two are no valid compressed data; the first needs its length because it holds zero
  // bytes. The third unpacks, but its list holds "a" and then a string that claims 255 bytes and
  // has none. The queue must still come out empty, so "a", read before the damage, is dropped too.
  for (const std::string& damaged : {std::string("\x10\x00\x00\x00\xFF\xFF\xFF\xFF\xFF", 9), std::string("\x01"),
                                     Compressed(Name("Items") + "\x01\x06\x01"
                                                                "a\x06\xFF")}) {
    WriteSettingsFile(file, Name("Version") + "\x02\x03", {{"TQDefault", damaged}});
    {
      Held<TSiteInformation> s(FindSite(file));
      ASSERT_NE(Queue(s.p), nullptr);
      EXPECT_TRUE(Queue(s.p)->Items.empty());
      // The queue stays usable after the damage, and the next save replaces the bad stream.
      Queue(s.p)->Items = {"fresh"};
    }
    Held<TSiteInformation> s(FindSite(file));
    EXPECT_EQ(Queue(s.p)->Items, std::vector<std::string>{"fresh"});
    // Without this the site would be saved again when its reference is dropped at the end of the
    // pass, and the removed file would come back.
    s->SetAutoSave(false);
    std::filesystem::remove(file);
  }
}

TEST_F(SiteInformationTest, OnLineChanges) {
  InstallFakeQueues();
  Held<TSiteInformation> s(FindSite(dir_ / "o.ftp"));
  int hooks = 0;
  s->OnLineChangeHook = [&](TSiteInformation& site) {
    EXPECT_EQ(&site, s.p);
    ++hooks;
  };
  // A new site already counts as on line, so this is no change and the hook stays silent. Of the
  // three calls two change the state, and only the one that goes on line resumes the queue.
  s->SetOnLine(true);
  EXPECT_EQ(hooks, 0);
  s->SetOnLine(false);
  EXPECT_EQ(queueCalls_.resume, 0);
  s->SetOnLine(true);
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(queueCalls_.resume, 1);
  // The hook refers to a local counter that is destroyed before the site, as locals go in reverse
  // order. It must not be called after that.
  s->OnLineChangeHook = nullptr;
}

TEST_F(SiteInformationTest, HideDotFilesAsksTheAffectedSitesToReparse) {
  Held<TSiteClassInformation> web(FindSiteClass("Web"));
  Held<TSiteInformation> a(FindSite(dir_ / "a.ftp"));
  Held<TSiteInformation> b(FindSite(dir_ / "b.ftp"));
  a->SetAncestorName("Web");
  int reparsedA = 0, reparsedB = 0;
  a->ReparseHook = [&](TSiteInformation&) { ++reparsedA; };
  b->ReparseHook = [&](TSiteInformation&) { ++reparsedB; };
  // A change in a class reaches the sites below it: a is under "Web", b under "Default".
  web->SetHideDotFiles(true);
  EXPECT_EQ(reparsedA, 1);
  EXPECT_EQ(reparsedB, 0);
  b->SetHideDotFiles(true);
  EXPECT_EQ(reparsedB, 1);
  EXPECT_EQ(web->Descendants(), std::vector<TSiteClassInformation*>{a.p});
  // Cleared for the same reason as the on-line hook: the counters are destroyed before the sites.
  a->ReparseHook = b->ReparseHook = nullptr;
}

struct FakeServer : TSiteServerLink {
  TSiteInformation* site = nullptr;
  TSiteInformation* GetSite() const override { return site; }
  void SetSite(TSiteInformation* s) override { site = s; }
};

TEST_F(SiteInformationTest, EndingASiteCleansItsCacheAndLeavesItsServer) {
  std::vector<std::string> calls;
  SetSiteFolderCacheHooks({[&](TSiteInformation& s) { calls.push_back("clear " + s.GetName()); },
                           [&](TSiteInformation& s) { calls.push_back("expired " + s.GetName()); }});
  // Declared outside the block so that it outlives the site and its link can be looked at
  // afterwards.
  FakeServer server;
  {
    Held<TSiteInformation> off(FindSite(dir_ / "off.ftp"));
    off->SetDaysCacheValidOverRidden(true);
    off->SetCacheActivation(caAlwaysOff);
    Held<TSiteInformation> on(FindSite(dir_ / "on.ftp"));
    on->SetDaysCacheValidOverRidden(true);
    on->SetCacheActivation(caAlwaysOn);
    // No cache setting of its own: a server that cannot report its current folder is enough to
    // have the cache cleared, not just checked for expired entries.
    Held<TSiteInformation> pwd(FindSite(dir_ / "pwd.ftp"));
    pwd->UnsupportedFeatures = FeatureBit(ufPWD);
    Held<TSiteInformation> session(FindSite(dir_ / "session.ftp"));
    // Both directions are linked by hand. When the site ends it has to clear the server's pointer,
    // which would otherwise refer to a site that is gone. The session site keeps the default cache
    // settings and triggers neither hook.
    server.site = session.p;
    session->Server = &server;
  }
  // The sites end in the reverse order of their declaration, which is not what is tested.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"clear off", "clear pwd", "expired on"}));
  EXPECT_EQ(server.site, nullptr);
}

TEST_F(SiteInformationTest, ALookUpWhileASiteEndsKeepsItWhole) {
  const std::string file = dir_ / "r.ftp";
  TSiteInformation* again = nullptr;
  // The hook runs while the site ends, after it was saved.
  SetSiteFolderCacheHooks({[&](TSiteInformation& s) {
                             // Takes a reference on the ending site, the first time only. Without
                             // the check each later ending would revive it again.
                             if (!again) again = FindSiteReferenced(s.FileName());
                           },
                           {}});
  TSiteInformation* s = FindSiteReferenced(file);
  s->SetDaysCacheValidOverRidden(true);
  s->SetCacheActivation(caAlwaysOff);
  s->SetHostName("first");
  s->SetCustomCommandsOverRidden(true);
  s->OwnCustomCommands().AddItem()->SetDisplayName("Keep");
  // Drops the last reference. The site is saved, the hook looks it up, and the same object has to
  // stay alive with its one new reference and its objects intact.
  s->Release();
  ASSERT_EQ(again, s);
  EXPECT_EQ(s->RefCount(), 1);
  EXPECT_FALSE(s->Destroying());
  EXPECT_EQ(FindSite(file), s);
  EXPECT_NE(s->CustomCommands().FindCommand("Keep"), nullptr);
  EXPECT_NE(StoredSettings(file).find("first"), std::string::npos);
  s->SetHostName("second");
  // Gives back the reference taken in the hook. The site now ends for good, and the change made
  // after its revival is saved like any other.
  s->Release();
  EXPECT_NE(StoredSettings(file).find("second"), std::string::npos);
  Held<TSiteInformation> fresh(FindSite(file));
  EXPECT_EQ(fresh->HostName(), "second");
}

TEST_F(SiteInformationTest, TheCacheListIsAStreamOfItsOwn) {
  const std::string file = dir_ / "c.ftp";
  {
    Held<TSiteInformation> s(FindSite(file));
    TFolderHistoryEntry* e = s->CacheList().FolderHistory().AddItem();
    e->SetDisplayName("/pub");
    e->ID = 0x1A;
    e->DateCreated = 45000;
    // Saved by an explicit call, into a stream apart from "Settings".
    EXPECT_TRUE(s->SaveCacheList());
  }
  EXPECT_TRUE(Has(Elements(file), "Cache List"));
  Held<TSiteInformation> s(FindSite(file));
  // Entries are found without regard to case: "/pub" was stored.
  ASSERT_NE(s->CacheList().FolderHistory().FindEntry("/PUB"), nullptr);
  EXPECT_EQ(s->CacheList().FolderHistory().FindEntry("/pub")->ID, 0x1A);
  s->CacheList().FolderHistory().Clear();
  // Saving an empty list removes the stream and leaves no empty one behind.
  EXPECT_TRUE(s->SaveCacheList());
  EXPECT_FALSE(Has(Elements(file), "Cache List"));
}

TEST_F(SiteInformationTest, ProxyItemsAndSubObjectDefaults) {
  TProxyItems items(nullptr);
  items.EnsureDefaultProxyItems();
  // The second call must add nothing: the defaults are filled in once, and the count stays at 5.
  items.EnsureDefaultProxyItems();
  ASSERT_EQ(items.Count(), 5);
  EXPECT_EQ(items.Item(1)->DisplayName(), "Open");
  EXPECT_FALSE(items.Item(1)->LogOnFirst);
  EXPECT_EQ(items.Item(1)->SpecialCommand, "OPEN %server%:%port%");
  EXPECT_EQ(items.Item(3)->UserParameters, "%username%@%server%:%port%");
  TProxyItem* fresh = items.AddItem();
  EXPECT_TRUE(fresh->LogOnFirst);
  EXPECT_EQ(fresh->UserParameters, "%username%");
  // "%username%" is what a new item holds, so it is not stored.
  EXPECT_EQ(WriteProperties(*items.Item(0)).find(Name("UserParameters")), std::string::npos);
  EXPECT_NE(WriteProperties(*items.Item(3)).find(Name("UserParameters")), std::string::npos);

  TFireWallOptions fw;
  EXPECT_EQ(fw.Port, 21);
  EXPECT_TRUE(fw.PasswordSaved);
  fw.Password = "pw";
  // With this flag off the password is kept in memory but left out of what is written.
  fw.PasswordSaved = false;
  EXPECT_EQ(WriteProperties(fw).find(Name("Password")), std::string::npos);
  EXPECT_TRUE(TFXPOptions().SendSTORCommandFirst);
}

}  // namespace
}  // namespace ferlo
