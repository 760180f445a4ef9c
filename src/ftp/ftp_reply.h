// Reading FTP replies line by line. A reply is one line "ddd text", or a first
// line "ddd-text" followed by any lines up to the next line that begins with a
// valid code and a blank (that code need not equal the first one). The parser
// holds no connection: a transaction feeds it the lines its line protocol
// delivers and stops when the reply is complete or has failed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferlo {

enum TFTPReplyState { rsIncomplete, rsComplete, rsTooLong };

// The code a reply line begins with: its first three characters as decimal
// digits, when they make 100 to 599; otherwise 0.
int32_t FTPReplyLineCode(std::string_view line);
// A line that ends a reply: a valid code followed by a blank.
bool IsFinalReplyLine(std::string_view line);

class TFTPReplyParser {
 public:
  // A server that never ends its reply, or sends a huge one, must not make us
  // hold it all: past either limit the reply fails.
  static constexpr size_t DefaultMaxLines = 10000;
  static constexpr size_t DefaultMaxBytes = 256 * 1024;
  // The part of an oversized line kept as LastLine (never more than the
  // parser's own byte limit).
  static constexpr size_t MaxLastLineKept = 1024;

  explicit TFTPReplyParser(size_t maxLines = DefaultMaxLines, size_t maxBytes = DefaultMaxBytes);

  // Takes the next line of the stream (a trailing CR or LF is dropped). A line
  // fed after a complete reply starts the next reply; after a failure the
  // parser ignores everything until Reset, since the stream is out of step.
  TFTPReplyState Feed(std::string_view line);
  void Reset();

  TFTPReplyState State() const { return state_; }
  bool Complete() const { return state_ == rsComplete; }
  bool Failed() const { return state_ == rsTooLong; }
  // Code of the final line; 0 until the reply is complete.
  int32_t Code() const { return state_ == rsComplete ? lastLineCode_ : 0; }
  // Code div 100 (1 to 5), or 0 while incomplete or failed.
  int32_t ReplyClass() const { return Code() / 100; }
  // Code of the last line fed, 0 when it carried none.
  int32_t LastLineCode() const { return lastLineCode_; }
  // The last line fed (when it broke a limit, its first MaxLastLineKept bytes,
  // or fewer when the parser's byte limit is smaller).
  const std::string& LastLine() const { return lastLine_; }
  // The lines of the current reply, in order, within the limits.
  const std::vector<std::string>& Lines() const { return lines_; }
  // The lines joined by LF.
  std::string Text() const;
  // Why the reply failed; empty otherwise. Never holds the reply's text.
  const std::string& ErrorText() const { return errorText_; }

 private:
  void Fail(std::string_view line, const char* what);

  size_t maxLines_;
  size_t maxBytes_;
  TFTPReplyState state_ = rsIncomplete;
  int32_t lastLineCode_ = 0;
  size_t bytes_ = 0;
  std::string lastLine_;
  std::vector<std::string> lines_;
  std::string errorText_;
};

}  // namespace ferlo
