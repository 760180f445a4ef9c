// ferlo get / put / ls --site PROFILE against vsftpd: the server and log-in
// come from a stored site profile, the URL may be a bare path, and the
// profile keeps its own settings after the tool's unattended run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "support/pattern.h"
#include "support/peer_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

using test::ReadFile;

constexpr const char* kSecret = "Pr0file-secret";

using test::ToolRun;

ToolRun RunFerlo(const test::TempDir& dir, const std::string& args) {
  return test::RunTool(std::string(FERLO_TOOL) + " " + args, dir / "stderr.txt", "/dev/null", "LC_ALL=C");
}

class SiteProfileTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "root/dir");
    std::filesystem::create_directories(dir_ / "local");
    std::filesystem::create_directories(dir_ / "classes");
    // The tool and this test read the same settings, kept with the test.
    std::ofstream(dir_ / "registry") << "[Software\\Morvane Works\\Ferlo v2]\n"
                                     << "SiteClasses=" << (dir_ / "classes") << "\n"
                                     << "OptionsFile=" << (dir_ / "options.dat") << "\n";
    setenv("FERLO_REGISTRY", (dir_ / "registry").c_str(), 1);
  }
  void TearDown() override {
    SiteStoreShutdown();
    GlobalOptionsShutdown();
    unsetenv("FERLO_REGISTRY");
  }
  // A stored profile for the server, written when the last reference goes.
  void WriteProfile(int port, bool cacheAlwaysOn = false) {
    SetSiteClassesFolder(dir_ / "classes");
    TSiteInformation* site = FindSite(profile_);
    ASSERT_NE(site, nullptr);
    site->AddRef();
    if (cacheAlwaysOn) {
      site->SetDaysCacheValidOverRidden(true);
      site->SetCacheActivation(caAlwaysOn);
    }
    site->SetHostName("127.0.0.1");
    site->Port = port;
    site->SetUserName("bob");
    site->SetPassword(kSecret);
    site->Release();
    SiteStoreShutdown();
    ASSERT_TRUE(std::filesystem::exists(profile_));
  }
  void ExpectNoSecret(const ToolRun& r) {
    EXPECT_EQ(r.Out.find(kSecret), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err.find(kSecret), std::string::npos) << r.Err;
  }

  test::TempDir dir_;
  const std::string profile_ = dir_ / "server.ftp";
};

TEST_F(SiteProfileTool, GetPutAndLsTakeTheProfilesServerAndLogIn) {
  std::string why;
  auto peer = test::StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root",
                                          dir_ / "root", "--user", std::string("bob:") + kSecret, "--lifetime", "60"},
                                         why);
  if (!peer) GTEST_SKIP() << why;
  WriteProfile(peer->Port());
  const std::string data = test::Pattern(400003, 7);
  std::ofstream(dir_ / "root/dir/a.bin", std::ios::binary) << data;
  // The named user is vsftpd's guest user, who must be able to write there.
  std::filesystem::permissions(dir_ / "root/dir", std::filesystem::perms::all);

  // A bare path, and a URL whose host and log-in the profile replaces.
  ToolRun get = RunFerlo(dir_, "get --site " + profile_ + " /dir/a.bin " + (dir_ / "local/a.bin"));
  ASSERT_EQ(get.Status, 0) << get.Out << get.Err;
  EXPECT_EQ(ReadFile(dir_ / "local/a.bin"), data);
  EXPECT_NE(get.Out.find("USER bob"), std::string::npos) << get.Out;
  EXPECT_NE(get.Out.find("PASS *****"), std::string::npos) << get.Out;
  ExpectNoSecret(get);

  ToolRun put = RunFerlo(dir_, "put --quiet --site " + profile_ + " " + (dir_ / "local/a.bin") +
                                   " ftp://elsewhere.invalid/dir/up.bin");
  ASSERT_EQ(put.Status, 0) << put.Out << put.Err;
  EXPECT_EQ(ReadFile(dir_ / "root/dir/up.bin"), data);

  ToolRun ls = RunFerlo(dir_, "ls --site " + profile_ + " /dir/");
  ASSERT_EQ(ls.Status, 0) << ls.Out << ls.Err;
  EXPECT_NE(ls.Out.find("a.bin\t400003\t"), std::string::npos) << ls.Out;
  EXPECT_NE(ls.Out.find("up.bin\t400003\t"), std::string::npos) << ls.Out;
  ExpectNoSecret(ls);

  // The unattended run's overrides are not written into the profile.
  SetSiteClassesFolder(dir_ / "classes");
  TSiteInformation* site = FindSite(profile_);
  ASSERT_NE(site, nullptr);
  site->AddRef();
  EXPECT_EQ(site->HostName(), "127.0.0.1");
  EXPECT_FALSE(site->MaxConnectionAttemptsOverRidden());
  EXPECT_FALSE(site->MaxDownloadAttemptsOverRidden());
  EXPECT_FALSE(site->ResponseTimeOutOverRidden());
  EXPECT_TRUE(site->SoundEventsEnabled);
  site->Release();
}

