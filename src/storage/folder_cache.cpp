/*
 * Keeps folder listings as numbered streams in a site's settings file, with a history list that
 * maps each folder's key to a stream number and a date. Storing writes the stream first and then
 * the list; loading finds the entry by key, checks its age and reads the stream back. The public
 * functions that touch the history hold the site's lock while they work. Two clean-ups, one for
 * all entries and one for expired ones, are handed to the site as hooks.
 */
#include "storage/folder_cache.h"

#include <cstdio>

#include "platform/files.h"
#include "platform/system.h"
#include "rtl/debug_log.h"
#include "rtl/exception_report.h"
#include "rtl/stream.h"
#include "storage/site_information.h"

namespace ferlo {

namespace {

bool IsDrivePath(const std::string& p) { return p.size() >= 2 && p[1] == ':'; }

std::string TrimSeparators(const std::string& path, char s) {
  size_t a = 0, b = path.size();
  while (a < b && path[a] == s) ++a;
  while (b > a && path[b - 1] == s) --b;
  return path.substr(a, b - a);
}

TFolderHistoryEntry* FindEntry(TSiteInformation& site, const std::string& path) {
  return site.CacheList().FolderHistory().FindEntry(FolderCacheKey(site, path));
}

// Zero days switches the cache off except in session-only mode, where age is measured from the
// session start and the day count plays no part.
bool CacheDisabled(TSiteInformation& site) {
  const TCacheActivation a = site.CacheActivation();
  return a == caAlwaysOff || (site.DaysCacheValid() == 0 && a != caSessionOnly);
}

// The stream goes first because its name comes from the entry's ID, which is gone after Delete.
// Saving the list is left to the caller.
void RemoveEntryAt(TSiteInformation& site, int index) {
  TFolderHistory& h = site.CacheList().FolderHistory();
  site.DeleteElement(CachedFolderStreamName(h.Item(index)->ID));
  h.Delete(index);
}

}  // namespace

// Gives every spelling of a folder one key, ending in exactly one separator. With '/', both "pub"
// and "pub//" become "/pub/", and an empty path becomes "/". With '\', "C:\pub" becomes "C:\pub\"
// and gets no leading separator.
std::string FolderCacheKey(const TSiteInformation& site, const std::string& path) {
  const char s = site.PathSeparator;
  std::string key = path;
  while (!key.empty() && key.back() == s) key.pop_back();
  key += s;
  if (!(s == '\\' && IsDrivePath(key)) && key[0] != s) key.insert(key.begin(), s);
  return key;
}

// The ID is written in hexadecimal, so 26 gives "CF1A"; eight digits at most fit the buffer.
std::string CachedFolderStreamName(int32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "CF%X", static_cast<unsigned>(id));
  return buf;
}

// Entries dated before the result are expired. Dates count in days: at 45000.5 with 7 days valid,
// the limit is 44993.5.
double FolderCacheThreshold(TSiteInformation& site) {
  if (site.CacheActivation() == caSessionOnly) return site.SessionStart();
  return platform::Now() - site.DaysCacheValid();
}

bool HasCachedFolder(TSiteInformation& site, const std::string& path) {
  platform::Guard g(site.LockObject());
  return FindEntry(site, path) != nullptr;
}

bool IsFolderCacheValid(TSiteInformation& site, const std::string& path) {
  platform::Guard g(site.LockObject());
  if (CacheDisabled(site)) return false;
  TFolderHistoryEntry* e = FindEntry(site, path);
  if (!e) return false;
  const double threshold = FolderCacheThreshold(site);
  return threshold <= 0 || e->DateModified >= threshold;
}

