// ferlo get and ferlo put against pyftpdlib on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/pattern.h"
#include "support/peer_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

constexpr const char* kSecret = "s3cr3t-Pw7";

using test::ToolRun;

// env is put before the command (NAME=value ...). The tool runs in the C
// locale: the expected texts are written with its separators ("300,007").
// input is the file standard input reads.
ToolRun RunFerlo(const test::TempDir& dir, const std::string& env, const std::string& args,
                 const std::string& input = "/dev/null") {
  return test::RunTool(std::string(FERLO_TOOL) + " " + args, dir / "stderr.txt", input, "LC_ALL=C " + env);
}

// Bytes a text-mode transfer would change: CR, LF, CR LF pairs, high bytes.
std::string SampleBytes(size_t size) {
  std::string s = test::Pattern(size, 7);
  for (size_t i = 0; i + 1 < size; i += 997) s[i] = '\r', s[i + 1] = '\n';
  for (size_t i = 500; i < size; i += 1499) s[i] = '\n';
  return s;
}

void WriteFile(const std::string& name, const std::string& data) {
  std::ofstream(name, std::ios::binary) << data;
}

void ExpectNoSecretIn(const ToolRun& r) {
  EXPECT_EQ(r.Out.find(kSecret), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err.find(kSecret), std::string::npos) << r.Err;
}

class FerloTransferTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "root");
    std::filesystem::create_directory(dir_ / "local");
    std::string unavailable;
    peer_ = test::StartPeerIfAvailable(
        {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", dir_ / "root", "--user",
         std::string("bob:") + kSecret, "--auth-failed-delay", "0", "--lifetime", "60"},
        unavailable);
    if (!peer_) GTEST_SKIP() << unavailable;
  }
  std::string URL(const std::string& user, const std::string& path) const {
    return "ftp://" + user + "@127.0.0.1:" + std::to_string(peer_->Port()) + path;
  }
  // The peer's lines of one run of the tool, which ends with QUIT.
  std::vector<std::string> PeerCommands() {
    std::vector<std::string> out = peer_->LinesUntil("CMD QUIT");
    EXPECT_TRUE(!out.empty() && out.back() == "CMD QUIT") << ::testing::PrintToString(out);
    return out;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static void ExpectNoSecret(const ToolRun& r) {
    EXPECT_EQ(r.Out.find(kSecret), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err.find(kSecret), std::string::npos) << r.Err;
  }

  test::TempDir dir_;
  std::unique_ptr<test::PeerProcess> peer_;
};

// A server that answers REST with 502: get --resume fetches the whole file
// again at once instead of failing and leaving the partial copy.
TEST(FerloTransferToolNoRest, GetResumeFallsBackToAWholeDownload) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "root");
  std::filesystem::create_directory(dir / "local");
  std::string unavailable;
  auto peer = test::StartPeerIfAvailable(
      {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", dir / "root", "--user",
       std::string("bob:") + kSecret, "--auth-failed-delay", "0", "--lifetime", "60", "--no-rest"},
      unavailable);
  if (!peer) GTEST_SKIP() << unavailable;
  const std::string data = SampleBytes(200 * 1000 + 3);
  WriteFile(dir / "root/sample.bin", data);
  WriteFile(dir / "local/part.bin", data.substr(0, 50000) + "stale tail");
  const std::string url = "ftp://bob@127.0.0.1:" + std::to_string(peer->Port()) + "/sample.bin";
  ToolRun r = RunFerlo(dir, std::string("FERLO_FTP_PASSWORD=") + kSecret,
                       "get --resume --quiet " + url + " " + (dir / "local/part.bin"));
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(test::ReadFile(dir / "local/part.bin"), data);
  ExpectNoSecretIn(r);
}

