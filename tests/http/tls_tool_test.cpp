// ferlo get/put/ls with https:// and ftpes:// URLs: the certificate checked
// against the authority FERLO_CA_FILE names, refused with its reason without
// it, and taken unchecked only with --insecure, which says so; and with IPv6
// addresses in brackets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace ferlo::test {
namespace {

// Runs the tool with an inherited FERLO_CA_FILE removed first and the assignment in env put after
// that. An empty env therefore runs it without any named authority, whatever the shell that
// started the tests has set, while Trust() names the test's own.
ToolRun RunFerlo(const TempDir& dir, const std::string& env, const std::string& args) {
  return RunTool(std::string(FERLO_TOOL) + " " + args, dir / "stderr.txt", "/dev/null", "env -u FERLO_CA_FILE " + env);
}

// The fixed seed gives the same bytes in each run, so a failed comparison can be repeated. Each
// 32-bit number is cut down to one char, so the data is binary and shows up a transfer that
// changes line ends.
std::string Sample(size_t size) {
  std::mt19937 rng(5);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

constexpr const char* kWarning = "ferlo: warning: --insecure: server certificates are not checked\n";

// Serves dir_/root through a peer and lets the tool write to dir_/local, so a download can't be
// mistaken for the file it came from.
class FerloTLSTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "root");
    std::filesystem::create_directory(dir_ / "local");
    data_ = Sample(200'001);
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before a test starts its server.
    std::ofstream(dir_ / "root/data.bin", std::ios::binary) << data_;
    certificates_ = std::make_unique<TestCertificates>(dir_ / "certs");
  }
  std::string Trust() const { return "FERLO_CA_FILE=" + certificates_->Authority(); }

  // Declared first and so destroyed last, after certificates_, whose files are inside it.
  TempDir dir_;
  // why_ receives the reason when StartPeerIfAvailable returns null, and the tests show it as the
  // skip message.
  std::string data_, why_;
  std::unique_ptr<TestCertificates> certificates_;
};

TEST_F(FerloTLSTool, GetHTTPS) {
  if (!certificates_->Ready()) GTEST_SKIP() << certificates_->Why();
  auto nginx = StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/nginx_server.py", "--root",
                                     dir_ / "root", "--lifetime", "100", "--cert", certificates_->Cert("good"),
                                     "--key", certificates_->Key("good")},
                                    why_);
  if (!nginx) GTEST_SKIP() << why_;
  // The script's first line carries the port. The prefix with its blank is 8 characters long, so
  // "TLSPORT 8443" gives substr(8) = "8443".
  const std::string line = nginx->ReadLine(10000);
  ASSERT_EQ(line.rfind("TLSPORT ", 0), 0u) << line;
  const std::string url = "https://localhost:" + line.substr(8) + "/data.bin";

  ToolRun r = RunFerlo(dir_, Trust(), "get " + url + " " + (dir_ / "local/a.bin"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(ReadFile(dir_ / "local/a.bin") == data_);
  // With a checked certificate stderr stays empty, so a stray warning on this path fails the test.
  EXPECT_EQ(r.Err, "");

  // The system's store does not know the test's authority.
  r = RunFerlo(dir_, "", "get " + url + " " + (dir_ / "local/b.bin"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("Certificate verification failed: unable to get local issuer certificate"), std::string::npos)
      << r.Err;
  // The refusal comes before the target is created: not even an empty file may be left.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "local/b.bin"));

  r = RunFerlo(dir_, "", "get --insecure " + url + " " + (dir_ / "local/c.bin"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, kWarning);
  EXPECT_TRUE(ReadFile(dir_ / "local/c.bin") == data_);
}

TEST_F(FerloTLSTool, FTPESGetPutAndLs) {
  if (!certificates_->Ready()) GTEST_SKIP() << certificates_->Why();
  auto vsftpd = StartPeerIfAvailable({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root",
                                      dir_ / "root", "--lifetime", "100", "--cert", certificates_->Cert("good"),
                                      "--key", certificates_->Key("good")},
                                     why_);
  if (!vsftpd) GTEST_SKIP() << why_;
  // Anonymous and not chrooted: the served folder by its real path.
  const std::string base = "ftpes://localhost:" + std::to_string(vsftpd->Port()) + "/%2F" + (dir_ / "root").substr(1);

  ToolRun r = RunFerlo(dir_, Trust(), "get " + base + "/data.bin " + (dir_ / "local/d.bin"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(ReadFile(dir_ / "local/d.bin") == data_);
  // The output must show both commands: AUTH TLS secures the control connection, and PROT P the
  // data connections, which would otherwise carry the file in clear.
  EXPECT_NE(r.Out.find("AUTH TLS"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("PROT P"), std::string::npos) << r.Out;

  r = RunFerlo(dir_, Trust(), "put " + (dir_ / "local/d.bin") + " " + base + "/up.bin");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(ReadFile(dir_ / "root/up.bin") == data_);

  // Relies on the put above: up.bin is in the listing because that upload made it.
  r = RunFerlo(dir_, Trust(), "ls " + base + "/");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("up.bin"), std::string::npos) << r.Out;

  r = RunFerlo(dir_, "", "ls " + base + "/");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("Certificate verification failed"), std::string::npos) << r.Err;

  r = RunFerlo(dir_, "", "ls --insecure " + base + "/");
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Only the start is compared here, so other text may follow the warning, unlike in the HTTPS
  // test.
  EXPECT_EQ(r.Err.rfind(kWarning, 0), 0u) << r.Err;
}

// The same commands take IPv6 addresses in brackets.
TEST_F(FerloTLSTool, IPv6URLs) {
  // Plain FTP needs no certificate, so this test doesn't ask whether certificates_ is ready.
  auto vsftpd = StartPeerIfAvailable(
      {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", dir_ / "root", "--lifetime", "100",
       "--ipv6"},
      why_);
  if (!vsftpd) GTEST_SKIP() << why_;
  const std::string base = "ftp://[::1]:" + std::to_string(vsftpd->Port()) + "/%2F" + (dir_ / "root").substr(1);
  ToolRun r = RunFerlo(dir_, "", "get " + base + "/data.bin " + (dir_ / "local/six.bin"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(ReadFile(dir_ / "local/six.bin") == data_);
  // A PASV reply has room for an IPv4 address only, so over IPv6 the data connection has to be
  // opened with EPSV.
  EXPECT_NE(r.Out.find("EPSV"), std::string::npos) << r.Out;
  r = RunFerlo(dir_, "", "ls " + base + "/");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("data.bin"), std::string::npos) << r.Out;
}

}  // namespace
}  // namespace ferlo::test
