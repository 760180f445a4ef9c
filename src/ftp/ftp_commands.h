// FTP commands without a data connection: the working folder (PWD, CWD,
// CDUP), creating and removing folders, deleting, renaming and changing
// permissions. Each marks the folders of the tree whose listing it changed.
#pragma once
#include <string>

#include "ftp/ftp_transaction.h"
#include "queue/item_attributes.h"

namespace ferlo {

class TFolder;

// A verb with one argument: the retry with the X-form of the verb for
// servers that know only that one.
class TFTPFolderTransaction : public TFTPTransaction {
  FERLO_CLASS(TFTPFolderTransaction, TFTPTransaction)
 public:
  TFTPFolderTransaction(TSocketConnection* connection, const std::string& folder, const std::string& name);
  void Execute() override;

  virtual std::string GetCommand() { return std::string(); }
  // After a successful reply; the path obtained is the one asked for.
  virtual void AfterSuccess() { ResultPath = Name; }

  std::string Name;
  std::string ResultPath;
};

class TFTPGetWorkingFolderTransaction : public TFTPFolderTransaction {
  FERLO_CLASS(TFTPGetWorkingFolderTransaction, TFTPFolderTransaction)
 public:
  explicit TFTPGetWorkingFolderTransaction(TSocketConnection* connection);
  std::string GetCommand() override { return "PWD"; }
  void AfterSuccess() override;
};

class TFTPSetWorkingFolderTransaction : public TFTPFolderTransaction {
  FERLO_CLASS(TFTPSetWorkingFolderTransaction, TFTPFolderTransaction)
 public:
  // The path loses its trailing separators (the separator alone stays).
  TFTPSetWorkingFolderTransaction(TSocketConnection* connection, const std::string& path, bool up);
  void Execute() override;
  std::string GetCommand() override { return "CWD"; }
  void AfterSuccess() override;

  bool Up = false;
};

class TFTPCreateFolderTransaction : public TFTPFolderTransaction {
  FERLO_CLASS(TFTPCreateFolderTransaction, TFTPFolderTransaction)
 public:
  using TFTPFolderTransaction::TFTPFolderTransaction;
  void Execute() override;
  std::string GetCommand() override { return "MKD"; }
};

class TFTPRemoveFolderTransaction : public TFTPFolderTransaction {
  FERLO_CLASS(TFTPRemoveFolderTransaction, TFTPFolderTransaction)
 public:
  using TFTPFolderTransaction::TFTPFolderTransaction;
  void Execute() override;
  std::string GetCommand() override { return "RMD"; }
};

class TFTPDeleteTransaction : public TFTPTransaction {
  FERLO_CLASS(TFTPDeleteTransaction, TFTPTransaction)
 public:
  TFTPDeleteTransaction(TSocketConnection* connection, const std::string& folder, const std::string& name);
  void Execute() override;

  std::string Name;
};

class TFTPRenameTransaction : public TFTPTransaction {
  FERLO_CLASS(TFTPRenameTransaction, TFTPTransaction)
 public:
  TFTPRenameTransaction(TSocketConnection* connection, const std::string& oldFolder, const std::string& oldName,
                        const std::string& newFolder, const std::string& newName);
  ~TFTPRenameTransaction() override;
  void Execute() override;
  // A destroyed NewFolder is let go.
  void FolderNotification(TFolder* folder, int kind);

  std::string OldName;
  TFolder* NewFolder = nullptr;  // subscribed to, not owned
  std::string NewFolderPath;
  std::string NewName;

 private:
  void SetNewFolder(TFolder* folder);
};

class TFTPSetAttributesTransaction : public TFTPTransaction {
  FERLO_CLASS(TFTPSetAttributesTransaction, TFTPTransaction)
 public:
  TFTPSetAttributesTransaction(TSocketConnection* connection, const std::string& folder, TItemAttributes attributes,
                               const std::string& name);
  void Execute() override;

  std::string Name;
  TItemAttributes Attributes = 0;
};

}  // namespace ferlo