TEST_F(FerloTransferTool, GetResumeAndPutAreByteExact) {
  const std::string data = SampleBytes(300 * 1000 + 7);
  WriteFile(dir_ / "root/sample.bin", data);

  // Password in the URL, passive mode.
  ToolRun get = RunFerlo(dir_, "", "get " + URL(std::string("bob:") + kSecret, "/sample.bin") + " " +
                                       (dir_ / "local/got.bin"));
  ASSERT_EQ(get.Status, 0) << get.Out << get.Err;
  EXPECT_EQ(test::ReadFile(dir_ / "local/got.bin"), data);
  EXPECT_NE(get.Out.find("PASS *****"), std::string::npos) << get.Out;
  EXPECT_NE(get.Out.find("Transferred 300,007 bytes in "), std::string::npos) << get.Out;
  EXPECT_NE(get.Out.find(" KB/s)"), std::string::npos) << get.Out;
  ExpectNoSecret(get);
  std::vector<std::string> cmds = PeerCommands();
  EXPECT_TRUE(Has(cmds, "CMD TYPE I")) << ::testing::PrintToString(cmds);
  EXPECT_TRUE(Has(cmds, "CMD PASV"));
  EXPECT_TRUE(Has(cmds, "CMD RETR /sample.bin"));

  // A broken download finished with REST; the password from the environment.
  WriteFile(dir_ / "local/part.bin", data.substr(0, 100000));
  ToolRun resume = RunFerlo(dir_, std::string("FERLO_FTP_PASSWORD=") + kSecret,
                            "get --resume --quiet " + URL("bob", "/sample.bin") + " " + (dir_ / "local/part.bin"));
  ASSERT_EQ(resume.Status, 0) << resume.Out << resume.Err;
  EXPECT_EQ(test::ReadFile(dir_ / "local/part.bin"), data);
  // Quiet: the rate line only.
  EXPECT_EQ(resume.Out.find("PASS"), std::string::npos) << resume.Out;
  EXPECT_NE(resume.Out.find("Transferred 200,007 bytes in "), std::string::npos) << resume.Out;
  EXPECT_TRUE(Has(PeerCommands(), "CMD REST 100000"));

  // Upload in active mode into a folder URL: the local name is kept.
  ToolRun put = RunFerlo(dir_, std::string("FERLO_FTP_PASSWORD=") + kSecret,
                         "put --active " + (dir_ / "local/got.bin") + " " + URL("bob", "/"));
  ASSERT_EQ(put.Status, 0) << put.Out << put.Err;
  EXPECT_EQ(test::ReadFile(dir_ / "root/got.bin"), data);
  EXPECT_NE(put.Out.find("Transferred 300,007 bytes in "), std::string::npos) << put.Out;
  ExpectNoSecret(put);
  cmds = PeerCommands();
  EXPECT_TRUE(std::any_of(cmds.begin(), cmds.end(), [](const std::string& l) { return l.rfind("CMD PORT ", 0) == 0; }))
      << ::testing::PrintToString(cmds);
  EXPECT_TRUE(Has(cmds, "CMD STOR /got.bin"));

  // "-" sends standard input; it needs a name in the URL. Output to a pipe
  // carries no progress line.
  ToolRun piped = RunFerlo(dir_, std::string("FERLO_FTP_PASSWORD=") + kSecret,
                           "put - " + URL("bob", "/piped.bin"), dir_ / "local/got.bin");
  ASSERT_EQ(piped.Status, 0) << piped.Out << piped.Err;
  EXPECT_EQ(test::ReadFile(dir_ / "root/piped.bin"), data);
  EXPECT_EQ(piped.Err.find(" bytes ("), std::string::npos) << piped.Err;
  ToolRun unnamed = RunFerlo(dir_, "", "put - " + URL("bob", "/"), dir_ / "local/got.bin");
  EXPECT_EQ(unnamed.Status, 2);
  EXPECT_NE(unnamed.Err.find("put - needs the server file's name"), std::string::npos) << unnamed.Err;
}

