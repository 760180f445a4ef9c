// ferlo check as a user runs it: a file of URLs with mixed results against
// nginx, pyftpdlib and the scripted HTTP peer, its output read back with
// Python's csv and json modules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

// Serves as the FTP account's password, as part of the login in the URLs and as the text searched
// for in the output. It must stay distinctive, or the searches could hit unrelated output.
constexpr const char* kSecret = "s3cr3t-Pw7";

using test::ToolRun;

// The registry and home settings point into the temporary directory, so a run does not depend on
// the account that starts it. The args text is joined in as it stands, so callers quote paths
// themselves.
ToolRun RunFerlo(const test::TempDir& dir, const std::string& args, const std::string& input = "/dev/null") {
  return test::RunTool(std::string(FERLO_TOOL) + " " + args, dir / "stderr.txt", input,
                       "LC_ALL=C FERLO_REGISTRY='" + (dir / "registry") + "' HOME='" + dir.path() + "'");
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the size can be compared with
// a number of records. A '\r' before the newline is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// What Python makes of the output: "url<TAB>result<TAB>attempts<TAB>has-log" per record.
std::map<std::string, std::string> ParsedByPython(const test::TempDir& dir, const std::string& output,
                                                  const std::string& format) {
  const std::string file = dir / ("out." + format);
  // The unnamed stream closes at the end of the statement, so the whole output is on disk before
  // Python opens it.
  std::ofstream(file, std::ios::binary) << output;
  // Both scripts check as well as print: a response_ms that is no number, or an unexpected JSON
  // key, raises an error and ends Python with a non-zero status. The log counts as present in CSV
  // when its column is not empty, in JSON when the key exists.
  const std::string script =
      format == "csv"
          ? "import csv,sys\n"
            "for r in csv.DictReader(open(sys.argv[1], newline='')):\n"
            "    print('%s\\t%s\\t%s\\t%d' % (r['url'], r['result'], r['attempts'], int(bool(r.get('log')))))\n"
            "    int(r['response_ms'])\n"
          : "import json,sys\n"
            "for line in open(sys.argv[1]):\n"
            "    r = json.loads(line)\n"
            "    assert set(r) <= {'url','result','response_ms','attempts','log'}, r\n"
            "    assert isinstance(r['response_ms'], int)\n"
            "    print('%s\\t%s\\t%d\\t%d' % (r['url'], r['result'], r['attempts'], int('log' in r)))\n";
  const std::string scriptFile = dir / "parse.py";
  std::ofstream(scriptFile) << script;
  // Standard error is merged in, so a Python traceback ends up in the failure message below.
  FILE* p = popen((std::string(FERLO_PYTHON) + " '" + scriptFile + "' '" + file + "' 2>&1").c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << text;
  std::map<std::string, std::string> out;
  for (const std::string& l : Lines(text)) {
    const size_t tab = l.find('\t');
    EXPECT_NE(tab, std::string::npos) << l;
    // Keyed by the URL up to the first tab, with the rest as the value, such as "trOK\t1\t0".
    // Records with the same URL fall together, which the caller notices by comparing sizes.
    if (tab != std::string::npos) out[l.substr(0, tab)] = l.substr(tab + 1);
  }
  return out;
}

class FerloCheckTool : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    std::filesystem::create_directories(root_);
    for (int i = 0; i < 8; ++i) std::ofstream(root_ + "/f" + std::to_string(i) + ".txt") << "file " << i << "\n";
  }
  // Puts the Python interpreter in front of the script and its arguments. Tests that get null skip
  // themselves and print unavailable_ as the reason.
  std::unique_ptr<test::PeerProcess> Peer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{FERLO_PYTHON};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::StartPeerIfAvailable(argv, unavailable_);
  }
  static std::string Peers(const std::string& name) { return std::string(FERLO_TEST_PEERS) + "/" + name; }
  // The login goes in unchanged right before the host, so it must bring its own "@"; the path must
  // start with a slash.
  static std::string At(const std::string& scheme, test::PeerProcess& p, const std::string& path,
                        const std::string& login = "") {
    return scheme + "://" + login + "127.0.0.1:" + std::to_string(p.Port()) + path;
  }

  test::TempDir dir_;
  std::string root_, unavailable_;
};

