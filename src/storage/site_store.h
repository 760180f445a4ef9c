// Where site profiles and site classes come from: a path or a name becomes
// exactly one live object per file in the process. Look-up, construction and
// registration run under one process-wide lock, so two threads asking for the
// same file get the same object.
//
// None of the look-ups takes a reference for the caller: a caller that keeps
// the answer calls AddRef at once and Release when done.
//
// Lock order: the store lock comes before the own lock of any site or class.
// A site is loaded under the store lock (its settings name classes), but it
// is saved, and what other layers attached to it is let go, outside it; so
// code that holds a site's lock must not call into the store.
#pragma once
#include <cstdint>
#include <string>

#include "platform/sync.h"

namespace ferlo {

class TSiteClassInformation;
class TSiteInformation;

// The per-user key the library's two registry values live under.
inline constexpr const char* FerloRegistryKey = "\\Software\\Morvane Works\\Ferlo v2\\";

// A string value of the registry; empty on any failure.
std::string ReadRegistryString(const std::string& key, const std::string& valueName, bool localMachine);

// The folder of the class files, ending with "/": the registry value
// "SiteClasses", else "SiteClasses" beside the library. Read at start-up.
std::string SiteClassesFolder();
// Start-up and shut-down of the store; the look-ups start it when needed.
void SiteStoreStartup();
// Releases every registered site, then every class, and forgets the folder.
void SiteStoreShutdown();
// Fixes the folder of the class files (hosts and tests); "" reads it again at
// the next start-up.
void SetSiteClassesFolder(const std::string& folder);

// The class of an empty name ("Default"), a class name, a file name or a path.
TSiteClassInformation* FindSiteClass(const std::string& name);
// The site of a profile path, of a symbolic link to one, or of "" (the
// library's default profile).
TSiteInformation* FindSite(const std::string& path);
// FindSite and AddRef in one step under the store lock, for a thread that may
// meet another holder's last Release of the same site.
TSiteInformation* FindSiteReferenced(const std::string& path);
// A temporary site for a server given by URL parts; an open temporary site
// for the same URL is reused.
TSiteInformation* CreateQuickConnectSite(const std::string& hostName, int32_t port, const std::string& userName,
                                         const std::string& password);
// Shut-down: every registered object that nobody holds is released (and so
// ended); objects still held end with their last holder.
void ReleaseAllSites();
void ReleaseAllClasses();

// The process-wide lock of the store. It also guards the descendant lists of
// the classes and the ending of sites and classes.
platform::CriticalSection& SiteStoreLock();

// Used by the site objects themselves. Registering a path that is present
// raises EListError.
void RegisterSiteClass(const std::string& path, TSiteClassInformation* cls);
void UnregisterSiteClass(TSiteClassInformation* cls);
void RegisterSite(const std::string& path, TSiteInformation* site);
void UnregisterSite(TSiteInformation* site);

}  // namespace ferlo
