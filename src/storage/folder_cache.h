// A site's folder cache: the raw bytes of each folder listing, stored as a
// stream "CF<ID>" of the site's profile and indexed by the "Cache List"
// stream, with the site's rules for how long a listing stays good.
#pragma once
#include <string>

#include "storage/site_information.h"

namespace ferlo {

class TMemoryStream;
class TStream;
class TFolderHistoryEntry;

// The key of a folder path with the site's separator: trailing separators
// removed, one appended, one prepended unless it is a drive path (C:\).
std::string FolderCacheKey(const TSiteInformation& site, const std::string& path);
// The stream name of a cache entry ("CF" and the ID in upper-case hex).
std::string CachedFolderStreamName(int32_t id);

bool HasCachedFolder(TSiteInformation& site, const std::string& path);
bool IsFolderCacheValid(TSiteInformation& site, const std::string& path);
// Stores the whole stream; false (and the cache list as it was) on failure.
bool StoreCachedFolder(TSiteInformation& site, const std::string& path, TStream& stream);
bool LoadCachedFolder(TSiteInformation& site, const std::string& path, TMemoryStream& stream, bool ignoreAge);
bool RemoveCachedFolder(TSiteInformation& site, const std::string& path);
void ClearFolderCache(TSiteInformation& site);
void ClearExpiredFolders(TSiteInformation& site);
// The time from which a cached listing counts as fresh: the site's start in
// this run for a session-only cache, else now less DaysCacheValid days.
double FolderCacheThreshold(TSiteInformation& site);

// Makes a site that ends clean its cache up by these rules; answers the hooks
// installed before, for the start-up object to put back.
TSiteFolderCacheHooks InstallFolderCacheHooks();

}  // namespace ferlo