TEST_F(FerloCheckTool, MixedResultsInEveryFormat) {
  auto nginx = Peer({Peers("nginx_server.py"), "--root", root_, "--lifetime", "200"});
  auto ftp = Peer({Peers("ftp_server.py"), "--root", root_, "--user", std::string("tester:") + kSecret, "--lifetime",
                   "200", "--auth-failed-delay", "0"});
  if (!nginx || !ftp) GTEST_SKIP() << unavailable_;
  // The raw strings are broken off to insert root_ into the JSON. This peer answers HEAD with 405
  // but has a file for the path, and the URL is expected to give trOK. Its absence fails the test,
  // whereas a missing nginx or FTP peer skips it.
  auto scripted = Peer({Peers("http_server.py"), R"({"/nohead": {"file": ")" + root_ + R"(/f0.txt", "head": 405}})"});
  ASSERT_TRUE(scripted);
  const std::string login = std::string("tester:") + kSecret + "@";

  // URL -> the result it must give, and what the tool shows of the URL.
  struct Want {
    // An empty Shown means the tool prints the URL unchanged; it is filled in once the list is
    // complete. URLs with a login expect three asterisks for the password.
    std::string URL, Result, Shown;
  };
  std::vector<Want> want;
  for (int i = 0; i < 8; ++i) want.push_back({At("http", *nginx, "/f" + std::to_string(i) + ".txt"), "trOK", ""});
  for (int i = 0; i < 4; ++i)
    want.push_back({At("http", *nginx, "/missing" + std::to_string(i) + ".txt"), "trFileNotFound", ""});
  want.push_back({At("ftp", *ftp, "/f1.txt", login), "trOK", At("ftp", *ftp, "/f1.txt", "tester:***@")});
  want.push_back({At("ftp", *ftp, "/f2.txt", login), "trOK", At("ftp", *ftp, "/f2.txt", "tester:***@")});
  want.push_back({At("ftp", *ftp, "/gone.txt", login), "trFileNotFound", At("ftp", *ftp, "/gone.txt", "tester:***@")});
  // The file exists, so the wrong password alone accounts for the failure, and a refused login
  // must count as trUnableToConnect.
  want.push_back({At("ftp", *ftp, "/f3.txt", "tester:Wr0ngPass@"), "trUnableToConnect",
                  At("ftp", *ftp, "/f3.txt", "tester:***@")});
  want.push_back({"http://127.0.0.1:1/refused", "trUnableToConnect", ""});
  want.push_back({"this is not a URL", "trInvalidURL", ""});
  want.push_back({"gopher://127.0.0.1/secure", "trInvalidURL", ""});
  want.push_back({At("http", *scripted, "/nohead"), "trOK", ""});
  // The line count and the summary figures below rest on this total.
  ASSERT_EQ(want.size(), 20u);
  for (Want& w : want)
    if (w.Shown.empty()) w.Shown = w.URL;

  const std::string list = dir_ / "urls.txt";
  {
    // The enclosing block closes the file before the tool reads it.
    std::ofstream out(list);
    out << "# links of the test page\n\n";
    // Every third URL is indented and all end in "\r\n". Along with the comments and blank lines
    // around them, this must not change the 20 entries or how they are shown.
    for (size_t i = 0; i < want.size(); ++i) out << (i % 3 == 0 ? "  " : "") << want[i].URL << "\r\n";
    out << "   \n# the end\n";
  }

  // Text: one line per URL, then the summary; no password anywhere.
  ToolRun text = RunFerlo(dir_, "check --parallel 4 --timeout 10 --input '" + list + "'");
  // Status 1 means that some URLs failed; the other test expects 0 when all succeed and 2 for
  // wrong usage.
  EXPECT_EQ(text.Status, 1) << text.Err;
  std::vector<std::string> lines = Lines(text.Out);
  ASSERT_EQ(lines.size(), 21u) << text.Out << text.Err;
  for (const Want& w : want) {
    SCOPED_TRACE(w.URL);
    int seen = 0;
    // Stops before the last line, which is the summary. Lines are looked up by their ending, so
    // the order in which parallel checks finish does not matter.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string& l = lines[i];
      // The length is compared first because the unsigned subtraction would wrap around on a line
      // shorter than the URL.
      if (l.size() < w.Shown.size() || l.compare(l.size() - w.Shown.size(), w.Shown.size(), w.Shown) != 0) continue;
      ++seen;
      EXPECT_EQ(l.substr(0, l.find(' ')), w.Result) << l;
      EXPECT_NE(l.find(" ms  "), std::string::npos) << l;
    }
    EXPECT_EQ(seen, 1);
  }
  EXPECT_EQ(lines.back().rfind("checked 20 of 20 URLs in ", 0), 0u) << lines.back();
  // 11 trOK are eight nginx files, two FTP files and the scripted one; 5 trFileNotFound are four
  // on nginx and one on FTP. With two invalid URLs and two failed connections that makes 20.
  EXPECT_NE(lines.back().find("trOK 11, trInvalidURL 2, trUnableToConnect 2, trFileNotFound 5"), std::string::npos)
      << lines.back();
  for (const std::string& out : {text.Out, text.Err}) {
    EXPECT_EQ(out.find(kSecret), std::string::npos);
    EXPECT_EQ(out.find("Wr0ngPass"), std::string::npos);
  }
  // Not a terminal: no progress line.
  EXPECT_EQ(text.Err.find("checked"), std::string::npos) << text.Err;

  // CSV and JSON lines through Python's own readers; the summary goes to standard error.
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    // Here the list arrives on standard input, chosen by "--input -", instead of by file name.
    ToolRun r = RunFerlo(dir_, "check --parallel 8 --attempts 2 --verbose --format " + format + " --input -", list);
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_EQ(r.Out.find(kSecret), std::string::npos);
    EXPECT_EQ(r.Out.find("Wr0ngPass"), std::string::npos);
    EXPECT_NE(r.Err.find("checked 20 of 20 URLs"), std::string::npos) << r.Err;
    std::map<std::string, std::string> parsed = ParsedByPython(dir_, r.Out, format);
    // Checked before the loop, because parsed[] adds an empty entry for a missing URL. Such an
    // entry then fails the comparison.
    EXPECT_EQ(parsed.size(), want.size());
    for (const Want& w : want) {
      SCOPED_TRACE(w.URL);
      const bool ok = w.Result == "trOK";
      // Every failure is tried twice, an unusable URL too.
      EXPECT_EQ(parsed[w.Shown], w.Result + "\t" + (ok ? "1" : "2") + "\t" + (ok ? "0" : "1"));
    }
  }
}

