// The folder tree of an FTP server: one node per server folder met, holding
// the parsed entries of its last listing only while somebody uses it; the
// listing itself lives in the site's folder cache.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ftp/listing_parsers.h"
#include "queue/item_attributes.h"
#include "storage/server_types.h"

namespace ferlo {

class TFTPServer;
class TMemoryStream;
class TSiteInformation;
class TStream;

struct TFolderEntry {
  std::string Name;
  int64_t Size = 0;  // 0 for folders
  double Date = 0;   // local time of the server's listing
  // Set on copies of entries from another folder; empty for the folder's own.
  std::string FolderPath;
  TItemAttributes Attributes = 0;
  std::string Owner;
  std::string Group;
};

// Whether a parsed entry may stand in a folder, and its name as the folder
// keeps it: empty names and the dot folders are dropped, links lose their
// " -> target" and count as folders, and a name that could leave its folder
// or end a command line (the separator, NUL, CR, LF, "." or "..") is dropped.
bool AcceptListingEntry(std::string_view& name, TItemAttributes& attributes, char separator);

// Parses a NUL-terminated listing of the server type the way a folder does
// (the MVS heading skipped, a failing line skipped), reporting every entry as
// the parser gives it.
void ParseListing(const char* buffer, TServerType type, TListingEntryCallback callback, void* data);

// Parses a NUL-terminated listing of the server type the way a folder does
// (the MVS heading skipped, a failing line skipped) and reports every entry
// AcceptListingEntry lets through.
using TAcceptedEntryCallback = std::function<void(std::string_view name, TItemAttributes attributes,
                                                  std::string_view group, std::string_view owner, double date,
                                                  int64_t size)>;
void ParseListingBuffer(const char* buffer, TServerType type, char separator, const TAcceptedEntryCallback& onEntry);

class TFolder {
 public:
  // kind 0: the folder is being destroyed; 1: its entries are about to be cleared.
  using TSubscriber = void (*)(void* data, TFolder* folder, int kind);

  TFolder(TFTPServer* server, const std::string& name, TFolder* parent);
  ~TFolder();
  TFolder(const TFolder&) = delete;
  TFolder& operator=(const TFolder&) = delete;

  // True when this reference activated the folder (loading it from the cache).
  bool AddRef();
  void Release();
  int32_t RefCount() const { return refCount_.load(); }
  bool Active() const { return active_; }
  void SetActive(bool active);
  bool LoadFromCache();
  // Only a memory stream is taken; anything else is ignored.
  void LoadFromStream(TStream& stream);
  void NotifyLoaded();
  void ClearEntries();
  void FreeChildren();
  TFolder* FindChild(const std::string& name) const;
  void SetParent(TFolder* parent);
  std::string Path() const;
  std::string FullPath(const std::string& name) const;
  int IndexOfEntry(const std::string& name) const;
  bool IsCached() const;
  bool IsCacheValid() const;
  // Drops the cached listing; a leaf nobody uses then frees itself, so the
  // caller must not touch the folder afterwards.
  void RemoveFromCache();
  void Subscribe(TSubscriber callback, void* data);
  void Unsubscribe(TSubscriber callback, void* data);
  void Notify(int kind);

  // Appends one entry by the folder's rules (see AcceptListingEntry).
  void AddEntry(std::string_view name, TItemAttributes attributes, std::string_view group, std::string_view owner,
                double date, int64_t size);

  int ChildCount() const { return static_cast<int>(children_.size()); }
  TFolder* Child(int i) const { return children_.at(static_cast<size_t>(i)); }
  int32_t EntryCount() const { return entryCount_; }
  int32_t EntryCapacity() const { return static_cast<int32_t>(entries_.size()); }
  const TFolderEntry& Entry(int i) const { return *entries_.at(static_cast<size_t>(i)); }
  const std::string& EntryName(int i) const { return Entry(i).Name; }
  TItemAttributes EntryAttributes(int i) const { return Entry(i).Attributes; }
  double EntryDate(int i) const { return Entry(i).Date; }
  int64_t EntrySize(int i) const { return Entry(i).Size; }

  const std::string& Name() const { return name_; }
  TFolder* Parent() const { return parent_; }
  TFTPServer* Server() const { return server_; }
  bool Destroying() const { return destroying_; }

  std::atomic<bool> Dirty{false};
  std::atomic<bool> ContentsChanged{false};
  std::atomic<bool> NeedsRefresh{false};
  std::function<void(TFolder*)> OnLoaded;

 private:
  TSiteInformation* Site() const;

  std::vector<TFolder*> children_;  // owned
  std::vector<std::pair<TSubscriber, void*>> subscribers_;
  bool destroying_ = false;
  int32_t entryCount_ = 0;
  std::vector<TFolderEntry*> entries_;  // owned; its size is the capacity
  std::string name_;
  TFolder* parent_ = nullptr;
  std::atomic<int32_t> refCount_{0};
  TFTPServer* server_;
  bool active_ = false;
};

}  // namespace ferlo
