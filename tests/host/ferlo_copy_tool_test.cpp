// ferlo copy between two pyftpdlib servers on loopback: one file, the files a
// wildcard names, the logs of both servers, and the usage errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/pattern.h"
#include "support/peer_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

constexpr const char* kSecret = "c0py-S3cret";

using test::ToolRun;

ToolRun RunFerlo(const test::TempDir& dir, const std::string& env, const std::string& args) {
  return test::RunTool(std::string(FERLO_TOOL) + " " + args, dir / "stderr.txt", "/dev/null", "LC_ALL=C " + env);
}

class FerloCopyTool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"a", "b"}) std::filesystem::create_directory(dir_ / f);
    std::string unavailable;
    for (int i = 0; i < 2; ++i) {
      peers_[i] = test::StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root",
                                              dir_ / (i ? "b" : "a"), "--user", std::string("bob:") + kSecret,
                                              "--auth-failed-delay", "0", "--lifetime", "60"},
                                             unavailable);
      if (!peers_[i]) GTEST_SKIP() << unavailable;
    }
  }
  std::string URL(int peer, const std::string& path, const std::string& user = "bob") const {
    return "'ftp://" + user + "@127.0.0.1:" + std::to_string(peers_[peer]->Port()) + path + "'";
  }
  bool Same(const std::string& a, const std::string& b) { return test::ReadFile(a) == test::ReadFile(b); }

  test::TempDir dir_;
  std::unique_ptr<test::PeerProcess> peers_[2];
};

TEST_F(FerloCopyTool, OneFileWithBothLogsAndNoPassword) {
  test::WritePattern(dir_ / "a/one.bin", 300007, 9);
  const std::string env = std::string("FERLO_FTP_PASSWORD=") + kSecret;
  ToolRun r = RunFerlo(dir_, env, "copy " + URL(0, "/one.bin") + " " + URL(1, "/copied.bin"));
  ASSERT_EQ(r.Status, 0) << r.Err << r.Out;
  EXPECT_TRUE(Same(dir_ / "a/one.bin", dir_ / "b/copied.bin"));
  EXPECT_NE(r.Out.find("[source] PASV"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("[destination] PORT 127,0,0,1,"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("[destination] STOR /copied.bin"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("[source] RETR /one.bin"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("[source] Transferred 300,007 bytes in "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Using an estimated FXP transfer rate of "), std::string::npos) << r.Out;
  // In a pipe: no progress line; the secret never shows.
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out.find(kSecret), std::string::npos);
  EXPECT_NE(r.Out.find("PASS *****"), std::string::npos);
}

TEST_F(FerloCopyTool, WildcardCopiesTheMatchingFilesIntoAFolder) {
  for (const char* name : {"x1.txt", "x2.txt", "y.bin"}) test::WritePattern(dir_ / (std::string("a/") + name), 5000, name[1]);
  const std::string env = std::string("FERLO_FTP_PASSWORD=") + kSecret;
  ToolRun r = RunFerlo(dir_, env, "copy --quiet " + URL(0, "/x*.txt") + " " + URL(1, "/texts/"));
  ASSERT_EQ(r.Status, 0) << r.Err << r.Out;
  EXPECT_TRUE(Same(dir_ / "a/x1.txt", dir_ / "b/texts/x1.txt"));
  EXPECT_TRUE(Same(dir_ / "a/x2.txt", dir_ / "b/texts/x2.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b/texts/y.bin"));
  // Quiet: only the last rate line.
  EXPECT_EQ(r.Out.rfind("Transferred 5,000 bytes in ", 0), 0u) << r.Out;
}

TEST_F(FerloCopyTool, FailuresAndUsageErrors) {
  const std::string env = std::string("FERLO_FTP_PASSWORD=") + kSecret;
  struct Case {
    const char* Name;
    std::string Args;
    int Status;
    std::string ErrHas;
  } cases[] = {
      {"missing file", "copy " + URL(0, "/nope.bin") + " " + URL(1, "/"), 1, "ferlo: Failed ["},
      {"wrong password", "copy " + URL(0, "/nope.bin", "bob:wrong") + " " + URL(1, "/"), 1, "ferlo: "},
      {"one operand", "copy " + URL(0, "/a.bin"), 2, "usage: ferlo copy"},
      {"not ftp", "copy http://127.0.0.1/a " + URL(1, "/"), 2, "ferlo: source: Invalid URL"},
      {"no file", "copy " + URL(0, "/") + " " + URL(1, "/"), 2, "names no file"},
      {"wildcard into a file", "copy " + URL(0, "/*.txt") + " " + URL(1, "/b.txt"), 2, "end the destination"},
      {"unknown option", "copy --fast " + URL(0, "/a") + " " + URL(1, "/"), 2, "unknown option --fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ToolRun r = RunFerlo(dir_, env, c.Args);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_NE(r.Err.find(c.ErrHas), std::string::npos) << r.Err;
    EXPECT_EQ((r.Out + r.Err).find("wrong"), std::string::npos);
  }
  ToolRun help = RunFerlo(dir_, "", "copy --help");
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("copy [OPTIONS]"), std::string::npos);
}

}  // namespace
}  // namespace ferlo