TEST_F(FerloCheckTool, EveryURLAnsweredAndUsageErrors) {
  auto nginx = Peer({Peers("nginx_server.py"), "--root", root_, "--lifetime", "200"});
  if (!nginx) GTEST_SKIP() << unavailable_;
  ToolRun ok = RunFerlo(dir_, "check --quiet " + At("http", *nginx, "/f0.txt") + " " + At("http", *nginx, "/f1.txt"));
  EXPECT_EQ(ok.Status, 0) << ok.Err;
  EXPECT_EQ(Lines(ok.Out).size(), 2u) << ok.Out;  // no summary with --quiet

  // On a terminal (a pseudo-terminal from script): the progress line, done/total.
  if (std::filesystem::exists("/usr/bin/script")) {
    const std::string typescript = dir_ / "typescript", out = dir_ / "tty-out.txt";
    // Only standard output goes to a file, so standard error stays on the pseudo-terminal and is
    // recorded in the typescript. The command is later wrapped in double quotes, so it may use
    // only single quotes itself.
    const std::string inner = "LC_ALL=C FERLO_REGISTRY='" + (dir_ / "registry") + "' " + std::string(FERLO_TOOL) +
                              " check " + At("http", *nginx, "/f2.txt") + " " + At("http", *nginx, "/f3.txt") +
                              " >'" + out + "'";
    // The -e option makes script return the tool's own exit status, so 0 here also means that both
    // URLs succeeded.
    ASSERT_EQ(std::system(("/usr/bin/script -qec \"" + inner + "\" '" + typescript + "' >/dev/null </dev/null").c_str()),
              0);
    EXPECT_NE(test::ReadFile(typescript).find("2/2 checked"), std::string::npos) << test::ReadFile(typescript);
    // A carriage return here would mean that the progress line had leaked into the results.
    EXPECT_EQ(test::ReadFile(out).find('\r'), std::string::npos);
    // Two results and the summary, which appears because --quiet is not given.
    EXPECT_EQ(Lines(test::ReadFile(out)).size(), 3u);
  }

  // Says is a part of the expected message, not the whole of it.
  struct Usage {
    std::string Args, Says;
  } usage[] = {
      {"check", "no URL to check"},
      {"check --parallel 0 http://x/", "--parallel takes a whole number"},
      {"check --timeout abc http://x/", "--timeout takes a whole number"},
      {"check --attempts", "--attempts needs a value"},
      {"check --format xml http://x/", "unknown format"},
      {"check --bogus http://x/", "unknown option --bogus"},
      {"check --input /no/such/file", "cannot read /no/such/file"},
  };
  for (const Usage& u : usage) {
    SCOPED_TRACE(u.Args);
    ToolRun r = RunFerlo(dir_, u.Args);
    // Wrong usage has its own status, apart from the 1 for failed URLs, and must leave standard
    // output empty so that a reader of the results gets no stray text.
    EXPECT_EQ(r.Status, 2);
    EXPECT_NE(r.Err.find(u.Says), std::string::npos) << r.Err;
    EXPECT_TRUE(r.Out.empty());
  }
  // Help that was asked for is a success: it goes to standard output with status 0, unlike the
  // usage errors above.
  ToolRun help = RunFerlo(dir_, "check --help");
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("usage: ferlo check"), std::string::npos);
}

}  // namespace
}  // namespace ferlo
