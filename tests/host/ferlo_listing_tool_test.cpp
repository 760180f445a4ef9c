// ferlo listing on saved listings and ferlo ls against pyftpdlib and vsftpd
// on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(FERLO_TEST_PEERS) + "/../fixtures/listings/";
const char kCafe[] = "caf\xC3\xA9.txt";

using test::ToolRun;

ToolRun RunFerlo(const test::TempDir& dir, const std::string& args, const std::string& input = "/dev/null") {
  return test::RunTool(std::string(FERLO_TOOL) + " " + args, dir / "stderr.txt", input);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(FerloListingTool, PrintsWhatTheFolderMakesOfAListing) {
  test::TempDir dir;
  struct {
    const char* File;
    const char* Type;
  } cases[] = {{"vsftpd_unix", ""}, {"vsftpd_unix_all", "--type stUNIX"}, {"iis_dos", "--type stMicrosoftNT"},
               {"vms", "--type stVMS_UCX"}, {"mvs_datasets", "--type stIBM_MVS"}, {"os2", "--type stIBM_OS2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string base = kFixtures + c.File;
    ToolRun r = RunFerlo(dir, "listing " + std::string(c.Type) + " --today 2026-12-18 '" + base + ".txt'");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, test::ReadFile(base + ".expected"));
  }
  // Standard input, and the long form.
  ToolRun r = RunFerlo(dir, "listing --today 2026-12-18 -", kFixtures + "vsftpd_unix.txt");
  EXPECT_EQ(r.Out, test::ReadFile(kFixtures + "vsftpd_unix.expected"));
  r = RunFerlo(dir, "listing --today 2026-12-18 --long -", kFixtures + "vsftpd_unix.txt");
  std::vector<std::string> lines = Lines(r.Out);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "-rw-r--r-- ftp      ftp        5368709120 Nov  2 2026 09:15 big.iso");
  EXPECT_EQ(lines[2], "lrwxrwxrwx ftp      ftp                 3 Oct 10 2026 10:10 lib");
}

TEST(FerloListingTool, UsageAndFailures) {
  test::TempDir dir;
  EXPECT_EQ(RunFerlo(dir, "listing --type stNoSuchServer x").Status, 2);
  EXPECT_EQ(RunFerlo(dir, "listing --today 2026-13-01 x").Status, 2);
  EXPECT_EQ(RunFerlo(dir, "listing").Status, 2);
  ToolRun r = RunFerlo(dir, "listing '" + (dir / "missing.txt") + "'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("cannot read"), std::string::npos);
  EXPECT_EQ(RunFerlo(dir, "ls").Status, 2);
  EXPECT_EQ(RunFerlo(dir, "ls http://127.0.0.1/").Status, 2);
  // A port bound but not listening refuses: a clear failure.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  r = RunFerlo(dir, "ls ftp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  close(s);
  EXPECT_EQ(r.Status, 1);
  EXPECT_FALSE(r.Err.empty());
}

class FerloLs : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::string big = dir_ / "root/big";
    fs::create_directories(big + "/sub");
    for (int i = 0; i < 1000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file-%04d.txt", i);
      std::ofstream(big + "/" + name, std::ios::binary) << std::string(static_cast<size_t>(i % 10), 'x');
    }
    std::ofstream(big + "/with blanks.txt") << "12345";
    std::ofstream(big + "/" + kCafe) << "abc";
    fs::create_directory_symlink("sub", big + "/link");
    std::vector<std::string> argv{FERLO_PYTHON};
    if (GetParam())
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", dir_ / "root",
                               "--lifetime", "60"});
    else
      argv.insert(argv.end(), {std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", dir_ / "root",
                               "--anonymous", "--lifetime", "60"});
    peer_ = test::StartPeerIfAvailable(argv, why_);
  }
  std::string URL(const std::string& path) const {
    // vsftpd's test mode is not chrooted: its paths are the real ones.
    const std::string base = GetParam() ? "/%2F" + (dir_ / "root").substr(1) : "";
    return "ftp://127.0.0.1:" + std::to_string(peer_->Port()) + base + path;
  }
  test::TempDir dir_;
  std::unique_ptr<test::PeerProcess> peer_;
  std::string why_;
};

TEST_P(FerloLs, ListsAServerFolder) {
  if (!peer_) GTEST_SKIP() << why_;
  ToolRun r = RunFerlo(dir_, "ls '" + URL("/big/") + "'");
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::vector<std::string> lines = Lines(r.Out);
  EXPECT_EQ(lines.size(), 1004u);
  auto find = [&](const std::string& name) -> std::string {
    for (const std::string& l : lines)
      if (l.rfind(name + "\t", 0) == 0) return l;
    return "";
  };
  EXPECT_NE(find("file-0999.txt").find("\t9\t"), std::string::npos);
  EXPECT_NE(find("with blanks.txt").find("\t5\t"), std::string::npos);
  EXPECT_NE(find(kCafe).find("\t3\t"), std::string::npos);
  EXPECT_NE(find("link").find("\t07FF\t"), std::string::npos) << find("link");
  EXPECT_NE(find("sub").find("\t05BD\t"), std::string::npos) << find("sub");
  // The long form, and a folder that is not there.
  r = RunFerlo(dir_, "ls --long '" + URL("/big/") + "'");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find(" with blanks.txt\n"), std::string::npos);
  EXPECT_NE(r.Out.find("\ndrwxr-xr-x "), std::string::npos);
  r = RunFerlo(dir_, "ls '" + URL("/big/none/") + "'");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("Cannot change to the folder"), std::string::npos) << r.Err;
  EXPECT_TRUE(r.Out.empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, FerloLs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "vsftpd" : "pyftpdlib"; });

}  // namespace
}  // namespace ferlo
