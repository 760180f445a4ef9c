#include "ftp/ftp_queue_operations.h"

#include "ftp/ftp_server.h"
#include "net/transaction.h"

namespace ferlo {

namespace {

TFTPServer* FTP(TInternetServer& s) { return dynamic_cast<TFTPServer*>(&s); }

// A side whose server is not an FTP server gets a failed outcome, not a crash.
bool Refuse(TInternetServer& s, TSocketConnection* c) {
  if (FTP(s)) return false;
  if (c) c->SetLastOutcome(false, tfFatal, "The server is not an FTP server");
  return true;
}

}  // namespace

TQueueFTPOperations FTPQueueOperations() {
  TQueueFTPOperations o;
  o.Owns = [](TInternetServer& s) { return FTP(s) != nullptr; };
  o.Download = [](TInternetServer& s, TSocketConnection* c, TTransferQueueItem* i) {
    if (!Refuse(s, c)) FTP(s)->Download(c, i);
  };
  o.Upload = [](TInternetServer& s, TSocketConnection* c, TTransferQueueItem* i) {
    if (!Refuse(s, c)) FTP(s)->Upload(c, i);
  };
  o.CreateFolder = [](TInternetServer& s, TSocketConnection* c, const std::string& f, const std::string& n) {
    if (!Refuse(s, c)) FTP(s)->CreateFolder(c, f, n);
  };
  o.DeleteFile = [](TInternetServer& s, TSocketConnection* c, const std::string& f, const std::string& n) {
    if (!Refuse(s, c)) FTP(s)->DeleteFile(c, f, n);
  };
  o.RemoveFolder = [](TInternetServer& s, TSocketConnection* c, const std::string& f, const std::string& n) {
    if (!Refuse(s, c)) FTP(s)->RemoveFolder(c, f, n);
  };
  o.Rename = [](TInternetServer& s, TSocketConnection* c, const std::string& of, const std::string& on,
                const std::string& nf, const std::string& nn) {
    if (!Refuse(s, c)) FTP(s)->Rename(c, of, on, nf, nn);
  };
  o.SetAttributes = [](TInternetServer& s, TSocketConnection* c, const std::string& f, TItemAttributes a,
                       const std::string& n) {
    if (!Refuse(s, c)) FTP(s)->SetAttributes(c, f, a, n);
  };
  o.CustomCommand = [](TInternetServer& s, TSocketConnection* c, const std::string& f, TTransferQueueItem* i,
                       const std::string& command) {
    if (!Refuse(s, c)) FTP(s)->CustomCommand(c, f, i, command);
  };
  o.SetWorkingFolder = [](TInternetServer& s, TSocketConnection* c, const std::string& path) {
    if (!Refuse(s, c)) FTP(s)->SetWorkingFolder(c, path, false);
  };
  o.ListFolder = [](TInternetServer& s, TSocketConnection* c, TTransferQueueItem* i, uint8_t side) {
    if (!Refuse(s, c)) FTP(s)->ListFolder(c, i, side);
  };
  return o;
}

}  // namespace ferlo