TEST_F(SiteProfileTool, AProfileThatIsNotThereIsAClearFailure) {
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* err;
  };
  const std::string missing = dir_ / "missing.ftp";
  const Case cases[] = {
      {"get", "get --site " + missing + " /a.bin " + (dir_ / "local/a.bin"), 1, "No such site profile"},
      {"put", "put --site " + missing + " " + profile_ + " /a.bin", 1, "No such site profile"},
      {"ls", "ls --site " + missing + " /", 1, "No such site profile"},
      {"no profile named", "get --site", 2, "--site"},
      {"with --ascii", "get --ascii --site " + missing + " /a.bin x", 1, "No such site profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun r = RunFerlo(dir_, c.args);
    EXPECT_EQ(r.Status, c.status) << r.Out << r.Err;
    EXPECT_NE(r.Err.find(c.err), std::string::npos) << r.Err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "local/a.bin"));
}

// A second ls of the same folder is answered from the profile's folder
// cache when the profile keeps its cache between runs; the default cache
// holds for one run only, so a second run lists again.
TEST_F(SiteProfileTool, ASecondLsComesFromTheProfilesFolderCacheWhenItIsKept) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "always on" : "session only");
    std::filesystem::remove(profile_);
    std::string why;
    auto peer = test::StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root",
                                            dir_ / "root", "--user", std::string("bob:") + kSecret,
                                            "--auth-failed-delay", "0", "--lifetime", "60"},
                                           why);
    if (!peer) GTEST_SKIP() << why;
    WriteProfile(peer->Port(), kept);
    std::ofstream(dir_ / "root/dir/a.bin", std::ios::binary) << test::Pattern(1234, 3);
    // The peer's lines up to the named command, and how many listings they hold.
    std::vector<std::string> lines;
    auto listings = [&](const std::string& until) {
      int n = 0;
      lines = peer->LinesUntil(until);
      EXPECT_TRUE(!lines.empty() && lines.back().rfind(until, 0) == 0) << ::testing::PrintToString(lines);
      for (const std::string& line : lines)
        if (line.rfind("CMD LIST", 0) == 0 || line.rfind("CMD MLSD", 0) == 0 || line.rfind("CMD NLST", 0) == 0) ++n;
      return n;
    };
    ToolRun first = RunFerlo(dir_, "ls --site " + profile_ + " /dir/");
    ASSERT_EQ(first.Status, 0) << first.Out << first.Err;
    EXPECT_NE(first.Out.find("a.bin\t1234\t"), std::string::npos) << first.Out;
    EXPECT_EQ(listings("CMD LIST"), 1);
    ToolRun second = RunFerlo(dir_, "ls --site " + profile_ + " /dir/");
    ASSERT_EQ(second.Status, 0) << second.Out << second.Err;
    EXPECT_EQ(second.Out, first.Out);
    // The cached answer may not even log in: the RETR of a get that follows
    // ends the peer's lines to look at.
    ToolRun get = RunFerlo(dir_, "get --quiet --site " + profile_ + " /dir/a.bin " + (dir_ / "local/a.bin"));
    ASSERT_EQ(get.Status, 0) << get.Out << get.Err;
    EXPECT_EQ(listings("CMD RETR"), kept ? 0 : 1) << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace ferlo
