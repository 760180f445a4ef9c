#include "ftp/ftp_reply.h"

#include <algorithm>

#include "rtl/format.h"

namespace ferlo {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

int32_t FTPReplyLineCode(std::string_view line) {
  // Text lines of a multi-line reply may begin with anything; only digits make
  // a code, or such a line could end the reply early.
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return 0;
  int32_t code = 100 * (line[0] - '0') + 10 * (line[1] - '0') + (line[2] - '0');
  return code >= 100 && code <= 599 ? code : 0;
}

bool IsFinalReplyLine(std::string_view line) {
  return line.size() >= 4 && line[3] == ' ' && FTPReplyLineCode(line) != 0;
}

TFTPReplyParser::TFTPReplyParser(size_t maxLines, size_t maxBytes) : maxLines_(maxLines), maxBytes_(maxBytes) {}

void TFTPReplyParser::Reset() {
  state_ = rsIncomplete;
  lastLineCode_ = 0;
  bytes_ = 0;
  lastLine_.clear();
  lines_.clear();
  // Give back what a long reply took; a short one keeps its room for the next.
  if (lines_.capacity() > 64) lines_.shrink_to_fit();
  errorText_.clear();
}

TFTPReplyState TFTPReplyParser::Feed(std::string_view line) {
  if (state_ == rsTooLong) return state_;
  if (state_ == rsComplete) Reset();
  line = StripLineEnd(line);
  if (lines_.size() >= maxLines_) {
    Fail(line, "lines");
    return state_;
  }
  if (line.size() > maxBytes_ - bytes_) {
    Fail(line, "bytes");
    return state_;
  }
  bytes_ += line.size();
  lines_.emplace_back(line);
  lastLine_.assign(line);
  lastLineCode_ = FTPReplyLineCode(line);
  if (IsFinalReplyLine(line)) state_ = rsComplete;
  return state_;
}

void TFTPReplyParser::Fail(std::string_view line, const char* what) {
  state_ = rsTooLong;
  lastLineCode_ = 0;
  lastLine_.assign(line.substr(0, std::min(MaxLastLineKept, maxBytes_)));
  const size_t limit = std::string_view(what) == "lines" ? maxLines_ : maxBytes_;
  errorText_ = Format("The server's reply is too long (more than %d %s)", static_cast<int64_t>(limit), what);
}

std::string TFTPReplyParser::Text() const {
  std::string out;
  out.reserve(bytes_ + lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

}  // namespace ferlo
