#include "storage/site_store.h"

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "rtl/debug_log.h"
#include "rtl/exceptions.h"
#include "rtl/library_info.h"
#include "storage/global_options.h"
#include "storage/safe_file_stream.h"
#include "storage/site_information.h"
#include "util/texts.h"
#include "util/url.h"

namespace ferlo {

namespace {

// Paths compare ignoring the case of ASCII letters, as the files shared with
// other programs name them.
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
      if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
      if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
      if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
  }
};

template <class T>
using Registry = std::map<std::string, T*, PathLess>;

struct Store {
  bool started = false;
  bool folderFixed = false;
  std::string classesFolder;
  std::unique_ptr<Registry<TSiteClassInformation>> classes;
  std::unique_ptr<Registry<TSiteInformation>> sites;
};

// Never freed: objects that outlive the shut-down still find it when they end.
Store& TheStore() {
  static Store* store = new Store;
  return *store;
}

std::string WithDelimiter(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

// The file-name part of a class name without its extension; profiles written
// elsewhere may name classes with "\" paths.
std::string ClassNameOf(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// folder + cls + ".cls"; when that file is missing, a file of the folder
// whose name differs only in letter case (profiles written where case does not
// count name "default" for "Default.cls").
std::string ClassFile(const std::string& folder, const std::string& cls) {
  std::string path = folder + cls + ".cls";
  if (platform::FileExists(path)) return path;
  std::error_code ec;
  std::string want = LowerCase(cls + ".cls");
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (LowerCase(name) == want && it->is_regular_file(ec)) return folder + name;
  }
  return path;
}

// The target of a symbolic link (links here stand for the shell's shortcuts),
// relative targets taken from the link's folder; empty when path is no link.
std::string ResolveShortcut(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(path);
  if (!fs::is_symlink(p, ec)) return {};
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return {};
    p = target.is_absolute() ? target : (p.parent_path() / target);
    p = p.lexically_normal();
  }
  return p.string();
}

// Under the store lock.
void Startup() {
  Store& s = TheStore();
  if (s.started) return;
  if (!s.folderFixed) {
    s.classesFolder = ReadRegistryString(FerloRegistryKey, "SiteClasses", false);
    if (s.classesFolder.empty()) s.classesFolder = LibraryFolder() + "SiteClasses";
  }
  s.classesFolder = WithDelimiter(s.classesFolder);
  s.classes = std::make_unique<Registry<TSiteClassInformation>>();
  s.sites = std::make_unique<Registry<TSiteInformation>>();
  s.started = true;
}

// Ends, from the last to the first, every object of a registry that nobody
// holds; one that went meanwhile (a class released by the end of its last
// site) is skipped. An object still held keeps its count: releasing it once
// more would end it under its holder's feet. The ends run outside the lock.
template <class T>
void ReleaseAll(std::unique_ptr<Registry<T>> Store::*which) {
  std::vector<std::pair<std::string, T*>> all;
  {
    platform::Guard g(SiteStoreLock());
    const auto& registry = TheStore().*which;
    if (!registry) return;
    all.assign(registry->begin(), registry->end());
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    bool end = false;
    {
      platform::Guard g(SiteStoreLock());
      const auto& registry = TheStore().*which;
      if (!registry) break;
      auto found = registry->find(it->first);
      end = found != registry->end() && found->second == it->second && it->second->BeginEnd();
    }
    if (end) it->second->End();
  }
  platform::Guard g(SiteStoreLock());
  (TheStore().*which).reset();
}

template <class T>
void Register(std::unique_ptr<Registry<T>>& registry, const std::string& path, T* obj) {
  if (!registry->emplace(path, obj).second) throw EListError("String list does not allow duplicates");
}

template <class T>
void Unregister(std::unique_ptr<Registry<T>>& registry, T* obj) {
  if (!registry) return;
  auto found = registry->find(obj->FileName());
  if (found != registry->end() && found->second == obj) registry->erase(found);
}

}  // namespace

platform::CriticalSection& SiteStoreLock() {
  static platform::CriticalSection* lock = new platform::CriticalSection;
  return *lock;
}

std::string ReadRegistryString(const std::string& key, const std::string& valueName, bool localMachine) {
  try {
    return platform::ReadRegistryString(
               localMachine ? platform::RegistryRoot::LocalMachine : platform::RegistryRoot::CurrentUser, key,
               valueName)
        .value_or(std::string());
  } catch (...) {
    DebugLogCurrentException("ReadRegistryString(" + valueName + ")", 4);
    return {};
  }
}

