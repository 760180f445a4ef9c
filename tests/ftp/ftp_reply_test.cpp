/*
 * Checks how FTP reply lines are classified and gathered into whole replies. Two free functions
 * judge a single line, and the parser takes lines one at a time through Feed, turning from
 * incomplete to complete, or to too long once a line or byte limit is passed. Most tests are
 * tables or short scripted streams that compare the state, the code and the kept lines after
 * feeding. The limit tests also check that a failed parser stays failed until Reset.
 */
#include "ftp/ftp_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ferlo {
namespace {

// A code counts when the first three characters are digits that make 100 to 599. A final line also
// needs a blank straight after them, so "220\t x" yields 220 and is still not final.
TEST(FTPReplyLineCode, Table) {
  const struct {
    const char* line;
    int32_t code;
    bool final;
  } cases[] = {
      {"220 ready", 220, true},
      {"220-ready", 220, false},
      {"220", 220, false},  // no blank after the code: not a final line
      {"22", 0, false},
      {"", 0, false},
      {"100 x", 100, true},
      {"599 x", 599, true},
      {"099 x", 0, false},
      {"600 x", 0, false},
      {"999 x", 0, false},
      {"2:0 x", 0, false},  // 100*2+10*(':'-'0') would be 300
      {"1;0 x", 0, false},
      {"-20 x", 0, false},
      {" 230 x", 0, false},
      {"220\t x", 220, false},
      {"abc def", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FTPReplyLineCode(c.line), c.code) << c.line;
    EXPECT_EQ(IsFinalReplyLine(c.line), c.final) << c.line;
  }
}

// The code is 0 for a reply that has not ended, and lineCount includes lines that carry no code.
struct ReplyCase {
  const char* what;
  std::vector<std::string> lines;
  TFTPReplyState state;  // after the last line
  int32_t code;
  size_t lineCount;
};

// In "out of range codes", 600 and 099 are kept as lines but end nothing, so the third line
// completes the reply with 550 and a count of 3.
const ReplyCase kReplies[] = {
    {"one line", {"220 ready"}, rsComplete, 220, 1},
    {"multi-line greeting", {"220-Welcome", "220-to the server", "220 ready"}, rsComplete, 220, 3},
    {"text lines inside", {"214-Commands:", " USER PASS", "no code at all", "214 ok"}, rsComplete, 214, 4},
    {"final code differs from the first", {"220-hello", "230 done"}, rsComplete, 230, 2},
    {"a 120 line is a reply of its own", {"120 wait a moment"}, rsComplete, 120, 1},
    {"999 does not end a reply", {"220-x", "999 nope"}, rsIncomplete, 0, 2},
    {"999 then a real end", {"220-x", "999 nope", "220 ok"}, rsComplete, 220, 3},
    {"reply without a code", {"hello there"}, rsIncomplete, 0, 1},
    {"then a coded line ends it", {"hello there", "421 go away"}, rsComplete, 421, 2},
    {"code without text", {"220"}, rsIncomplete, 0, 1},
    {"code and blank only", {"200 "}, rsComplete, 200, 1},
    {"non-digit code does not end", {"220-x", "2:0 text"}, rsIncomplete, 0, 2},
    {"indented code does not end", {"220-x", " 220 text"}, rsIncomplete, 0, 2},
    {"CR left on the line", {"220-a\r", "220 b\r\n"}, rsComplete, 220, 2},
    {"out of range codes", {"600 x", "099 x", "550 no"}, rsComplete, 550, 3},
};

TEST(FTPReplyParser, Table) {
  for (const ReplyCase& c : kReplies) {
    TFTPReplyParser p;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      TFTPReplyState s = p.Feed(c.lines[i]);
      // An earlier line that completed the reply would go unnoticed in the end state, so the state
      // is checked after every line but the last.
      if (i + 1 < c.lines.size()) EXPECT_EQ(s, rsIncomplete) << c.what << " line " << i;
    }
    EXPECT_EQ(p.State(), c.state) << c.what;
    EXPECT_EQ(p.Code(), c.code) << c.what;
    EXPECT_EQ(p.ReplyClass(), c.code / 100) << c.what;
    EXPECT_EQ(p.Lines().size(), c.lineCount) << c.what;
    EXPECT_TRUE(p.ErrorText().empty()) << c.what;
  }
}

TEST(FTPReplyParser, KeepsLinesAndLastLineWithoutLineEnds) {
  TFTPReplyParser p;
  p.Feed("230-Hi\r");
  // LastLineCode reads the newest line even in mid-reply, while Code stays 0 until the reply is
  // complete.
  EXPECT_EQ(p.LastLineCode(), 230);
  p.Feed("  text");
  EXPECT_EQ(p.LastLineCode(), 0);  // the last line carried none
  EXPECT_EQ(p.Code(), 0);
  p.Feed("230 Login successful.\r\n");
  EXPECT_EQ(p.Lines(), (std::vector<std::string>{"230-Hi", "  text", "230 Login successful."}));
  EXPECT_EQ(p.LastLine(), "230 Login successful.");
  EXPECT_EQ(p.Text(), "230-Hi\n  text\n230 Login successful.");
}

// Lines of several replies in a row, as a connection delivers them.
TEST(FTPReplyParser, StreamOfReplies) {
  // No Reset is needed between replies: the first line after a complete one starts afresh.
  // "530-no", "x" and the last line make one reply of 3 lines.
  const std::vector<std::string> stream = {"120 soon", "220-a", "220 b", "331 pass", "530-no", "x", "530 Login incorrect."};
  std::vector<int32_t> codes;
  std::vector<size_t> sizes;
  TFTPReplyParser p;
  for (const std::string& l : stream)
    if (p.Feed(l) == rsComplete) {
      codes.push_back(p.Code());
      sizes.push_back(p.Lines().size());
    }
  EXPECT_EQ(codes, (std::vector<int32_t>{120, 220, 331, 530}));
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 1, 3}));
}

