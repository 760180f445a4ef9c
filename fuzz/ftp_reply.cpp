// The FTP reply parser and the server-type recognisers over arbitrary server
// output; the proxy placeholders over arbitrary templates and values. The input
// is split into lines at LF.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/ftp_login.h"
#include "ftp/ftp_reply.h"
#include "ftp/server_detection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0; start <= input.size();) {
    size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    lines.emplace_back(input.substr(start, nl - start));
    start = nl + 1;
  }

  constexpr size_t kMaxLines = 16, kMaxBytes = 512;
  ferlo::TFTPReplyParser parser(kMaxLines, kMaxBytes);
  for (const std::string& line : lines) {
    ferlo::TFTPReplyState state = parser.Feed(line);
    size_t bytes = 0;
    for (const std::string& l : parser.Lines()) bytes += l.size();
    if (parser.Lines().size() > kMaxLines || bytes > kMaxBytes) __builtin_trap();
    if (parser.LastLine().size() > kMaxBytes || parser.LastLine().size() > ferlo::TFTPReplyParser::MaxLastLineKept)
      __builtin_trap();
    if (state == ferlo::rsComplete) {
      if (parser.Code() < 100 || parser.Code() > 599) __builtin_trap();
      if (!ferlo::IsFinalReplyLine(parser.Lines().back())) __builtin_trap();
      for (size_t i = 0; i + 1 < parser.Lines().size(); ++i)
        if (ferlo::IsFinalReplyLine(parser.Lines()[i])) __builtin_trap();
    } else if (parser.ReplyClass() != 0) {
      __builtin_trap();
    }
    if (state == ferlo::rsTooLong) parser.Reset();
  }

  ferlo::DetectServerFromGreeting(lines);
  ferlo::DetectServerFromSyst(lines);
  ferlo::DetectServerFromHelp(lines);

  // The first line is the template, the others the values.
  ferlo::TProxyParameters p;
  auto value = [&](size_t i) { return i < lines.size() ? lines[i] : std::string(); };
  p.FireWallHost = value(1);
  p.FireWallUser = value(2);
  p.Host = value(3);
  p.User = value(4);
  p.FireWallPassword = "\x01" "FWSECRET";
  p.Password = "\x01" "SECRET";
  const std::string logged = ferlo::ReplaceProxyParametersForLog(lines[0], p);
  // The passwords start with a byte the template cannot hold unless the input
  // does, so the log form holds that byte only if a password leaked into it
  // (template text around an empty value can still spell "SECRET").
  if (input.find('\x01') == std::string_view::npos && logged.find('\x01') != std::string::npos) __builtin_trap();
  const std::string sent = ferlo::ReplaceProxyParameters(lines[0], p);
  // Every inserted value appears once per placeholder at most: the output is
  // bounded by the template times the longest value.
  size_t longest = 16;
  for (const std::string* v : {&p.FireWallHost, &p.FireWallUser, &p.Host, &p.User, &p.FireWallPassword, &p.Password})
    longest = std::max(longest, v->size());
  if (sent.size() > lines[0].size() * (longest + 1) + 1) __builtin_trap();
  return 0;
}
