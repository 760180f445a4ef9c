// One FTP control connection. Connecting means logging in: every transaction
// run through the server calls Connect first, so an operation on a connection
// that is not logged in logs in before it runs.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "net/socket_connection.h"
#include "storage/global_options.h"

namespace ferlo {

class TInternetServer;

// Asks the user for a missing password or account: caption, prompt and the
// text (the last one typed on entry). False when the user cancels. Runs in
// the main thread; without a hook nothing is asked and the answer is empty.
using TFTPPromptHook = std::function<bool(const std::string& caption, const std::string& prompt, std::string& value)>;
// Returns the previous hook.
TFTPPromptHook SetFTPPromptHook(TFTPPromptHook hook);
// The installed hook, or an empty one.
TFTPPromptHook FTPPromptHook();

class TFTPConnection : public TSocketConnection {
  FERLO_CLASS(TFTPConnection, TSocketConnection)
 public:
  explicit TFTPConnection(TInternetServer* server);
  ~TFTPConnection() override;

  // Connected and logged in.
  bool GetConnected() override;
  // Logs in unless logged in already or logging in (nested transactions of a log-in).
  bool Connect() override;
  // Statistics are updated after a successful log-in instead.
  void DoConnected() override;
  // QUIT first when the site asks for it and the connection is logged in.
  void Disconnect() override;

  // Closes the control connection without a QUIT: the dialogue cannot go on
  // (a failed log-in, a reply that broke its limits).
  void DropControlConnection();

  bool Connecting() const { return connecting_.load(); }
  bool LoggedIn() const { return loggedIn_.load(); }
  void SetLoggedIn(bool value) { loggedIn_.store(value); }
  TTransferMode TransferMode() const { return transferMode_.load(); }
  void SetTransferMode(TTransferMode value) { transferMode_.store(value); }
  // The server agreed to PROT P: every data connection speaks TLS.
  bool DataProtected() const { return dataProtected_.load(); }
  void SetDataProtected(bool value) { dataProtected_.store(value); }
  // The server folder the connection stands in (the folder tree's path of
  // it); empty when not known.
  const std::string& CurrentFolder() const { return currentFolder_; }
  void SetCurrentFolder(const std::string& path) { currentFolder_ = path; }
  // CWD to the path, then PWD; answers LastSucceeded.
  bool ChangeFolder(const std::string& path);
  // Makes the folder a PWD or CWD reply named the current one; learns the
  // VMS prefix and a backslash separator from it.
  void AdoptWorkingFolder(const std::string& text);
  int32_t LastReplyCode() const { return lastReplyCode_.load(); }
  void SetLastReplyCode(int32_t value) { lastReplyCode_.store(value); }

 private:
  std::atomic<bool> connecting_{false};
  std::atomic<TTransferMode> transferMode_{tmAuto};
  std::atomic<int32_t> lastReplyCode_{0};
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> dataProtected_{false};
  bool quitting_ = false;
  std::string currentFolder_;  // only the processing thread uses it
};

}  // namespace ferlo
