/*
 * Keeps an object's published properties in a compound file and lets callers read, write, list and
 * delete named streams beside them. Initialize loads or applies defaults, then remembers the
 * serialized bytes; Destroy compares against those bytes to decide whether anything has to be
 * written. The stream methods share one pattern: take the lock, note whether storage_ was open,
 * get it through GetStorage, and close it only if this call opened it. They nest inside Load, Save
 * and Pack, which hold the lock already, so the lock has to be re-entrant.
 */
#include "storage/information_storage.h"


#include "platform/compound_file.h"
#include "platform/files.h"
#include "platform/system.h"
#include "rtl/debug_log.h"
#include "rtl/exception_report.h"
#include "rtl/stream.h"
#include "rtl/string_list.h"
#include "storage/codec.h"
#include "storage/safe_file_stream.h"

namespace ferlo {

namespace {

bool FileExists(const std::string& path) {
  platform::FileInfo info;
  return !path.empty() && platform::FindFile(path, info) && !info.IsFolder;
}

// An empty file (a temporary site's, made by the temporary-name service) holds
// no settings: it loads as defaults, without opening, upgrading or packing it.
bool FileHasContent(const std::string& path) {
  platform::FileInfo info;
  return !path.empty() && platform::FindFile(path, info) && !info.IsFolder && info.Size > 0;
}

// "a.dat" gives ".", "/a.dat" gives "/" and "/x/a.dat" gives "/x", so the result can always be
// tested as a folder.
std::string FolderOf(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  return p == 0 ? "/" : path.substr(0, p);
}

// Takes the object's lock for a scope.
struct ScopedLock {
  explicit ScopedLock(TInformationStorage& s) : s_(s) { s_.Lock(); }
  ~ScopedLock() { s_.Unlock(); }
  TInformationStorage& s_;
};

}  // namespace

void CreatePrivateSettingsFile(const std::string& fileName) {
  if (fileName.empty() || platform::FileExists(fileName)) return;
  size_t slash = fileName.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
  if (!platform::DirectoryExists(folder)) return;
  // The compound file that replaces this empty one keeps its mode.
  platform::FileHandle h = platform::OpenFile(fileName, platform::faRead | platform::faWrite,
                                              platform::fsRead | platform::fsWrite, platform::CREATE_NEW, false, 0600);
  // CREATE_NEW refuses a file that appeared since the check above; there is then no handle to
  // close and that file stays as it is.
  if (h != platform::InvalidFileHandle) platform::CloseFile(h);
}

const TPropertyTable& TInformationStorage::PropertyTable() {
  // The function-local static is built on first use, after the parent's table, whatever order the
  // translation units are initialized in.
  static const TPropertyTable t = TPropertyBuilder<TInformationStorage>(&TPersistent::PropertyTable())
                                      .DateTime("DateLastPacked", &TInformationStorage::dateLastPacked_)
                                      .Integer("Version", &TInformationStorage::version_, 0)
                                      .Done();
  return t;
}

TInformationStorage::TInformationStorage(const std::string& fileName) : fileName_(fileName) {}

TInformationStorage::~TInformationStorage() {
  // Destroy normally ran through Free, while the derived parts still lived.
  storage_.reset();
}

void TInformationStorage::Initialize() {
  if (ShouldLoad()) {
    Load();
  } else {
    ScopedLock l(*this);
    ApplyDefaults();
  }
  // Defaults that were never written count as stored too; NeedsSave catches the missing file by
  // itself.
  RememberStoredSettings();
}

void TInformationStorage::RememberStoredSettings() {
  ScopedLock l(*this);
  try {
    storedSettings_ = WriteProperties(*this);
    storedKnown_ = true;
  } catch (...) {
    // Without a snapshot SettingsChanged answers true, so a failure here leads to one save too
    // many rather than a lost change.
    storedKnown_ = false;
  }
}

bool TInformationStorage::SettingsChanged() {
  ScopedLock l(*this);
  if (!storedKnown_) return true;
  try {
    // Compares serialized bytes, not single fields: a property changed and then set back to its
    // old value is no change.
    return WriteProperties(*this) != storedSettings_;
  } catch (...) {
    return true;
  }
}

bool TInformationStorage::NeedsSave() { return SettingsChanged() || !FileExists(fileName_); }

void TInformationStorage::Destroy() {
  if (destroyed_) return;
  // Set before the work, so a repeated call cannot save or free twice.
  destroyed_ = true;
  // Pack saves by itself, so one branch is enough. A date of 0 means that none has been set yet,
  // and BeforeSave sets it. With an interval of 7 days, a file packed 6.5 days ago is saved only
  // if NeedsSave says so, while one packed 7.5 days ago is packed even with unchanged settings.
  if (autoSave_) {
    // Packing needs the file; without it a pack would write nothing at all.
    if (dateLastPacked_ > 0 && platform::Now() - dateLastPacked_ > PackIntervalDays && FileExists(fileName_))
      Pack();
    else if (NeedsSave())
      Save();
  }
  FreeData();
}

void TInformationStorage::ApplyDefaults() {
  // The flag covers SetDefaults alone: it is down again before Load or Assign reads properties,
  // and a throw clears it as well so that it cannot stick.
  loading_ = true;
  try {
    SetDefaults();
  } catch (...) {
    loading_ = false;
    throw;
  }
  loading_ = false;
}

void TInformationStorage::SetDefaults() {
  FreeData();
  ResetToDefaults(*this);
}

void TInformationStorage::Upgrade(int32_t oldVersion, int32_t newVersion) {
  if (oldVersion < 3) {
    // The storage may stay open after this; the Pack that follows in CheckVersion closes it, or
    // else Load does.
    if (platform::CompoundFile* s = GetStorage()) s->DeleteElement("History");
  }
}

void TInformationStorage::BeforeSave() {
  // Starts the pack interval at the first save. Save calls this before serializing, so the date
  // and the version reach the stream.
  if (dateLastPacked_ == 0) dateLastPacked_ = platform::Now();
  version_ = CurrentStorageVersion;
}

void TInformationStorage::CheckVersion() {
  if (version_ < CurrentStorageVersion) {
    ScopedLock l(*this);
    Upgrade(version_, CurrentStorageVersion);
    // Pack saves, and BeforeSave stamps the current version: a file of version 2 is upgraded once,
    // stored as 3, and passes the test above at the next load.
    Pack();
  }
}

void TInformationStorage::Load() {
  ScopedLock l(*this);
  try {
    ApplyDefaults();
    if (FileHasContent(fileName_)) {
      TMemoryStream m;
      // False also covers a stream that is not in the file, which goes on to Loaded with zero
      // bytes. lastLoadFailed_ singles out the case where reading or decompressing threw.
      if (!LoadStream("Settings", m) && lastLoadFailed_) {
        // Loading and upgrading would write the defaults over the file.
        keepFile_ = true;
      } else {
        ReadProperties(*this, m.Memory(), static_cast<size_t>(m.Size()));
        Loaded();
      }
      CloseStorage();
    }
  } catch (...) {
    CloseStorage();
    ReportCurrentException();
  }
}

void TInformationStorage::Save() {
  ScopedLock l(*this);
  try {
    BeforeSave();
    std::string bytes = WriteProperties(*this);
    TMemoryStream m;
    m.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    if (SaveStream("Settings", m)) {
      // The snapshot moves on only after a successful write; otherwise the old one stays, and
      // NeedsSave still sees the difference at the end.
      storedSettings_ = std::move(bytes);
      storedKnown_ = true;
    }
  } catch (...) {
    CloseStorage();
    ReportCurrentException();
  }
}

void TInformationStorage::Pack() {
  if (!FileExists(fileName_) || keepFile_) return;
  ScopedLock l(*this);
  std::string temp;
  try {
    temp = NewTempFileName();
    std::unique_ptr<platform::CompoundFile> packed = OpenStorageFile(temp);
    // NewTempFileName answers "" when it fails, OpenStorageFile then gives null, and this throw
    // leads to the plain save below.
    if (!packed) throw Exception("Cannot create " + temp);
    // Set before Save, so that the copy taken from the own file already carries the new date.
    dateLastPacked_ = platform::Now();
    Save();
    platform::CompoundFile* own = GetStorage();
    if (!own) throw Exception("Cannot open " + fileName_);
    own->CopyTo(*packed);
    // The own file has to be closed before the packed copy takes its place.
    CloseStorage();
    // Written beside the own file and renamed over it, so a crash leaves
    // either the old file or the packed one.
    packed->CopyTo(fileName_);
    packed->Close();
    platform::DeleteFile(temp);
  } catch (...) {
    DebugLogCurrentException("TInformationStorage(" + fileName_ + ").Pack", 4);
    CloseStorage();
    // Unwinding has already destroyed packed, so nothing here holds the temporary file any more.
    // The settings then go into the own file without packing.
    if (!temp.empty()) platform::DeleteFile(temp);
    Save();
  }
}

std::unique_ptr<platform::CompoundFile> TInformationStorage::OpenStorageFile(const std::string& path) {
  if (path.empty()) return nullptr;
  platform::FileInfo info;
  bool exists = platform::FindFile(path, info);
  if (exists && !info.IsFolder) platform::ClearReadOnly(path);
  // Only a file with content is opened; one of 0 bytes, such as Pack's new temporary file, goes on
  // to Create like a missing one.
  if (exists && info.Size > 0) return platform::CompoundFile::Open(path, false);
  if (!platform::DirectoryExists(FolderOf(path))) return nullptr;
  // Settings hold passwords: files made here are for their owner only.
  if (!exists) CreatePrivateSettingsFile(path);
  try {
    return platform::CompoundFile::Create(path);
  } catch (const platform::CompoundFileError& e) {
    // Covers a file that turns out to exist after all. Other errors go to the caller: GetStorage
    // logs them and answers null, Pack falls back to Save.
    if (e.Kind() == platform::CompoundFileErrorKind::FileExists) return platform::CompoundFile::Open(path, false);
    throw;
  }
}

// Opens on first need and then hands out the same object until CloseStorage. It takes no lock
// itself, so the caller must hold it, and must expect null when opening failed.
platform::CompoundFile* TInformationStorage::GetStorage() {
  if (storage_) return storage_.get();
  try {
    if (keepFile_)
      storage_ = platform::CompoundFile::Open(fileName_, true);
    else
      storage_ = OpenStorageFile(fileName_);
  } catch (...) {
    DebugLogCurrentException("TInformationStorage(" + fileName_ + ").GetStorage", 4);
    storage_.reset();
  }
  return storage_.get();
}

void TInformationStorage::CloseStorage() {
  if (!storage_) return;
  // storage_ is emptied first, so even if Commit or Close throws, the next GetStorage opens the
  // file afresh.
  std::unique_ptr<platform::CompoundFile> s = std::move(storage_);
  try {
    s->Commit();
    s->Close();
  } catch (...) {
    ReportCurrentException();
  }
}

bool TInformationStorage::LoadStream(const std::string& name, TMemoryStream& dest) {
  DebugLog("TInformationStorage(%s).LoadStream(%s)", {fileName_, name}, 8);
  dest.SetSize(0);
  ScopedLock l(*this);
  bool result = false;
  lastLoadFailed_ = false;
  if (!FileExists(fileName_)) {
    DebugLogText("FileExists = False", 7);
    return false;
  }
  bool wasOpen = storage_ != nullptr;
  // Reading an empty file would make it a compound file first.
  if (!wasOpen && !FileHasContent(fileName_)) return false;
  try {
    platform::CompoundFile* s = GetStorage();
    if (s && s->StreamExists(name)) {
      std::string data = s->ReadStream(name);
      dest.SetSize(0);
      dest.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
      DecompressStream(dest, dest);
      result = true;
    }
  } catch (...) {
    // Drops bytes that were read but not decompressed, so dest is empty whenever the answer is
    // false.
    dest.SetSize(0);
    DebugLog("TInformationStorage(%s).LoadStream(%s) Exception", {fileName_, name}, 0);
    ReportCurrentException();
    result = false;
    lastLoadFailed_ = true;
  }
  if (!wasOpen) CloseStorage();
  return result;
}

bool TInformationStorage::LoadWholeStream(const std::string& name, TMemoryStream& dest) {
  dest.SetSize(0);
  ScopedLock l(*this);
  if (!FileExists(fileName_)) return false;
  bool wasOpen = storage_ != nullptr;
  bool result = false;
  try {
    platform::CompoundFile* s = GetStorage();
    if (s && s->StreamExists(name)) {
      std::string data = s->ReadStream(name);
      if (data.size() >= 4) {
        // The length is little-endian: bytes 10 27 00 00 (hex) announce 10000. Each byte passes
        // through uint8_t because a signed char of F0 would otherwise extend to FFFFFFF0 and spoil
        // the upper bits.
        const uint32_t announced = static_cast<uint32_t>(static_cast<uint8_t>(data[0])) |
                                   static_cast<uint32_t>(static_cast<uint8_t>(data[1])) << 8 |
                                   static_cast<uint32_t>(static_cast<uint8_t>(data[2])) << 16 |
                                   static_cast<uint32_t>(static_cast<uint8_t>(data[3])) << 24;
        dest.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
        DecompressStream(dest, dest);
        result = dest.Size() == static_cast<int64_t>(announced);
      }
    }
  } catch (...) {
    ReportCurrentException();
    result = false;
  }
  if (!result) {
    dest.SetSize(0);
    DebugLog("TInformationStorage(%s).LoadWholeStream(%s) failed", {fileName_, name}, 4);
  }
  if (!wasOpen) CloseStorage();
  return result;
}

bool TInformationStorage::SaveStream(const std::string& name, TStream& source) {
  ScopedLock l(*this);
  bool wasOpen = storage_ != nullptr;
  bool result = false;
  try {
    platform::CompoundFile* s = GetStorage();
    if (s) {
      TMemoryStream packed;
      // Save hands over a stream that it has just written, standing at its end; packing has to
      // begin at the start.
      source.SetPosition(0);
      CompressStream(source, packed);
      s->WriteStream(name, std::string_view(static_cast<const char*>(packed.Memory()),
                                            static_cast<size_t>(packed.Size())));
      result = true;
    }
  } catch (...) {
    DebugLogCurrentException("TInformationStorage(" + fileName_ + ").SaveStream(" + name + ")", 4);
    result = false;
  }
  if (!wasOpen) CloseStorage();
  return result;
}

bool TInformationStorage::DeleteElement(const std::string& name) {
  ScopedLock l(*this);
  bool wasOpen = storage_ != nullptr;
  bool result = false;
  // A file without content holds nothing to delete; opening it would create it.
  if (!wasOpen && !FileHasContent(fileName_)) return false;
  try {
    if (platform::CompoundFile* s = GetStorage()) result = s->DeleteElement(name);
  } catch (...) {
    DebugLogCurrentException("TInformationStorage(" + fileName_ + ").DeleteElement(" + name + ")", 4);
    result = false;
  }
  if (!wasOpen) CloseStorage();
  return result;
}

// A failure is logged and answered with an empty list, the same answer as for a file without
// content.
std::vector<std::string> TInformationStorage::GetElementNames() {
  ScopedLock l(*this);
  bool wasOpen = storage_ != nullptr;
  std::vector<std::string> names;
  if (!wasOpen && !FileHasContent(fileName_)) return names;
  try {
    if (platform::CompoundFile* s = GetStorage()) names = s->ElementNames();
  } catch (...) {
    DebugLogCurrentException("TInformationStorage(" + fileName_ + ").GetElementNames", 4);
  }
  if (!wasOpen) CloseStorage();
  return names;
}

void TInformationStorage::GetElementNames(TStringList& list) {
  list.Clear();
  for (const std::string& n : GetElementNames()) list.Add(n);
}

void TInformationStorage::Assign(const TPersistent& source) {
  auto* src = dynamic_cast<const TInformationStorage*>(&source);
  if (!src) {
    TPersistent::Assign(source);
    return;
  }
  // The source's lock is released before the own one is taken, so two objects assigned to each
  // other on two threads cannot deadlock. Having the bytes first also lets an object be assigned
  // to itself, although ApplyDefaults resets it.
  std::string bytes;
  {
    auto& s = const_cast<TInformationStorage&>(*src);
    ScopedLock l(s);
    bytes = WriteProperties(s);
  }
  ScopedLock l(*this);
  ApplyDefaults();
  ReadProperties(*this, bytes.data(), bytes.size());
}

}  // namespace ferlo
