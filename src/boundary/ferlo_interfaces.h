// The interfaces handed to the host, slot for slot. Host and library are built
// from this one declaration.
#pragma once
#include <cstdint>

#include "rtl/interfaces.h"
#include "rtl/transfer_types.h"

namespace ferlo {

class TStream;
class TStringList;

inline constexpr TGUID IID_IFerloComponent = StringToGUID("1A728D87-ADF4-45AE-A0A2-E8F748217996");
inline constexpr TGUID IID_IFerloBaseTransfer = StringToGUID("20159C17-5035-4120-9656-5F2223CFA9DE");
inline constexpr TGUID IID_IFerloTransfer = StringToGUID("E674EA0E-ECE7-41B9-A9E9-FD63257F1D76");
inline constexpr TGUID IID_IFerloTransferDialogs = StringToGUID("F6B116CC-BAA9-4C4B-9791-71A1ADFE1614");
inline constexpr TGUID IID_IFerloLinkChecker = StringToGUID("8C51E136-4218-49B1-82BC-B8E4069299A1");
inline constexpr TGUID IID_IFerloTransferOptions = StringToGUID("6F1D2B84-93C7-4E0A-B5D2-7C4E19A3F062");

class IFerloComponent : public IUnknown {
 public:
  virtual bool IsBusy() = 0;
  virtual int32_t GetTimeOut() = 0;
  virtual void SetTimeOut(int32_t value) = 0;
  virtual bool Cancel() = 0;

 protected:
  ~IFerloComponent() = default;
};

class IFerloBaseTransfer : public IFerloComponent {
 public:
  virtual void SetQueueResolving(TQueueResolving value) = 0;

 protected:
  ~IFerloBaseTransfer() = default;
};

// Texts are null-terminated and the caller's; true is success. A stream given
// to the library is the library's from then on.
class IFerloTransfer : public IFerloBaseTransfer {
 public:
  virtual bool IsPaused() = 0;
  virtual bool DownloadFile(const char* localFile, const char* url, const char* refererURL) = 0;
  virtual bool DownloadToStream(const char* url, const char* refererURL, TStream* stream) = 0;
  virtual bool UploadFile(const char* localFile, const char* url) = 0;
  virtual bool UploadFromStream(const char* url, TStream* stream) = 0;
  virtual bool Pause() = 0;
  virtual bool Resume() = 0;

 protected:
  ~IFerloTransfer() = default;
};

// One entry of a listed server folder; the texts are valid during the call only.
struct TListedFolderEntry {
  const char* Name = nullptr;
  const char* Owner = nullptr;
  const char* Group = nullptr;
  uint16_t Attributes = 0;  // the listing's item attributes
  double Date = 0;          // days since 1899-12-30, the server's local time
  int64_t Size = 0;
};
// The answer to ListFolder, in the host's thread: the folder's server path and
// its entries, or failed with the reason in status.
using TFolderListedProc = void (*)(void* data, bool succeeded, const char* folder, const char* status,
                                   const TListedFolderEntry* entries, int32_t count);

// What a transfer object's host may say beyond a URL, and folder listings
// through the site's queue. Settings hold for the transfers that follow.
class IFerloTransferOptions : public IUnknown {
 public:
  // A stored site profile used instead of the URL's server and log-in (the
  // URL, or a bare path, then names only the file); empty for the URL's.
  // False, changing nothing, when no such file exists.
  virtual bool SetSitePath(const char* sitePath) = 0;
  // One of the site's settings by its stored name ("UsePassiveMode" "False",
  // "MaxDownloadSpeedInBPS" "1000", "FTPSecurity" "fsRequired"), set with
  // its override flag on the site in use and on every site bound later. A
  // stored profile gets its own values back when it is let go. False for an
  // unknown name or a value that does not fit.
  virtual bool SetSiteProperty(const char* name, const char* value) = 0;
  // Downloads continue a local file that exists instead of replacing it.
  virtual void SetResumeDownloads(bool resume) = 0;
  // Server certificates (https, FTP over TLS) are checked, the default, or not.
  virtual void SetVerifyCertificates(bool verify) = 0;
  // Lists the URL's folder (a server path from the root, as the queue's sides
  // take it; "%2F" at its start means the same) through the site's queue, answered from the folder
  // cache while it is valid. True when the answer will come; false, with
  // nothing queued, for a URL that does not fit or while a transfer is current.
  virtual bool ListFolder(const char* url, TFolderListedProc proc, void* data) = 0;
  // An upload continues after what the server's file holds (asked with SIZE)
  // when that is a start of the local file; a complete one is left alone.
  virtual void SetResumeUploads(bool resume) = 0;
  // The representation type for the transfers that follow, on the site in
  // use and on every site bound later, never stored: 0 follows the library's
  // options, then TTransferMode's order (1 ASCII, 2 binary, 3 EBCDIC, 4 local).
  // False for a value outside that range.
  virtual bool SetTransferMode(int32_t mode) = 0;

 protected:
  ~IFerloTransferOptions() = default;
};

// True when the dialog ended with OK.
class IFerloTransferDialogs : public IFerloBaseTransfer {
 public:
  virtual bool OpenFromServerURL(const char* url, bool singleSelect, bool hideDestination,
                                 const char* destinationFolder) = 0;
  virtual bool OpenFromServerSite(const char* sitePath, bool singleSelect, bool hideDestination,
                                  const char* destinationFolder) = 0;
  virtual bool SaveToServerURL(const char* url, bool fixedName, TStringList* files) = 0;
  virtual bool SaveToServerSite(const char* sitePath, bool fixedName, TStringList* files) = 0;

 protected:
  ~IFerloTransferDialogs() = default;
};

class IFerloLinkChecker : public IFerloComponent {
 public:
  virtual int32_t GetMaxActiveCount() = 0;
  virtual bool IsPaused() = 0;
  virtual void SetMaxActiveCount(int32_t value) = 0;
  virtual bool CheckURL(const char* url, void* data, int32_t attempts, int32_t timeOut) = 0;
  virtual bool RemoveURL(const char* url) = 0;
  virtual bool Pause() = 0;
  virtual bool Resume() = 0;

 protected:
  ~IFerloLinkChecker() = default;
};

}  // namespace ferlo
