/*
 * Checks the debug log from the outside: tests write through it, read the file back and compare
 * its lines. The fixture starts the log and points it at a temporary folder; a test then picks a
 * level with DebugInitialize, and lines up to that level are written, while -1 turns the log off.
 * The first switch-on replaces an old file and writes two start lines, which is why many expected
 * counts begin with 2 and the test's own lines start at index 2.
 */
#include "rtl/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "platform/system.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

using test::ReadFile;
using test::SplitCrLf;

// Each test runs in its own process (CTest), so the log's process-wide state
// starts fresh in every test.
class DebugLogTest : public ::testing::Test {
 protected:
  // The folder has to be set before a test calls DebugInitialize, since that call already writes
  // the start lines.
  void SetUp() override {
    DebugLogStartup();
    SetDebugLogFolder(dir_.path());
  }
  // Runs before dir_ is destroyed, so the log is off and shut down while its folder still exists.
  void TearDown() override {
    DebugInitialize(-1);
    DebugLogShutdown();
  }
  std::string LogFile() const { return dir_ / "Debug.txt"; }
  // Reads the whole file anew on each call, so a result kept from earlier does not show lines
  // logged since.
  std::vector<std::string> Lines() const { return SplitCrLf(ReadFile(LogFile())); }
  test::TempDir dir_;
};

// Groups: 1 is the level as one hex digit, 2 the milliseconds, 3 the main-thread mark or an
// eight-digit hex thread id, 4 the text. The dot is matched as its two UTF-8 bytes.
const std::regex kLine(R"(^([0-9A-F])  (\d{6,})ms  (\xC2\xB7 main \xC2\xB7|[0-9A-F]{8})  (.*)$)");

TEST_F(DebugLogTest, OffWritesNothingAndTouchesNoFile) {
  { std::ofstream(LogFile()) << "old"; }
  // No DebugInitialize comes first, so this is the log's state right after startup; even level 0
  // must not get through.
  DebugLog("x %d", {1}, 0);
  DebugLogText("y", 0);
  EXPECT_EQ(ReadFile(LogFile()), "old");
}

TEST_F(DebugLogTest, StartLinesThenLevelChangeOnly) {
  { std::ofstream(LogFile()) << "old contents\r\n"; }
  DebugInitialize(3);
  DebugInitialize(7);
  auto lines = Lines();
  // Two start lines from the first call and one from the change to 7; the old contents are gone.
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1], "0");
  EXPECT_EQ(m[3], "\xC2\xB7 main \xC2\xB7");
  EXPECT_TRUE(std::regex_match(std::string(m[4]),
                               std::regex(R"(Ferlo 0\.00\.0 \(.+\) Started on .+ with DebugLevel = 3)")))
      << m[4];
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine));
  EXPECT_TRUE(std::regex_match(std::string(m[4]), std::regex(R"(Running on \S+ \(\d+\.\d\d\.\d+\), .*)"))) << m[4];
  ASSERT_TRUE(std::regex_match(lines[2], m, kLine));
  EXPECT_EQ(m[4], "DebugLevel changed to 7");
  // Off and on again: no new file, just the level line.
  DebugInitialize(-1);
  DebugLog("hidden", {}, 0);
  DebugInitialize(2);
  lines = Lines();
  // One more than before: "hidden" is dropped for good, not kept until the log is on again.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("DebugLevel changed to 2"), std::string::npos);
}

TEST_F(DebugLogTest, LevelsFilter) {
  DebugInitialize(4);
  for (int level = 0; level <= 10; ++level) DebugLog("level %d", {level}, static_cast<int8_t>(level));
  auto lines = Lines();
  // Of the eleven levels 0 to 10, the five from 0 to 4 pass, after the two start lines.
  ASSERT_EQ(lines.size(), 2u + 5u);
  for (int level = 0; level <= 4; ++level) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2 + level], m, kLine));
    EXPECT_EQ(m[1], std::string(1, "0123456789A"[level]));
    EXPECT_EQ(m[4], "level " + std::to_string(level));
  }
  DebugInitialize(10);
  DebugLogText("ten", 10);
  std::smatch m;
  // Needs a named string: the smatch keeps iterators into it, and regex_match does not accept a
  // temporary together with a smatch.
  std::string last = Lines().back();
  ASSERT_TRUE(std::regex_match(last, m, kLine));
  EXPECT_EQ(m[1], "A");
}

TEST_F(DebugLogTest, ControlCharactersBecomeTildes) {
  DebugInitialize(0);
  DebugLogText("one\ntwo\tthree\r", 0);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // "one~two~three~" is 14 characters, one tilde for each control character. The count of 3 above
  // shows the text stayed on a single line.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 14), "one~two~three~");
}

