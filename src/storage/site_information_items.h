// The parts a site or site class is made of: file-name conversions, custom
// commands, proxy types, fire-wall and FXP settings, statistics and the list of
// cached folders.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtl/collection.h"
#include "rtl/string_list.h"
#include "storage/named_collection.h"

namespace ferlo {

class TSiteInformation;

enum TAutoUpload : uint8_t { auDisabled, auPrompt, auEnabled };
enum TCaseConversion : uint8_t { ccNone, ccLower, ccUpper, ccCapitalizeFirst, ccCapitalizeAll };
enum TFireWallType : uint8_t { ftNone, ftProxy, ftSocks4, ftSocks4A, ftSocks5 };
enum TCacheActivation : uint8_t { caAlwaysOff, caSessionOnly, caAlwaysOn };
enum TUnsupportedFeature : uint8_t {
  ufResume,
  ufPeristentXferMode,
  ufTimeStamping,
  ufAbsolutePaths,
  ufPASVMode,
  ufIndirectPORT,
  ufSITE,
  ufCHMOD,
  ufPWD
};
// FTP over TLS (explicit, AUTH TLS): not at all, when the server offers it,
// or required (no log-in without it).
enum TFTPSecurity : uint8_t { fsNone, fsWhenOffered, fsRequired };
// A set of TUnsupportedFeature: bit n for member n.
using TUnsupportedFeatures = uint16_t;
constexpr TUnsupportedFeatures FeatureBit(TUnsupportedFeature f) { return static_cast<TUnsupportedFeatures>(1u << f); }

extern const TEnumNames AutoUploadNames;
extern const TEnumNames CaseConversionNames;
extern const TEnumNames FireWallTypeNames;
extern const TEnumNames CacheActivationNames;
extern const TEnumNames UnsupportedFeatureNames;
extern const TEnumNames FTPSecurityNames;

// One text replacement applied to transferred file names.
class TReplaceableItem : public TCollectionItem {
  FERLO_CLASS(TReplaceableItem, TCollectionItem)
 public:
  explicit TReplaceableItem(TCollection* collection);
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  bool CaseSensitive = false;
  bool ReplaceAll = true;
  std::string UnwantedSubString;
  std::string WantedSubString;
};

class TReplaceableItems : public TCollection {
  FERLO_CLASS(TReplaceableItems, TCollection)
 public:
  TReplaceableItems();
  TReplaceableItem* Item(int index) const { return static_cast<TReplaceableItem*>(Items(index)); }
  TReplaceableItem* AddItem() { return static_cast<TReplaceableItem*>(Add()); }
};

// How the names of transferred files are changed in one direction.
class TConversionOptions : public TPersistent {
  FERLO_CLASS(TConversionOptions, TPersistent)
 public:
  TConversionOptions();
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  TCaseConversion CaseConversion = ccNone;
  bool UseShortName = false;
  TReplaceableItems& ReplaceableStrings() const { return *replaceableStrings_; }
  // Something is converted at all.
  bool InUse() const;

 private:
  std::unique_ptr<TReplaceableItems> replaceableStrings_;
};

// What the macros of a custom command read from a queue item's source side.
// The queue layer implements it over its items.
class TCommandMacroSource {
 public:
  virtual std::string TopmostFolder() const = 0;  // %cf%: the folder of the topmost parent's source
  virtual std::string FullPath() const = 0;       // %fp%
  virtual std::string Folder() const = 0;         // %ff%
  virtual std::string Name() const = 0;           // %fn%
  virtual int64_t Size() const = 0;               // %fs%
  virtual double Date() const = 0;                // %fd%

 protected:
  ~TCommandMacroSource() = default;
};

// A named list of command lines the user sends to the server.
class TCustomCommand : public TNamedCollectionItem {
  FERLO_CLASS(TCustomCommand, TNamedCollectionItem)
 public:
  explicit TCustomCommand(TCollection* collection);
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  TStringList& Commands() const { return *commands_; }
  bool RefreshWhenDone = true;

  bool UsesCurrentFolder() const;
  static bool NeedsParameter(const std::string& line);
  // The line with the file macros of item's source side filled in. Values are
  // inserted as they are: a macro inside a file name is not expanded again.
  static std::string ExpandCommandMacros(const TCommandMacroSource* item, const std::string& line);
  // Asks for the parameter of a "%p%" or "%p[prompt]%" (the prompt text, empty
  // for "%p%"); false when the user cancelled.
  using TParameterPrompt = std::function<bool(const std::string& prompt, std::string& value)>;
  // The same, first filling every parameter of the line with what ask
  // answers, left to right; a cancel raises EAbort. Typed values are not
  // scanned for macros either.
  static std::string ExpandCommandMacros(const TCommandMacroSource* item, const std::string& line,
                                         const TParameterPrompt& ask);

