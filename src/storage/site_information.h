// Site classes and sites: settings objects in files of their own. Most
// connection and transfer settings are inheritable: each comes with an
// ...OverRidden flag, and a setting that is not overridden is taken from the
// ancestor class (by default the class "Default"). A site also holds, in
// further streams of its profile, its folder-cache index and its transfer
// queues.
//
// Sites and classes are reference-counted and shared between threads. They are
// made by the site store (site_store.h) and end when their last reference goes.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/information_storage.h"
#include "storage/server_types.h"
#include "storage/site_information_items.h"
#include "util/case_sensitive_string_list.h"

namespace ferlo {

class TSiteInformation;

// A site's transfer queue as the site stores it: its properties are the
// queue's stream. The queue layer derives its manager from this and installs a
// factory; without one a site has no queue manager.
class TSiteQueueManager : public TPersistent {
  FERLO_CLASS(TSiteQueueManager, TPersistent)
 public:
  // The clean-up after the default queue was loaded.
  virtual void AfterLoad() = 0;
  // The clean-up before the default queue is saved with the profile.
  virtual void BeforeSave() = 0;
  // Drops the items that have not run yet.
  virtual void ClearPending() = 0;
  // The site came on-line.
  virtual void ResumeProcessing() = 0;
  // The stored stream of the queue; a queue that workers change locks itself
  // while it is written.
  virtual std::string WriteStream();
};
using TSiteQueueManagerFactory = std::function<std::unique_ptr<TSiteQueueManager>(TSiteInformation& site)>;
// Returns the previous factory.
TSiteQueueManagerFactory SetSiteQueueManagerFactory(TSiteQueueManagerFactory factory);

// The server object bound to a site, as the site sees it.
class TSiteServerLink {
 public:
  virtual TSiteInformation* GetSite() const = 0;
  virtual void SetSite(TSiteInformation* site) = 0;

