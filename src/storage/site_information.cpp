/*
 * Keeps the settings of sites and of the classes they inherit from, linked as a tree by ancestor
 * pointers. A setting is answered by the nearest object in the chain whose override flag is on,
 * and the property tables decide which values go to the file. Objects are reference counted: the
 * last Release saves the object, takes it out of the store, deletes it and then releases its
 * ancestor. Tree links change under the store lock, objects made on first use are guarded by a
 * mutex of their own, and a site's cache list and queues by the site's object lock. Saving has to
 * come before detaching, since the stored values depend on the ancestor.
 */
#include "storage/site_information.h"

#include <algorithm>
#include <mutex>

#include "platform/compound_file.h"
#include "platform/files.h"
#include "platform/system.h"
#include "rtl/debug_log.h"
#include "rtl/stream.h"
#include "rtl/string_list.h"
#include "storage/global_options.h"
#include "storage/site_information_defaults.h"
#include "storage/site_information_props.h"
#include "storage/site_store.h"
#include "util/case_sensitive_string_list.h"
#include "util/texts.h"
#include "util/url.h"

namespace ferlo {

namespace {

// Held just long enough to copy or swap the two globals below. The callbacks themselves run after
// it is let go, so one of them may install another hook without blocking itself.
std::mutex g_hooksMutex;
// While this is empty, GetQueueManager returns null and sites work without a transfer queue.
TSiteQueueManagerFactory g_queueManagerFactory;
TSiteFolderCacheHooks g_folderCacheHooks;

TSiteQueueManagerFactory QueueManagerFactory() {
  std::lock_guard<std::mutex> l(g_hooksMutex);
  return g_queueManagerFactory;
}

TSiteFolderCacheHooks FolderCacheHooks() {
  std::lock_guard<std::mutex> l(g_hooksMutex);
  return g_folderCacheHooks;
}

// The file-name part of a path without its extension.
std::string BaseName(const std::string& path) {
  // With no slash the whole path is the name. Only the last extension goes: "/cfg/ftp.host.dat"
  // gives "ftp.host", and ".dat" gives an empty string, which GetName turns into "Default".
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Returns the first match at or after from, or npos. The case-insensitive branch compares with
// AsciiLower character by character, so both branches report positions in the unchanged string.
size_t FindText(const std::string& s, const std::string& what, size_t from, bool caseSensitive) {
  if (caseSensitive) return s.find(what, from);
  // The bound is written as a sum because the sizes are unsigned: s.size() - what.size() would
  // wrap to a huge number when the text is shorter than what is looked for.
  for (size_t i = from; i + what.size() <= s.size(); ++i) {
    bool hit = true;
    for (size_t k = 0; k < what.size() && hit; ++k) hit = AsciiLower(s[i + k]) == AsciiLower(what[k]);
    if (hit) return i;
  }
  return std::string::npos;
}

// Null is accepted and gives an empty result, so the property table can pass the raw pointer of a
// folder list that was not made yet.
std::vector<std::string> NonEmptyLines(const TStringList* list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (int i = 0; i < list->Count(); ++i)
    if (!list->Get(i).empty()) out.push_back(list->Get(i));
  return out;
}

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The swap leaves the previous factory in the parameter, which is returned, so a caller can put it
// back later. The old value is also destroyed outside the lock if the caller drops it.
TSiteQueueManagerFactory SetSiteQueueManagerFactory(TSiteQueueManagerFactory factory) {
  std::lock_guard<std::mutex> l(g_hooksMutex);
  std::swap(g_queueManagerFactory, factory);
  return factory;
}

TSiteFolderCacheHooks SetSiteFolderCacheHooks(TSiteFolderCacheHooks hooks) {
  std::lock_guard<std::mutex> l(g_hooksMutex);
  std::swap(g_folderCacheHooks, hooks);
  return hooks;
}


// --- TSiteClassInformation ------------------------------------------------------------

TSiteClassInformation::TSiteClassInformation(const std::string& fileName) : TSiteClassInformation(fileName, true) {}

// TSiteInformation passes false here because it enters itself in the register of sites instead of
// the register of classes.
TSiteClassInformation::TSiteClassInformation(const std::string& fileName, bool registerAsClass)
    : TInformationStorage(fileName) {
  // Registered before loading: loading the class "Default" looks itself up.
  if (registerAsClass) {
    RegisterSiteClass(fileName, this);
    registeredAsClass_ = true;
  }
}

// The normal way out is Release and End, which set detached_ before deleting. For a direct delete
// the links are undone here.
TSiteClassInformation::~TSiteClassInformation() {
  // Only an object deleted without Release is still linked here.
  if (detached_) return;
  std::vector<TSiteClassInformation*> release;
  {
    platform::Guard g(SiteStoreLock());
    // Named with its class because a virtual call in a destructor reaches no further than this
    // class. The part of a derived site is already gone, which is why ~TSiteInformation
    // unregisters itself.
    TSiteClassInformation::DetachFromStore(release);
  }
  // Runs after the lock is left: dropping the last reference to the ancestor starts its own End,
  // with the file writing that belongs to it.
  for (TSiteClassInformation* c : release) c->Release();
}

// Makes the object in a slot on first request and returns the same one afterwards. The mutex keeps
// two threads from each making one. The reference lasts until the slot is reset, by turning the
// group's flag off or by FreeData, so callers must not keep it across either.
template <class P, class Make>
P& TSiteClassInformation::Own(std::unique_ptr<P>& slot, Make make) const {
  std::lock_guard<std::mutex> g(ownMutex_);
  if (!slot) slot = make();
  return *slot;
}

TStringList& TSiteClassInformation::Comments() const {
  return Own(comments_, [] { return std::make_unique<TStringList>(); });
}

TCustomCommands& TSiteClassInformation::OwnCustomCommands() const {
  // The collection takes a non-const owner, while the getters in the property table work on a
  // const object.
  auto* self = const_cast<TSiteClassInformation*>(this);
  return Own(customCommands_, [self] { return std::make_unique<TCustomCommands>(self); });
}

TConversionOptions& TSiteClassInformation::OwnDownloadConversion() const {
  return Own(downloadConversion_, [] { return std::make_unique<TConversionOptions>(); });
}

TFireWallOptions& TSiteClassInformation::OwnFireWallOptions() const {
  return Own(fireWallOptions_, [] { return std::make_unique<TFireWallOptions>(); });
}

TConversionOptions& TSiteClassInformation::OwnFXPConversion() const {
  return Own(fxpConversion_, [] { return std::make_unique<TConversionOptions>(); });
}

TFXPOptions& TSiteClassInformation::OwnFXPOptions() const {
  return Own(fxpOptions_, [] { return std::make_unique<TFXPOptions>(); });
}

TStringList& TSiteClassInformation::OwnInitialLocalFolders() const {
  return Own(initialLocalFolders_, [] { return std::make_unique<TStringList>(); });
}

TCaseSensitiveStringList& TSiteClassInformation::OwnInitialServerFolders() const {
  return Own(initialServerFolders_, [] {
    auto list = std::make_unique<TCaseSensitiveStringList>();
    // The order and repetition of lines belong to the user's list, so a folder entered twice stays
    // there twice.
    list->SetDuplicates(dupAccept);
    return list;
  });
}

TConversionOptions& TSiteClassInformation::OwnUploadConversion() const {
  return Own(uploadConversion_, [] { return std::make_unique<TConversionOptions>(); });
}

// Turning a group's flag off gives its own object up.
void TSiteClassInformation::SetCustomCommandsOverRidden(bool value) {
  // Setting the same value again must not touch the object. Turning the flag on makes nothing
  // either: the object appears when the matching Own method is first called. The seven setters
  // below follow the same pattern.
  if (customCommandsOverRidden_ == value) return;
  customCommandsOverRidden_ = value;
  std::lock_guard<std::mutex> g(ownMutex_);
  if (!value) customCommands_.reset();
}

void TSiteClassInformation::SetDownloadConversionOverRidden(bool value) {
  if (downloadConversionOverRidden_ == value) return;
  downloadConversionOverRidden_ = value;
  std::lock_guard<std::mutex> g(ownMutex_);
  if (!value) downloadConversion_.reset();
}

void TSiteClassInformation::SetFireWallOptionsOverRidden(bool value) {
  if (fireWallOptionsOverRidden_ == value) return;
  fireWallOptionsOverRidden_ = value;
  std::lock_guard<std::mutex> g(ownMutex_);
  if (!value) fireWallOptions_.reset();
}

void TSiteClassInformation::SetFXPConversionOverRidden(bool value) {
  if (fxpConversionOverRidden_ == value) return;
  fxpConversionOverRidden_ = value;
  std::lock_guard<std::mutex> g(ownMutex_);
  if (!value) fxpConversion_.reset();
}

void TSiteClassInformation::SetFXPOptionsOverRidden(bool value) {
  if (fxpOptionsOverRidden_ == value) return;
  fxpOptionsOverRidden_ = value;
  std::lock_guard<std::mutex> g(ownMutex_);
  if (!value) fxpOptions_.reset();
}

void TSiteClassInformation::SetInitialLocalFoldersOverRidden(bool value) {
  if (initialLocalFoldersOverRidden_ == value) return;
  initialLocalFoldersOverRidden_ = value;
  std::lock_guard<std::mutex> g(ownMutex_);
  if (!value) initialLocalFolders_.reset();
}

void TSiteClassInformation::SetInitialServerFoldersOverRidden(bool value) {
  if (initialServerFoldersOverRidden_ == value) return;
  initialServerFoldersOverRidden_ = value;
  std::lock_guard<std::mutex> g(ownMutex_);
  if (!value) initialServerFolders_.reset();
}

void TSiteClassInformation::SetUploadConversionOverRidden(bool value) {
  if (uploadConversionOverRidden_ == value) return;
  uploadConversionOverRidden_ = value;
  std::lock_guard<std::mutex> g(ownMutex_);
  if (!value) uploadConversion_.reset();
}

// Open listings depend on this value, so a real change is passed on to HideDotFilesChanged. During
// loading the hooks stay quiet, as the object is still being filled.
void TSiteClassInformation::SetHideDotFiles(bool value) {
  if (hideDotFiles_ == value) return;
  hideDotFiles_ = value;
  if (!Loading()) HideDotFilesChanged();
}

// Version for a class: it tells the sites directly below it. A site overrides this and calls just
// its own hook.
void TSiteClassInformation::HideDotFilesChanged() {
  // The sites are held while their hooks run, and the hooks run outside the
  // store lock: they belong to other layers.
  std::vector<TSiteInformation*> sites;
  {
    platform::Guard g(SiteStoreLock());
    // Descendants can be classes or sites; the cast picks the sites. The reference added under the
    // lock keeps a site from ending between leaving the lock and calling its hook.
    for (TSiteClassInformation* d : descendants_)
      if (auto* site = dynamic_cast<TSiteInformation*>(d)) {
        site->AddRef();
        sites.push_back(site);
      }
  }
  for (TSiteInformation* site : sites)
    if (site->ReparseHook) site->ReparseHook(*site);
  // Any of these may be the last reference by now, in which case the site is saved and deleted
  // right here.
  for (TSiteInformation* site : sites) site->Release();
}

// Describes the stored properties once, on top of the parent's table. A Stored condition belongs
// to the property written just before it. Each override flag precedes its value, and the flags
// that have setters drop the group's own object when set to false. "AncestorName" is left out for
// "Default", because SetDefaults attaches that class anyway.
const TPropertyTable& TSiteClassInformation::PropertyTable() {
  using T = TSiteClassInformation;
  // Objects made on first use: a reset (while Loading) leaves the missing ones
  // alone, a reading makes them.
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TInformationStorage::PropertyTable())
          .StringProp("AncestorName", &T::AncestorName, &T::SetAncestorName)
          .Stored([](const T& o) { return !SameText(o.AncestorName(), "Default"); })
          .Boolean("AutoUploadOverRidden", &T::AutoUploadOverRidden_, false)
          .Enum("AutoUpload", AutoUploadNames, &T::AutoUpload_, auPrompt)
          .Stored([](const T& o) { return o.Answers(&T::AutoUploadOverRidden_); })
          .StringListProp(
              "Comments", [](const T& o) { return o.comments_ ? o.comments_->ToVector() : std::vector<std::string>{}; },
              [](T& o, const std::vector<std::string>& v) { o.Comments().FromVector(v); })
          .BooleanProp("CustomCommandsOverRidden", &T::CustomCommandsOverRidden, &T::SetCustomCommandsOverRidden, false)
          .CollectionProp("CustomCommands", [](const T& o) -> TCollection* { return &o.OwnCustomCommands(); })
          .Stored([](const T& o) {
            // Looks at the pointer itself and not through OwnCustomCommands, so that asking
            // whether to store the commands does not create an empty collection.
            return o.Answers(&T::customCommandsOverRidden_) && o.customCommands_ && o.customCommands_->Count() > 0;
          })
          .Boolean("DaysCacheValidOverRidden", &T::DaysCacheValidOverRidden_, false)
          .Enum("CacheActivation", CacheActivationNames, &T::CacheActivation_, caSessionOnly)
          .Stored([](const T& o) { return o.Answers(&T::DaysCacheValidOverRidden_); })
          .Integer("DaysCacheValid", &T::DaysCacheValid_, 7)
          .Stored([](const T& o) { return o.Answers(&T::DaysCacheValidOverRidden_); })
          .Boolean("DisconnectWithQUITOverRidden", &T::DisconnectWithQUITOverRidden_, false)
          .Boolean("DisconnectWithQUIT", &T::DisconnectWithQUIT_, false)
          .Stored([](const T& o) { return o.Answers(&T::DisconnectWithQUITOverRidden_); })
          .BooleanProp("DownloadConversionOverRidden", &T::DownloadConversionOverRidden,
                       &T::SetDownloadConversionOverRidden, false)
          .ObjectProp("DownloadConversion",
                      [](const T& o) -> TPersistent* {
                        // May be null while loading, when no object was made yet; at other times
                        // the getter makes one. The other object properties in this table work the
                        // same way.
                        return o.Loading() ? o.downloadConversion_.get() : &o.OwnDownloadConversion();
                      })
          .Stored([](const T& o) {
            // An object that exists but is not in use is not written. With the flag on and an
            // empty conversion, the file therefore holds the flag alone.
            return o.Answers(&T::downloadConversionOverRidden_) && o.downloadConversion_ &&
                   o.downloadConversion_->InUse();
          })
          .BooleanProp("FireWallOptionsOverRidden", &T::FireWallOptionsOverRidden, &T::SetFireWallOptionsOverRidden,
                       false)
          .ObjectProp("FireWallOptions",
                      [](const T& o) -> TPersistent* {
                        return o.Loading() ? o.fireWallOptions_.get() : &o.OwnFireWallOptions();
                      })
          .Stored([](const T& o) { return o.Answers(&T::fireWallOptionsOverRidden_); })
          .BooleanProp("FXPConversionOverRidden", &T::FXPConversionOverRidden, &T::SetFXPConversionOverRidden, false)
          .ObjectProp(
              "FXPConversion",
              [](const T& o) -> TPersistent* { return o.Loading() ? o.fxpConversion_.get() : &o.OwnFXPConversion(); })
          .Stored([](const T& o) {
            return o.Answers(&T::fxpConversionOverRidden_) && o.fxpConversion_ && o.fxpConversion_->InUse();
          })
          .BooleanProp("FXPOptionsOverRidden", &T::FXPOptionsOverRidden, &T::SetFXPOptionsOverRidden, false)
          .ObjectProp("FXPOptions",
                      [](const T& o) -> TPersistent* { return o.Loading() ? o.fxpOptions_.get() : &o.OwnFXPOptions(); })
          .Stored([](const T& o) { return o.Answers(&T::fxpOptionsOverRidden_); })
          .Boolean("HideDotFilesOverRidden", &T::HideDotFilesOverRidden_, false)
          .BooleanProp("HideDotFiles", &T::OwnHideDotFiles, &T::SetHideDotFiles, false)
          .Stored([](const T& o) { return o.Answers(&T::HideDotFilesOverRidden_); })
          .Boolean("HideKeepAliveCommandsOverRidden", &T::HideKeepAliveCommandsOverRidden_, false)
          .Boolean("HideKeepAliveCommands", &T::HideKeepAliveCommands_, false)
          .Stored([](const T& o) { return o.Answers(&T::HideKeepAliveCommandsOverRidden_); })
          .Icon("Icon", &T::Icon)
          .Boolean("InitialCommandOverRidden", &T::InitialCommandOverRidden_, false)
          .String("InitialCommand", &T::InitialCommand_)
          .Stored([](const T& o) { return o.Answers(&T::InitialCommandOverRidden_); })
          .BooleanProp("InitialLocalFoldersOverRidden", &T::InitialLocalFoldersOverRidden,
                       &T::SetInitialLocalFoldersOverRidden, false)
          .StringListProp(
              "InitialLocalFolders", [](const T& o) { return NonEmptyLines(o.initialLocalFolders_.get()); },
              [](T& o, const std::vector<std::string>& v) { o.OwnInitialLocalFolders().FromVector(v); })
          .Stored([](const T& o) {
            // Blank lines are dropped before the test, so a list holding nothing but empty lines
            // counts as empty and is not stored.
            return o.Answers(&T::initialLocalFoldersOverRidden_) &&
                   !NonEmptyLines(o.initialLocalFolders_.get()).empty();
          })
          .Integer("InitialLocalFoldersDefIndex", &T::initialLocalFoldersDefIndex_, 0)
          .Stored([](const T& o) { return o.initialLocalFoldersOverRidden_; })
          .Boolean("InitialLocalFoldersDestroyOnClose", &T::initialLocalFoldersDestroyOnClose_, true)
          .Stored([](const T& o) { return o.initialLocalFoldersOverRidden_; })
          .BooleanProp("InitialServerFoldersOverRidden", &T::InitialServerFoldersOverRidden,
                       &T::SetInitialServerFoldersOverRidden, false)
          .StringListProp(
              "InitialServerFolders", [](const T& o) { return NonEmptyLines(o.initialServerFolders_.get()); },
              [](T& o, const std::vector<std::string>& v) { o.OwnInitialServerFolders().FromVector(v); })
          .Stored([](const T& o) {
            return o.Answers(&T::initialServerFoldersOverRidden_) &&
                   !NonEmptyLines(o.initialServerFolders_.get()).empty();
          })
          .Integer("InitialServerFoldersDefIndex", &T::initialServerFoldersDefIndex_, 0)
          .Stored([](const T& o) { return o.initialServerFoldersOverRidden_; })
          .Boolean("KeepAliveOverRidden", &T::KeepAliveOverRidden_, false)
          .Boolean("KeepAlive", &T::KeepAlive_, true)
          .Stored([](const T& o) { return o.Answers(&T::KeepAliveOverRidden_); })
          .Boolean("KeepAliveIntervalInSecondsOverRidden", &T::KeepAliveIntervalInSecondsOverRidden_, false)
          .Integer("KeepAliveIntervalInSeconds", &T::KeepAliveIntervalInSeconds_, 120)
          .Stored([](const T& o) { return o.Answers(&T::KeepAliveIntervalInSecondsOverRidden_); })
          .Boolean("ListParameterOverRidden", &T::ListParameterOverRidden_, false)
          .String("ListParameter", &T::ListParameter_)
          .Stored([](const T& o) { return o.Answers(&T::ListParameterOverRidden_); })
          .Boolean("MaxConnectionAttemptsOverRidden", &T::MaxConnectionAttemptsOverRidden_, false)
          .Integer("MaxConnectionAttempts", &T::MaxConnectionAttempts_, 3)
          .Stored([](const T& o) { return o.Answers(&T::MaxConnectionAttemptsOverRidden_); })
          .Boolean("MaxConnectionCountOverRidden", &T::MaxConnectionCountOverRidden_, false)
          .Integer("MaxConnectionCount", &T::MaxConnectionCount_, 1)
          .Stored([](const T& o) { return o.Answers(&T::MaxConnectionCountOverRidden_); })
          .Boolean("MaxDownloadAttemptsOverRidden", &T::MaxDownloadAttemptsOverRidden_, false)
          .Integer("MaxDownloadAttempts", &T::MaxDownloadAttempts_, 3)
          .Stored([](const T& o) { return o.Answers(&T::MaxDownloadAttemptsOverRidden_); })
          .Boolean("MaxDownloadSpeedInBPSOverRidden", &T::MaxDownloadSpeedInBPSOverRidden_, false)
          .Integer("MaxDownloadSpeedInBPS", &T::MaxDownloadSpeedInBPS_, 0)
          .Stored([](const T& o) { return o.Answers(&T::MaxDownloadSpeedInBPSOverRidden_); })
          .Boolean("MaxUploadAttemptsOverRidden", &T::MaxUploadAttemptsOverRidden_, false)
          .Integer("MaxUploadAttempts", &T::MaxUploadAttempts_, 3)
          .Stored([](const T& o) { return o.Answers(&T::MaxUploadAttemptsOverRidden_); })
          .Boolean("MaxUploadSpeedInBPSOverRidden", &T::MaxUploadSpeedInBPSOverRidden_, false)
          .Integer("MaxUploadSpeedInBPS", &T::MaxUploadSpeedInBPS_, 0)
          .Stored([](const T& o) { return o.Answers(&T::MaxUploadSpeedInBPSOverRidden_); })
          .Boolean("PreserveDownloadTimeStampsOverRidden", &T::PreserveDownloadTimeStampsOverRidden_, false)
          .Boolean("PreserveDownloadTimeStamps", &T::PreserveDownloadTimeStamps_, true)
          .Stored([](const T& o) { return o.Answers(&T::PreserveDownloadTimeStampsOverRidden_); })
          .Boolean("PreserveUploadTimeStampsOverRidden", &T::PreserveUploadTimeStampsOverRidden_, false)
          .Boolean("PreserveUploadTimeStamps", &T::PreserveUploadTimeStamps_, false)
          .Stored([](const T& o) { return o.Answers(&T::PreserveUploadTimeStampsOverRidden_); })
          .Boolean("ResponseTimeOutOverRidden", &T::ResponseTimeOutOverRidden_, false)
          .Integer("ResponseTimeOut", &T::ResponseTimeOut_, 90)
          .Stored([](const T& o) { return o.Answers(&T::ResponseTimeOutOverRidden_); })
          .Boolean("SecondsBetweenConnectionAttemptsOverRidden", &T::SecondsBetweenConnectionAttemptsOverRidden_, false)
          .Integer("SecondsBetweenConnectionAttempts", &T::SecondsBetweenConnectionAttempts_, 30)
          .Stored([](const T& o) { return o.Answers(&T::SecondsBetweenConnectionAttemptsOverRidden_); })
          .Boolean("SecondsBetweenDownloadAttemptsOverRidden", &T::SecondsBetweenDownloadAttemptsOverRidden_, false)
          .Integer("SecondsBetweenDownloadAttempts", &T::SecondsBetweenDownloadAttempts_, 5)
          .Stored([](const T& o) { return o.Answers(&T::SecondsBetweenDownloadAttemptsOverRidden_); })
          .Boolean("SecondsBetweenUploadAttemptsOverRidden", &T::SecondsBetweenUploadAttemptsOverRidden_, false)
          .Integer("SecondsBetweenUploadAttempts", &T::SecondsBetweenUploadAttempts_, 5)
          .Stored([](const T& o) { return o.Answers(&T::SecondsBetweenUploadAttemptsOverRidden_); })
          .BooleanProp("UploadConversionOverRidden", &T::UploadConversionOverRidden, &T::SetUploadConversionOverRidden,
                       false)
          .ObjectProp("UploadConversion",
                      [](const T& o) -> TPersistent* {
                        return o.Loading() ? o.uploadConversion_.get() : &o.OwnUploadConversion();
                      })
          .Stored([](const T& o) {
            return o.Answers(&T::uploadConversionOverRidden_) && o.uploadConversion_ && o.uploadConversion_->InUse();
          })
          .Boolean("UseDoubleLoginOverRidden", &T::UseDoubleLoginOverRidden_, false)
          .Boolean("UseDoubleLogin", &T::UseDoubleLogin_, false)
          .Stored([](const T& o) { return o.Answers(&T::UseDoubleLoginOverRidden_); })
          .Boolean("UsePassiveModeOverRidden", &T::UsePassiveModeOverRidden_, false)
          .Boolean("UsePassiveMode", &T::UsePassiveMode_, true)
          .Stored([](const T& o) { return o.Answers(&T::UsePassiveModeOverRidden_); })
          .Done();
  return t;
}

int32_t TSiteClassInformation::AddRef() {
  DebugLog("%s.AddRef(%d)", {ClassName(), refCount_.load()}, 8);
  return ++refCount_;
}

// Gives one reference back and ends the object with the last one. Counts above 1 drop without a
// lock: 3 becomes 2 by the exchange and the call returns. From 1 the step may reach 0 and takes
// the locked path below. The caller must not use the object afterwards.
int32_t TSiteClassInformation::Release() {
  int32_t count = refCount_.load();
  DebugLog("%s.Release(%d)", {ClassName(), count}, 8);
  // A failed exchange reloads count, so the loop tests the fresh value and leaves as soon as it is
  // 1 or less.
  while (count > 1)
    if (refCount_.compare_exchange_weak(count, count - 1)) return count - 1;
  int32_t n;
  {
    // The count may fall to 0: that step runs under the store lock, so that a
    // look-up sees either a reference it can add to or an object that ends.
    platform::Guard g(SiteStoreLock());
    n = --refCount_;
    if (n < 0) refCount_ = 0;  // released more often than held
    // n can still be above 0, because another thread may have added a reference before the lock
    // was taken. If destroying_ is set, an End is already under way and reads the count itself
    // before deleting, so a second one must not start.
    if (n > 0 || destroying_.load()) return n;
    destroying_ = true;
  }
  End();
  return n;
}

// Claims an object without references for ending, with the same mark that Release sets. It refuses
// if somebody holds the object or an end has already begun, so that End runs once.
bool TSiteClassInformation::BeginEnd() {
  if (refCount_.load() > 0 || destroying_.load()) return false;
  destroying_ = true;
  return true;
}

// Saves, detaches and deletes the object. The caller must have set destroying_ first, which makes
// a Release during the save return without starting another end.
void TSiteClassInformation::End() {
  // The object stays registered while it is saved: a look-up meanwhile finds
  // it (instead of opening the file a second time) and keeps it alive.
  PrepareEnd();
  std::vector<TSiteClassInformation*> release;
  {
    platform::Guard g(SiteStoreLock());
    // A look-up took a reference while the file was being saved. The end is called off and the
    // mark cleared, so that the Release of that new holder can begin a fresh one.
    if (refCount_.load() > 0) {
      destroying_ = false;
      return;
    }
    DetachFromStore(release);
  }
  // From here on no look-up can find the object, so the last clean-up needs no store lock.
  FinishEnd();
  delete this;
  // The object is gone at this point; only the local list may be used. Releasing an ancestor can
  // end it in turn, and so on up the chain.
  for (TSiteClassInformation* c : release) c->Release();
}

// Reading the file can move the object to another ancestor through "AncestorName". The lock is
// held for the whole reading and taken again by SetAncestor, so it has to allow nesting in one
// thread.
void TSiteClassInformation::Load() {
  platform::Guard g(SiteStoreLock());
  TInformationStorage::Load();
}

void TSiteClassInformation::Assign(const TPersistent& source) {
  platform::Guard g(SiteStoreLock());
  TInformationStorage::Assign(source);
}

// Tells whether obj is this object or one of its ancestors. SetAncestor asks it before linking:
// with A below B and B below C, making A the ancestor of C is refused, since the walk from A
// reaches C at depth 2.
bool TSiteClassInformation::ChainContains(const TSiteClassInformation* obj) const {
  const TSiteClassInformation* o = this;
  for (int depth = 0; o && depth <= MaxAncestorDepth; ++depth, o = o->ancestor_.load())
    if (o == obj) return true;
  return o != nullptr;  // a chain that does not end is taken as a loop
}

void TSiteClassInformation::AddDescendant(TSiteClassInformation* d) { descendants_.push_back(d); }

void TSiteClassInformation::RemoveDescendant(TSiteClassInformation* d) {
  auto it = std::find(descendants_.begin(), descendants_.end(), d);
  if (it != descendants_.end()) descendants_.erase(it);
}

// Moves this object below another class, or below none for null. The object holds one counted
// reference to its ancestor, while the ancestor lists it as a plain pointer, so DetachFromStore
// has to remove that entry before the object goes.
void TSiteClassInformation::SetAncestor(TSiteClassInformation* cls) {
  TSiteClassInformation* old = nullptr;
  {
    platform::Guard g(SiteStoreLock());
    old = ancestor_.load();
    // The second test also covers the class "Default", which finds itself when it looks up its
    // ancestor. It stays without one and so forms the end of the chain.
    if (cls == old || cls == this) return;
    if (cls && cls->ChainContains(this)) {
      DebugLog("%s(%s).SetAncestor(%s): the classes would name each other; ignored",
               {ClassName(), GetName(), cls->GetName()}, 1);
      return;
    }
    if (old) old->RemoveDescendant(this);
    ancestor_.store(cls);
    if (cls) {
      // Counted before the lock is left, so the new ancestor cannot end while this object points
      // to it.
      cls->AddRef();
      cls->AddDescendant(this);
    }
  }
  // Last and outside the lock (when not nested in a look-up): ending the old
  // ancestor saves its file.
  if (old) old->Release();
}

// Returns a copy taken under the lock, but adds no references: the pointers are valid only as long
// as something else keeps those objects alive.
std::vector<TSiteClassInformation*> TSiteClassInformation::Descendants() const {
  platform::Guard g(SiteStoreLock());
  return descendants_;
}

std::string TSiteClassInformation::AncestorName() const {
  TSiteClassInformation* a = ancestor_.load();
  return a ? a->GetName() : std::string();
}

void TSiteClassInformation::SetAncestorName(const std::string& name) {
  // While loading, the link is just cleared and no other class is looked up. Otherwise the name is
  // resolved by FindSiteClass, and SetAncestor refuses a class that would close a loop.
  if (Loading())
    SetAncestor(nullptr);
  else
    SetAncestor(FindSiteClass(name));
}

std::string TSiteClassInformation::GetName() const {
  std::string name = BaseName(FileName());
  return name.empty() ? std::string("Default") : name;
}

// Walks up to the first object whose flag is on. If no flag is on, the result is the last object
// reached, normally "Default", whose own value then applies. The result is not null. With a site's
// flag off and its class's flag on, the class is returned.
const TSiteClassInformation* TSiteClassInformation::Inheritor(bool TSiteClassInformation::*flag) const {
  const TSiteClassInformation* o = this;
  // The depth limit ends the walk even if the chain should not end by itself.
  for (int depth = 0; depth < MaxAncestorDepth && !(o->*flag); ++depth) {
    TSiteClassInformation* a = o->ancestor_.load(std::memory_order_acquire);
    if (!a) break;
    o = a;
  }
  return o;
}

// An empty name asks for the default class, so an object whose file names no ancestor inherits
// from "Default".
void TSiteClassInformation::SetDefaults() {
  TInformationStorage::SetDefaults();
  SetAncestor(FindSiteClass(""));
}

// Drops the objects made on first use. They come back empty through the Own methods, and
// references taken earlier are no longer valid.
void TSiteClassInformation::FreeData() {
  std::lock_guard<std::mutex> g(ownMutex_);
  comments_.reset();
  customCommands_.reset();
  fxpConversion_.reset();
  downloadConversion_.reset();
  fireWallOptions_.reset();
  fxpOptions_.reset();
  initialLocalFolders_.reset();
  initialServerFolders_.reset();
  uploadConversion_.reset();
}

void TSiteClassInformation::BeforeSave() {
  EnsurePrivateFile();
  TInformationStorage::BeforeSave();
}

void TSiteClassInformation::SaveOrPack() {
  // What the common destruction does, without freeing anything: an end that
  // is called off leaves the object whole.
  if (!AutoSave()) return;
  // A date of 0 means there is no earlier packing to count from, and such a file is not packed
  // here. When packing is due it takes the place of the plain save; otherwise the file is written
  // only if something changed.
  if (DateLastPacked() > 0 && platform::Now() - DateLastPacked() > PackIntervalDays && platform::FileExists(FileName()))
    Pack();
  else if (NeedsSave())
    Save();
}

void TSiteClassInformation::PrepareEnd() {
  // Saved while the ancestor is still set, so that the file keeps its
  // AncestorName and stores only what this class overrides.
  SaveOrPack();
}

// Cuts the links to the store and the tree. The caller must hold the store lock. The ancestor's
// reference is not given back here but added to release, because ending that ancestor saves a file
// and belongs outside the lock.
void TSiteClassInformation::DetachFromStore(std::vector<TSiteClassInformation*>& release) {
  detached_ = true;
  if (registeredAsClass_) {
    UnregisterSiteClass(this);
    registeredAsClass_ = false;
  }
  // The exchange empties the pointer in one step, so a walk up the chain sees either the ancestor
  // or the end.
  if (TSiteClassInformation* a = ancestor_.exchange(nullptr)) {
    a->RemoveDescendant(this);
    release.push_back(a);
  }
  // Only an object deleted without Release can still have descendants.
  for (TSiteClassInformation* d : descendants_)
    if (d->ancestor_.load() == this) d->ancestor_.store(nullptr);
  // Those descendants now have no ancestor, and their own later detaching finds nothing to release
  // for this object.
  descendants_.clear();
}

// Finds the nearest conversion in use, starting with this object. It goes by the object itself and
// not by the override flag, so one that exists but is not in use is passed over. Null means that
// names stay as they are.
const TConversionOptions* TSiteClassInformation::FindConversion(int direction) const {
  const TSiteClassInformation* o = this;
  for (int depth = 0; o && depth <= MaxAncestorDepth; ++depth, o = o->ancestor_.load()) {
    std::lock_guard<std::mutex> g(o->ownMutex_);
    const TConversionOptions* c = direction == cdDownload ? o->downloadConversion_.get()
                                  : direction == cdFXP    ? o->fxpConversion_.get()
                                                          : o->uploadConversion_.get();
    if (c && c->InUse()) return c;
  }
  return nullptr;
}

// Works on the last part of the path. Replacements come first, in list order and each on the
// result of the one before; the case conversion follows and so also covers the inserted text.
std::string TSiteClassInformation::ConvertFileName(const TConversionOptions& conversion, const std::string& name) {
  // There are no short (8.3) names here, so UseShortName keeps the name.
  std::string r = name;
  size_t slash = r.find_last_of('/');
  // A drive prefix is cut only if there is no slash: "C:a.txt" gives "a.txt", and "C:/dir/a.txt"
  // gives the same through its last slash.
  if (slash != std::string::npos)
    r = r.substr(slash + 1);
  else if (r.size() >= 2 && r[1] == ':')
    r = r.substr(2);
  TReplaceableItems& items = conversion.ReplaceableStrings();
  for (int i = 0; i < items.Count(); ++i) {
    const TReplaceableItem& item = *items.Item(i);
    // An empty search text would match at every position and the loop below would not end.
    if (item.UnwantedSubString.empty()) continue;
    size_t pos = 0;
    while ((pos = FindText(r, item.UnwantedSubString, pos, item.CaseSensitive)) != std::string::npos) {
      r.replace(pos, item.UnwantedSubString.size(), item.WantedSubString);
      // Continues behind the inserted text. Replacing "a" by "aa" in "bab" gives "baab" and stops;
      // searching from the old position would find the new "a" again and again.
      pos += item.WantedSubString.size();
      if (!item.ReplaceAll) break;
    }
  }
  switch (conversion.CaseConversion) {
    case ccLower:
      r = LowerCase(r);
      break;
    case ccUpper:
      r = UpperCase(r);
      break;
    case ccCapitalizeFirst:
      r = LowerCase(r);
      // Everything was lowered first, so "my FILE.TXT" becomes "My file.txt". The next case also
      // raises letters after a space and gives "My File.txt".
      if (!r.empty()) r[0] = AsciiUpper(r[0]);
      break;
    case ccCapitalizeAll:
      r = LowerCase(r);
      for (size_t i = 0; i < r.size(); ++i)
        if (i == 0 || r[i - 1] == ' ') r[i] = AsciiUpper(r[i]);
      break;
    case ccNone:
      break;
  }
  return r;
}

// --- TSiteInformation ---------------------------------------------------------------

TSiteInformation::TSiteInformation(const std::string& fileName)
    : TSiteClassInformation(fileName, false),
      sessionStart_(platform::Now()),
      statistics_(std::make_unique<TSiteStatistics>()) {
  // A site without a file name stays out of the register, and registered_ keeps the later clean-up
  // from unregistering it.
  if (!fileName.empty()) {
    RegisterSite(fileName, this);
    registered_ = true;
  }
}

// Covers a site deleted without Release. After a normal end DetachFromStore has already cleared
// the flag.
TSiteInformation::~TSiteInformation() {
  if (registered_) UnregisterSite(this);
}

// Adds the site's own properties to those of the class. Account and password are written only
// while their saved flags are on. An anonymous user name is left out because SetDefaults starts
// from it, and so is the password that goes with it.
const TPropertyTable& TSiteInformation::PropertyTable() {
  using T = TSiteInformation;
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TSiteClassInformation::PropertyTable())
          .String("Account", &T::Account)
          .Stored([](const T& o) { return o.AccountSaved; })
          .Boolean("AccountSaved", &T::AccountSaved, true)
          .StringProp("HostName", &T::HostName, &T::SetHostName)
          .BooleanProp("IsTemporary", &T::IsTemporary, &T::SetIsTemporary, false)
          .BooleanProp("OnLine", &T::OnLine, &T::SetOnLine, true)
          .StringProp("Password", &T::StoredPassword, &T::SetPassword)
          .Stored([](const T& o) { return !o.IsAnonymous() && o.PasswordSaved; })
          .Boolean("PasswordSaved", &T::PasswordSaved, true)
          .String("PathPrefix", &T::PathPrefix)
          .Char("PathSeparator", &T::PathSeparator, '/')
          .String("PathSuffix", &T::PathSuffix)
          .Char("PathQuoteChar", &T::PathQuoteChar, '\0')
          .Integer("Port", &T::Port, 21)
          .OrdinalProp(
              pkEnum, "ServerType", ServerTypeNames, [](const T& o) -> int64_t { return o.explicitServerType_; },
              [](T& o, int64_t v) { o.SetServerType(static_cast<TServerType>(v)); }, stAutoDetect)
          .Stored([](const T& o) { return o.explicitServerType_ != stAutoDetect; })
          .OrdinalProp(
              pkEnum, "ServerTypeReported", ServerTypeNames,
              [](const T& o) -> int64_t { return o.serverTypeReported_; },
              [](T& o, int64_t v) { o.SetServerTypeReported(static_cast<TServerType>(v)); }, stAutoDetect)
          .String("ShellContextDstFolder", &T::ShellContextDstFolder)
          .Boolean("ShellContextDstPrompt", &T::ShellContextDstPrompt, true)
          .Object("Statistics", &T::statistics_)
          .Set("UnsupportedFeatures", UnsupportedFeatureNames, &T::UnsupportedFeatures, TUnsupportedFeatures{0})
          .Boolean("UsesRelativePaths", &T::UsesRelativePaths, false)
          .StringProp("UserName", &T::UserName, &T::SetUserName)
          .Stored([](const T& o) { return !o.IsAnonymous(); })
          .BooleanProp("UserNameIsBlank", &T::UserNameIsBlank, &T::SetUserNameIsBlank, false)
          // Newer properties from here on, each stored only when it differs from its default.
          .Enum("FTPSecurity", FTPSecurityNames, &T::FTPSecurity, fsNone)
          .Boolean("EPSVUnsupported", &T::EPSVUnsupported, false)
          .Done();
  return t;
}

std::string TSiteInformation::GetName() const { return isTemporary_ ? hostName_ : TSiteClassInformation::GetName(); }

// Two known host names need special handling: one gets passive mode switched off as an override of
// the site's own, the other gets PASV marked as unsupported.
void TSiteInformation::SetHostName(const std::string& value) {
  if (value == hostName_) return;
  hostName_ = value;
  if (SameText(value, PassiveModeOffHost)) {
    SetUsePassiveModeOverRidden(true);
    SetUsePassiveMode(false);
  } else if (SameText(value, PASVUnsupportedHost)) {
    UnsupportedFeatures |= FeatureBit(ufPASVMode);
  }
}

void TSiteInformation::SetIsTemporary(bool value) {
  // Without automatic saving, SaveOrPack returns at once, so a temporary site is not written when
  // it ends. FinishEnd deletes its file.
  if (value && !isTemporary_) SetAutoSave(false);
  isTemporary_ = value;
}

void TSiteInformation::SetOnLine(bool value) {
  if (value == onLine_) return;
  onLine_ = value;
  // A value read from the file must not call hooks or start transfers.
  if (Loading()) return;
  if (OnLineChangeHook) OnLineChangeHook(*this);
  // Asking for the manager loads the stored queue if that has not happened yet, so transfers left
  // from an earlier session resume as well.
  if (onLine_)
    if (TSiteQueueManager* q = GetQueueManager()) q->ResumeProcessing();
}

// The site's own password wins, then the one entered for this session. The e-mail address is used
// only for an anonymous login: user "bob" without a password gets an empty string, while
// "anonymous" gets the configured address or the placeholder.
std::string TSiteInformation::Password() const {
  if (!password_.empty()) return password_;
  if (!sessionPassword_.empty() || !IsAnonymous()) return sessionPassword_;
  std::string email = GlobalOptions().AnonymousEmail;
  return email.empty() ? std::string(PlaceholderAnonymousEmail) : email;
}

// A type chosen by the user wins over the one the server reported.
TServerType TSiteInformation::ServerType() const {
  return explicitServerType_ != stAutoDetect ? explicitServerType_ : serverTypeReported_;
}

void TSiteInformation::SetServerType(TServerType value) {
  if (value == explicitServerType_) return;
  explicitServerType_ = value;
  DerivePathSyntax();
}

void TSiteInformation::SetServerTypeReported(TServerType value) {
  if (value == serverTypeReported_) return;
  serverTypeReported_ = value;
  // With an explicit type the effective type has not changed, so the path syntax stays as it is.
  if (explicitServerType_ == stAutoDetect) DerivePathSyntax();
}

void TSiteInformation::SetUserName(const std::string& value) { userName_ = Trim(value); }

// Setting true clears the name, which matters because SetDefaults fills in "anonymous". False does
// nothing, so a default value cannot wipe a name.
void TSiteInformation::SetUserNameIsBlank(bool value) {
  if (value) userName_.clear();
}

bool TSiteInformation::IsAnonymous() const { return SameText(Trim(userName_), "anonymous"); }

void TSiteInformation::SetAnonymous(bool value) {
  // Acts only on a change: true keeps a spelling such as "Anonymous", and false leaves a real name
  // like "bob" alone.
  if (value != IsAnonymous()) userName_ = value ? "anonymous" : "";
}

std::string TSiteInformation::GetURL() const {
  return BuildURL(hostName_, Port, userName_, Password(), "ftp", InternetProtocolDefaultPorts[ipFTP]);
}

void TSiteInformation::SetFromURL(const std::string& url) {
  TURLParts parts;
  // A text that cannot be parsed leaves the site as it was. A parsed one replaces host, port, user
  // and password together, so a URL without a password also clears an old one.
  if (!ParseURL(url, "", parts)) return;
  SetHostName(parts.Host);
  Port = parts.Port;
  SetUserName(parts.UserName);
  password_ = parts.Password;
}

bool TSiteInformation::SupportsChmod() const { return !(Unsupported(ufSITE) && Unsupported(ufCHMOD)); }

void TSiteInformation::DerivePathSyntax() {
  if (ReparseHook) ReparseHook(*this);
  // All four values go back to the common syntax first, so nothing is left over from the earlier
  // type, such as the "]" of a VMS server after changing to a Unix one.
  PathSeparator = '/';
  PathPrefix.clear();
  PathSuffix.clear();
  PathQuoteChar = '\0';
  switch (ServerType()) {
    case stVMSMultiNet:
    case stVMS_UCX:
      PathSeparator = '.';
      PathSuffix = "]";
      break;
    case stIBM_MVS:
      PathSeparator = '.';
      PathQuoteChar = '\'';
      break;
    default:
      break;
  }
}

void TSiteInformation::HideDotFilesChanged() {
  if (ReparseHook) ReparseHook(*this);
}

void TSiteInformation::SetDefaults() {
  TSiteClassInformation::SetDefaults();
  userName_ = "anonymous";
}

void TSiteInformation::FreeData() {
  TSiteClassInformation::FreeData();
  platform::Guard g(LockObject());
  cacheList_.reset();
  queueNames_.reset();
}

// The shared flag is not a property but bit 0 of the storage's state bits. A site without storage
// counts as not shared. The second copy is what NeedsSave compares with to notice a change.
void TSiteInformation::Loaded() {
  TSiteClassInformation::Loaded();
  platform::CompoundFile* s = GetStorage();
  SharedFlag = s && (s->StateBits() & 1u) != 0;
  storedSharedFlag_ = SharedFlag;
}

bool TSiteInformation::NeedsSave() {
  // A queue is written with the settings; its changes are not tracked here.
  if (queueManager_ || SharedFlag != storedSharedFlag_) return true;
  return TSiteClassInformation::NeedsSave();
}

// Writes what lies beside the properties: the shared flag and the default queue. The storage is
// closed last, because the steps before it still use it.
void TSiteInformation::BeforeSave() {
  TSiteClassInformation::BeforeSave();
  try {
    if (platform::CompoundFile* s = GetStorage()) s->SetStateBits(SharedFlag ? 1u : 0u, 1u);
  } catch (...) {
    // The flag is a nicety; the settings still go out.
    DebugLogCurrentException("TSiteInformation.BeforeSave(SharedFlag)", 4);
  }
  if (queueManager_) {
    queueManager_->BeforeSave();
    // The empty name stands for the default queue. For a temporary site SaveQueueStream skips it
    // and reports success.
    SaveQueue("", queueManager_.get());
  }
  storedSharedFlag_ = SharedFlag;
  CloseStorage();
}

void TSiteInformation::Upgrade(int32_t oldVersion, int32_t newVersion) {
  TSiteClassInformation::Upgrade(oldVersion, newVersion);
  // Profiles from version 3 on hold none of these old elements. Of the names tested below, "CFA1"
  // is deleted, while "CF" and "CFx" stay.
  if (oldVersion >= 3) return;
  DeleteElement("Cached Folders");
  DeleteElement("ShellOptions");
  // Folder listings of the old cache: "CF" and an upper-case hex digit.
  for (const std::string& name : GetElementNames())
    if (name.size() > 2 && name[0] == 'C' && name[1] == 'F' && IsUpperHexDigit(name[2])) DeleteElement(name);
}

// The order matters: pending transfers are cleared before the settings are saved, because saving
// writes the queue too and would otherwise keep them.
void TSiteInformation::PrepareEnd() {
  // Asking for the option only matters when there can be a queue at all.
  if (QueueManagerFactory() && GlobalOptions().ClearQueueOnDisconnect)
    if (TSiteQueueManager* q = GetQueueManager()) q->ClearPending();
  TSiteClassInformation::PrepareEnd();
  TSiteFolderCacheHooks hooks = FolderCacheHooks();
  TCacheActivation activation = CacheActivation();
  // The whole folder cache goes if it is off, if its lifetime is 0 days outside session-only use,
  // or if the server lacks PWD. With caAlwaysOn and 7 days just the expired folders go.
  // Session-only use with 0 days calls neither hook.
  if (activation == caAlwaysOff || (DaysCacheValid() == 0 && activation != caSessionOnly) || Unsupported(ufPWD)) {
    if (hooks.ClearFolderCache) hooks.ClearFolderCache(*this);
  } else if (activation == caAlwaysOn) {
    if (hooks.ClearExpiredFolders) hooks.ClearExpiredFolders(*this);
  }
  if (Server) {
    // The server may serve another site by now; its pointer is cleared only if it still leads
    // here.
    if (Server->GetSite() == this) Server->SetSite(nullptr);
    Server = nullptr;
  }
}

// Leaves the register of sites first and then does the work shared with classes. The caller holds
// the store lock.
void TSiteInformation::DetachFromStore(std::vector<TSiteClassInformation*>& release) {
  if (registered_) {
    UnregisterSite(this);
    registered_ = false;
  }
  TSiteClassInformation::DetachFromStore(release);
}

void TSiteInformation::FinishEnd() {
  // The manager was made with a reference to this site, so it has to go while the site still
  // exists.
  queueManager_.reset();
  if (isTemporary_) platform::DeleteFile(FileName());
}

// Reads the stored list on first use. If nothing is stored, the new list stays empty. The lock
// covers the creation, not what the caller later does with the returned reference.
TCacheList& TSiteInformation::CacheList() {
  platform::Guard g(LockObject());
  if (!cacheList_) {
    cacheList_ = std::make_unique<TCacheList>(this);
    TMemoryStream m;
    if (LoadStream("Cache List", m)) ReadProperties(*cacheList_, m.Memory(), static_cast<size_t>(m.Size()));
  }
  return *cacheList_;
}

bool TSiteInformation::SaveCacheList() {
  platform::Guard g(LockObject());
  // A list that was not asked for was not changed either, so there is nothing to write and this
  // counts as success.
  if (!cacheList_) return true;
  if (cacheList_->FolderHistory().Count() == 0) {
    // An empty history is stored by removing its element. The check for the file comes first so
    // that no profile is created just to delete something from it.
    if (platform::FileExists(FileName())) DeleteElement("Cache List");
    return true;
  }
  EnsurePrivateFile();
  TStringStream s(WriteProperties(*cacheList_));
  return SaveStream("Cache List", s);
}

// Gives the storage element for a queue. The upper-case spelling keeps named queues apart from
// "TQDefault", which has lower-case letters.
std::string TSiteInformation::QueueStreamName(const std::string& name) {
  if (name.empty()) return "TQDefault";
  return "TQ" + UpperCase(NameFingerprint(name));
}

// Makes the manager and loads the default queue on first use. It returns null without a factory or
// if the factory makes nothing, so callers have to test the result. LoadQueue takes the same lock
// again, so that lock must allow nesting in one thread.
TSiteQueueManager* TSiteInformation::GetQueueManager() {
  platform::Guard g(LockObject());
  if (!queueManager_) {
    TSiteQueueManagerFactory factory = QueueManagerFactory();
    if (!factory) return nullptr;
    queueManager_ = factory(*this);
    if (!queueManager_) return nullptr;
    LoadQueue("", *queueManager_);
    queueManager_->AfterLoad();
  }
  return queueManager_.get();
}

bool TSiteInformation::LoadQueue(const std::string& name, TSiteQueueManager& manager) {
  platform::Guard g(LockObject());
  TMemoryStream m;
  bool loaded = LoadStream(QueueStreamName(name), m);
  if (!loaded) {
    try {
      DeleteQueue(name);
    } catch (...) {
      // A failed deletion is logged and goes no further, so the caller still gets the plain answer
      // that nothing was loaded.
      DebugLogCurrentException("TSiteInformation.LoadQueue(" + name + ")", 4);
    }
  }
  ReadProperties(manager, m.Memory(), static_cast<size_t>(m.Size()));
  return loaded;
}

bool TSiteInformation::SaveQueue(const std::string& name, TSiteQueueManager* manager) {
  // No manager means nothing to save, which is not an error.
  if (!manager) return true;
  std::string stream;
  try {
    // Written before the site's lock is taken: the queue's own lock never
    // waits for the site's.
    stream = manager->WriteStream();
  } catch (...) {
    DebugLogCurrentException("TSiteInformation.SaveQueue(" + name + ")", 4);
    return false;
  }
  return SaveQueueStream(name, stream);
}

// Stores an already written queue. Failures are logged and reported as false instead of being
// thrown, so a save of the settings that calls this carries on.
bool TSiteInformation::SaveQueueStream(const std::string& name, const std::string& stream) {
  // A temporary site's file goes with it and nothing loads its default queue
  // again: writing it only cost a synced file per save.
  if (name.empty() && IsTemporary()) return true;
  try {
    TStringStream s(stream);
    platform::Guard g(LockObject());
    EnsurePrivateFile();
    if (!SaveStream(QueueStreamName(name), s)) return false;
    // The name is listed only after its stream was saved, so a failed save adds no name without
    // contents. For a known name the list is not written again.
    if (!name.empty()) {
      TStringList& names = LoadedQueueNames();
      int index;
      if (!names.Find(name, index)) {
        names.Add(name);
        WriteQueueNames();
      }
    }
    return true;
  } catch (...) {
    DebugLogCurrentException("TSiteInformation.SaveQueue(" + name + ")", 4);
    return false;
  }
}

std::string TSiteQueueManager::WriteStream() { return WriteProperties(*this); }

// Returns true for the default queue whether or not it was stored; for a named queue, false if the
// name is not listed. The list is written back at once so that it agrees with the remaining
// elements.
bool TSiteInformation::DeleteQueue(const std::string& name) {
  platform::Guard g(LockObject());
  if (name.empty()) {
    // Nothing to delete from a profile that is not there (opening it would
    // create it), nor from a temporary site's, which holds no queue.
    if (!IsTemporary() && platform::FileExists(FileName())) DeleteElement(QueueStreamName(name));
    return true;
  }
  TStringList& names = LoadedQueueNames();
  int index;
  if (!names.Find(name, index)) return false;
  DeleteElement(QueueStreamName(name));
  names.Delete(index);
  WriteQueueNames();
  return true;
}

std::vector<std::string> TSiteInformation::QueueNames() {
  platform::Guard g(LockObject());
  return LoadedQueueNames().ToVector();
}

// Reads the list of names on first use. Callers hold the site's lock, since the list is created
// and changed without one here.
TStringList& TSiteInformation::LoadedQueueNames() {
  if (!queueNames_) {
    queueNames_ = std::make_unique<TStringList>();
    // Sorted before the text is set, as Find relies on the order to locate a name and its index.
    queueNames_->SetSorted(true);
    TMemoryStream m;
    if (LoadStream("Transfer Queues", m))
      queueNames_->SetText(std::string(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size())));
  }
  return *queueNames_;
}

// Needs queueNames_ to exist, so LoadedQueueNames has to be called first, as both callers do.
void TSiteInformation::WriteQueueNames() {
  EnsurePrivateFile();
  TStringStream s(queueNames_->Text());
  SaveStream("Transfer Queues", s);
}

}  // namespace ferlo