 private:
  std::unique_ptr<TStringList> commands_;
};

class TCustomCommands : public TNamedCollection {
  FERLO_CLASS(TCustomCommands, TNamedCollection)
 public:
  explicit TCustomCommands(TPersistent* owner);
  TCustomCommand* Item(int index) const { return static_cast<TCustomCommand*>(Items(index)); }
  TCustomCommand* AddItem() { return static_cast<TCustomCommand*>(Add()); }
  TCustomCommand* FindCommand(const std::string& name) const { return static_cast<TCustomCommand*>(FindByName(name)); }
};

// How log-in goes through one kind of FTP proxy.
class TProxyItem : public TNamedCollectionItem {
  FERLO_CLASS(TProxyItem, TNamedCollectionItem)
 public:
  explicit TProxyItem(TCollection* collection) : TNamedCollectionItem(collection) {}
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  bool LogOnFirst = true;
  std::string SpecialCommand;
  std::string UserParameters = "%username%";
};

class TProxyItems : public TNamedCollection {
  FERLO_CLASS(TProxyItems, TNamedCollection)
 public:
  explicit TProxyItems(TPersistent* owner);
  TProxyItem* Item(int index) const { return static_cast<TProxyItem*>(Items(index)); }
  TProxyItem* AddItem() { return static_cast<TProxyItem*>(Add()); }
  TProxyItem* FindProxy(const std::string& name) const { return static_cast<TProxyItem*>(FindByName(name)); }
  // Adds each of the five standard proxy types that is missing.
  void EnsureDefaultProxyItems();
};

class TFireWallOptions : public TPersistent {
  FERLO_CLASS(TFireWallOptions, TPersistent)
 public:
  TFireWallOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  TFireWallType FireWallType = ftNone;
  std::string HostName;
  int32_t Port = 21;
  std::string UserName;
  std::string Password;
  // Typed at a prompt: used while the program runs, never saved.
  std::string SessionPassword;
  // The stored password, else the one typed in this run.
  const std::string& EffectivePassword() const { return Password.empty() ? SessionPassword : Password; }
  bool PasswordSaved = true;
  std::string ProxyName;  // a TProxyItem of the global options
};

class TFXPOptions : public TPersistent {
  FERLO_CLASS(TFXPOptions, TPersistent)
 public:
  TFXPOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  bool SendSTORCommandFirst = true;
};

// Counted by the transfers and connections of a site, without its lock.
class TSiteStatistics : public TPersistent {
  FERLO_CLASS(TSiteStatistics, TPersistent)
 public:
  TSiteStatistics() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  int64_t BytesDownloaded = 0;
  int64_t BytesFXPed = 0;
  int64_t BytesUploaded = 0;
  uint32_t FilesDownloaded = 0;
  uint32_t FilesFXPed = 0;
  uint32_t FilesUploaded = 0;
  uint32_t LastConnectDuration = 0;
  double LastConnectTime = 0;
  uint32_t TimesConnected = 0;
  uint32_t TotalConnectDuration = 0;

  int32_t MaxRateDownload() const { return maxRateDownload_; }
  int32_t MaxRateFXP() const { return maxRateFXP_; }
  int32_t MaxRateUpload() const { return maxRateUpload_; }
  // Negative rates count as 0.
  void SetMaxRateDownload(int32_t v) { maxRateDownload_ = v < 0 ? 0 : v; }
  void SetMaxRateFXP(int32_t v) { maxRateFXP_ = v < 0 ? 0 : v; }
  void SetMaxRateUpload(int32_t v) { maxRateUpload_ = v < 0 ? 0 : v; }

 private:
  int32_t maxRateDownload_ = 0;
  int32_t maxRateFXP_ = 0;
  int32_t maxRateUpload_ = 0;
};

// One cached folder listing; its name is the folder's cache key.
class TFolderHistoryEntry : public TNamedCollectionItem {
  FERLO_CLASS(TFolderHistoryEntry, TNamedCollectionItem)
 public:
  explicit TFolderHistoryEntry(TCollection* collection) : TNamedCollectionItem(collection) {}
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  double DateCreated = 0;
  double DateModified = 0;
  int32_t ID = 0;
};

class TFolderHistory : public TNamedCollection {
  FERLO_CLASS(TFolderHistory, TNamedCollection)
 public:
  explicit TFolderHistory(TPersistent* owner);
  TFolderHistoryEntry* Item(int index) const { return static_cast<TFolderHistoryEntry*>(Items(index)); }
  TFolderHistoryEntry* AddItem() { return static_cast<TFolderHistoryEntry*>(Add()); }
  TFolderHistoryEntry* FindEntry(const std::string& key) const {
    return static_cast<TFolderHistoryEntry*>(FindByName(key));
  }
};

// The index of a site's cached folders (the "Cache List" stream).
class TCacheList : public TPersistent {
  FERLO_CLASS(TCacheList, TPersistent)
 public:
  explicit TCacheList(TSiteInformation* site);
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  TSiteInformation* Site() const { return site_; }
  TFolderHistory& FolderHistory() const { return *folderHistory_; }

 private:
  TSiteInformation* site_;
  std::unique_ptr<TFolderHistory> folderHistory_;
};

}  // namespace ferlo
