#include "ftp/ftp_connection.h"

#include <mutex>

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
  TServerHold server = HoldServer();
  if (!server) return false;
  connecting_.store(true);
  transferMode_.store(tmAuto);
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

void TFTPConnection::DropControlConnection() {
  transferMode_.store(tmAuto);
  loggedIn_.store(false);
  currentFolder_.clear();
  TSocketConnection::Disconnect();
}

}  // namespace ferlo
