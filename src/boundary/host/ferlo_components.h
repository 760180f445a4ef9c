// The host components' classes, declared once for the host and the library.
// The library recognises a host's component by these class names, reads its
// fields through this declaration and calls the handlers stored in it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "boundary/ferlo_interfaces.h"
#include "rtl/component.h"
#include "rtl/exceptions.h"
#include "rtl/transfer_types.h"

namespace ferlo {

class TStream;
class TFerloBaseTransfer;
class TFerloTransferDialogs;
class TFerloLinkChecker;

// One side of a queue item as an event sees it. The texts are valid during
// the call only; a handler may change Stream (null takes the stream over).
struct TTransferItemSide {
  TSiteType SiteType = stNone;
  const char* Folder = nullptr;
  const char* Name = nullptr;
  TStream* Stream = nullptr;
  const char* URL = nullptr;
  int64_t Size = 0;
  double Date = 0;  // days since 1899-12-30, local time
};

struct TTransferItem {
  TTransferItemSide Source;       // all zero without a source side
  TTransferItemSide Destination;  // all zero without a destination side
  int32_t PercentDone = 0;
  bool Completed = false;
  bool Failed = false;
  bool Aborted = false;
  const char* Status = nullptr;
};

struct TQueueProgressInfo {
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  int32_t FilesDone = 0;
  int32_t FilesTotal = 0;
  int32_t TransferRate = 0;  // bytes per second
  int32_t ElapsedSeconds = 0;
  int32_t RemainingSeconds = -1;  // -1: unknown
};

// Events: an empty handler is not assigned.
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TTransferLogInfoEvent =
    std::function<void(TFerloBaseTransfer* Sender, const std::string& Information, TLogInfoType LogInfoType)>;
using TTransferProgressEvent =
    std::function<void(TFerloBaseTransfer* Sender, TProgressStage Stage, TTransferItem& Item)>;
using TQueueProgressEvent = std::function<void(TFerloBaseTransfer* Sender, const TQueueProgressInfo& Info)>;
using TURLChangedEvent = std::function<void(TFerloTransferDialogs* Sender, const char* NewURL)>;
using TURLCheckingEvent =
    std::function<void(TFerloLinkChecker* Sender, const std::string& URL, void* Data, int32_t AttemptCount)>;
using TURLCheckedEvent = std::function<void(TFerloLinkChecker* Sender, const std::string& URL, const std::string& Log,
                                            void* Data, TTestResponse Response, uint32_t ResponseTime)>;
using TURLCheckLogInfoEvent = std::function<void(TFerloLinkChecker* Sender, const std::string& URL,
                                                 const std::string& Information, void* Data, TLogInfoType LogInfoType)>;

// What the library's windows need from the host's message loop. The library's
// windows and their queue live in the library; the library hands the pump of
// the host thread's queue to the host's application object, and the host's
// loop drives it: directly (ProcessMessages, WaitMessage) or by watching Fd.
struct TFerloMessagePump {
  int (*ProcessMessages)() = nullptr;
  bool (*WaitMessage)(uint32_t timeoutMs) = nullptr;
  int Fd = -1;
  // The library's shut-down, which the host runs before it frees the library:
  // the loader keeps the library mapped while threads hold its thread-local
  // state and would run it only at exit, after the library's own statics went.
  void (*Unload)() = nullptr;
};

// The host's application object, handed to the library when it is loaded.
class TFerloApplication : public TObject {
  FERLO_CLASS(TFerloApplication, TObject)
 public:
  // Called by the library, in the host's thread.
  virtual void SetMessagePump(const TFerloMessagePump& pump);
  // Delivers what waits for the host's thread; the number of messages handled.
  int ProcessMessages();
  // Blocks until a message waits or timeoutMs passes; true when one waits.
  // Without a loaded library it just waits.
  bool WaitMessage(uint32_t timeoutMs);
  // Readable while messages wait; -1 without a loaded library.
  int MessageFd() const { return pump_.Fd; }
  const TFerloMessagePump& Pump() const { return pump_; }

 private:
  TFerloMessagePump pump_;
};

// The application object of this module.
TFerloApplication& Application();

class TFerloComponent : public TComponent {
  FERLO_CLASS(TFerloComponent, TComponent)
 public:
  explicit TFerloComponent(TComponent* owner = nullptr);
  ~TFerloComponent() override;

  IFerloComponent* ComponentIntf() const { return componentIntf_; }
  // Loads the library on first need and asks it for the interface object;
  // a failure ends the call with EAbort and leaves no interface object.
  void EnsureInterface();
  void ReleaseInterface();
  bool Cancel();