bool StoreCachedFolder(TSiteInformation& site, const std::string& path, TStream& stream) {
  platform::Guard g(site.LockObject());
  try {
    TFolderHistory& h = site.CacheList().FolderHistory();
    TFolderHistoryEntry* e = h.FindEntry(FolderCacheKey(site, path));
    bool created = false;
    if (!e) {
      // One above the highest ID in use, so a new entry cannot take over another's stream: IDs 1
      // and 4 give 5.
      int32_t next = 1;
      for (int i = 0; i < h.Count(); ++i)
        if (h.Item(i)->ID >= next) next = h.Item(i)->ID + 1;
      e = h.AddItem();
      e->SetDisplayName(FolderCacheKey(site, path));
      e->ID = next;
      e->DateCreated = platform::Now();
      e->DateModified = e->DateCreated;
      created = true;
    }
    // The profile holds passwords: a file made here is its owner's only.
    CreatePrivateSettingsFile(site.FileName());
    // Saving may move the stream's position, so the caller gets it back where it was, on failure
    // too.
    const int64_t position = stream.Position();
    const bool written = site.SaveStream(CachedFolderStreamName(e->ID), stream);
    stream.SetPosition(position);
    if (!written) {
      if (created) h.Delete(e->Index());
      return false;
    }
    // The new date must be set before the list is saved; if that fails, the old one returns so the
    // entry does not look fresher than the saved list says.
    const double previous = e->DateModified;
    e->DateModified = platform::Now();
    if (!site.SaveCacheList()) {
      if (created)
        RemoveEntryAt(site, e->Index());
      else
        e->DateModified = previous;
      return false;
    }
    return true;
  } catch (...) {
    ReportCurrentException();
    return false;
  }
}

bool LoadCachedFolder(TSiteInformation& site, const std::string& path, TMemoryStream& stream, bool ignoreAge) {
  platform::Guard g(site.LockObject());
  TFolderHistoryEntry* e = FindEntry(site, path);
  if (!e) {
    stream.SetSize(0);
    return false;
  }
  bool read = false;
  if (ignoreAge) {
    read = site.LoadWholeStream(CachedFolderStreamName(e->ID), stream);
  } else if (CacheDisabled(site)) {
    read = false;
  } else {
    const double threshold = FolderCacheThreshold(site);
    if (threshold > 0 && e->DateModified < threshold) {
      // Too old: nothing to show, but the entry stays until the clean-up.
      stream.SetSize(0);
      return false;
    }
    read = site.LoadWholeStream(CachedFolderStreamName(e->ID), stream);
  }
  // A failed read drops the entry, and so does a disabled cache, unless ignoreAge is set.
  // RemoveCachedFolder takes the site's lock again, so that lock must allow re-entry by its own
  // thread.
  if (!read && site.CacheActivation() != caSessionOnly) RemoveCachedFolder(site, path);
  return read;
}

bool RemoveCachedFolder(TSiteInformation& site, const std::string& path) {
  platform::Guard g(site.LockObject());
  try {
    TFolderHistory& h = site.CacheList().FolderHistory();
    TFolderHistoryEntry* e = h.FindEntry(FolderCacheKey(site, path));
    // Also finds an entry whose name was stored without outer separators, such as "pub" for
    // "/pub/".
    if (!e) e = h.FindEntry(TrimSeparators(path, site.PathSeparator));
    if (!e) return false;
    RemoveEntryAt(site, e->Index());
    site.SaveCacheList();
    return true;
  } catch (...) {
    ReportCurrentException();
    return false;
  }
}

void ClearFolderCache(TSiteInformation& site) {
  platform::Guard g(site.LockObject());
  try {
    TFolderHistory& h = site.CacheList().FolderHistory();
    // Runs backwards because each deletion shifts the items behind it.
    for (int i = h.Count() - 1; i >= 0; --i) RemoveEntryAt(site, i);
    site.SaveCacheList();
  } catch (...) {
    ReportCurrentException();
  }
}

void ClearExpiredFolders(TSiteInformation& site) {
  DebugLog("TSiteInformation.ClearExpiredFolders(%s)", {site.FileName()}, 5);
  platform::Guard g(site.LockObject());
  if (!platform::FileExists(site.FileName())) return;
  try {
    double threshold = FolderCacheThreshold(site);
    // With a limit of zero, no entry with a date of zero or later counts as expired.
    if (threshold < 0) threshold = 0;
    TFolderHistory& h = site.CacheList().FolderHistory();
    for (int i = h.Count() - 1; i >= 0; --i)
      if (h.Item(i)->DateModified < threshold) RemoveEntryAt(site, i);
    site.SaveCacheList();
  } catch (...) {
    // The clean-up runs while the site ends; it must not stop that.
  }
}

TSiteFolderCacheHooks InstallFolderCacheHooks() {
  return SetSiteFolderCacheHooks({ClearFolderCache, ClearExpiredFolders});
}

}  // namespace ferlo
