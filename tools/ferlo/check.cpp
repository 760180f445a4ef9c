#include "check.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "boundary/ferlo_interfaces.h"
#include "boundary/host/ferlo_components.h"
#include "http/test_urls.h"
#include "tool_support.h"
#include "util/numbers.h"
#include "util/url.h"

namespace ferlo::tools {

namespace {

int CheckUsage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: ferlo check [OPTIONS] [URL...]\n"
               "test ftp, http and https URLs, several at a time; one line per URL as it finishes\n"
               "options:\n"
               "  --input FILE       the URLs, one a line (- for standard input); blank lines and\n"
               "                     lines starting with # are skipped\n"
               "  --parallel N       tests at the same time (default 8)\n"
               "  --timeout SECONDS  response time-out of each test (default 30)\n"
               "  --attempts N       attempts per URL (default 1)\n"
               "  --format FORMAT    text (default), csv or json (one object a line)\n"
               "  --verbose          the server log of every URL that failed\n"
               "  --quiet            no progress line and no summary\n"
               "exit status 0 when every URL answered, 1 when any did not, 2 for a usage error\n");
  return asked ? 0 : 2;
}

enum class OutputFormat { Text, CSV, JSON };

struct Options {
  std::vector<std::string> URLs;
  int32_t Parallel = 8, TimeOut = 30, Attempts = 1;
  OutputFormat Format = OutputFormat::Text;
  bool Verbose = false, Quiet = false;
};

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

bool ReadURLs(std::istream& in, std::vector<std::string>& urls) {
  std::string line;
  while (std::getline(in, line)) {
    line = Trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    urls.push_back(line);
  }
  return !in.bad();
}

bool ParseCount(const char* text, int32_t low, int32_t high, int32_t& value) {
  int64_t v = 0;
  if (!ParseDecimal(text, v) || v < low || v > high) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// 2 on a usage error (reported), 0 otherwise.
int ParseOptions(int argc, char** argv, int first, Options& o, bool& help) {
  std::string input;
  bool hasInput = false;
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ferlo check: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      help = true;
      return 0;
    } else if (a == "--input") {
      const char* v = value("--input");
      if (!v) return 2;
      input = v;
      hasInput = true;
    } else if (a == "--parallel" || a == "--timeout" || a == "--attempts") {
      const char* v = value(a.c_str());
      if (!v) return 2;
      int32_t& target = a == "--parallel" ? o.Parallel : a == "--timeout" ? o.TimeOut : o.Attempts;
      const int32_t high = a == "--parallel" ? 1000 : a == "--timeout" ? 86400 : 100;
      if (!ParseCount(v, 1, high, target)) {
        std::fprintf(stderr, "ferlo check: %s takes a whole number from 1 to %d, not \"%s\"\n", a.c_str(), high, v);
        return 2;
      }
    } else if (a == "--format") {
      const char* v = value("--format");
      if (!v) return 2;
      const std::string f = v;
      if (f == "text")
        o.Format = OutputFormat::Text;
      else if (f == "csv")
        o.Format = OutputFormat::CSV;
      else if (f == "json")
        o.Format = OutputFormat::JSON;
      else {
        std::fprintf(stderr, "ferlo check: unknown format \"%s\" (text, csv or json)\n", v);
        return 2;
      }
    } else if (a == "--verbose" || a == "-v") {
      o.Verbose = true;
    } else if (a == "--quiet" || a == "-q") {
      o.Quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "ferlo check: unknown option %s\n", a.c_str());
      return 2;
    } else {
      o.URLs.push_back(a);
    }
  }
  if (hasInput) {
    bool ok;
    if (input == "-") {
      ok = ReadURLs(std::cin, o.URLs);
    } else {
      std::ifstream in(input);
      if (!in) {
        std::fprintf(stderr, "ferlo check: cannot read %s\n", input.c_str());
        return 2;
      }
      ok = ReadURLs(in, o.URLs);
    }
    if (!ok) {
      std::fprintf(stderr, "ferlo check: cannot read %s\n", input == "-" ? "standard input" : input.c_str());
      return 2;
    }
  }
  if (o.URLs.empty()) {
    std::fprintf(stderr, "ferlo check: no URL to check\n");
    return 2;
  }
  return 0;
}

std::string CSVField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool ValidUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (n == 4 || i + n >= s.size() + (n == 0 ? 1 : 0)) return n == 0 && n != 4;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

