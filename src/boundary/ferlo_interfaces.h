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