 protected:
  // The interface converted to I, or EAbort when the object does not answer it.
  template <class I>
  I* Typed(const TGUID& iid) {
    EnsureInterface();
    void* p = nullptr;
    if (componentIntf_->QueryInterface(iid, &p) != S_OK || !p) Abort();
    I* typed = static_cast<I*>(p);
    typed->Release();  // the component's own reference keeps it alive
    return typed;
  }

 private:
  IFerloComponent* componentIntf_ = nullptr;  // the only reference
};

class TFerloBaseTransfer : public TFerloComponent {
  FERLO_CLASS(TFerloBaseTransfer, TFerloComponent)
 public:
  explicit TFerloBaseTransfer(TComponent* owner = nullptr) : TFerloComponent(owner) {}
  // The interface object goes while the handlers it may call are still here.
  ~TFerloBaseTransfer() override { ReleaseInterface(); }

  TQueueResolving QueueResolving() const { return queueResolving_; }
  void SetQueueResolving(TQueueResolving value);
  // Seconds.
  int32_t TimeOut() const { return timeOut_; }
  void SetTimeOut(int32_t value);
  // Runs in the thread that wrote the line, often a worker.
  const TTransferLogInfoEvent& OnLogInformation() const { return onLogInformation_; }
  void SetOnLogInformation(TTransferLogInfoEvent handler) { onLogInformation_ = std::move(handler); }
  const TTransferProgressEvent& OnProgress() const { return onProgress_; }
  void SetOnProgress(TTransferProgressEvent handler) { onProgress_ = std::move(handler); }
  const TNotifyEvent& OnQueueCompleted() const { return onQueueCompleted_; }
  void SetOnQueueCompleted(TNotifyEvent handler) { onQueueCompleted_ = std::move(handler); }
  const TQueueProgressEvent& OnQueueProgress() const { return onQueueProgress_; }
  // Also re-applies QueueResolving: its default follows this handler.
  void SetOnQueueProgress(TQueueProgressEvent handler);
  const TNotifyEvent& OnQueueStarting() const { return onQueueStarting_; }
  void SetOnQueueStarting(TNotifyEvent handler) { onQueueStarting_ = std::move(handler); }

  virtual bool IsBusy() = 0;

 protected:
  void ApplyQueueResolving();

 private:
  TQueueResolving queueResolving_ = qrDefault;
  int32_t timeOut_ = 30;
  TTransferLogInfoEvent onLogInformation_;
  TTransferProgressEvent onProgress_;
  TNotifyEvent onQueueCompleted_;
  TQueueProgressEvent onQueueProgress_;
  TNotifyEvent onQueueStarting_;
};

// Queued downloads and uploads, one at a time. Every operation loads the
// library on first need (EAbort when it cannot) and answers False for a
// transfer that cannot start.
class TFerloTransfer : public TFerloBaseTransfer {
  FERLO_CLASS(TFerloTransfer, TFerloBaseTransfer)
 public:
  explicit TFerloTransfer(TComponent* owner = nullptr) : TFerloBaseTransfer(owner) {}

  // The interface, with the component's time-out pushed.
  IFerloTransfer* TransferIntf();
  bool IsBusy() override;
  bool IsPaused();
  bool DownloadFile(const std::string& localFile, const std::string& url, const std::string& refererURL = "");
  // The stream (null: one made by the library) is the library's from now on;
  // the OnProgress record's Destination.Stream hands it back.
  bool DownloadToStream(const std::string& url, const std::string& refererURL, TStream* stream);
  bool UploadFile(const std::string& localFile, const std::string& url);
  bool UploadFromStream(const std::string& url, TStream* stream);
  bool Pause();
  bool Resume();

  // Beyond the URL; each holds for the transfers that follow.
  // A stored site profile instead of the URL's server and log-in (a URL or a
  // bare path then names the file on it); empty for the URL's. False when no
  // such profile exists.
  bool SetSitePath(const std::string& sitePath);
  // A site setting by its stored name, overridden on the site in use and on
  // every site bound later; false for an unknown name or a value that does not fit.
  bool SetSiteProperty(const std::string& name, const std::string& value);
  void SetResumeDownloads(bool resume);
  // An upload continues after what the server's file holds.
  void SetResumeUploads(bool resume);
  // 0 follows the library's options, 1 ASCII, 2 binary, 3 EBCDIC, 4 local;
  // never stored. False for another value.
  bool SetTransferMode(int32_t mode);
  // Server certificates are checked (the default) or taken unchecked.
  void SetVerifyCertificates(bool verify);
  // The answer to ListFolder, in this thread; the entries' texts are valid
  // during the call only.
  using TFolderListedEvent = std::function<void(bool succeeded, const std::string& folder, const std::string& status,
                                                const TListedFolderEntry* entries, int32_t count)>;
  // Lists a server folder through the site's queue (from the folder cache
  // while it is valid); false, with nothing queued, when it cannot start.
  bool ListFolder(const std::string& url, TFolderListedEvent handler);

