/*
 * Holds FTP dialogues on a control connection: a command goes out as one line, the reply comes
 * back through a line parser, and its class, the first digit of the code, decides the next step.
 * SendLine raises PendingReplies and a final reply lowers it, so replies still owed can be drained
 * before another transaction reads the same stream. A log-in passes through an optional proxy
 * dialogue, the socket, the greeting, TLS, the user's credentials, data protection, server
 * detection and an initial command, in that order. The outcome is left in Succeeded, Flags and
 * ErrorText.
 */
#include "ftp/ftp_transaction.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "ftp/ftp_connection.h"
#include "ftp/folder.h"
#include "ftp/ftp_custom_command.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transfer.h"
#include "ftp/ftp_login.h"
#include "ftp/server_detection.h"
#include "net/internet_server.h"
#include "net/tls_layer.h"
#include "platform/wsa.h"
#include "rtl/format.h"
#include "storage/global_options.h"
#include "storage/site_information_defaults.h"
#include "util/texts.h"

namespace ferlo {

// ---------------------------------------------------------------------------
// TFTPTransaction

TFTPTransaction::TFTPTransaction(TSocketConnection* connection) : TTransaction(connection) {}

TFTPTransaction::~TFTPTransaction() = default;

void TFTPTransaction::Initialize() {
  TTransaction::Initialize();
  ClearData();
}

// Replies still owed are read before the base class ends the transaction. Left in the stream, they
// would be taken for answers to the next transaction's commands.
void TFTPTransaction::Finalize() {
  FlushReplies();
  TTransaction::Finalize();
}

bool TFTPTransaction::SendLine(const std::string& line) {
  if (!CommandLineAllowed(line)) return false;
  const bool result = TTransaction::SendLine(line);
  // The count rises whatever the base class answered. A line refused above returns before this
  // point: nothing went out, so no reply is owed for it.
  ++PendingReplies;
  return result;
}

bool TFTPTransaction::CommandLineAllowed(const std::string& text) {
  // The one check for every command line: a value that would end the line
  // and start another command stops the transaction before anything goes out.
  if (!HasLineBreakOrNul(text)) return true;
  Succeeded = false;
  Flags |= tfFatal;
  ErrorText = LineBreakRefusedText;
  DoLog(ErrorText, liError);
  // With Terminated set, a GetReply that follows stops at the first line, or at an empty one,
  // without parsing it. A caller that ignores the refusal therefore sees class 0 and not an answer
  // to some other command.
  Terminated = true;
  return false;
}

// Creates the list on first use, and its existence is the switch: GetReply stores lines only while
// there is a list. Calling this starts the collecting and FreeCollectedReplies ends it.
TStringList& TFTPTransaction::CollectedReplies() {
  if (!collectedReplies_) collectedReplies_ = std::make_unique<TStringList>();
  return *collectedReplies_;
}

TFTPConnection* TFTPTransaction::FTPConnection() const {
  TSocketConnection* c = Connection();
  // The cast gives null both for no connection and for a connection of another type, so one test
  // covers the two cases.
  return dynamic_cast<TFTPConnection*>(c);
}

TSiteInformation* TFTPTransaction::SiteInfo() const {
  TInternetServer* s = GetServer();
  return s ? s->GetSiteInformation() : nullptr;
}

// With the separator '/', the folder "pub//docs" and the name "a.txt" give "/pub/docs/a.txt": the
// path starts as "/", each non-empty name is added with a separator behind it, and empty names
// between doubled separators are skipped. The folder "/" gives "/a.txt".
std::string TFTPTransaction::ServerPath(const std::string& folder, const std::string& name) const {
  TSiteInformation* site = SiteInfo();
  if (!site || site->UsesRelativePaths || folder.empty()) return name;
  const char sep = site->PathSeparator ? site->PathSeparator : '/';
  // The folder as separator, then each name followed by the separator.
  std::string path(1, sep);
  size_t i = 0;
  while (i < folder.size()) {
    size_t j = folder.find(sep, i);
    if (j == std::string::npos) j = folder.size();
    if (j > i) {
      path.append(folder, i, j - i);
      path += sep;
    }
    i = j + 1;
  }
  // A drive letter takes no separator before it. The folder "C:\pub" has become "\C:\pub\" by now;
  // the colon at index 2 shows the drive, and dropping the first character leaves "C:\pub\".
  if (sep == '\\' && path.size() > 2 && path[2] == ':') path.erase(0, 1);
  std::string full = site->PathPrefix + path + name + site->PathSuffix;
  // Prefix and suffix end up inside the quotes, and a quote character within the path is doubled
  // so that it does not end the path early: with '"', the name a"b is sent as "a""b".
  if (const char q = site->PathQuoteChar) {
    std::string quoted(1, q);
    for (char c : full) {
      quoted += c;
      if (c == q) quoted += q;
    }
    quoted += q;
    return quoted;
  }
  return full;
}

namespace {

// Two server paths name the same folder when they differ only in separators
// at either end.
bool SameFolderPath(const std::string& a, const std::string& b, char s) {
  // Trimming alone would make "/" equal to an empty path. The second test keeps them apart, so an
  // empty current folder is not taken for the root.
  return TrimChar(a, s) == TrimChar(b, s) && a.empty() == b.empty();
}

}  // namespace

// True also means that there was nothing to do: the site sends full paths, no folder is given,
// there is no FTP connection, or the connection stands in the folder already. Commands are spent
// only on a real change.
bool TFTPTransaction::EnterFolder() {
  TSiteInformation* site = SiteInfo();
  TFTPConnection* c = FTPConnection();
  if (!site || !site->UsesRelativePaths || Folder.empty() || !c) return true;
  if (SameFolderPath(c->CurrentFolder(), Folder, site->PathSeparator)) return true;
  // Checked here because ChangeFolder works through other transactions: the refusal has to stop
  // this one and leave its text here.
  if (!CommandLineAllowed(Folder)) return false;
  const bool ok = c->ChangeFolder(Folder);
  if (!ok) {
    Succeeded = false;
    // The change ran as transactions of its own; their outcome is the reason.
    if (ErrorText.empty()) ErrorText = c->LastErrorText();
    Flags |= c->LastFlags();
  }
  return ok;
}

TFTPServer* TFTPTransaction::FTPServer() const { return dynamic_cast<TFTPServer*>(GetServer()); }

void TFTPTransaction::MarkFolder(const std::string& path, bool changed) {
  if (path.empty()) return;
  TFTPServer* server = FTPServer();
  if (!server) return;
  // The lock is held over both the lookup and the marks, so the folder found stays valid against
  // threads that change the tree under the same lock.
  std::lock_guard<std::recursive_mutex> g(server->TreeLock());
  TFolder* folder = server->FindFolder(path, true);
  if (!folder) return;
  folder->Dirty = true;
  if (changed) folder->ContentsChanged = true;
}

// GetReply does not clear LastLine, so after class 0 it can still hold the line of an earlier
// reply. It is then used only when no other reason is known; after a real answer it replaces
// whatever text was there.
void TFTPTransaction::FailWithReply(int32_t replyClass) {
  Succeeded = false;
  if ((replyClass != 0 || ErrorText.empty()) && !LastLine.empty()) ErrorText = ReplyErrorText(LastLine);
}

bool TFTPTransaction::IsLoggedIn() {
  TFTPConnection* c = FTPConnection();
  return c && c->Connected() && c->LoggedIn();
}

// Feeds lines to the parser until a reply is complete, then answers code / 100: 227 gives 2, 150
// gives 1. ReplyCode and the connection's last code are updated on each way out, so neither keeps
// the value of an earlier command.
int32_t TFTPTransaction::GetReply(bool block) {
  ReplyCode = 0;
  parser_.Reset();
  TSocketConnection* conn = Connection();
  auto finish = [&] {
    // Only a complete reply has a code: a reply cut short (a close, an abort)
    // must not pass for the answer its first line promised.
    if (!parser_.Complete()) ReplyCode = 0;
    const int32_t result = ReplyCode / 100;
    // A 1xx is only preliminary: the same command still owes its final reply, so the count stays.
    // It stays as well when no complete reply was read.
    if (result > 1) --PendingReplies;
    if (TFTPConnection* c = FTPConnection()) c->SetLastReplyCode(ReplyCode);
    return result;
  };
  try {
    for (;;) {
      std::string line;
      if (block) {
        RecvLine(line);
        // An empty answer is a stop (abort, time-out, close) unless the
        // connection is still there, when it was an empty line of the reply.
        if (line.empty() && (Terminated || GetAborted() || !conn->Connected() || conn->LastWaitUnavailable() ||
                             !conn->HasServer()))
          break;
      } else {
        RecvLineNoBlock(line);
        if (line.empty()) break;
      }
      // Kept and logged before the stop test, so a line that arrives together with an abort still
      // shows in the log although it is not parsed.
      if (collectedReplies_) collectedReplies_->Add(line);
      DoLog(line, liReply);
      if (Terminated || GetAborted()) break;
      const TFTPReplyState state = parser_.Feed(line);
      LastLine = parser_.LastLine();
      ReplyCode = parser_.LastLineCode();
      if (state == rsComplete) break;
      if (state == rsTooLong) {
        // The stream is out of step with the commands: nothing more can be
        // read on this connection.
        DebugLog("TFTPTransaction.GetReply: %s", {parser_.ErrorText()}, 2);
        if (TFTPConnection* c = FTPConnection())
          c->DropControlConnection();
        else
          conn->Disconnect();
        Succeeded = false;
        Terminated = true;
        ErrorText = parser_.ErrorText();
        break;
      }
    }
  } catch (...) {
    // An exception must not leave the code of a half-read reply behind, so the same clean-up runs
    // before it is passed on.
    finish();
    throw;
  }
  const int32_t result = finish();
  if (DebugEnabled(7))
    DebugLog(block ? "TFTPTransaction.GetReply(Block) = %d" : "TFTPTransaction.GetReply(NoBlock) = %d", {result}, 7);
  return result;
}

void TFTPTransaction::FlushReplies() {
  if (!IsLoggedIn()) return;
  const bool saved = Terminated;
  // With Terminated set, GetReply would give up at the first line and the owed replies would stay
  // in the stream. The flag is put aside for the loop and restored on both ways out.
  Terminated = false;
  try {
    // Bounded by the commands sent: every answered call lowers the count or
    // leaves a 1xx pending, which the next call reads past.
    int32_t rounds = 0;
    // A transfer command counts 1: its 150 leaves the count at 1, the 226 brings it to 0 and the
    // loop ends. A result of 0 ends it too, as nothing more can be read.
    while (PendingReplies > 0 && rounds++ < 1000) {
      if (GetReply(true) == 0) break;
    }
  } catch (...) {
    Terminated = saved;
    throw;
  }
  Terminated = saved;
}

// Call this before another reply is read, because the test looks at ReplyCode, which GetReply
// resets. The answer is true even when there is no site to record the feature in.
bool TFTPTransaction::LearnUnsupported(TUnsupportedFeature feature) {
  if (!IsCommandUnrecognized()) return false;
  if (TSiteInformation* site = SiteInfo()) site->UnsupportedFeatures |= FeatureBit(feature);
  return true;
}

void TFTPTransaction::SendAbort() {
  if (!IsLoggedIn()) return;
  // ABOR adds one to the count, so the flush waits both for the reply that ends the interrupted
  // command and for the one to ABOR itself.
  SendLine("ABOR");
  FlushReplies();
}

// ---------------------------------------------------------------------------
// TFTPConnectTransaction

namespace {

// Protocol words: ASCII folding, whatever the user's locale.
std::string Lower(const std::string& s) { return LowerCase(s); }

}  // namespace

// The argument is both the suggested value and the result. Without a hook, or when the user
// cancels, it is emptied, so a value from an earlier prompt is not used again. The hook writes to
// locals of this method, which relies on Synchronize returning only after the hook has run.
bool TFTPConnectTransaction::Prompt(const std::string& caption, const std::string& prompt, std::string& entered) {
  TFTPPromptHook hook = FTPPromptHook();
  std::string value = entered;
  bool ok = false;
  if (hook) Synchronize([&] { ok = hook(caption, prompt, value); });
  entered = ok ? value : std::string();
  return !entered.empty();
}

// SendLine refuses line breaks too, but with a text about a file name. Checking first lets the
// message name the field at fault.
bool TFTPConnectTransaction::CheckArgument(const std::string& value, const char* what) {
  if (IsSafeCommandArgument(value)) return true;
  Succeeded = false;
  Flags |= tfConnectFailed | tfFatal;
  ErrorText = Format("The %s holds a line break and cannot be sent", std::string(what));
  return false;
}

void TFTPConnectTransaction::Execute() {
  // LogIn reads this to learn whether the user's name has gone out through a proxy already, so a
  // repeated Execute has to start from false.
  ProxyUserSent = false;
  TSiteInformation* site = SiteInfo();
  TFTPConnection* conn = FTPConnection();
  if (!site || !conn || Trim(site->HostName()).empty()) {
    Succeeded = false;
    Flags |= tfInvalidURL;
    ErrorText = "You need to specify a valid host address in order to connect";
    // The server's own report of the error text right after is the same line, which the log keeps once.
    DoLog(ErrorText, liError);
    return;
  }

  // The counter belongs to Process; a log-in outside it is the first attempt.
  const int32_t attempt = std::max<int32_t>(1, conn->AttemptNumber());
  const int32_t maxAttempts = site->MaxConnectionAttempts();
  if (maxAttempts < 1)
    DoLog(Format("Connecting to %s on port %d. Attempt %d...", site->HostName(), site->Port, attempt),
          liInformation);
  else
    DoLog(Format("Connecting to %s on port %d. Attempt %d of %d...", site->HostName(), site->Port, attempt,
                 maxAttempts),
          liInformation);

  TFireWallOptions& fireWall = site->FireWallOptions();
  switch (fireWall.FireWallType) {
    case ftProxy: {
      const TProxyItem* proxy = GlobalOptions().ProxyItems().FindProxy(fireWall.ProxyName);
      if (proxy) {
        if (!ProxyLogin(*site, fireWall, *proxy)) {
          Succeeded = false;
          Flags |= tfProxyFailed;
          return;
        }
      } else {
        DoLog(Format("Proxy type \"%s\" could not be found", fireWall.ProxyName), liError);
      }
      break;
    }
    case ftSocks4:
    case ftSocks4A:
    case ftSocks5:
      DoLog("SOCKS Firewalls are not supported at present", liError);
      break;
    default:
      break;
  }

  // ProxyLogin opens the socket itself, to the proxy. Only a connection that is still closed is
  // made here, straight to the site's host.
  if (!conn->Connected()) {
    Succeeded = conn->ConnectControlSocket(site->HostName(), site->Port);
    if (!Succeeded) {
      // Read at once, since a later Winsock call could replace it. In Winsock, 10060 is a
      // time-out, 10064 and 10065 a host that is down or unreachable, and 11001 a name that was
      // not found.
      const int32_t error = platform::WSAGetLastError();
      if (error == 10060) Flags |= tfTimedOut;
      if (error == 10064 || error == 10065 || error == 11001) Flags |= tfHostNotFound;
      Flags |= tfConnectFailed;
      return;
    }
  }

  // A stop can come while the connection is being made, without an exception. A flag set so far
  // also ends the attempt before a greeting is waited for.
  if (GetAborted() || !conn->Connected() || Flags != 0) {
    Succeeded = false;
    return;
  }
  // Collecting has to begin before the greeting is read, because LogIn derives the server type
  // from those lines.
  CollectedReplies().Clear();
  try {
    LogIn(*site);
  } catch (...) {
    FreeCollectedReplies();
    throw;
  }
  FreeCollectedReplies();
}

// The reply classes drive the dialogue: 2 after USER means no password is wanted, 3 asks for PASS,
// and 3 after PASS asks for ACCT. With the replies 331 and 230, USER and PASS are sent and the
// log-in ends in class 2.
void TFTPConnectTransaction::LogIn(TSiteInformation& site) {
  TFTPConnection* conn = FTPConnection();
  Succeeded = false;
  // After a proxy plan that sent the user's name, the greeting is read already and the next reply
  // in the stream is the one to that name. This branch is skipped then, and the GetReply below it
  // picks the reply up.
  if (!ProxyUserSent) {
    if (GetReply(true) != 2) {
      Flags |= tfConnectFailed;
      return;
    }
    // A type that was reported before is not overwritten. A greeting that is not recognised leaves
    // the question open for SYST and HELP after the log-in.
    if (site.ServerTypeReported() == stAutoDetect && HasCollectedReplies()) {
      const TServerType detected = DetectServerFromGreeting(CollectedReplies());
      if (detected != stAutoDetect) site.SetServerTypeReported(detected);
      FreeCollectedReplies();
    }
    // Before anything that names the user: with TLS the names and the
    // password go only over the encrypted connection.
    if (!SecureControlConnection(site)) return;
    if (site.UseDoubleLogin()) {
      SendLine("USER anonymous");
      if (GetReply(true) == 3) {
        std::string email = GlobalOptions().AnonymousEmail;
        if (email.empty() || !IsSafeCommandArgument(email)) email = PlaceholderAnonymousEmail;
        SendLine("PASS " + email);
        GetReply(true);
      }
    }
    if (!CheckArgument(site.UserName(), "user name")) return;
    SendLine("USER " + site.UserName());
  } else if (site.FTPSecurity == fsRequired) {
    // A proxy's dialogue has no TLS here: the password would go in the clear.
    Succeeded = false;
    Flags |= tfConnectFailed | tfFatal;
    ErrorText = "TLS through an FTP proxy is not supported, and the site requires TLS";
    DoLog(ErrorText, liError);
    return;
  }

  int32_t replyClass = GetReply(true);

  if (replyClass == 3) {
    std::string password = site.Password();
    if (password.empty()) {
      if (!Prompt(Format("%s: %s", site.UserName(), std::string("Password Required")),
                  "Please enter a valid password", PasswordEntered)) {
        Succeeded = false;
        ErrorText = "Password Required";
        return;
      }
      password = PasswordEntered;
      site.SetSessionPassword(password);
    }
    if (!CheckArgument(password, "password")) return;
    SendLine("PASS " + password);
    replyClass = GetReply(true);
  }

  if (replyClass == 3) {
    std::string account = site.Account;
    if (account.empty()) {
      if (!Prompt("Account Required", "Please enter a valid account", AccountEntered)) {
        Succeeded = false;
        ErrorText = "Account Required";
        return;
      }
      account = AccountEntered;
      // Stored in the site, so the next log-in with it finds an account and does not ask again.
      site.Account = account;
    }
    if (!CheckArgument(account, "account")) return;
    SendLine("ACCT " + account);
    replyClass = GetReply(true);
  }

  Succeeded = replyClass == 2;
  // IsLoggedIn answers true from here on, which FlushReplies needs before it reads anything.
  // ProtectData takes it back when it ends the log-in.
  conn->SetLoggedIn(Succeeded);
  if (!Succeeded) {
    Flags |= tfConnectFailed;
    // The choice depends on the server's wording: "530 Password incorrect" becomes fatal, while
    // "530 Login incorrect" sets just tfConnectFailed.
    if (replyClass == 5 && Lower(LastLine).find("password") != std::string::npos) {
      Flags |= tfFatal;
      ErrorText = "Invalid username and/or password; will not attempt to reconnect";
    }
    return;
  }

  // Settled before detection and the initial command, so that neither runs on a connection the
  // site's TLS rule rejects.
  if (!ProtectData(site)) return;
  DetectServerType(site);
  if (site.ServerType() != stAutoDetect)
    DoLog("Server Type: " + ServerTypeDisplayName(site.ServerType()), liInformation);
  RunInitialCommand(site);
}

bool TFTPConnectTransaction::SecureControlConnection(TSiteInformation& site) {
  if (site.FTPSecurity == fsNone) return true;
  TFTPConnection* conn = FTPConnection();
  SendLine("AUTH TLS");
  const int32_t replyClass = GetReply(true);
  if (replyClass != 2) {
    // A stop is not a refusal. Without this test, an abort during the wait would count as a server
    // without TLS, and the log-in would go on in clear text.
    if (Terminated || GetAborted()) return false;
    if (site.FTPSecurity == fsWhenOffered) {
      DoLog("The server does not offer TLS; continuing without it", liInformation);
      return true;
    }
    // Nothing of the user's reaches a server that cannot keep it secret.
    Succeeded = false;
    Flags |= tfConnectFailed | tfFatal;
    ErrorText = "The server refused AUTH TLS, and the site requires TLS";
    DoLog(ErrorText, liError);
    return false;
  }
  // The handshake follows the 2xx directly, with no command in between: after that reply the
  // server expects TLS. For the same reason a failed handshake ends the log-in even where TLS is
  // optional.
  if (!conn->StartTLS(site.HostName())) {
    Succeeded = false;
    // A refused certificate is refused again on the next attempt.
    Flags |= tfConnectFailed | tfFatal;
    return false;
  }
  return true;
}

bool TFTPConnectTransaction::ProtectData(TSiteInformation& site) {
  TFTPConnection* conn = FTPConnection();
  if (!conn->TLS()) return true;
  // The protocol wants PBSZ before PROT; over TLS the buffer size is 0. PROT is not sent when PBSZ
  // was refused.
  SendLine("PBSZ 0");
  bool ok = GetReply(true) == 2;
  if (ok) {
    SendLine("PROT P");
    ok = GetReply(true) == 2;
  }
  // Data sockets created later look at this value to decide whether they use TLS.
  conn->SetDataProtected(ok);
  if (ok || site.FTPSecurity != fsRequired) {
    if (!ok) DoLog("The server refused PROT P: file data goes unencrypted", liError);
    return true;
  }
  Succeeded = false;
  // The server has accepted the user, but the connection must not be used, so the mark that LogIn
  // set is taken back.
  conn->SetLoggedIn(false);
  Flags |= tfConnectFailed | tfFatal;
  ErrorText = "The server refused PROT P, and the site requires TLS";
  DoLog(ErrorText, liError);
  return false;
}

void TFTPConnectTransaction::DetectServerType(TSiteInformation& site) {
  if (site.ServerType() != stAutoDetect) return;
  // This also makes the list anew, as LogIn may have freed it after the greeting. Without a list,
  // GetReply would keep no lines for the detection to look at.
  CollectedReplies().Clear();
  SendLine("SYST");
  if (GetReply(true) == 2) {
    const TServerType t = DetectServerFromSyst(CollectedReplies());
    if (t != stAutoDetect) site.SetServerTypeReported(t);
  }
  // The type is asked for again because the SYST reply may have settled it; HELP is sent only if
  // it is still open.
  if (site.ServerType() != stAutoDetect || Terminated) return;
  CollectedReplies().Clear();
  SendLine("HELP");
  if (GetReply(true) == 2) {
    const TServerType t = DetectServerFromHelp(CollectedReplies());
    if (t != stAutoDetect) site.SetServerTypeReported(t);
  }
}

void TFTPConnectTransaction::RunInitialCommand(TSiteInformation& site) {
  const std::string name = site.InitialCommand();
  if (name.empty()) return;
  // The lookup serves the error message: the transaction below is given the name, not the command
  // found here.
  TCustomCommand* command = site.CustomCommands().FindCommand(name);
  if (!command) {
    DoLog(Format("No command \"%s\" has been configured for server \"%s\"", name, site.GetName()), liError);
    return;
  }
  TInternetServer* server = GetServer();
  if (!server) return;
  // Its outcome is its own: the log-in has succeeded whatever it answers.
  server->ManageTransaction(TTransaction::Create<TFTPCustomTransaction>(Connection(), std::string(), nullptr, name));
}

// Connects to the proxy, reads its greeting and sends the plan's commands one by one. A false
// answer makes Execute set tfProxyFailed and stop.
bool TFTPConnectTransaction::ProxyLogin(TSiteInformation& site, TFireWallOptions& fireWall, const TProxyItem& proxy) {
  TFTPConnection* conn = FTPConnection();
  Succeeded = conn->ConnectControlSocket(fireWall.HostName, fireWall.Port);
  if (!Succeeded) return false;
  Succeeded = GetReply(true) == 2;
  if (!Succeeded) return false;
  TProxyParameters params = ProxyParameters(fireWall, site);
  TProxyLoginPlan plan = ProxyLoginPlan(proxy, params);
  if (!plan.Valid) {
    Succeeded = false;
    ErrorText = plan.ErrorText;
    return false;
  }
  bool fireWallUserAnswered3 = false;
  for (size_t i = 0; i < plan.Steps.size(); ++i) {
    // A copy, not a reference: the first case can assign a new plan, which destroys the steps of
    // the old one.
    const TProxyLoginStep step = plan.Steps[i];
    switch (step.Kind) {
      case plsFireWallUser: {
        SendLine(step.Command);
        const int32_t c = GetReply(true);
        // A class 2 means the firewall wants no password. The password step further on then sends
        // nothing, since it acts only after a 3.
        fireWallUserAnswered3 = c == 3;
        if (!fireWallUserAnswered3) {
          Succeeded = c == 2;
          if (!Succeeded) return false;
        } else if (fireWall.EffectivePassword().empty()) {
          if (!Prompt(Format("%s: %s", site.UserName(), std::string("Password Required")),
                      "Please enter a valid password", PasswordEntered)) {
            Succeeded = false;
            ErrorText = "Password Required";
            return false;
          }
          fireWall.SessionPassword = PasswordEntered;
          // The commands that follow may name the new password.
          params = ProxyParameters(fireWall, site);
          // The loop goes on at the same index in the new plan, so a plan must keep its steps and
          // their order whatever the password is.
          plan = ProxyLoginPlan(proxy, params);
          if (!plan.Valid) {
            Succeeded = false;
            ErrorText = plan.ErrorText;
            return false;
          }
        }
        break;
      }
      case plsFireWallPassword:
        if (!fireWallUserAnswered3) break;
        SendLine(step.Command);
        Succeeded = GetReply(true) == 2;
        if (!Succeeded) return false;
        break;
      case plsSpecialCommand:
        SendLine(step.Command);
        Succeeded = GetReply(true) == 2;
        if (!Succeeded) return false;
        break;
      case plsUser:
        SendLine(step.Command);
        // The reply to this command is left unread on purpose: LogIn sees the flag and takes it as
        // the answer to USER.
        ProxyUserSent = true;
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// TFTPDisconnectTransaction

void TFTPDisconnectTransaction::Execute() {
  Succeeded = true;
  if (!IsLoggedIn()) return;
  SendLine("QUIT");
  FlushReplies();
  // Servers close the connection after their goodbye: that is the end asked
  // for, not a failure of the exchange.
  Succeeded = true;
  // Just this one bit is cleared; other flags set during the exchange stay.
  Flags &= static_cast<TTransactionFlags>(~tfConnectionReset);
  ErrorText.clear();
}

}  // namespace ferlo
