// Log-in to real FTP servers (pyftpdlib, vsftpd) and to scripted peers that
// misbehave, started on loopback by the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

#include "ftp/ftp_connection.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transaction.h"
#include "net/line_fixture.h"
#include "rtl/debug_log.h"

namespace ferlo::test {
namespace {

constexpr const char* kSecret = "s3cr3t-Pw!";

class FTPLoginTest : public SiteFixture<TFTPServer> {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_NE(site_, nullptr);
    std::filesystem::create_directory(dir_ / "root");
    site_->SoundEventsEnabled = false;
  }

  std::unique_ptr<PeerProcess> StartPyftpd(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root",
                                  dir_ / "root", "--user", std::string("bob:") + kSecret, "--anonymous",
                                  "--auth-failed-delay", "0", "--lifetime", "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::unique_ptr<PeerProcess> p = StartPeerIfAvailable(argv, unavailable_);
    if (p) site_->Port = p->Port();
    return p;
  }
  // null with unavailable_ set when this machine cannot run pyftpdlib.
  // named: vsftpd with the user bob; null with unavailable_ set when this
  // machine cannot run that (it needs root and PAM).
  std::unique_ptr<PeerProcess> StartVsftpd(int idleTimeout = 300, bool named = false) {
    std::vector<std::string> argv{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root",
                                  dir_ / "root", "--lifetime", "60", "--idle-timeout", std::to_string(idleTimeout)};
    if (named) argv.insert(argv.end(), {"--user", std::string("bob:") + kSecret});
    std::unique_ptr<PeerProcess> p = StartPeerIfAvailable(argv, unavailable_);
    if (!p) return nullptr;
    site_->Port = p->Port();
    return p;
  }
  std::unique_ptr<PeerProcess> StartScripted(const std::string& scripts) {
    auto p = std::make_unique<PeerProcess>(
        std::vector<std::string>{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/line_peer.py", scripts});
    site_->Port = p->Port();
    return p;
  }
  TFTPConnection* NewConnection() { return TSocketConnection::Create<TFTPConnection>(server_); }
  bool LogIn(TFTPConnection* c) {
    bool ok = false;
    OnWorker([&] { ok = c->Connect(); });
    return ok;
  }
  bool LogContains(const std::string& text) {
    for (const std::string& l : log_.All())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void ExpectSecretNowhere(TFTPConnection* c) {
    for (const std::string& l : log_.All()) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
    EXPECT_EQ(c->LastErrorText().find(kSecret), std::string::npos);
  }

  std::string unavailable_;
};

struct LoginCase {
  const char* Name;
  bool Vsftpd;
  bool Anonymous;
};

class FTPLoginRealServer : public FTPLoginTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(FTPLoginRealServer, LogsInAndDetectsTheServer) {
  const LoginCase& tc = GetParam();
  std::unique_ptr<PeerProcess> peer = tc.Vsftpd ? StartVsftpd(300, !tc.Anonymous) : StartPyftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  if (tc.Anonymous) {
    site_->SetAnonymous(true);
    site_->SetPassword("");
  } else {
    site_->SetUserName("bob");
    site_->SetPassword(kSecret);
  }
  TFTPConnection* c = NewConnection();
  ASSERT_TRUE(LogIn(c)) << c->LastErrorText();
  EXPECT_TRUE(c->LoggedIn());
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(c->LastReplyCode() / 100, 2);
  EXPECT_EQ(c->TransferMode(), tmAuto);
  EXPECT_EQ(log_.Count("PASS *****"), 1);
  EXPECT_TRUE(LogContains("Connecting to 127.0.0.1 on port " + std::to_string(site_->Port) + ". Attempt 1 of 1..."));
  // Both say "UNIX Type: L8" to SYST.
  EXPECT_NE(site_->ServerType(), stAutoDetect);
  EXPECT_TRUE(LogContains("Server Type: "));
  ExpectSecretNowhere(c);
  // A second Connect on a logged-in connection sends nothing.
  ASSERT_TRUE(LogIn(c));
  EXPECT_EQ(log_.Count("PASS *****"), 1);
  if (!tc.Vsftpd) {
    std::vector<std::string> cmds = peer->LinesSoFar();
    std::vector<std::string> expected{"CMD USER " + std::string(tc.Anonymous ? "anonymous" : "bob"), "CMD PASS *****",
                                      "CMD SYST"};
    ASSERT_GE(cmds.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 3), expected);
  }
  // QUIT on the way out when the site asks for it.
  site_->SetDisconnectWithQUITOverRidden(true);
  site_->SetDisconnectWithQUIT(true);
  OnWorker([&] { c->Disconnect(); });
  EXPECT_FALSE(c->LoggedIn());
  EXPECT_EQ(log_.Count("QUIT"), 1);
  // The server's close after its goodbye is the end asked for, not an error.
  EXPECT_TRUE(c->LastSucceeded()) << c->LastErrorText();
  EXPECT_EQ(log_.Texts(liError), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Servers, FTPLoginRealServer,
                         ::testing::Values(LoginCase{"pyftpdlib_named", false, false},
                                           LoginCase{"pyftpdlib_anonymous", false, true},
                                           LoginCase{"vsftpd_anonymous", true, true},
                                           LoginCase{"vsftpd_named", true, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A refusal whose text names the password is final: one attempt, tfFatal.
// Another refusal is retried by the connection's processing.
TEST_F(FTPLoginTest, WrongPasswordIsFatalOnlyWhenTheReplySaysSo) {
  struct Case {
    const char* Message;
    bool Fatal;
    int Attempts;
  } cases[] = {{"Login incorrect: wrong PassWord.", true, 1}, {"", false, 2}};
  // The log's folder is fixed once it was first switched on: one for the process.
  static const std::string debugFolder = [] {
    std::string f = (std::filesystem::temp_directory_path() / ("ferlo-ftplogin-debug-" + std::to_string(getpid())))
                        .string();
    std::filesystem::create_directories(f);
    SetDebugLogFolder(f);
    static std::string toRemove = f;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(toRemove, ec);
    });
    return f;
  }();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Message);
    std::vector<std::string> extra;
    if (*tc.Message) extra = {"--wrong-password-message", tc.Message};
    auto peer = StartPyftpd(extra);
    if (!peer) GTEST_SKIP() << unavailable_;
    site_->SetUserName("bob");
    site_->SetPassword("not-the-" + std::string(kSecret));
    site_->SetMaxConnectionAttempts(tc.Attempts == 1 ? 3 : tc.Attempts);
    const int passesBefore = log_.Count("PASS *****");
    const int fatalBefore = log_.Count("Invalid username and/or password; will not attempt to reconnect");
    DebugInitialize(10);
    const std::string debugFile = DebugLogFileName();
    std::error_code ec;
    auto debugStart = std::filesystem::file_size(debugFile, ec);
    if (ec) debugStart = 0;
    TSocketConnection* dispatched = server_->CheckForAvailableConnections(icaQueueForProcessing, true);
    ASSERT_NE(dispatched, nullptr);
    const int ends = processor_.Ends.load();
    ASSERT_TRUE(processor_.WaitForEnd(ends + 1, 15s));
    DebugInitialize(-1);
    std::vector<std::string> cmds = peer->LinesSoFar();
    int passes = 0;
    for (const std::string& l : cmds) passes += l == "CMD PASS *****";
    EXPECT_EQ(passes, tc.Attempts);
    EXPECT_EQ(processor_.Runs.load(), 0);
    if (tc.Fatal) {
      EXPECT_EQ(processor_.LastCompletion.load(), qcFailed);
    }
    // The connection is gone once its processing ended; its outcome is in the log.
    EXPECT_EQ(log_.Count("Invalid username and/or password; will not attempt to reconnect") - fatalBefore,
              tc.Fatal ? 1 : 0);
    EXPECT_EQ(log_.Count("PASS *****") - passesBefore, tc.Attempts);
    for (const std::string& l : log_.All()) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
    // The 530 is an error line of the log.
    bool refusal = false;
    for (const auto& l : log_.Lines()) refusal |= l.Text.rfind("530", 0) == 0 && l.Type == liError;
    EXPECT_TRUE(refusal);
    std::ifstream in(debugFile, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(debugStart));
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_FALSE(all.str().empty());
    EXPECT_EQ(all.str().find(kSecret), std::string::npos);
    EXPECT_NE(all.str().find("PASS *****"), std::string::npos);
    server_->ClearConnections();
  }
}

// A vsftpd that serves only anonymous users refuses a named one at USER with a
// text that does not name the password: the log-in fails, not for good.
TEST_F(FTPLoginTest, VsftpdRefusesANamedUser) {
  auto peer = StartVsftpd();
  if (!peer) GTEST_SKIP() << unavailable_;
  site_->SetUserName("bob");
  site_->SetPassword(kSecret);
  TFTPConnection* c = NewConnection();
  EXPECT_FALSE(LogIn(c));
  EXPECT_FALSE(c->LoggedIn());
  EXPECT_TRUE(c->LastFlags() & tfConnectFailed);
  EXPECT_FALSE(c->LastFlags() & tfFatal);
  EXPECT_EQ(log_.Count("PASS *****"), 0);
  ExpectSecretNowhere(c);
}

// A machine without vsftpd or pyftpdlib skips their cases with that reason
// rather than failing them: the peers say so instead of their port.
TEST_F(FTPLoginTest, APeerThisMachineCannotRunIsUnavailableWithTheReason) {
  const std::string noVsftpd = dir_ / "no-such-vsftpd";
  const struct Case {
    const char* What;
    std::vector<std::string> Argv;
    std::string Reason;
  } cases[] = {
      {"vsftpd, anonymous",
       {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", dir_ / "root", "--vsftpd", noVsftpd},
       "UNAVAILABLE vsftpd is missing (" + noVsftpd + ")"},
      {"vsftpd, named",
       {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", dir_ / "root", "--vsftpd", noVsftpd,
        "--user", "bob:pw"},
       "UNAVAILABLE vsftpd is missing (" + noVsftpd + ")"},
      // Without its site folder Python finds no pyftpdlib.
      {"pyftpdlib",
       {FERLO_PYTHON, "-S", std::string(FERLO_TEST_PEERS) + "/ftp_server.py", "--root", dir_ / "root"},
       "UNAVAILABLE pyftpdlib is missing"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.What);
    std::string why;
    auto peer = StartPeerIfAvailable(tc.Argv, why);
    EXPECT_EQ(peer, nullptr);
    EXPECT_NE(why.find(tc.Reason), std::string::npos) << why;
  }
}

// vsftpd refuses a wrong password with "530 Login incorrect.", a text that
// does not name the password: the log-in fails, and may be tried again.
TEST_F(FTPLoginTest, VsftpdRefusesAWrongPassword) {
  auto peer = StartVsftpd(300, true);
  if (!peer) GTEST_SKIP() << unavailable_;
  site_->SetUserName("bob");
  site_->SetPassword("not-the-" + std::string(kSecret));
  TFTPConnection* c = NewConnection();
  EXPECT_FALSE(LogIn(c));
  EXPECT_FALSE(c->LoggedIn());
  EXPECT_TRUE(c->LastFlags() & tfConnectFailed);
  EXPECT_FALSE(c->LastFlags() & tfFatal);
  EXPECT_EQ(c->LastReplyCode(), 530);
  EXPECT_EQ(log_.Count("PASS *****"), 1);
  bool refusal = false;
  for (const auto& l : log_.Lines()) refusal |= l.Text == "530 Login incorrect." && l.Type == liError;
  EXPECT_TRUE(refusal);
  // The right password on the same connection logs in.
  site_->SetPassword(kSecret);
  EXPECT_TRUE(LogIn(c)) << c->LastErrorText();
  ExpectSecretNowhere(c);
}

// Misbehaving servers: each case is a script of line_peer.py.
TEST_F(FTPLoginTest, ScriptedServers) {
  struct Case {
    const char* Name;
    const char* Script;
    bool LoggedIn;
    TTransactionFlags FlagsSet;
    int Code;  // the connection's last reply code
  } cases[] = {
      {"closes after the greeting", R"([[["send","220 hello\r\n"],["close"]]])", false, tfConnectFailed, 0},
      {"closes after USER", R"([[["send","220 hello\r\n"],["expect"],["close"]]])", false, tfConnectFailed, 0},
      {"too many users", R"([[["send","421 Too many users, try later\r\n"],["expect"]]])", false, tfConnectFailed,
       421},
      {"120 before 220", R"([[["send","120 wait\r\n220 ready\r\n"],["expect"]]])", false, tfConnectFailed, 120},
      {"greeting in pieces, multi-line, USER 230",
       R"([[["send","220-Welcome"],["sleep",0.1],["send","\r\n  to the\r\n999 not an end\r\n220 end\r\n"],)"
       R"(["expect"],["send","230 in\r\n"],["expect"],["send","215 UNIX Type: L8\r\n"],["expect"]]])",
       true, 0, 215},
      {"account asked, none given", R"([[["send","220 hi\r\n"],["expect"],["send","331 pw\r\n"],["expect"],)"
                                    R"(["send","332 account\r\n"],["expect"]]])",
       false, 0, 332},
  };
  site_->SetUserName("bob");
  site_->SetPassword(kSecret);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    auto peer = StartScripted(tc.Script);
    TFTPConnection* c = NewConnection();
    const bool ok = LogIn(c);
    EXPECT_EQ(ok, tc.LoggedIn);
    EXPECT_EQ(c->LoggedIn(), tc.LoggedIn);
    EXPECT_EQ(c->LastFlags() & tc.FlagsSet, tc.FlagsSet);
    EXPECT_FALSE(c->LastFlags() & tfFatal);
    if (tc.Code) {
      EXPECT_EQ(c->LastReplyCode(), tc.Code);
    }
    if (std::string(tc.Name) == "account asked, none given") {
      EXPECT_EQ(c->LastErrorText(), "Account Required");
    }
    if (std::string(tc.Name) == "too many users") {
      bool error = false;
      for (const auto& l : log_.Lines()) error |= l.Text.rfind("421", 0) == 0 && l.Type == liError;
      EXPECT_TRUE(error);
    }
    ExpectSecretNowhere(c);
    server_->ClearConnections();
  }
}

// Log-in through each kind of proxy: the proxy peer checks the commands, in
// order, that reach it.
TEST_F(FTPLoginTest, ProxyLogins) {
  struct Case {
    const char* Proxy;
    const char* Script;
    std::vector<std::string> Commands;
  } cases[] = {
      {"Site",
       R"([[["send","220 proxy\r\n"],["expect"],["send","331 fw pw\r\n"],["expect"],["send","230 fw ok\r\n"],)"
       R"(["expect"],["send","200 site ok\r\n"],["expect"],["send","331 pw\r\n"],["expect"],["send","230 in\r\n"],)"
       R"(["expect"],["send","215 UNIX Type: L8\r\n"]]])",
       {"USER fw", "PASS fwsecret", "SITE ftp.example.com:2121", "USER bob", "PASS *", "SYST"}},
      {"Open",
       R"([[["send","220 proxy\r\n"],["expect"],["send","200 open ok\r\n"],["expect"],["send","331 pw\r\n"],)"
       R"(["expect"],["send","230 in\r\n"],["expect"],["send","215 UNIX Type: L8\r\n"]]])",
       {"OPEN ftp.example.com:2121", "USER bob", "PASS *", "SYST"}},
      {"User After Logon",
       R"([[["send","220 proxy\r\n"],["expect"],["send","230 fw ok\r\n"],["expect"],["send","331 pw\r\n"],)"
       R"(["expect"],["send","230 in\r\n"],["expect"],["send","215 UNIX Type: L8\r\n"]]])",
       {"USER fw", "USER bob@ftp.example.com:2121", "PASS *", "SYST"}},
      {"User With No Logon",
       R"([[["send","220 proxy\r\n"],["expect"],["send","331 pw\r\n"],)"
       R"(["expect"],["send","230 in\r\n"],["expect"],["send","215 UNIX Type: L8\r\n"]]])",
       {"USER bob@ftp.example.com:2121", "PASS *", "SYST"}},
  };
  site_->SetHostName("ftp.example.com");
  site_->Port = 2121;
  site_->SetUserName("bob");
  site_->SetPassword(kSecret);
  site_->SetFireWallOptionsOverRidden(true);
  TFireWallOptions& fw = site_->FireWallOptions();
  fw.FireWallType = ftProxy;
  fw.HostName = "127.0.0.1";
  fw.UserName = "fw";
  fw.Password = "fwsecret";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Proxy);
    auto peer = std::make_unique<PeerProcess>(
        std::vector<std::string>{FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/line_peer.py", tc.Script});
    fw.Port = peer->Port();
    fw.ProxyName = tc.Proxy;
    site_->SetServerTypeReported(stAutoDetect);
    TFTPConnection* c = NewConnection();
    ASSERT_TRUE(LogIn(c)) << c->LastErrorText();
    std::vector<std::string> got;
    for (const std::string& l : peer->LinesSoFar())
      if (l.rfind("GOT 0 ", 0) == 0) got.push_back(l.substr(6));
    ASSERT_EQ(got.size(), tc.Commands.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string want = tc.Commands[i] == "PASS *" ? std::string("PASS ") + kSecret : tc.Commands[i];
      EXPECT_EQ(got[i], want);
    }
    ExpectSecretNowhere(c);
    EXPECT_EQ(log_.Count("PASS fwsecret"), 0);
    server_->ClearConnections();
  }
  // A proxy type nobody has: said so, then a direct connection.
  fw.ProxyName = "No Such Proxy";
  site_->SetHostName("127.0.0.1");
  auto peer = StartScripted(R"([[["send","220 hi\r\n"],["expect"],["send","230 in\r\n"],["expect"],)"
                            R"(["send","215 UNIX Type: L8\r\n"]]])");
  TFTPConnection* c = NewConnection();
  EXPECT_TRUE(LogIn(c));
  EXPECT_EQ(log_.Count("Proxy type \"No Such Proxy\" could not be found"), 1);
}

// vsftpd ends a session idle beyond its own time-out; the idle service sees
// the close on the idle connection, and the next operation logs in again.
TEST_F(FTPLoginTest, IdleConnectionClosedByTheServer) {
  auto peer = StartVsftpd(1);
  if (!peer) GTEST_SKIP() << unavailable_;
  site_->SetAnonymous(true);
  site_->SetPassword("");
  TFTPConnection* c = NewConnection();
  ASSERT_TRUE(LogIn(c)) << c->LastErrorText();
  ASSERT_TRUE(c->LoggedIn());
  // Nothing but the idle service looks at the connection meanwhile.
  EXPECT_TRUE(WaitUntil([&] { return !c->Connected(); }, 8s));
  EXPECT_TRUE(WaitUntil([&] { return log_.Count("Disconnected") == 1; }, 2s));
  bool timeout = false;
  for (const auto& l : log_.Lines()) timeout |= l.Text.rfind("421", 0) == 0 && l.Type == liError;
  EXPECT_TRUE(timeout);
  EXPECT_FALSE(c->GetConnected());
  ASSERT_TRUE(LogIn(c)) << c->LastErrorText();
  EXPECT_EQ(log_.Count("PASS *****"), 2);
}

// A missing password and account are asked for; what was typed is sent and
// kept for the session.
TEST_F(FTPLoginTest, PromptsForMissingPasswordAndAccount) {
  std::vector<std::string> asked;
  TFTPPromptHook previous = SetFTPPromptHook([&](const std::string& caption, const std::string& prompt,
                                                 std::string& value) {
    asked.push_back(caption + " / " + prompt);
    value = caption == "Account Required" ? "acc1" : "typed-pw";
    return true;
  });
  auto peer = StartScripted(R"([[["send","220 hi\r\n"],["expect"],["send","331 pw\r\n"],["expect"],)"
                            R"(["send","332 account\r\n"],["expect"],["send","230 in\r\n"],["expect"],)"
                            R"(["send","215 UNIX Type: L8\r\n"]]])");
  site_->SetUserName("bob");
  site_->SetPassword("");
  site_->Account = "";
  TFTPConnection* c = NewConnection();
  EXPECT_TRUE(LogIn(c)) << c->LastErrorText();
  SetFTPPromptHook(previous);
  EXPECT_EQ(asked, (std::vector<std::string>{"bob: Password Required / Please enter a valid password",
                                             "Account Required / Please enter a valid account"}));
  std::vector<std::string> got;
  for (const std::string& l : peer->LinesSoFar())
    if (l.rfind("GOT 0 ", 0) == 0) got.push_back(l.substr(6));
  EXPECT_EQ(got, (std::vector<std::string>{"USER bob", "PASS typed-pw", "ACCT acc1", "SYST"}));
  // The typed password serves this run only: nothing of it is saved.
  EXPECT_EQ(site_->StoredPassword(), "");
  EXPECT_EQ(site_->SessionPassword(), "typed-pw");
  EXPECT_EQ(site_->Password(), "typed-pw");
  EXPECT_EQ(site_->Account, "acc1");
  EXPECT_EQ(log_.Count("PASS *****"), 1);
  EXPECT_EQ(log_.Count("PASS typed-pw"), 0);
}

// Reply reading on its own: a reply without blocking, pending counts, 1xx.
TEST_F(FTPLoginTest, GetReplyCountsPendingReplies) {
  class TProbe : public TFTPTransaction {
   public:
    using TFTPTransaction::TFTPTransaction;
    std::function<void(TProbe&)> Body;
    void Execute() override { Body(*this); }
  };
  auto peer = StartScripted(R"([[["send","220 hi\r\n"],["expect"],["send","230 in\r\n"],["expect"],)"
                            R"(["send","215 UNIX Type: L8\r\n"],["expect"],["expect"],["send","150 go\r\n"],)"
                            R"(["sleep",0.2],)"
                            R"(["send","226-done\r\nmore\r\n226 end\r\n"]]])");
  site_->SetUserName("bob");
  site_->SetPassword(kSecret);
  TFTPConnection* c = NewConnection();
  ASSERT_TRUE(LogIn(c));
  std::vector<int> classes;
  int pendingAfterNoBlock = -1, pendingAfter1xx = -1, pendingEnd = -1;
  OnWorker([&] {
    auto t = TTransaction::Create<TProbe>(c);
    t->Body = [&](TProbe& p) {
      p.SendLine("LIST");
      classes.push_back(p.GetReply(false));  // nothing there yet: the peer waits for the next line
      pendingAfterNoBlock = p.PendingReplies;
      p.TTransaction::SendLine("GO AHEAD");  // not a command: no reply is counted for it
      classes.push_back(p.GetReply(true));
      pendingAfter1xx = p.PendingReplies;
      classes.push_back(p.GetReply(true));
      pendingEnd = p.PendingReplies;
      p.Succeeded = true;
    };
    server_->ManageTransaction(std::move(t));
  });
  EXPECT_EQ(classes, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pendingAfterNoBlock, 1);
  EXPECT_EQ(pendingAfter1xx, 1);
  EXPECT_EQ(pendingEnd, 0);
  EXPECT_EQ(c->LastReplyCode(), 226);
  EXPECT_EQ(log_.Count("more"), 1);
  // A text line inside a reply is a reply line, not an error.
  for (const auto& l : log_.Lines())
    if (l.Text == "more") {
      EXPECT_EQ(l.Type, liReply);
    }
}

// An explicit server type sends neither SYST nor HELP; an initial command the
// site does not have is reported and the log-in still succeeds.
TEST_F(FTPLoginTest, ExplicitTypeAndMissingInitialCommand) {
  auto peer = StartScripted(R"([[["send","220 hi\r\n"],["expect"],["send","230 in\r\n"],["expect"]]])");
  site_->SetUserName("bob");
  site_->SetPassword(kSecret);
  site_->SetServerType(stChameleon);
  site_->SetInitialCommandOverRidden(true);
  site_->SetInitialCommand("Hello");
  TFTPConnection* c = NewConnection();
  EXPECT_TRUE(LogIn(c)) << c->LastErrorText();
  EXPECT_EQ(log_.Count("Server Type: " + ServerTypeDisplayName(stChameleon)), 1);
  EXPECT_EQ(log_.Count("No command \"Hello\" has been configured for server \"" + site_->GetName() + "\""), 1);
  std::vector<std::string> got;
  for (const std::string& l : peer->LinesSoFar())
    if (l.rfind("GOT 0 ", 0) == 0) got.push_back(l.substr(6));
  EXPECT_EQ(got, (std::vector<std::string>{"USER bob"}));
}

// The initial command runs its lines in order after the log-in: a line marked
// "!" may fail, a failing line stops the rest with a message, and the log-in
// succeeds whatever the command answers.
TEST_F(FTPLoginTest, InitialCommandRunsItsLines) {
  auto peer = StartScripted(R"([[["send","220 hi\r\n"],["expect"],["send","230 in\r\n"],["expect"],)"
                            R"(["send","200 ok\r\n"],["expect"],["send","500 what\r\n"],["expect"],)"
                            R"(["send","550 no\r\n"],["expect"]]])");
  site_->SetUserName("bob");
  site_->SetPassword(kSecret);
  site_->SetServerType(stChameleon);
  site_->SetCustomCommandsOverRidden(true);
  TCustomCommand* cmd = site_->OwnCustomCommands().AddItem();
  cmd->SetDisplayName("Hello");
  cmd->Commands().Add("NOOP");
  cmd->Commands().Add("!SITE BOGUS");
  cmd->Commands().Add("STAT x");
  cmd->Commands().Add("HELP");
  site_->SetInitialCommandOverRidden(true);
  site_->SetInitialCommand("hello");
  TFTPConnection* c = NewConnection();
  EXPECT_TRUE(LogIn(c)) << c->LastErrorText();
  EXPECT_TRUE(c->LoggedIn());
  std::vector<std::string> got;
  for (const std::string& l : peer->LinesSoFar())
    if (l.rfind("GOT 0 ", 0) == 0) got.push_back(l.substr(6));
  EXPECT_EQ(got, (std::vector<std::string>{"USER bob", "NOOP", "SITE BOGUS", "STAT x"}));
  EXPECT_EQ(log_.Count("Previous command failed; aborting rest of commands"), 1);
}

// A 1 MB reply line, a continuation that never ends, a reply without codes:
// a clear failure with bounded memory.
TEST_F(FTPLoginTest, HostileGreetings) {
  std::string endless = "220-start\\r\\n";
  for (int i = 0; i < 20000; ++i) endless += "x\\r\\n";
  const std::pair<std::string, std::string> cases[] = {
      {R"([[["line",1000000]]])", "The server's reply is too long (more than 262144 bytes)"},
      {R"([[["send",")" + endless + R"("]]])", "The server's reply is too long (more than 10000 lines)"},
      // Lines without a code end no reply: the response time-out does.
      {R"([[["send","hello\r\nno code here\r\n"]]])", ""},
  };
  for (const auto& [script, error] : cases) {
    SCOPED_TRACE(script.substr(0, 60));
    auto peer = StartScripted(script);
    site_->SetResponseTimeOut(2);
    TFTPConnection* c = NewConnection();
    EXPECT_FALSE(LogIn(c));
    EXPECT_FALSE(c->LoggedIn());
    EXPECT_FALSE(c->Connected());
    EXPECT_TRUE(c->LastFlags() & tfConnectFailed);
    if (!error.empty()) {
      EXPECT_EQ(c->LastErrorText(), error);
    }
    EXPECT_EQ(c->LastReplyCode(), 0);
    server_->ClearConnections();
  }
}

TEST_F(FTPLoginTest, NoHostName) {
  site_->SetHostName("  ");
  TFTPConnection* c = NewConnection();
  EXPECT_FALSE(LogIn(c));
  EXPECT_TRUE(c->LastFlags() & tfInvalidURL);
  EXPECT_EQ(c->LastErrorText(), "You need to specify a valid host address in order to connect");
}

}  // namespace
}  // namespace ferlo::test
