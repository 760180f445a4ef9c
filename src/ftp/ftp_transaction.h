// FTP command exchanges: the base of every FTP transaction with its reply
// reader, and the transactions of a connection's life (log-in, QUIT).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "ftp/ftp_reply.h"
#include "net/transaction.h"
#include "rtl/string_list.h"
#include "storage/site_information.h"

namespace ferlo {

// What a name or path holding CR, LF or NUL gets instead of being sent.
inline constexpr const char* LineBreakRefusedText = "The file name holds a line break and cannot be sent";

class TFTPConnection;
class TFTPServer;
class TFireWallOptions;
class TProxyItem;

class TFTPTransaction : public TTransaction {
  FERLO_CLASS(TFTPTransaction, TTransaction)
 public:
  explicit TFTPTransaction(TSocketConnection* connection);
  ~TFTPTransaction() override;

  void Initialize() override;
  void Finalize() override;
  // Counts the command as waiting for its final reply. A line holding CR, LF
  // or NUL is never sent: the transaction stops with LineBreakRefusedText.
  bool SendLine(const std::string& line) override;
  // False, with the transaction stopped and LineBreakRefusedText, when the
  // text holds CR, LF or NUL.
  bool CommandLineAllowed(const std::string& text);

  // Reads one complete reply; answers its class (1 to 5), or 0 when no
  // complete reply could be read (nothing there without block, a close, an
  // abort, a reply beyond the parser's limits).
  int32_t GetReply(bool block);
  // Reads the final replies still owed while logged in.
  void FlushReplies();
  bool IsLoggedIn();
  // The last reply said the command is not known (500, 501, 502).
  bool IsCommandUnrecognized() const { return ReplyCode == 500 || ReplyCode == 501 || ReplyCode == 502; }
  // Records the feature as unsupported by the site when the last reply was
  // one of those; answers whether it was.
  bool LearnUnsupported(TUnsupportedFeature feature);
  void SendAbort();
  TSiteInformation* SiteInfo() const;
  TFTPConnection* FTPConnection() const;

  // The server path of name in folder: name unchanged when the site uses
  // relative paths or no folder is given; otherwise the site's prefix, the
  // folder's path with separators, the name and the suffix, quoted when the
  // site quotes paths.
  std::string ServerPath(const std::string& folder, const std::string& name) const;
  // Changes to Folder first (ChangeFolder: CWD, then PWD) when the site uses
  // relative paths and the connection stands elsewhere.
  bool EnterFolder();
  // Marks the tree's folder of the path: its listing is out of date, and,
  // with changed, a file was written into it. Nothing for an empty path.
  void MarkFolder(const std::string& path, bool changed = false);
  // An unsuccessful end: the reply's text unless a stop (a close, an abort)
  // left its own reason.
  void FailWithReply(int32_t replyClass);
  TFTPServer* FTPServer() const;
  // The server folder the transaction works in (a path); empty for none.
  std::string Folder;

  TStringList& CollectedReplies();
  bool HasCollectedReplies() const { return collectedReplies_ != nullptr; }
  void FreeCollectedReplies() { collectedReplies_.reset(); }

  int32_t PendingReplies = 0;
  std::string LastLine;
  int32_t ReplyCode = 0;

 private:
  std::unique_ptr<TStringList> collectedReplies_;
  TFTPReplyParser parser_;
};

class TFTPConnectTransaction : public TFTPTransaction {
  FERLO_CLASS(TFTPConnectTransaction, TFTPTransaction)
 public:
  using TFTPTransaction::TFTPTransaction;
  void Execute() override;

  std::string AccountEntered;
  std::string PasswordEntered;
  bool ProxyUserSent = false;

 private:
  void LogIn(TSiteInformation& site);
  bool ProxyLogin(TSiteInformation& site, TFireWallOptions& fireWall, const TProxyItem& proxy);
  // Runs the prompt in the main thread; false (text empty) when nothing was entered.
  bool Prompt(const std::string& caption, const std::string& prompt, std::string& entered);
  void DetectServerType(TSiteInformation& site);
  // AUTH TLS and the handshake, as the site's FTPSecurity asks; false ends the log-in.
  bool SecureControlConnection(TSiteInformation& site);
  // PBSZ 0 and PROT P after a log-in over TLS; false ends the log-in.
  bool ProtectData(TSiteInformation& site);
  void RunInitialCommand(TSiteInformation& site);
  // A value that would end the command line and start another is never sent.
  bool CheckArgument(const std::string& value, const char* what);
};

class TFTPDisconnectTransaction : public TFTPTransaction {
  FERLO_CLASS(TFTPDisconnectTransaction, TFTPTransaction)
 public:
  using TFTPTransaction::TFTPTransaction;
  void Execute() override;
};

}  // namespace ferlo
