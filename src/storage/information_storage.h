// The base of every persisted settings object: its published properties live in
// the "Settings" stream of its own compound file, next to other named streams
// that descendants keep there. Loaded on creation, written back on destruction.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "rtl/properties.h"

namespace ferlo {

namespace platform {
class CompoundFile;
}
class TStream;
class TMemoryStream;
class TStringList;

// Creates an empty file readable by its owner only, when the file is missing and
// its folder exists; the compound file that takes it over keeps that mode.
void CreatePrivateSettingsFile(const std::string& fileName);

class TInformationStorage : public TPersistent {
  FERLO_CLASS(TInformationStorage, TPersistent)
 public:
  static constexpr int32_t CurrentStorageVersion = 3;
  static constexpr double PackIntervalDays = 7;

  // Construct through Create (or call Initialize right after construction), so
  // that loading reaches the most derived class's defaults and setters; and end
  // through Free (or Destroy before deleting), so that saving still sees them.
  template <class T, class... A>
  static T* Create(A&&... args) {
    T* obj = new T(std::forward<A>(args)...);
    try {
      obj->Initialize();
    } catch (...) {
      obj->SetAutoSave(false);
      Free(obj);
      throw;
    }
    return obj;
  }
  static void Free(TInformationStorage* obj) {
    if (!obj) return;
    obj->Destroy();
    delete obj;
  }

  explicit TInformationStorage(const std::string& fileName);
  ~TInformationStorage() override;

  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  void Initialize();
  // Saves or packs when AutoSave, then frees owned data; runs once.
  void Destroy();

  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }
  platform::CriticalSection& LockObject() { return lock_; }

  void Load();
  void Save();
  void Pack();
  bool LoadStream(const std::string& name, TMemoryStream& dest);
  // The same, but false (and dest empty) unless the stream decodes to the
  // whole length its header announces: a damaged stream is no stream.
  bool LoadWholeStream(const std::string& name, TMemoryStream& dest);
  bool SaveStream(const std::string& name, TStream& source);
  bool DeleteElement(const std::string& name);
  void GetElementNames(TStringList& list);
  std::vector<std::string> GetElementNames();
  void Assign(const TPersistent& source) override;

  void* UserData = nullptr;
  double DateLastPacked() const { return dateLastPacked_; }
  void SetDateLastPacked(double v) { dateLastPacked_ = v; }
  int32_t Version() const { return version_; }
  void SetVersion(int32_t v) { version_ = v; }
  bool AutoSave() const { return autoSave_; }
  void SetAutoSave(bool v) { autoSave_ = v; }
  bool Loading() const { return loading_; }
  const std::string& FileName() const { return fileName_; }

  // The open storage between a GetStorage and the end of the file operation.
  platform::CompoundFile* GetStorage();
  void CloseStorage();
  // Opens or creates the compound file at path; none for an empty path or a
  // missing folder. Raises when the file exists and is not a compound file.
  static std::unique_ptr<platform::CompoundFile> OpenStorageFile(const std::string& path);

 protected:
  virtual bool ShouldLoad() { return true; }
  virtual void Upgrade(int32_t oldVersion, int32_t newVersion);
  virtual void Loaded() { CheckVersion(); }
  virtual void BeforeSave();
  virtual void FreeData() {}
  virtual void SetDefaults();
  void ApplyDefaults();
  void CheckVersion();
  // Whether the save at the end would change what is stored: settings that
  // differ from those last read or written, or a missing file that the first
  // save creates. An end that changes nothing writes nothing (and syncs nothing).
  virtual bool NeedsSave();
  // Whether the settings differ from those last read or written.
  bool SettingsChanged();
  // The settings as stored now, for NeedsSave.
  void RememberStoredSettings();

 private:
  double dateLastPacked_ = 0;
  int32_t version_ = 0;
  platform::CriticalSection lock_;
  std::unique_ptr<platform::CompoundFile> storage_;
  bool autoSave_ = true;
  bool loading_ = false;
  bool destroyed_ = false;
  // A stream that exists could not be read: the file is only read from then on,
  // so that defaults never replace what the user had.
  bool keepFile_ = false;
  bool lastLoadFailed_ = false;
  std::string fileName_;
  bool storedKnown_ = false;
  std::string storedSettings_;
};

}  // namespace ferlo
