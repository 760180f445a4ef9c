// Listing a server folder: change to it, ask where we are, list it over a
// data connection in ASCII when the cache is not good enough, store the raw
// listing in the site's cache and hand the folder to the waiting views.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "ftp/ftp_transfer.h"

namespace ferlo {

class TFolder;

// The path of a 257 reply's text: between the first pair of double quotes, a
// doubled quote standing for one; empty without a quote.
std::string QuotedReplyPath(const std::string& text);

class TFTPListFolderTransaction : public TFTPTransferTransaction {
  FERLO_CLASS(TFTPListFolderTransaction, TFTPTransferTransaction)
 public:
  // side 0: the folder is the item's source; 1: its destination.
  TFTPListFolderTransaction(TSocketConnection* connection, uint8_t side, TTransferQueueItem* item);

  bool IsDownload() override { return true; }
  TTransferMode GetTransferMode() override { return tmASCII; }
  void Execute() override;

  uint8_t Side = 0;
  // The folder the listing went to (none when there was nothing to list).
  TFolder* ResultFolder = nullptr;
  // Called when the server refused to change to the folder asked for (what
  // is listed then is the folder the connection stands in).
  std::function<void()> OnFolderChangeFailed;

 private:
  // CWD (or CDUP), with the X-forms for servers that know only those.
  bool SetWorkingFolder(const std::string& path, bool up);
  // PWD; on success the connection stands in the folder it names.
  bool GetWorkingFolder();
};

}  // namespace ferlo