void SiteStoreStartup() {
  platform::Guard g(SiteStoreLock());
  Startup();
}

void SiteStoreShutdown() {
  ReleaseAllSites();
  ReleaseAllClasses();
}

std::string SiteClassesFolder() {
  platform::Guard g(SiteStoreLock());
  Startup();
  return TheStore().classesFolder;
}

void SetSiteClassesFolder(const std::string& folder) {
  platform::Guard g(SiteStoreLock());
  Store& s = TheStore();
  s.folderFixed = !folder.empty();
  s.classesFolder = folder.empty() ? std::string() : WithDelimiter(folder);
  if (s.started && !s.folderFixed) {
    s.classesFolder = ReadRegistryString(FerloRegistryKey, "SiteClasses", false);
    if (s.classesFolder.empty()) s.classesFolder = LibraryFolder() + "SiteClasses";
    s.classesFolder = WithDelimiter(s.classesFolder);
  }
}

TSiteClassInformation* FindSiteClass(const std::string& name) {
  platform::Guard g(SiteStoreLock());
  Startup();
  Store& s = TheStore();
  std::string path = name;
  bool hasFolder = name.find_first_of("/\\") != std::string::npos;
  if (!hasFolder || !platform::FileExists(name))
    path = ClassFile(s.classesFolder, name.empty() ? std::string("Default") : ClassNameOf(name));
  auto found = s.classes->find(path);
  if (found != s.classes->end()) return found->second;
  // The new class registers itself before it loads.
  TInformationStorage::Create<TSiteClassInformation>(path);
  found = s.classes->find(path);
  return found == s.classes->end() ? nullptr : found->second;
}

TSiteInformation* FindSite(const std::string& path) {
  platform::Guard g(SiteStoreLock());
  Startup();
  std::string p = path.empty() ? ChangeFileExt(LibraryFileName(), ".ftp") : path;
  if (platform::FileExists(p)) {
    std::string target = ResolveShortcut(p);
    if (!target.empty()) p = target;
  }
  Store& s = TheStore();
  auto found = s.sites->find(p);
  if (found != s.sites->end()) return found->second;
  return TInformationStorage::Create<TSiteInformation>(p);
}

TSiteInformation* FindSiteReferenced(const std::string& path) {
  platform::Guard g(SiteStoreLock());
  TSiteInformation* site = FindSite(path);
  site->AddRef();
  return site;
}

TSiteInformation* CreateQuickConnectSite(const std::string& hostName, int32_t port, const std::string& userName,
                                         const std::string& password) {
  platform::Guard g(SiteStoreLock());
  Startup();
  std::string url = BuildURL(hostName, port, userName, password, "ftp", InternetProtocolDefaultPorts[ipFTP]);
  TSiteInformation* site = nullptr;
  for (auto& entry : *TheStore().sites)
    // One that is ending now is left to end.
    if (entry.second->IsTemporary() && !entry.second->Destroying() && SameText(entry.second->GetURL(), url)) {
      site = entry.second;
      break;
    }
  if (!site) {
    std::string file = NewTempFileName();
    if (!file.empty()) GlobalOptions().AddTempFile(file);
    site = TInformationStorage::Create<TSiteInformation>(file);
  }
  site->SetIsTemporary(true);
  site->SetHostName(hostName);
  site->Port = port;
  site->SetUserName(userName);
  site->SetPassword(password);
  if (site->UserNameIsBlank()) site->SetAnonymous(true);
  site->SetMaxConnectionCountOverRidden(true);
  site->SetMaxConnectionCount(1);
  return site;
}

void ReleaseAllSites() { ReleaseAll(&Store::sites); }

void ReleaseAllClasses() {
  ReleaseAll(&Store::classes);
  platform::Guard g(SiteStoreLock());
  Store& s = TheStore();
  s.classesFolder.clear();
  s.folderFixed = false;
  s.started = false;
}

void RegisterSiteClass(const std::string& path, TSiteClassInformation* cls) {
  platform::Guard g(SiteStoreLock());
  Startup();
  Register(TheStore().classes, path, cls);
}

void UnregisterSiteClass(TSiteClassInformation* cls) {
  platform::Guard g(SiteStoreLock());
  Unregister(TheStore().classes, cls);
}

void RegisterSite(const std::string& path, TSiteInformation* site) {
  platform::Guard g(SiteStoreLock());
  Startup();
  Register(TheStore().sites, path, site);
}

void UnregisterSite(TSiteInformation* site) {
  platform::Guard g(SiteStoreLock());
  Unregister(TheStore().sites, site);
}

}  // namespace ferlo