TEST_F(FerloTransferTool, WrongPasswordFailsClearlyAndLeavesTheLocalFile) {
  WriteFile(dir_ / "root/sample.bin", "server copy");
  WriteFile(dir_ / "local/mine.bin", "my own copy");
  const std::string wrong = std::string(kSecret) + "x";
  ToolRun r = RunFerlo(dir_, "FERLO_FTP_PASSWORD=" + wrong,
                       "get " + URL("bob", "/sample.bin") + " " + (dir_ / "local/mine.bin"));
  EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
  EXPECT_NE(r.Err.find("ferlo: "), std::string::npos) << r.Err;
  // pyftpdlib's own reply text.
  EXPECT_NE(r.Err.find("Authentication failed"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Out.find(wrong), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err.find(wrong), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("PASS *****"), std::string::npos) << r.Out;
  EXPECT_EQ(test::ReadFile(dir_ / "local/mine.bin"), "my own copy");

  // A URL that is not an FTP URL never connects.
  r = RunFerlo(dir_, "", "put " + (dir_ / "local/mine.bin") + " http://127.0.0.1/x");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("ferlo: Invalid URL"), std::string::npos) << r.Err;
}

// A speed limit is a whole number of bytes per second that fits 32 bits;
// anything else is a usage error before anything connects.
TEST(FerloTransferToolUsage, LimitsOutsideThirtyTwoBitsAreUsageErrors) {
  test::TempDir dir;
  for (const char* limit : {"4294967296", "99999999999999999999", "12a", "-1", "+5", " 5", ""}) {
    SCOPED_TRACE(limit);
    ToolRun r = RunFerlo(dir, "", std::string("get --limit='") + limit + "' ftp://127.0.0.1:1/x " + (dir / "x"));
    EXPECT_EQ(r.Status, 2);
    EXPECT_NE(r.Err.find("--limit wants a number of bytes per second"), std::string::npos) << r.Err;
  }
}

