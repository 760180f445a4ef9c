// The interface objects behind the host's transfer components, and the
// process-wide transfer manager that routes every queue's events to the
// object whose site owns the queue.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "boundary/interfaced_ferlo_object.h"
#include "net/internet_server.h"
#include "rtl/transfer_types.h"

namespace ferlo {

class TFerloBaseTransfer;
class TFolder;
struct TPropInfo;
class TSiteInformation;
class TStream;
class TTransferQueueItem;
class TTransferQueueItems;
class TTransferQueueManager;
enum TQueueCompletionFlags : int32_t;

// A run ended because the connection gave up (posted, like WM_QUEUECOMPLETED).
constexpr uint32_t WM_CONNECTFAILED = WM_QUEUECOMPLETED + 1;
// A folder listing answered from the folder cache (posted to the object itself).
constexpr uint32_t WM_FOLDERLISTED = WM_QUEUECOMPLETED + 2;

// The protocols SetupSiteInfo lets through.
enum TAllowedProtocol : uint8_t { apFTP = 1, apHTTP = 2 };

class TIntfFerloBaseTransfer : public TInterfacedFerloObject {
  FERLO_CLASS(TIntfFerloBaseTransfer, TInterfacedFerloObject)
 public:
  explicit TIntfFerloBaseTransfer(TComponent* aComponent);
  ~TIntfFerloBaseTransfer() override;

  // The last reference going runs the clean-up while the object is whole.
  uint32_t Release() override;

  int32_t GetTimeOut() override { return timeOut_; }
  void SetTimeOut(int32_t value) override;
  virtual void SetQueueResolving(TQueueResolving value);

  virtual void WMQueueCompleted(platform::TMessage& msg);
  virtual void ClearDependancies();
  // A folder became ready in one of the bound FTP server's browser interfaces.
  virtual void FolderChanged(void* browserInterface, TFolder* folder) {}
  virtual void QueueItemCompleted(TTransferQueueItem& item);

  bool SetupSiteInfo(const std::string& sitePath, const std::string& serverURL, uint8_t allowed);
  void InitializeSiteInfoProperties();
  void ApplyQueueResolving();
  // The host's representation type (0: the options') on the bound site.
  void SetTransferModeOverride(uint8_t mode);
  void ApplyTransferMode();
  void ApplyTimeOut();
  // A site setting by its stored name, kept for every site bound from now on.
  bool SetSiteProperty(const std::string& name, const std::string& value);
  void SetServer(TInternetServer* server);
  void ServerLogInformation(TInternetServer* server, TSocketConnection* connection, const std::string& text,
                            TLogInfoType type);
  void ServerDestroy(TInternetServer* server);
  // The item's progress callback, in the worker.
  void ItemProgress(TTransferQueueItem& item);

  TSiteInformation* SiteInfo() const { return siteInfo_; }
  // Takes over a reference the caller took (null: the site in use is let go,
  // its user-data slot left as it is).
  void AdoptSiteInfo(TSiteInformation* site);
  TInternetServer* BoundServer() const { return boundServer_; }
  TFerloBaseTransfer* Host() const;
  // The bound server logged that its connection gave up since the last reset.
  bool ConnectFailed() const { return connectFailed_.load(); }
  void ResetConnectFailed() { connectFailed_ = false; }
  // The transfer under way cannot start: its connection gave up.
  virtual void ConnectionGaveUp() {}
  // The folder of the last CWD the server refused since the last call; empty
  // when none was.
  std::string TakeRefusedFolderChange();
  // The last error line of the bound server's log.
  std::string LastErrorLine();
  // Forgets the refused CWD and the last error line.
  void ResetLogState();

 protected:
  void WndProc(platform::TMessage& msg) override;
  // Serves this thread's messages until no connection of the server is held
  // by a worker (at most kWorkerEndMilliseconds).
  void WaitForWorkers(TInternetServer& server);

 private:
  static constexpr uint32_t kWorkerEndMilliseconds = 10000;
  void DoItemProgress(TTransferQueueItem& item, int32_t stage);
  // A stored profile is written back when it goes: what this object sets on
  // it for unattended use is remembered first and put back before then.
  void Remember(const std::string& name);
  void RestoreSite();
  bool ApplySiteProperty(const std::string& name, const std::string& value);

  struct TSavedProperty {
    const TPropInfo* Info;
    int64_t Ord;
    std::string Text;
  };
  std::mutex logLock_;  // the log comes from workers
  std::string lastCommand_, refusedChange_, lastErrorLine_;
  std::vector<std::pair<std::string, std::string>> siteProperties_;
  std::vector<TSavedProperty> saved_;
  bool savedFields_ = false, savedSoundEvents_ = true;
  uint8_t savedQueueResolving_ = 0, savedTransferMode_ = 0;