TEST(FTPReplyParser, ContinuationThatNeverEndsFailsWithinTheLineLimit) {
  TFTPReplyParser p(100, 1 << 20);
  ASSERT_EQ(p.Feed("220-start"), rsIncomplete);
  TFTPReplyState s = rsIncomplete;
  int fed = 1;
  // The counter equals the lines fed so far. The 100 allowed lines pass, the 101st is refused and
  // not stored, which gives fed 101 and 100 kept lines.
  for (; fed < 100000 && s == rsIncomplete; ++fed) s = p.Feed("220-more of the same");
  EXPECT_EQ(s, rsTooLong);
  EXPECT_EQ(fed, 101);
  EXPECT_TRUE(p.Failed());
  EXPECT_EQ(p.Lines().size(), 100u);
  EXPECT_EQ(p.Code(), 0);
  EXPECT_EQ(p.ReplyClass(), 0);
  EXPECT_NE(p.ErrorText().find("too long"), std::string::npos);
  // The stream is out of step now: even a final line does not complete it.
  EXPECT_EQ(p.Feed("220 end"), rsTooLong);
  EXPECT_EQ(p.Lines().size(), 100u);
  p.Reset();
  EXPECT_EQ(p.Feed("220 end"), rsComplete);
  EXPECT_TRUE(p.ErrorText().empty());
}

TEST(FTPReplyParser, DefaultLimitsStopAnEndlessReplyOfShortLines) {
  TFTPReplyParser p;
  TFTPReplyState s = p.Feed("211-status");
  size_t fed = 1;
  // The cap turns a missing default limit into a failed test instead of an endless loop.
  while (s == rsIncomplete && fed < 10'000'000) {
    s = p.Feed("x");
    ++fed;
  }
  EXPECT_EQ(s, rsTooLong);
  EXPECT_LE(p.Lines().size(), TFTPReplyParser::DefaultMaxLines);
}

TEST(FTPReplyParser, OneMegabyteReplyFailsWithBoundedMemory) {
  const std::string secret = "s3cr3t-marker";
  // One line of 1 MB.
  {
    TFTPReplyParser p;
    std::string line = "200 " + secret + std::string(1 << 20, 'A');
    EXPECT_EQ(p.Feed(line), rsTooLong);
    EXPECT_TRUE(p.Lines().empty());
    EXPECT_LE(p.LastLine().size(), TFTPReplyParser::MaxLastLineKept);
    EXPECT_EQ(p.LastLine().substr(0, 4), "200 ");
    // The error text may reach a log, so it must not quote the server's line.
    EXPECT_EQ(p.ErrorText().find(secret), std::string::npos);
  }
  // 1 MB over many lines of a multi-line reply.
  {
    TFTPReplyParser p;
    p.Feed("214-help");
    const std::string line(1000, 'B');
    TFTPReplyState s = rsIncomplete;
    // At most 1025 lines are fed here, and the test below needs 2002 to be allowed, so it is the
    // byte limit that has to stop this one.
    for (int i = 0; i < 1024 && s == rsIncomplete; ++i) s = p.Feed(line);
    EXPECT_EQ(s, rsTooLong);
    size_t kept = 0;
    for (const std::string& l : p.Lines()) kept += l.size();
    EXPECT_LE(kept, TFTPReplyParser::DefaultMaxBytes);
  }
}

TEST(FTPReplyParser, LargeButReasonableReplyCompletes) {
  TFTPReplyParser p;
  p.Feed("211-Features:");
  // Lines of 69 to 72 bytes add up to about 143,000 bytes, which the default limits must admit.
  for (int i = 0; i < 2000; ++i) p.Feed(" FEATURE" + std::to_string(i) + std::string(60, 'x'));
  EXPECT_EQ(p.Feed("211 End"), rsComplete);
  EXPECT_EQ(p.Lines().size(), 2002u);
}

TEST(FTPReplyParser, LimitsAreExact) {
  // Three lines and twelve bytes. The last block feeds only 4+1+1+4 = 10 bytes, so the line limit
  // alone can refuse it.
  TFTPReplyParser p(3, 12);
  p.Feed("220-abcd");  // 8 bytes
  EXPECT_EQ(p.Feed("220 "), rsComplete);  // 12 bytes, 2 lines: within both
  p.Reset();
  p.Feed("220-abcd");
  EXPECT_EQ(p.Feed("220 x"), rsTooLong);  // 13 bytes
  p.Reset();
  p.Feed("220-");
  p.Feed("a");
  p.Feed("b");
  EXPECT_EQ(p.Feed("220 "), rsTooLong);  // a fourth line
}

// What a parser keeps of a line that broke its limits stays within the byte
// limit it was given, however small, as well as within MaxLastLineKept.
TEST(FTPReplyParser, KeptPartOfAnOversizedLineStaysWithinTheByteLimit) {
  // The small limit may be the tighter bound and the large one may exceed MaxLastLineKept, so both
  // sides of the minimum are covered.
  for (size_t limit : {size_t{12}, size_t{512}, size_t{4096}}) {
    SCOPED_TRACE(limit);
    TFTPReplyParser p(16, limit);
    EXPECT_EQ(p.Feed("500 " + std::string(limit + 600, 'x')), rsTooLong);
    EXPECT_EQ(p.LastLine().size(), std::min(limit, TFTPReplyParser::MaxLastLineKept));
    EXPECT_EQ(p.LastLine().substr(0, 4), "500 ");
  }
}

}  // namespace
}  // namespace ferlo