TEST_F(DebugLogTest, LongLinesAreCutAndLoseTheirBreak) {
  DebugInitialize(0);
  DebugLogText("first", 0);
  // The prefix "0  000000ms  · main ·  " is 25 bytes here (the dot is two bytes).
  const std::string prefix = "0  000000ms  \xC2\xB7 main \xC2\xB7  ";
  DebugLogText(std::string(508 - prefix.size(), 'a'), 0);  // 508 in all: keeps its break
  DebugLogText(std::string(509 - prefix.size(), 'b'), 0);  // 509: written without one
  DebugLogText(std::string(5000, 'c'), 0);                  // cut at 512
  DebugLogText("last", 0);
  std::string text = ReadFile(LogFile());
  auto lines = SplitCrLf(text);
  // The two start lines, then "first", the 508-byte line and the joined one.
  ASSERT_EQ(lines.size(), 2u + 3u);
  EXPECT_EQ(lines[3].size(), 508u);
  // The 509-byte line, the 512-byte cut line and "last" run together.
  EXPECT_EQ(lines[4].size(), 509u + 512u + prefix.size() + 4u);
  // The cut line ends at byte 509 + 512 = 1021 of the joined line. Bytes 1007 to 1016 are
  // compared, so the check stays clear of the last four bytes before the cut.
  EXPECT_EQ(lines[4].substr(509 + 512 - 4 - 10, 10), "cccccccccc");
}

TEST_F(DebugLogTest, OtherThreadsShowTheirId) {
  DebugInitialize(0);
  uint32_t id = 0;
  std::thread t([&] {
    id = platform::CurrentThreadId();
    DebugLogText("from a worker", 0);
  });
  // Joining first makes id readable here without a race and ensures the worker's line is already
  // in the file.
  t.join();
  std::smatch m;
  std::string last = Lines().back();
  ASSERT_TRUE(std::regex_match(last, m, kLine));
  char want[16];
  std::snprintf(want, sizeof want, "%08X", id);
  EXPECT_EQ(m[3], want);
}

TEST_F(DebugLogTest, ElapsedTimeIsSixDigits) {
  DebugInitialize(0);
  DebugLogText("a", 0);
  DebugLogText("b", 0);
  std::smatch m;
  std::string last = Lines().back();
  ASSERT_TRUE(std::regex_match(last, m, kLine));
  EXPECT_LE(std::stoi(m[2]), 5);
  // kLine accepts six digits or more, so the exact, zero-padded width needs its own check.
  EXPECT_EQ(m[2].length(), 6);
}

TEST_F(DebugLogTest, UnopenableFileDropsLines) {
  // A folder where the file should be: every open fails, nothing breaks.
  ASSERT_EQ(mkdir(LogFile().c_str(), 0755), 0);
  DebugInitialize(0);  // unlink of a folder fails too; that is fine
  DebugLogText("dropped", 0);
  struct stat st {};
  ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(DebugLogTest, BadFormatStillLogsSomething) {
  DebugInitialize(0);
  DebugLog("count %d", {"not a number"}, 0);
  // The text does not fit %d, yet the call must return normally and leave the unformatted pattern
  // in the log.
  EXPECT_NE(Lines().back().find("count %d"), std::string::npos);
}

TEST_F(DebugLogTest, ManyThreadsNoLostOrTornLines) {
  DebugInitialize(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) DebugLog("thread %d line %d", {t, i}, 0);
    });
  for (auto& t : threads) t.join();
  auto lines = Lines();
  // 8 threads times 50 lines, plus the two start lines. A lost line breaks the count; a torn one
  // breaks the count or fails kLine. The order between threads is left open.
  ASSERT_EQ(lines.size(), 2u + 400u);
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], kLine)) << lines[i];
}

// A swallowed exception still says what it was, at the level asked for.
TEST_F(DebugLogTest, SwallowedExceptionsGiveTheirMessage) {
  DebugInitialize(4);
  const size_t before = Lines().size();
  try {
    throw std::runtime_error("disk on fire");
  } catch (...) {
    // Takes no exception argument and reports the one being handled, so it has to be called inside
    // the catch block.
    DebugLogCurrentException("TThing.Work", 4);
  }
  try {
    throw 42;
  } catch (...) {
    // An int carries no message to read, so a fixed text stands in for it.
    DebugLogCurrentException("TThing.Other", 3);
  }
  try {
    throw std::runtime_error("too detailed");
  } catch (...) {
    DebugLogCurrentException("TThing.Quiet", 5);  // above the level: nothing
  }
  auto lines = Lines();
  // Levels 4 and 3 pass at level 4, and 5 does not, so three exceptions add two lines.
  ASSERT_EQ(lines.size(), before + 2);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[before], m, kLine)) << lines[before];
  EXPECT_EQ(m[1], "4");
  EXPECT_EQ(m[4], "TThing.Work: disk on fire");
  ASSERT_TRUE(std::regex_match(lines[before + 1], m, kLine)) << lines[before + 1];
  EXPECT_EQ(m[1], "3");
  EXPECT_EQ(m[4], "TThing.Other: an exception of unknown type");
}

}  // namespace
}  // namespace ferlo
