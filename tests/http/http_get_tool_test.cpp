// ferlo get http://... against the scripted HTTP peer on loopback.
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

namespace ferlo::test {
namespace {

// Both password tests hand this to the tool, one inside the URL and one through the environment,
// then search the captured output for it. It has to be text the tool would not print for another
// reason.
constexpr const char* kSecret = "s3cr3t-Pw7";

ToolRun RunFerlo(const TempDir& dir, const std::string& args) {
  return RunTool(std::string(FERLO_TOOL) + " " + args, dir / "stderr.txt");
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low 8 bits of one random number, so the data is binary, not text.
std::string Sample(size_t size) {
  std::mt19937 rng(11);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Members are destroyed in reverse order, so the peer object goes before the directory holding the
// file it serves.
class FerloHTTPGet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "root");
    std::filesystem::create_directory(dir_ / "local");
    data_ = Sample(300'000);
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before the peer starts.
    std::ofstream(dir_ / "root/data.bin", std::ios::binary) << data_;
    const std::string file = dir_ / "root/data.bin";
    // The path is pasted into the JSON unescaped, so it must hold no quote or backslash.
    peer_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/http_server.py",
                                 R"({"/data.bin": {"file": ")" + file + R"("}, "/moved": {"redirect": "/data.bin"}})"});
  }
  // Reads the port from peer_, so it can be called only once SetUp has made the peer.
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer_->Port()) + path; }

  TempDir dir_;
  std::string data_;
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(FerloHTTPGet, DownloadsAndResumes) {
  ToolRun r = RunFerlo(dir_, "get " + URL("/data.bin") + " " + (dir_ / "local/copy.bin"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile(dir_ / "local/copy.bin"), data_);
  EXPECT_NE(r.Out.find("GET /data.bin HTTP/1.1\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("HTTP/1.1 200 OK\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Content-Length: 300000\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err, "");  // no progress line in a pipe

  // The first 123456 of 300000 bytes are in place, so the resumed request must start at offset
  // 123456 and bring the other 176544. The 206 shows that only the rest was sent, and the final
  // comparison that it was appended.
  std::ofstream(dir_ / "local/part.bin", std::ios::binary) << data_.substr(0, 123'456);
  r = RunFerlo(dir_, "get --resume " + URL("/data.bin") + " " + (dir_ / "local/part.bin"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("Range: bytes=123456-\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("HTTP/1.1 206 Partial Content\n"), std::string::npos) << r.Out;
  EXPECT_EQ(ReadFile(dir_ / "local/part.bin"), data_);

  // A file keeps the name it was given; a folder takes the server's.
  r = RunFerlo(dir_, "get --quiet " + URL("/moved") + " " + (dir_ / "local/named.bin"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile(dir_ / "local/named.bin"), data_);
  // The request names /moved but the saved file is data.bin, so the name is taken after the
  // redirect has been followed.
  r = RunFerlo(dir_, "get --quiet " + URL("/moved") + " " + (dir_ / "local"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile(dir_ / "local/data.bin"), data_);
}

TEST_F(FerloHTTPGet, FailuresAndUsage) {
  // An existing target must survive a failed download, so it may not be emptied before the answer
  // is known to be good.
  std::ofstream(dir_ / "local/mine.txt") << "mine";
  ToolRun r = RunFerlo(dir_, "get http://bob:" + std::string(kSecret) + "@127.0.0.1:" + std::to_string(peer_->Port()) +
                                 "/missing " + (dir_ / "local/mine.txt"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "ferlo: Not Found\n");
  EXPECT_NE(r.Out.find("Authorization: *****\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find(kSecret), std::string::npos) << r.Out;
  EXPECT_EQ(ReadFile(dir_ / "local/mine.txt"), "mine");

  // With no file there beforehand, a failure must not leave an empty one behind.
  r = RunFerlo(dir_, "get " + URL("/nothing-there") + " " + (dir_ / "local/fresh.bin"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "local/fresh.bin"));

  // Status 2 is for a command line that cannot be used: no target, an unknown option, a limit that
  // is not a number. Status 1 is for a get that was understood but failed.
  EXPECT_EQ(RunFerlo(dir_, "get " + URL("/data.bin")).Status, 2);
  EXPECT_EQ(RunFerlo(dir_, "get --bogus " + URL("/data.bin") + " x").Status, 2);
  EXPECT_EQ(RunFerlo(dir_, "get --limit lots " + URL("/data.bin") + " x").Status, 2);
  // Port 99999 is above 65535, yet this counts as a failed get, not as wrong usage.
  r = RunFerlo(dir_, "get http://127.0.0.1:99999/x " + (dir_ / "local/x"));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "ferlo: Invalid URL\n");
}

// A URL that names no file goes into a folder under a name from the answer;
// a user without a password in the URL takes FERLO_HTTP_PASSWORD, which is
// sent and never shown.
TEST(FerloHTTPGetNames, AFolderTakesTheAnswersNameAndThePasswordComesFromTheEnvironment) {
  TempDir dir;
  std::filesystem::create_directory(dir / "local");
  const std::string data = Sample(5000);
  std::ofstream(dir / "index.bin", std::ios::binary) << data;
  PeerProcess peer({FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/http_server.py",
                    R"({"/": {"file": ")" + (dir / "index.bin") + R"("}})"});
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.Port());
  ToolRun r = RunFerlo(dir, "get --quiet " + base + "/ " + (dir / "local"));
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "local")) names.push_back(e.path().filename());
  // The name itself is left open; exactly one file must appear. Being an ASSERT, it also guards
  // names[0] below.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(ReadFile(dir / ("local/" + names[0])), data);

  setenv("FERLO_HTTP_PASSWORD", kSecret, 1);
  r = RunFerlo(dir, "get http://bob@127.0.0.1:" + std::to_string(peer.Port()) + "/ " + (dir / "local/named.bin"));
  // Cleared before the next ASSERT, which would return early on failure and leave the password set
  // for later tests.
  unsetenv("FERLO_HTTP_PASSWORD");
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(ReadFile(dir / "local/named.bin"), data);
  EXPECT_NE(r.Out.find("Authorization: *****\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find(kSecret), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err.find(kSecret), std::string::npos) << r.Err;
}

}  // namespace
}  // namespace ferlo::test