// Help asked for is no error: the usage goes to standard output with status 0.
// Without a command, the usage goes to standard error with status 2.
TEST(FerloTransferToolUsage, HelpIsAnAnswerAndAMissingCommandAUsageError) {
  test::TempDir dir;
  struct {
    const char* args;
    int status;
    bool onOut;
  } cases[] = {{"--help", 0, true}, {"-h", 0, true}, {"get --help", 0, true}, {"put -h", 0, true},
               {"inspect --help", 0, true}, {"ls --help", 0, true}, {"", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = RunFerlo(dir, "", c.args);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_NE((c.onOut ? r.Out : r.Err).find("usage: ferlo"), std::string::npos) << r.Out << r.Err;
  }
}

// put --resume asks the server's size in binary mode and sends only the
// rest; a complete file is left alone.
TEST_F(FerloTransferTool, PutResumeSendsTheRest) {
  const std::string data = SampleBytes(100 * 1000);
  std::filesystem::create_directory(dir_ / "root/sub");
  WriteFile(dir_ / "local/whole.bin", data);
  WriteFile(dir_ / "root/sub/whole.bin", data.substr(0, 40000));
  const std::string env = std::string("FERLO_FTP_PASSWORD=") + kSecret;
  ToolRun put = RunFerlo(dir_, env, "put --resume --quiet " + (dir_ / "local/whole.bin") + " " + URL("bob", "/sub/"));
  ASSERT_EQ(put.Status, 0) << put.Out << put.Err;
  EXPECT_EQ(test::ReadFile(dir_ / "root/sub/whole.bin"), data);
  std::vector<std::string> cmds = PeerCommands();
  for (const char* c : {"CMD TYPE I", "CMD SIZE /sub/whole.bin", "CMD REST 40000", "CMD STOR /sub/whole.bin"})
    EXPECT_TRUE(Has(cmds, c)) << c << " in " << ::testing::PrintToString(cmds);

  ToolRun again = RunFerlo(dir_, env, "put --resume " + (dir_ / "local/whole.bin") + " " + URL("bob", "/sub/"));
  ASSERT_EQ(again.Status, 0) << again.Out << again.Err;
  EXPECT_NE(again.Out.find("The server's file is complete already"), std::string::npos) << again.Out;
  cmds = PeerCommands();
  EXPECT_TRUE(Has(cmds, "CMD SIZE /sub/whole.bin")) << ::testing::PrintToString(cmds);
  EXPECT_FALSE(Has(cmds, "CMD STOR /sub/whole.bin"));
}

// The transfer mode is the tool's, each way: binary unless --ascii, even for
// a name on the options' ASCII file list, and TYPE A with --ascii.
TEST_F(FerloTransferTool, TransferModeIsBinaryUnlessAsciiIsAsked) {
  const std::string text = "one\ntwo\r\nthree\n";
  WriteFile(dir_ / "root/notes.txt", text);
  WriteFile(dir_ / "local/up.txt", text);
  const std::string env = std::string("FERLO_FTP_PASSWORD=") + kSecret;
  struct Case {
    const char* name;
    std::string args;
    const char* type;
  };
  const Case cases[] = {
      {"get", "get --quiet " + URL("bob", "/notes.txt") + " " + (dir_ / "local/binary.txt"), "CMD TYPE I"},
      {"put", "put --quiet " + (dir_ / "local/up.txt") + " " + URL("bob", "/up.txt"), "CMD TYPE I"},
      {"get --ascii", "get --ascii --quiet " + URL("bob", "/notes.txt") + " " + (dir_ / "local/ascii.txt"),
       "CMD TYPE A"},
      {"put --ascii", "put --ascii --quiet " + (dir_ / "local/up.txt") + " " + URL("bob", "/up-ascii.txt"),
       "CMD TYPE A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun r = RunFerlo(dir_, env, c.args);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    const std::vector<std::string> cmds = PeerCommands();
    EXPECT_TRUE(Has(cmds, c.type)) << ::testing::PrintToString(cmds);
    EXPECT_FALSE(Has(cmds, std::string(c.type) == "CMD TYPE A" ? "CMD TYPE I" : "CMD TYPE A"))
        << ::testing::PrintToString(cmds);
  }
  EXPECT_EQ(test::ReadFile(dir_ / "local/binary.txt"), text);
  EXPECT_EQ(test::ReadFile(dir_ / "root/up.txt"), text);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "local/ascii.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "root/up-ascii.txt"));
}

// A password from FERLO_FTP_PASSWORD goes to the server as it is, whatever
// characters it holds, for get, put and ls alike, and is never shown; a URL's
// user without any password fails saying where one goes.
TEST(FerloTransferToolPassword, AnyCharacterAndNone) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "root");
  const std::string password = "p:a/s@s%20w";
  std::string unavailable;
  auto peer = test::StartPeerIfAvailable(
      {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", dir / "root", "--user",
       "bob:" + password, "--auth-failed-delay", "0", "--lifetime", "60"},
      unavailable);
  if (!peer) GTEST_SKIP() << unavailable;
  WriteFile(dir / "root/f.txt", "server file");
  WriteFile(dir / "up.txt", "local file");
  const std::string base = "ftp://bob@127.0.0.1:" + std::to_string(peer->Port());
  const std::string env = "FERLO_FTP_PASSWORD='" + password + "'";
  const std::string runs[] = {"get " + base + "/f.txt " + (dir / "got.txt"),
                              "put " + (dir / "up.txt") + " " + base + "/up.txt", "ls " + base + "/"};
  for (const std::string& args : runs) {
    SCOPED_TRACE(args);
    ToolRun r = RunFerlo(dir, env, args);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out.find(password), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err.find(password), std::string::npos) << r.Err;
  }
  EXPECT_EQ(test::ReadFile(dir / "got.txt"), "server file");
  EXPECT_EQ(test::ReadFile(dir / "root/up.txt"), "local file");

  for (const std::string& args : {"get --quiet " + base + "/f.txt " + (dir / "none.txt"), "ls " + base + "/"}) {
    SCOPED_TRACE(args);
    ToolRun r = RunFerlo(dir, "", args);
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("ferlo: Password Required: give it in the URL"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("FERLO_FTP_PASSWORD"), std::string::npos) << r.Err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "none.txt"));
}

}  // namespace
}  // namespace ferlo