// A JSON string; bytes of text that is not UTF-8 are taken as Latin-1.
std::string JSONString(const std::string& s) {
  const bool utf8 = ValidUTF8(s);
  std::string out = "\"";
  char buf[8];
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The password of the URL, for taking it out of server texts.
std::string PasswordOf(const std::string& url) {
  TURLParts parts;
  if (!ParseURL(url, "", parts)) return "";
  return parts.Password;
}

std::string WithoutPassword(std::string text, const std::string& password) {
  // Short ones would blank out ordinary words; servers never echo them anyway.
  if (password.size() < 4) return text;
  for (size_t p; (p = text.find(password)) != std::string::npos;) text.replace(p, password.size(), "***");
  return text;
}

class CheckRun {
 public:
  CheckRun(const Options& o)
      : o_(o), progress_(!o.Quiet && isatty(STDERR_FILENO)), sharesTerminal_(progress_ && isatty(STDOUT_FILENO)) {
    attempts_.assign(o.URLs.size(), 0);
  }

  int Run(InterruptWatch& watch) {
    checker_.SetName("ferlocheck");
    checker_.SetMaxActiveCount(o_.Parallel);
    checker_.SetTimeOut(o_.TimeOut);
    checker_.SetOnChecking([this](TFerloLinkChecker*, const std::string&, void* data, int32_t attempt) {
      const size_t i = reinterpret_cast<size_t>(data) - 1;
      if (i < attempts_.size()) attempts_[i] = attempt;
    });
    checker_.SetOnChecked([this](TFerloLinkChecker*, const std::string& url, const std::string& log, void* data,
                                 TTestResponse response, uint32_t time) {
      Print(url, log, reinterpret_cast<size_t>(data) - 1, response, time);
    });
    IFerloLinkChecker* intf = nullptr;
    try {
      intf = checker_.LinkCheckerIntf();
    } catch (const EAbort&) {
    }
    if (!intf) {
      const std::string why = FerloLibraryError();
      std::fprintf(stderr, "ferlo: %s\n", why.empty() ? "the library has no link checker" : why.c_str());
      return 1;
    }

    if (o_.Format == OutputFormat::CSV)
      std::printf("url,result,response_ms,attempts%s\n", o_.Verbose ? ",log" : "");
    started_ = std::chrono::steady_clock::now();
    for (size_t i = 0; i < o_.URLs.size(); ++i)
      intf->CheckURL(o_.URLs[i].c_str(), reinterpret_cast<void*>(i + 1), o_.Attempts, o_.TimeOut);
    bool interrupted = false;
    while (done_ < o_.URLs.size()) {
      if (Application().WaitMessage(200)) Application().ProcessMessages();
      if (watch.Interrupted() && !interrupted) {
        interrupted = true;
        intf->Cancel();
      }
      // Cancelled: the URLs that waited are not reported.
      if (interrupted && !intf->IsBusy()) {
        Application().ProcessMessages();
        break;
      }
    }
    EndProgress();
    Summary(interrupted);
    if (interrupted) return 130;
    return failed_ == 0 && done_ == o_.URLs.size() ? 0 : 1;
  }

 private:
  void Print(const std::string& url, const std::string& rawLog, size_t index, TTestResponse response, uint32_t time) {
    // A result line on the terminal the progress line is on takes its place.
    if (sharesTerminal_) EndProgress();
    const std::string shown = MaskURLPassword(url, true);
    const std::string name = TestResponseName(response);
    const int32_t attempts = index < attempts_.size() ? attempts_[index] : 0;
    const bool ok = response == trOK;
    const std::string log = WithoutPassword(rawLog, PasswordOf(url));
    switch (o_.Format) {
      case OutputFormat::Text:
        std::printf("%-17s %6u ms  %s\n", name.c_str(), time, shown.c_str());
        if (o_.Verbose && !ok && !log.empty()) {
          size_t start = 0;
          while (start <= log.size()) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            std::printf("    %s\n", log.substr(start, end - start).c_str());
            start = end + 1;
          }
        }
        break;
      case OutputFormat::CSV:
        std::printf("%s,%s,%u,%d", CSVField(shown).c_str(), name.c_str(), time, attempts);
        if (o_.Verbose) std::printf(",%s", CSVField(ok ? std::string() : log).c_str());
        std::printf("\n");
        break;
      case OutputFormat::JSON:
        std::printf("{\"url\": %s, \"result\": \"%s\", \"response_ms\": %u, \"attempts\": %d", JSONString(shown).c_str(),
                    name.c_str(), time, attempts);
        if (o_.Verbose && !ok) std::printf(", \"log\": %s", JSONString(log).c_str());
        std::printf("}\n");
        break;
    }
    std::fflush(stdout);
    ++done_;
    ++counts_[response];
    if (!ok) ++failed_;
    // At most ten redraws a second, and the last one.
    const auto now = std::chrono::steady_clock::now();
    if (progress_ && (done_ == o_.URLs.size() || !progressShown_ || now - lastDraw_ >= std::chrono::milliseconds(100))) {
      std::fprintf(stderr, "\r%zu/%zu checked", done_, o_.URLs.size());
      std::fflush(stderr);
      progressShown_ = true;
      lastDraw_ = now;
    }
  }

  void EndProgress() {
    if (!progressShown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    progressShown_ = false;
  }

  void Summary(bool interrupted) {
    if (o_.Quiet) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string text = "checked " + std::to_string(done_) + " of " + std::to_string(o_.URLs.size()) + " URLs in ";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", seconds);
    text += buf;
    const char* sep = ": ";
    for (const auto& [response, n] : counts_) {
      text += sep + TestResponseName(response) + " " + std::to_string(n);
      sep = ", ";
    }
    if (interrupted) text += " (interrupted)";
    // Machine formats keep standard output to their records.
    std::fprintf(o_.Format == OutputFormat::Text ? stdout : stderr, "%s\n", text.c_str());
  }

  const Options& o_;
  const bool progress_, sharesTerminal_;
  bool progressShown_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
  TFerloLinkChecker checker_;
  std::vector<int32_t> attempts_;
  std::map<TTestResponse, size_t> counts_;
  size_t done_ = 0, failed_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

int CheckCommand(const std::string& library, int argc, char** argv, int first) {
  Options o;
  bool help = false;
  if (int status = ParseOptions(argc, argv, first, o, help); status != 0) return status;
  if (help) return CheckUsage(true);
  SetFerloLibraryFileName(library);
  // Ctrl-C cancels the tests under way; what finished is still summed up.
  InterruptWatch watch([] {});
  CheckRun run(o);
  return run.Run(watch);
}

}  // namespace ferlo::tools