  std::atomic<bool> lastStageWasEnd_{false};
  std::atomic<bool> connectFailed_{false};
  TServerLogEvent previousLogHook_;
  TInternetServer* boundServer_ = nullptr;
  TSiteInformation* siteInfo_ = nullptr;
  TQueueResolving queueResolving_ = qrDefault;
  uint8_t transferMode_ = 0;
  int32_t timeOut_ = 30;
  bool cleared_ = false;
};

class TIntfFerloTransfer : public TIntfFerloBaseTransfer, public IFerloTransfer, public IFerloTransferOptions {
  FERLO_CLASS(TIntfFerloTransfer, TIntfFerloBaseTransfer)
 public:
  explicit TIntfFerloTransfer(TComponent* aComponent) : TIntfFerloBaseTransfer(aComponent) {}

  // IUnknown and IFerloComponent, shared with the base's.
  HRESULT QueryInterface(const TGUID& iid, void** obj) override {
    return TIntfFerloBaseTransfer::QueryInterface(iid, obj);
  }
  uint32_t AddRef() override { return TIntfFerloBaseTransfer::AddRef(); }
  uint32_t Release() override { return TIntfFerloBaseTransfer::Release(); }
  bool IsBusy() override;
  int32_t GetTimeOut() override { return TIntfFerloBaseTransfer::GetTimeOut(); }
  void SetTimeOut(int32_t value) override { TIntfFerloBaseTransfer::SetTimeOut(value); }
  bool Cancel() override;
  void SetQueueResolving(TQueueResolving value) override { TIntfFerloBaseTransfer::SetQueueResolving(value); }

  // IFerloTransfer
  bool IsPaused() override;
  bool DownloadFile(const char* localFile, const char* url, const char* refererURL) override;
  bool DownloadToStream(const char* url, const char* refererURL, TStream* stream) override;
  bool UploadFile(const char* localFile, const char* url) override;
  bool UploadFromStream(const char* url, TStream* stream) override;
  bool Pause() override;
  bool Resume() override;

  // IFerloTransferOptions
  bool SetSitePath(const char* sitePath) override;
  bool SetSiteProperty(const char* name, const char* value) override;
  void SetResumeDownloads(bool resume) override { resumeDownloads_ = resume; }
  void SetResumeUploads(bool resume) override { resumeUploads_ = resume; }
  bool SetTransferMode(int32_t mode) override;
  void SetVerifyCertificates(bool verify) override;
  bool ListFolder(const char* url, TFolderListedProc proc, void* data) override;

  void ClearDependancies() override;
  void QueueItemCompleted(TTransferQueueItem& item) override;
  void ConnectionGaveUp() override;
  void WMQueueCompleted(platform::TMessage& msg) override;
  TTransferQueueItem* CurrentItem() const { return currentItem_; }

 protected:
  void* GetInterface(const TGUID& iid) override;
  void WndProc(platform::TMessage& msg) override;

 private:
  bool PrepareSite(const std::string& url, uint8_t allowed);
  // The URL a queue side takes: with a profile, a bare path is on its server.
  std::string SideURL(const std::string& url) const;
  // The listing's answer, once: from the folder of that path, or failed.
  void AnswerListing(const std::string& folderPath, bool succeeded, const std::string& status);
  TTransferQueueItem* NewItem();
  bool SetLocalSide(bool destination, const std::string& localFile, TStream* stream);
  bool Transfer(bool upload, const char* localFile, const char* url, const char* refererURL, TStream* stream);

  TTransferQueueItem* currentItem_ = nullptr;
  bool streamTaken_ = false;
  std::string sitePath_;
  bool resumeDownloads_ = false, resumeUploads_ = false;
  // The listing under way: its item (also current) and whom to answer.
  TTransferQueueItem* listItem_ = nullptr;
  TFolderListedProc listProc_ = nullptr;
  void* listData_ = nullptr;
  std::string cachedFolder_;
};

// The live transfer interface objects, in creation order; it holds the
// process-wide queue hooks while it lives.
class TFerloTransferManager {
 public:
  TFerloTransferManager();
  ~TFerloTransferManager();
  TFerloTransferManager(const TFerloTransferManager&) = delete;
  TFerloTransferManager& operator=(const TFerloTransferManager&) = delete;

  void Add(TIntfFerloBaseTransfer* obj);
  // True when the list is empty afterwards.
  bool Remove(TIntfFerloBaseTransfer* obj);
  int Count() const { return static_cast<int>(items_.size()); }

  TIntfFerloBaseTransfer* FindTransferForSiteInfo(TSiteInformation* siteInfo);
  void QueueStarting(TTransferQueueManager& manager);
  void QueueProcessItem(TTransferQueueManager& manager, TTransferQueueItem& item);
  void QueueProgress(TTransferQueueManager& manager);
  void QueueCompleted(TTransferQueueItems& pendingItems, TQueueCompletionFlags flags);

 private:
  std::vector<TIntfFerloBaseTransfer*> items_;
};

// The one manager while a transfer object lives; null otherwise.
TFerloTransferManager* FerloTransferManager();

// Lets GetFerloInterface answer for transfer components.
void RegisterFerloTransferClasses();

}  // namespace ferlo
