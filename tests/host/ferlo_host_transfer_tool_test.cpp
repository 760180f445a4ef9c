// ferlo get / put as a user runs them, through the library's transfer
// component: files, folders by mask, Ctrl-C and --resume, failures and usage
// errors, and the progress line on a terminal (a pseudo-terminal by script).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/pattern.h"
#include "support/peer_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace ferlo {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;

constexpr const char* kSecret = "Pw-f0r-t00l";

using test::ToolRun;

// The tool in the C locale, its standard input from /dev/null.
ToolRun RunFerlo(const test::TempDir& dir, const std::string& args) {
  return test::RunTool(std::string(FERLO_TOOL) + " " + args, dir / "stderr.txt", "/dev/null", "LC_ALL=C");
}

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class HostTransferTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "root/dir/sub");
    std::filesystem::create_directories(dir_ / "local");
    // The tool's settings stay with the test.
    setenv("FERLO_REGISTRY", (dir_ / "registry").c_str(), 1);
  }
  std::unique_ptr<test::PeerProcess> StartPeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{FERLO_PYTHON,     std::string(FERLO_TEST_PEERS) + "/ftp_server.py",
                                  "--root",         dir_ / "root",
                                  "--user",         std::string("bob:") + kSecret,
                                  "--auth-failed-delay", "0",
                                  "--lifetime",     "120"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::StartPeerIfAvailable(argv, unavailable_);
  }
  std::string URL(const test::PeerProcess& p, const std::string& path, const std::string& pw = kSecret) const {
    return "'ftp://bob:" + pw + "@127.0.0.1:" + std::to_string(p.Port()) + path + "'";
  }

  test::TempDir dir_;
  std::string unavailable_;
};

TEST_F(HostTransferTool, FilesAndFoldersByMaskGoBothWays) {
  auto peer = StartPeer();
  if (!peer) GTEST_SKIP() << unavailable_;
  const std::string a = test::Pattern(700001, 1), b = test::Pattern(5, 2);
  WriteFile(dir_ / "root/dir/a.bin", a);
  WriteFile(dir_ / "root/dir/b.txt", b);

  ToolRun get = RunFerlo(dir_, "get " + URL(*peer, "/dir/a.bin") + " " + (dir_ / "local"));
  ASSERT_EQ(get.Status, 0) << get.Out << get.Err;
  EXPECT_EQ(ReadFile(dir_ / "local/a.bin"), a);
  EXPECT_NE(get.Out.find("PASS *****"), std::string::npos) << get.Out;
  EXPECT_NE(get.Out.find("Transferred 700,001 bytes in "), std::string::npos) << get.Out;
  EXPECT_EQ(get.Out.find(kSecret), std::string::npos);
  // Not a terminal: no progress line.
  EXPECT_EQ(get.Err.find('\r'), std::string::npos) << get.Err;

  ToolRun folder = RunFerlo(dir_, "get --quiet " + URL(*peer, "/dir/*") + " " + (dir_ / "local/copy"));
  ASSERT_EQ(folder.Status, 0) << folder.Out << folder.Err;
  EXPECT_EQ(ReadFile(dir_ / "local/copy/a.bin"), a);
  EXPECT_EQ(ReadFile(dir_ / "local/copy/b.txt"), b);

  std::filesystem::create_directories(dir_ / "root/up");
  ToolRun up = RunFerlo(dir_, "put --quiet '" + (dir_ / "local/copy") + "/*' " + URL(*peer, "/up/"));
  ASSERT_EQ(up.Status, 0) << up.Out << up.Err;
  EXPECT_EQ(ReadFile(dir_ / "root/up/a.bin"), a);
  EXPECT_EQ(ReadFile(dir_ / "root/up/b.txt"), b);

  ToolRun one = RunFerlo(dir_, "put " + (dir_ / "local/a.bin") + " " + URL(*peer, "/dir/sub/"));
  ASSERT_EQ(one.Status, 0) << one.Out << one.Err;
  EXPECT_EQ(ReadFile(dir_ / "root/dir/sub/a.bin"), a);
}

