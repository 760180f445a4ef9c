#include "ftp/ftp_connection.h"

#include <mutex>

#include "ftp/folder.h"
#include "ftp/ftp_commands.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transaction.h"
#include "net/internet_server.h"
#include "platform/hooks.h"
#include "rtl/debug_log.h"
#include "storage/site_information.h"

namespace ferlo {

namespace {
std::mutex g_promptLock;
TFTPPromptHook g_promptHook;
}  // namespace

TFTPPromptHook SetFTPPromptHook(TFTPPromptHook hook) {
  std::lock_guard<std::mutex> g(g_promptLock);
  TFTPPromptHook old = std::move(g_promptHook);
  g_promptHook = std::move(hook);
  return old;
}

TFTPPromptHook FTPPromptHook() {
  std::lock_guard<std::mutex> g(g_promptLock);
  return g_promptHook;
}

TFTPConnection::TFTPConnection(TInternetServer* server) : TSocketConnection(server) {}

TFTPConnection::~TFTPConnection() = default;

bool TFTPConnection::GetConnected() { return Connected() && loggedIn_.load(); }

bool TFTPConnection::Connect() {
  // A close by the server must be seen before deciding that we are logged in.
  HandleSocketEvents();
  if (connecting_.load() || GetConnected()) return true;
  // Saying goodbye to a connection the server has just closed must not log
  // in again only to send QUIT.
  if (quitting_) return false;
  TServerHold server = HoldServer();
  if (!server) return false;
  connecting_.store(true);
  transferMode_.store(tmAuto);
  dataProtected_.store(false);
  try {
    server->ManageTransaction(TTransaction::Create<TFTPConnectTransaction>(this));
  } catch (...) {
    connecting_.store(false);
    throw;
  }
  connecting_.store(false);
  const bool ok = LastSucceeded() && HasServer() && GetConnected();
  if (ok) {
    UpdateStatistics();
    TSiteInformation* site = server->GetSiteInformation();
    if (site && site->SoundEventsEnabled) {
      TSoundEventsOptions& sounds = GlobalOptions().SoundEventsOptions();
      sounds.PlaySound(sounds.ConnectionSuccess, false);
    }
  } else if (Connected()) {
    // The dialogue stopped somewhere in the log-in; the next attempt must
    // start again with a greeting, so the half-done session goes.
    DropControlConnection();
  }
  return ok;
}

void TFTPConnection::DoConnected() {}

void TFTPConnection::Disconnect() {
  // Only a logged-in connection says goodbye, and only from the thread that
  // may run transactions on it: a QUIT must never start a log-in.
  if (!quitting_ && GetConnected() && (!Transaction() || OwnTransaction())) {
    TServerHold server = HoldServer();
    TSiteClassInformation* info = server ? server->SiteInformation() : nullptr;
    if (server && info && server->GetSiteInformation() && info->DisconnectWithQUIT()) {
      quitting_ = true;
      try {
        server->ManageTransaction(TTransaction::Create<TFTPDisconnectTransaction>(this));
      } catch (...) {
        DebugLogText("TFTPConnection.Disconnect: QUIT failed", 2);
      }
      quitting_ = false;
    }
  }
  DropControlConnection();
}

bool TFTPConnection::ChangeFolder(const std::string& path) {
  TServerHold server = HoldServer();
  if (!server) return false;
  server->ManageTransaction(TTransaction::Create<TFTPSetWorkingFolderTransaction>(this, path, false));
  // A server known not to answer PWD has had its say in the CWD reply; asking
  // anyway would fail a change that worked.
  TSiteInformation* site = server->GetSiteInformation();
  if (LastSucceeded() && !(site && site->Unsupported(ufPWD)))
    server->ManageTransaction(TTransaction::Create<TFTPGetWorkingFolderTransaction>(this));
  return LastSucceeded();
}

void TFTPConnection::AdoptWorkingFolder(const std::string& text) {
  TServerHold hold = HoldServer();
  auto* server = dynamic_cast<TFTPServer*>(hold.get());
  TSiteInformation* site = server ? server->GetSiteInformation() : nullptr;
  if (!site) return;
  std::string path = text;
  const TServerType type = site->ServerType();
  const size_t bracket = text.find(":[");
  if (bracket != std::string::npos && (type == stVMSMultiNet || type == stVMS_UCX)) {
    site->PathPrefix = text.substr(0, bracket + 2);
    std::string rest = text.substr(bracket + 2);
    if (!rest.empty()) rest.pop_back();  // the closing bracket
    path = "." + rest;
  } else if (site->PathSeparator == '/' && text.find('/') == std::string::npos &&
             text.find('\\') != std::string::npos) {
    site->PathSeparator = '\\';
  }
  std::lock_guard<std::recursive_mutex> g(server->TreeLock());
  TFolder* folder = server->FindFolder(path, true);
  SetCurrentFolder(folder ? folder->Path() : std::string());
}

void TFTPConnection::DropControlConnection() {
  transferMode_.store(tmAuto);
  loggedIn_.store(false);
  dataProtected_.store(false);
  currentFolder_.clear();
  TSocketConnection::Disconnect();
}

}  // namespace ferlo