 private:
  IFerloTransferOptions* OptionsIntf();
  static void FolderListed(void* data, bool succeeded, const char* folder, const char* status,
                           const TListedFolderEntry* entries, int32_t count);
  TFolderListedEvent onFolderListed_;
};

class TFerloTransferDialogs : public TFerloBaseTransfer {
  FERLO_CLASS(TFerloTransferDialogs, TFerloBaseTransfer)
 public:
  explicit TFerloTransferDialogs(TComponent* owner = nullptr) : TFerloBaseTransfer(owner) {}

  const TURLChangedEvent& OnURLChanged() const { return onURLChanged_; }
  void SetOnURLChanged(TURLChangedEvent handler) { onURLChanged_ = std::move(handler); }

  IFerloTransferDialogs* DialogsIntf();
  bool IsBusy() override;
  // Modal dialogs on the host's main thread; true when the user chose OK.
  // The transfers chosen run through the queue and report through the
  // events, as TFerloTransfer's do.
  bool OpenFromServerURL(const std::string& url, bool singleSelect, bool hideDestination,
                         const std::string& destinationFolder);
  bool OpenFromServerSite(const std::string& sitePath, bool singleSelect, bool hideDestination,
                          const std::string& destinationFolder);
  // Files: full local paths; an entry's object may be the host's stream.
  bool SaveToServerURL(const std::string& url, bool fixedName, TStringList* files);
  bool SaveToServerSite(const std::string& sitePath, bool fixedName, TStringList* files);

 private:
  TURLChangedEvent onURLChanged_;
};

class TFerloLinkChecker : public TFerloComponent {
  FERLO_CLASS(TFerloLinkChecker, TFerloComponent)
 public:
  explicit TFerloLinkChecker(TComponent* owner = nullptr) : TFerloComponent(owner) {}
  ~TFerloLinkChecker() override { ReleaseInterface(); }

  // URLs tested at the same time.
  int32_t MaxActiveCount() const { return maxActiveCount_; }
  void SetMaxActiveCount(int32_t value);
  // Seconds; the interface takes it per request, so it is not forwarded.
  int32_t TimeOut() const { return timeOut_; }
  void SetTimeOut(int32_t value) { timeOut_ = value; }
  const TURLCheckingEvent& OnChecking() const { return onChecking_; }
  void SetOnChecking(TURLCheckingEvent handler) { onChecking_ = std::move(handler); }
  const TURLCheckedEvent& OnChecked() const { return onChecked_; }
  void SetOnChecked(TURLCheckedEvent handler) { onChecked_ = std::move(handler); }
  // Runs in a worker thread.
  const TURLCheckLogInfoEvent& OnLogInformation() const { return onLogInformation_; }
  void SetOnLogInformation(TURLCheckLogInfoEvent handler) { onLogInformation_ = std::move(handler); }

  IFerloLinkChecker* LinkCheckerIntf();

 private:
  int32_t maxActiveCount_ = 1;
  int32_t timeOut_ = 30;
  TURLCheckingEvent onChecking_;
  TURLCheckedEvent onChecked_;
  TURLCheckLogInfoEvent onLogInformation_;
};

// The library of this module, loaded by the first component that needs it
// and unloaded with the last component.
void LoadFerloLibrary();
void UnloadFerloLibrary();
bool FerloLibraryLoaded();
// The addresses of the two optional exports; null when not loaded.
void (*DebugInitializeProc())(int8_t);
bool (*SystemIsOnlineProc())();
// The file the next load uses; empty restores "FERLO32E.DLL" (a host that keeps
// the library elsewhere, tests).
void SetFerloLibraryFileName(const std::string& fileName);
// Why the last load failed; empty after a load that worked.
std::string FerloLibraryError();
// The live components of this module, in creation order.
int LiveComponentCount();
TFerloComponent* LiveComponent(int index);

}  // namespace ferlo