 protected:
  ~TSiteServerLink() = default;
};

// The close-time clean-up of a site's folder cache; the FTP layer installs it.
struct TSiteFolderCacheHooks {
  std::function<void(TSiteInformation&)> ClearFolderCache;
  std::function<void(TSiteInformation&)> ClearExpiredFolders;
};
TSiteFolderCacheHooks SetSiteFolderCacheHooks(TSiteFolderCacheHooks hooks);

// Creates fileName as an empty file only its owner may read and write, unless
// something is there already or its folder is missing. Settings files are
// made this way before their first write; they hold passwords.


// Directions of FindConversion.
enum TConversionDirection { cdDownload = 0, cdFXP = 1, cdUpload = 2 };

// An inheritable setting: the effective value (Name), the object's own value
// (OwnName) and its setter (SetName), which does not set the flag.
#define FERLO_INHERITABLE(Type, Name, Flag)                                         \
 public:                                                                            \
  Type Name() const { return Inheritor(&TSiteClassInformation::Flag##_)->Name##_; } \
  Type Own##Name() const { return Name##_; }                                        \
  void Set##Name(Type value) { Name##_ = value; }                                   \
                                                                                    \
 private:                                                                           \
  Type Name##_{};

#define FERLO_OVERRIDE_FLAG(Name)                 \
 public:                                          \
  bool Name() const { return Name##_; }           \
  void Set##Name(bool value) { Name##_ = value; } \
                                                  \
 private:                                         \
  bool Name##_ = false;

class TSiteClassInformation : public TInformationStorage {
  FERLO_CLASS(TSiteClassInformation, TInformationStorage)
 public:
  // A class object; it registers itself in the site store under fileName.
  explicit TSiteClassInformation(const std::string& fileName);
  ~TSiteClassInformation() override;
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  // References. The object is ended (and saved, unless it is a temporary
  // site) when the count falls to 0.
  int32_t AddRef();
  int32_t Release();
  int32_t RefCount() const { return refCount_.load(); }
  bool Destroying() const { return destroying_.load(); }
  // Ending in two steps, for the store's shut-down: BeginEnd (under the store
  // lock) claims an object nobody holds; End then saves and deletes it, unless
  // a look-up handed it out again meanwhile.
  bool BeginEnd();
  void End();

  // Reading settings looks classes up, so these take the store lock before
  // the object's own, in the one order the two locks are ever taken.
  void Load();
  void Assign(const TPersistent& source) override;

  TSiteClassInformation* Ancestor() const { return ancestor_.load(); }
  // Takes a reference on cls and lets go of the old ancestor's. An ancestor
  // whose chain leads back to this object is refused.
  void SetAncestor(TSiteClassInformation* cls);
  // The sites and classes whose ancestor this is, at the time of the call.
  std::vector<TSiteClassInformation*> Descendants() const;
  std::string AncestorName() const;
  void SetAncestorName(const std::string& name);
  // The file name without folder and extension, "Default" for none.
  virtual std::string GetName() const;

  // 0 follows the global option, 1 resolves the queue first, 2 does not.
  std::atomic<uint8_t> QueueResolving{0};
  // A host's representation type for this site's transfers, never stored:
  // 0 (tmAuto) follows the global option.
  std::atomic<uint8_t> TransferMode{0};

  FERLO_OVERRIDE_FLAG(AutoUploadOverRidden)
  FERLO_INHERITABLE(TAutoUpload, AutoUpload, AutoUploadOverRidden)
 public:
  TStringList& Comments() const;
  bool CustomCommandsOverRidden() const { return customCommandsOverRidden_; }
  void SetCustomCommandsOverRidden(bool value);
  TCustomCommands& CustomCommands() const {
    return Inheritor(&TSiteClassInformation::customCommandsOverRidden_)->OwnCustomCommands();
  }
  TCustomCommands& OwnCustomCommands() const;

  FERLO_OVERRIDE_FLAG(DaysCacheValidOverRidden)
  FERLO_INHERITABLE(TCacheActivation, CacheActivation, DaysCacheValidOverRidden)
  FERLO_INHERITABLE(int32_t, DaysCacheValid, DaysCacheValidOverRidden)
  FERLO_OVERRIDE_FLAG(DisconnectWithQUITOverRidden)
  FERLO_INHERITABLE(bool, DisconnectWithQUIT, DisconnectWithQUITOverRidden)
 public:
  bool DownloadConversionOverRidden() const { return downloadConversionOverRidden_; }
  void SetDownloadConversionOverRidden(bool value);
  TConversionOptions& DownloadConversion() const {
    return Inheritor(&TSiteClassInformation::downloadConversionOverRidden_)->OwnDownloadConversion();
  }
  TConversionOptions& OwnDownloadConversion() const;
  bool FireWallOptionsOverRidden() const { return fireWallOptionsOverRidden_; }
  void SetFireWallOptionsOverRidden(bool value);
  TFireWallOptions& FireWallOptions() const {
    return Inheritor(&TSiteClassInformation::fireWallOptionsOverRidden_)->OwnFireWallOptions();
  }
  TFireWallOptions& OwnFireWallOptions() const;
  bool FXPConversionOverRidden() const { return fxpConversionOverRidden_; }
  void SetFXPConversionOverRidden(bool value);
  TConversionOptions& FXPConversion() const {
    return Inheritor(&TSiteClassInformation::fxpConversionOverRidden_)->OwnFXPConversion();
  }
  TConversionOptions& OwnFXPConversion() const;
  bool FXPOptionsOverRidden() const { return fxpOptionsOverRidden_; }
  void SetFXPOptionsOverRidden(bool value);
  TFXPOptions& FXPOptions() const { return Inheritor(&TSiteClassInformation::fxpOptionsOverRidden_)->OwnFXPOptions(); }
  TFXPOptions& OwnFXPOptions() const;

  FERLO_OVERRIDE_FLAG(HideDotFilesOverRidden)
 public:
  bool HideDotFiles() const { return Inheritor(&TSiteClassInformation::HideDotFilesOverRidden_)->hideDotFiles_; }
  bool OwnHideDotFiles() const { return hideDotFiles_; }
  // A change makes the views of the affected sites list their folders again.
  void SetHideDotFiles(bool value);
  FERLO_OVERRIDE_FLAG(HideKeepAliveCommandsOverRidden)
  FERLO_INHERITABLE(bool, HideKeepAliveCommands, HideKeepAliveCommandsOverRidden)
 public:
  // The icon in .ico file form; empty for none.
  std::string Icon;
  FERLO_OVERRIDE_FLAG(InitialCommandOverRidden)
  FERLO_INHERITABLE(std::string, InitialCommand, InitialCommandOverRidden)
 public:
  bool InitialLocalFoldersOverRidden() const { return initialLocalFoldersOverRidden_; }
  void SetInitialLocalFoldersOverRidden(bool value);
  TStringList& InitialLocalFolders() const {
    return Inheritor(&TSiteClassInformation::initialLocalFoldersOverRidden_)->OwnInitialLocalFolders();
  }
  TStringList& OwnInitialLocalFolders() const;
  int32_t InitialLocalFoldersDefIndex() const {
    return Inheritor(&TSiteClassInformation::initialLocalFoldersOverRidden_)->initialLocalFoldersDefIndex_;
  }
  void SetInitialLocalFoldersDefIndex(int32_t value) { initialLocalFoldersDefIndex_ = value; }
  bool InitialLocalFoldersDestroyOnClose() const {
    return Inheritor(&TSiteClassInformation::initialLocalFoldersOverRidden_)->initialLocalFoldersDestroyOnClose_;
  }
  void SetInitialLocalFoldersDestroyOnClose(bool value) { initialLocalFoldersDestroyOnClose_ = value; }
  bool InitialServerFoldersOverRidden() const { return initialServerFoldersOverRidden_; }
  void SetInitialServerFoldersOverRidden(bool value);
  // Case-sensitive, duplicates accepted.
  TCaseSensitiveStringList& InitialServerFolders() const {
    return Inheritor(&TSiteClassInformation::initialServerFoldersOverRidden_)->OwnInitialServerFolders();
  }
  TCaseSensitiveStringList& OwnInitialServerFolders() const;
  int32_t InitialServerFoldersDefIndex() const {
    return Inheritor(&TSiteClassInformation::initialServerFoldersOverRidden_)->initialServerFoldersDefIndex_;
  }
  void SetInitialServerFoldersDefIndex(int32_t value) { initialServerFoldersDefIndex_ = value; }

  FERLO_OVERRIDE_FLAG(KeepAliveOverRidden)
  FERLO_INHERITABLE(bool, KeepAlive, KeepAliveOverRidden)
  FERLO_OVERRIDE_FLAG(KeepAliveIntervalInSecondsOverRidden)
  FERLO_INHERITABLE(int32_t, KeepAliveIntervalInSeconds, KeepAliveIntervalInSecondsOverRidden)
  FERLO_OVERRIDE_FLAG(ListParameterOverRidden)
  FERLO_INHERITABLE(std::string, ListParameter, ListParameterOverRidden)
  FERLO_OVERRIDE_FLAG(MaxConnectionAttemptsOverRidden)
  FERLO_INHERITABLE(int32_t, MaxConnectionAttempts, MaxConnectionAttemptsOverRidden)
  FERLO_OVERRIDE_FLAG(MaxConnectionCountOverRidden)
  FERLO_INHERITABLE(int32_t, MaxConnectionCount, MaxConnectionCountOverRidden)
  FERLO_OVERRIDE_FLAG(MaxDownloadAttemptsOverRidden)
  FERLO_INHERITABLE(int32_t, MaxDownloadAttempts, MaxDownloadAttemptsOverRidden)
  FERLO_OVERRIDE_FLAG(MaxDownloadSpeedInBPSOverRidden)
  FERLO_INHERITABLE(uint32_t, MaxDownloadSpeedInBPS, MaxDownloadSpeedInBPSOverRidden)
  FERLO_OVERRIDE_FLAG(MaxUploadAttemptsOverRidden)
  FERLO_INHERITABLE(int32_t, MaxUploadAttempts, MaxUploadAttemptsOverRidden)
  FERLO_OVERRIDE_FLAG(MaxUploadSpeedInBPSOverRidden)
  FERLO_INHERITABLE(uint32_t, MaxUploadSpeedInBPS, MaxUploadSpeedInBPSOverRidden)
  FERLO_OVERRIDE_FLAG(PreserveDownloadTimeStampsOverRidden)
  FERLO_INHERITABLE(bool, PreserveDownloadTimeStamps, PreserveDownloadTimeStampsOverRidden)
  FERLO_OVERRIDE_FLAG(PreserveUploadTimeStampsOverRidden)
  FERLO_INHERITABLE(bool, PreserveUploadTimeStamps, PreserveUploadTimeStampsOverRidden)
  FERLO_OVERRIDE_FLAG(ResponseTimeOutOverRidden)
  FERLO_INHERITABLE(int32_t, ResponseTimeOut, ResponseTimeOutOverRidden)
  FERLO_OVERRIDE_FLAG(SecondsBetweenConnectionAttemptsOverRidden)
  FERLO_INHERITABLE(int32_t, SecondsBetweenConnectionAttempts, SecondsBetweenConnectionAttemptsOverRidden)
  FERLO_OVERRIDE_FLAG(SecondsBetweenDownloadAttemptsOverRidden)
  FERLO_INHERITABLE(int32_t, SecondsBetweenDownloadAttempts, SecondsBetweenDownloadAttemptsOverRidden)
  FERLO_OVERRIDE_FLAG(SecondsBetweenUploadAttemptsOverRidden)
  FERLO_INHERITABLE(int32_t, SecondsBetweenUploadAttempts, SecondsBetweenUploadAttemptsOverRidden)
 public:
  bool UploadConversionOverRidden() const { return uploadConversionOverRidden_; }
  void SetUploadConversionOverRidden(bool value);
  TConversionOptions& UploadConversion() const {
    return Inheritor(&TSiteClassInformation::uploadConversionOverRidden_)->OwnUploadConversion();
  }
  TConversionOptions& OwnUploadConversion() const;
  FERLO_OVERRIDE_FLAG(UseDoubleLoginOverRidden)
  FERLO_INHERITABLE(bool, UseDoubleLogin, UseDoubleLoginOverRidden)
  FERLO_OVERRIDE_FLAG(UsePassiveModeOverRidden)
  FERLO_INHERITABLE(bool, UsePassiveMode, UsePassiveModeOverRidden)

 public:
  // The first conversion in use on the way up the chain (own objects only,
  // whatever the flags say), or none.
  const TConversionOptions* FindConversion(int direction) const;
  static std::string ConvertFileName(const TConversionOptions& conversion, const std::string& name);

 protected:
  TSiteClassInformation(const std::string& fileName, bool registerAsClass);
  void SetDefaults() override;
  void FreeData() override;
  void BeforeSave() override;
  // The steps of End. PrepareEnd runs outside the store lock and may run
  // again when the end is called off: it saves the file and lets go of what
  // other layers attached. DetachFromStore runs under the store lock and only
  // unlinks (the ancestors it lets go of are released afterwards). FinishEnd
  // runs last, before the object is deleted.
  virtual void PrepareEnd();
  virtual void DetachFromStore(std::vector<TSiteClassInformation*>& release);
  virtual void FinishEnd() {}
  // Saves, or packs when the last packing is old, unless AutoSave is off.
  void SaveOrPack();
  virtual void HideDotFilesChanged();
  // The object that answers for a setting: the first one up the chain that
  // overrides it, or the last one.
  const TSiteClassInformation* Inheritor(bool TSiteClassInformation::*flag) const;
  // Stored when the object answers for the setting itself.
  bool Answers(bool TSiteClassInformation::*flag) const { return this->*flag || !ancestor_.load(); }
  // A file this library writes first is made readable by its owner only.
  void EnsurePrivateFile() { CreatePrivateSettingsFile(FileName()); }

 private:
  void AddDescendant(TSiteClassInformation* d);
  void RemoveDescendant(TSiteClassInformation* d);
  bool ChainContains(const TSiteClassInformation* obj) const;

  std::atomic<int32_t> refCount_{0};
  std::atomic<bool> destroying_{false};
  bool registeredAsClass_ = false;
  bool detached_ = false;
  std::atomic<TSiteClassInformation*> ancestor_{nullptr};
  std::vector<TSiteClassInformation*> descendants_;  // under the store lock

  bool customCommandsOverRidden_ = false;
  bool downloadConversionOverRidden_ = false;
  bool fireWallOptionsOverRidden_ = false;
  bool fxpConversionOverRidden_ = false;
  bool fxpOptionsOverRidden_ = false;
  bool initialLocalFoldersOverRidden_ = false;
  bool initialServerFoldersOverRidden_ = false;
  bool uploadConversionOverRidden_ = false;
  bool hideDotFiles_ = false;
  int32_t initialLocalFoldersDefIndex_ = 0;
  bool initialLocalFoldersDestroyOnClose_ = true;
  int32_t initialServerFoldersDefIndex_ = 0;

  // Own objects, made on first use. Their lock is taken last and held
  // briefly, so any thread may read settings whatever it holds.
  mutable std::mutex ownMutex_;
  mutable std::unique_ptr<TStringList> comments_;
  mutable std::unique_ptr<TCustomCommands> customCommands_;
  mutable std::unique_ptr<TConversionOptions> downloadConversion_;
  mutable std::unique_ptr<TFireWallOptions> fireWallOptions_;
  mutable std::unique_ptr<TConversionOptions> fxpConversion_;
  mutable std::unique_ptr<TFXPOptions> fxpOptions_;
  mutable std::unique_ptr<TStringList> initialLocalFolders_;
  mutable std::unique_ptr<TCaseSensitiveStringList> initialServerFolders_;
  mutable std::unique_ptr<TConversionOptions> uploadConversion_;

  template <class P, class Make>
  P& Own(std::unique_ptr<P>& slot, Make make) const;
};

#undef FERLO_INHERITABLE
#undef FERLO_OVERRIDE_FLAG

class TSiteInformation : public TSiteClassInformation {
  FERLO_CLASS(TSiteInformation, TSiteClassInformation)
 public:
  // A site; with a file name it registers itself in the site store.
  explicit TSiteInformation(const std::string& fileName);
  ~TSiteInformation() override;
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  // A temporary site answers its host name.
  std::string GetName() const override;

  // Run-time state, not stored.
  double SessionStart() const { return sessionStart_; }
  TServerType ExplicitServerType() const { return explicitServerType_; }
  bool SharedFlag = false;  // bit 0 of the profile's root state bits
  bool SoundEventsEnabled = true;
  TSiteServerLink* Server = nullptr;  // not owned
  // Set and cleared by the bound FTP server only.
  std::function<void(TSiteInformation&)> OnLineChangeHook;
  std::function<void(TSiteInformation&)> ReparseHook;

  // Published settings.
  std::string Account;
  bool AccountSaved = true;
  const std::string& HostName() const { return hostName_; }
  // Also applies the quirks of a few particular servers.
  void SetHostName(const std::string& value);
  bool IsTemporary() const { return isTemporary_; }
  // A temporary site is never saved.
  void SetIsTemporary(bool value);
  bool OnLine() const { return onLine_; }
  void SetOnLine(bool value);
  // The stored password; for an anonymous log-in without one, the global
  // anonymous e-mail address.
  std::string Password() const;
  const std::string& StoredPassword() const { return password_; }
  void SetPassword(const std::string& value) { password_ = value; }
  // A password typed at a prompt: used while the program runs, never saved.
  const std::string& SessionPassword() const { return sessionPassword_; }
  void SetSessionPassword(const std::string& value) { sessionPassword_ = value; }
  bool PasswordSaved = true;
  std::string PathPrefix;
  char PathSeparator = '/';
  std::string PathSuffix;
  char PathQuoteChar = '\0';
  int32_t Port = 21;
  // The explicit type unless that is stAutoDetect, else the reported one.
  TServerType ServerType() const;
  void SetServerType(TServerType value);
  TServerType ServerTypeReported() const { return serverTypeReported_; }
  void SetServerTypeReported(TServerType value);
  std::string ShellContextDstFolder;
  bool ShellContextDstPrompt = true;
  TSiteStatistics& Statistics() const { return *statistics_; }
  TUnsupportedFeatures UnsupportedFeatures = 0;
  bool Unsupported(TUnsupportedFeature f) const { return (UnsupportedFeatures & FeatureBit(f)) != 0; }
  bool UsesRelativePaths = false;
  // Stored after every older property, and only when set: a profile stays
  // readable by a program that does not know it.
  TFTPSecurity FTPSecurity = fsNone;
  // The server answered EPSV as an unknown command: PASV from then on.
  bool EPSVUnsupported = false;
  const std::string& UserName() const { return userName_; }
  // Blanks and control characters at either end are removed.
  void SetUserName(const std::string& value);
  bool UserNameIsBlank() const { return userName_.empty(); }
  void SetUserNameIsBlank(bool value);

  bool IsAnonymous() const;
  void SetAnonymous(bool value);
  std::string GetURL() const;
  void SetFromURL(const std::string& url);
  bool SupportsChmod() const;
  // The path form of the effective server type.
  void DerivePathSyntax();

  // The folder-cache index ("Cache List"), loaded on first use.
  TCacheList& CacheList();
  // Writes the index back, or removes it when it holds no entry.
  bool SaveCacheList();

  // Transfer queues. The default queue's manager is made and loaded on first
  // use; none when no queue layer installed a factory.
  TSiteQueueManager* GetQueueManager();
  bool LoadQueue(const std::string& name, TSiteQueueManager& manager);
  bool SaveQueue(const std::string& name, TSiteQueueManager* manager);
  // Stores a queue stream written already (WriteStream).
  bool SaveQueueStream(const std::string& name, const std::string& stream);
  bool DeleteQueue(const std::string& name);
  static std::string QueueStreamName(const std::string& name);
  // The named queues of the profile.
  std::vector<std::string> QueueNames();

 protected:
  void SetDefaults() override;
  void FreeData() override;
  void Loaded() override;
  void BeforeSave() override;
  bool NeedsSave() override;
  void Upgrade(int32_t oldVersion, int32_t newVersion) override;
  void PrepareEnd() override;
  void DetachFromStore(std::vector<TSiteClassInformation*>& release) override;
  void FinishEnd() override;
  void HideDotFilesChanged() override;

 private:
  TStringList& LoadedQueueNames();
  void WriteQueueNames();

  double sessionStart_ = 0;
  TServerType explicitServerType_ = stAutoDetect;
  TServerType serverTypeReported_ = stAutoDetect;
  std::string hostName_;
  bool isTemporary_ = false;
  bool storedSharedFlag_ = false;
  bool onLine_ = true;
  std::string password_;
  std::string sessionPassword_;
  std::string userName_;
  bool registered_ = false;
  std::unique_ptr<TSiteStatistics> statistics_;
  std::unique_ptr<TCacheList> cacheList_;
  std::unique_ptr<TSiteQueueManager> queueManager_;
  std::unique_ptr<TStringList> queueNames_;
};

}  // namespace ferlo