TEST_F(HostTransferTool, CtrlCPausesLeavesThePartialFileAndResumeFinishesIt) {
  // The server sends the first 300,000 bytes and then holds the connection.
  auto stalled = StartPeer({"--stall-after", "300000"});
  if (!stalled) GTEST_SKIP() << unavailable_;
  const std::string data = test::Pattern(2000003, 9);
  WriteFile(dir_ / "root/dir/big.bin", data);
  const std::string part = dir_ / "local/big.bin";

  const std::string cmd = "exec env LC_ALL=C " + std::string(FERLO_TOOL) + " get " + URL(*stalled, "/dir/big.bin") +
                          " " + part + " >" + (dir_ / "out.txt") + " 2>" + (dir_ / "err.txt") + " </dev/null";
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const bool reached = test::WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(part, ec) == 300000;
      },
      30s);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(reached) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "err.txt");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << ReadFile(dir_ / "out.txt") << ReadFile(dir_ / "err.txt");
  EXPECT_NE(ReadFile(dir_ / "err.txt").find("ferlo: Interrupted"), std::string::npos);
  EXPECT_EQ(ReadFile(part), data.substr(0, 300000));

  auto peer = StartPeer();
  if (!peer) GTEST_SKIP() << unavailable_;
  ToolRun resume = RunFerlo(dir_, "get --resume --quiet " + URL(*peer, "/dir/big.bin") + " " + part);
  ASSERT_EQ(resume.Status, 0) << resume.Out << resume.Err;
  EXPECT_EQ(ReadFile(part), data);
}

TEST_F(HostTransferTool, FailuresAndUsageErrorsSayWhy) {
  auto peer = StartPeer();
  if (!peer) GTEST_SKIP() << unavailable_;
  WriteFile(dir_ / "root/dir/a.bin", "server copy");
  WriteFile(dir_ / "local/mine.bin", "mine");
  const std::string wrong = "Wr0ng-secret";
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"wrong password", "get " + URL(*peer, "/dir/a.bin", wrong) + " " + (dir_ / "local/mine.bin"), 1,
       "Authentication failed"},
      {"wrong password, retried", "get --retries 1 " + URL(*peer, "/dir/a.bin", wrong) + " " + (dir_ / "x.bin"), 1,
       "Authentication failed"},
      {"no such server file", "get " + URL(*peer, "/dir/none.bin") + " " + (dir_ / "local/none.bin"), 1, "ferlo: "},
      {"unknown option", "get --frobnicate " + URL(*peer, "/dir/a.bin") + " " + (dir_ / "x.bin"), 2,
       "unknown option --frobnicate"},
      {"bad retries", "get --retries many " + URL(*peer, "/dir/a.bin") + " " + (dir_ / "x.bin"), 2, "--retries"},
      {"scheme that does not fit", "put " + (dir_ / "local/mine.bin") + " http://127.0.0.1/x", 1,
       "ferlo: Invalid URL"},
      {"unknown scheme", "get gopher://127.0.0.1/x " + (dir_ / "x.bin"), 1, "ferlo: Invalid URL"},
      {"missing operand", "get " + URL(*peer, "/dir/a.bin"), 2, "usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun r = RunFerlo(dir_, c.args);
    EXPECT_EQ(r.Status, c.status) << r.Out << r.Err;
    EXPECT_NE(r.Err.find(c.err), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out.find(wrong), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err.find(wrong), std::string::npos) << r.Err;
  }
  EXPECT_EQ(ReadFile(dir_ / "local/mine.bin"), "mine");
}

TEST_F(HostTransferTool, ATerminalGetsOneRedrawnProgressLine) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (util-linux) is missing";
  // Held after its first bytes, the transfer reports its progress for sure.
  auto peer = StartPeer({"--stall-after", "100000"});
  if (!peer) GTEST_SKIP() << unavailable_;
  WriteFile(dir_ / "root/dir/big.bin", test::Pattern(1000000, 4));
  const std::string inner = "LC_ALL=C " + std::string(FERLO_TOOL) + " get " + URL(*peer, "/dir/big.bin") + " " +
                            (dir_ / "local/big.bin");
  // script gives the tool a pseudo-terminal; the tool is interrupted once
  // its file holds the bytes sent.
  const std::string cmd = "exec script -qfec \"" + inner + "\" /dev/null >" + (dir_ / "tty.txt") + " 2>&1";
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool reached = test::WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(dir_ / "local/big.bin", ec) == 100000 &&
               ReadFile(dir_ / "tty.txt").find("\r97.7 KB  ") != std::string::npos;
      },
      30s);
  kill(-pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string tty = ReadFile(dir_ / "tty.txt");
  ASSERT_TRUE(reached) << tty;
  // Redrawn in place, never run into a log line.
  EXPECT_NE(tty.find("\r97.7 KB  "), std::string::npos) << tty;
  EXPECT_NE(tty.find("\x1b[K"), std::string::npos);
  EXPECT_EQ(tty.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace ferlo
