// FTP file transfers: the base of every transaction that opens a data
// connection (representation type, passive and active data connections,
// restart offsets, the transfer, ABOR on abort, time stamps after an upload)
// and the two file transfers, RETR and STOR.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "ftp/ftp_transaction.h"
#include "net/transfer_socket.h"
#include "storage/global_options.h"

namespace ferlo {

class TStream;
class TTransferQueueItem;

// Reads the six groups of a 227 reply. Parsing starts at the control peer's
// address in comma form when the text holds it (controlPeer in network
// order, 0 when unknown), else two characters after the first " (". False
// when there is no start, fewer than six groups, or the port is 0 or above
// 65535. address is in network order.
bool ParsePassiveText(const std::string& text, uint32_t controlPeer, uint32_t& address, int32_t& port);
// As ParsePassiveText, stricter: every one of the six groups must be a number
// from 0 to 255 and the port above 0. For a reply whose port is handed to
// another server.
bool ParsePassivePort(const std::string& text, uint32_t controlPeer, uint32_t& address, int32_t& port);
// The number ending just before the last " bytes)" (any letter case) within
// the last 260 characters of a reply line; 0 when there is none or when it
// has more digits than a 64-bit size can hold.
int64_t AnnouncedTransferSize(const std::string& lastLine);
// The text of a reply line for ErrorText: from its fifth character on, blanks
// trimmed, trailing full stops removed.
std::string ReplyErrorText(const std::string& lastLine);
// The PORT argument for an IPv4 address (network order) and a port.
std::string PortCommand(uint32_t address, int32_t port);
// The port of a 229 reply ("(|||port|)", any delimiter of ASCII 33 to 126);
// false without one or for a port of 0 or above 65535.
bool ParseExtendedPassiveText(const std::string& text, int32_t& port);
// "EPRT |1|a.b.c.d|port|" or "EPRT |2|v6-address|port|".
std::string ExtendedPortCommand(const platform::TNetAddress& address, int32_t port);

class TFTPTransferTransaction : public TFTPTransaction {
  FERLO_CLASS(TFTPTransferTransaction, TFTPTransaction)
 public:
  // folder: the server side's folder (the item's source folder for a
  // download, its destination folder for an upload).
  TFTPTransferTransaction(TSocketConnection* connection, TTransferQueueItem* item, const std::string& folder);
  ~TFTPTransferTransaction() override;

  void Finalize() override;
  // Forwards the data socket's reports to the queue item with StartOffset.
  void DoProgress(TProgressStage stage, int64_t totalSize, int64_t position) override;
  // Also sends ABOR while data is being received.
  void Abort() override;

  // Data flows from the server to this program.
  virtual bool IsDownload();
  virtual TTransferMode GetTransferMode();

  // One complete data transfer for the command text (which must not hold CR,
  // LF or NUL); the outcome is Succeeded, Flags, ErrorText, BytesTransferred.
  void DoTransfer(const std::string& command, int64_t restartOffset);
  void SetTransferType();
  bool UsePassive();
  void DisablePassive();
  // Fills DataAddress from the text; clears Succeeded when it cannot.
  void ParsePassiveReply(const std::string& text);
  // A listening socket announced with PORT; INVALID_SOCKET on failure.
  platform::SOCKET OpenActivePort();
  // EPRT on the control connection's IPv6 address.
  platform::SOCKET OpenExtendedActivePort();
  int64_t ExpectedSize();
  void PostTransfer();
  void SuspendAbort();
  void ResumeAbort();
  // SuspendAbort for the length of a scope, ResumeAbort however it ends: a
  // reply or an ABOR exchange that must run whole even while an abort is due.
  class TAbortSuspension {
   public:
    explicit TAbortSuspension(TFTPTransferTransaction& t) : t_(t) { t_.SuspendAbort(); }
    ~TAbortSuspension() { t_.ResumeAbort(); }
    TAbortSuspension(const TAbortSuspension&) = delete;
    TAbortSuspension& operator=(const TAbortSuspension&) = delete;

   private:
    TFTPTransferTransaction& t_;
  };

  int64_t BytesTransferred = 0;
  bool SavedAborted = false;
  bool DataTransferred = false;
  TTransferQueueItem* QueueItem = nullptr;  // not owned
  int64_t StartOffset = 0;
  TStream* Stream = nullptr;  // owned when OwnsStream
  bool OwnsStream = false;
  bool SendAborOnAbort = false;
  bool AbortInProgress = false;
  TDataAddress DataAddress;

 protected:
  // The data socket for this transfer (download or upload by IsDownload).
  virtual std::unique_ptr<TTransferSocket> CreateDataSocket();
  void FreeStream();

 private:
  // Terminated as it was before SuspendAbort (a time-out stays a time-out).
  bool savedTerminated_ = false;
  // Active mode: the data socket owns the listening socket once it ran.
  bool listenerHandedOver_ = false;
};

class TFTPFileTransferTransaction : public TFTPTransferTransaction {
  FERLO_CLASS(TFTPFileTransferTransaction, TFTPTransferTransaction)
 public:
  using TFTPTransferTransaction::TFTPTransferTransaction;

 protected:
  // RETR into the destination's stream or file, or STOR from the source's,
  // then the site's statistics.
  void TransferFile(bool download);
  // The size of a file in the folder as SIZE answers it in binary mode, or -1.
  int64_t ServerFileSize(const std::string& name);
};

class TFTPDownloadTransaction : public TFTPFileTransferTransaction {
  FERLO_CLASS(TFTPDownloadTransaction, TFTPFileTransferTransaction)
 public:
  using TFTPFileTransferTransaction::TFTPFileTransferTransaction;
  bool IsDownload() override { return true; }
  void Execute() override;
};

class TFTPUploadTransaction : public TFTPFileTransferTransaction {
  FERLO_CLASS(TFTPUploadTransaction, TFTPFileTransferTransaction)
 public:
  using TFTPFileTransferTransaction::TFTPFileTransferTransaction;
  void Execute() override;
};

}  // namespace ferlo
