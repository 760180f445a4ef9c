/*
 * Looks up the path of this code's module on first use and serves the file and both folder forms
 * from one shared record.
 */
#include "rtl/library_info.h"

#include "platform/system.h"

namespace ferlo {
namespace {

struct Paths {
  std::string file, folder, folderNoDelimiter;
  Paths() {
    file = platform::ModuleFileName(reinterpret_cast<const void*>(&LibraryFileName));
    auto p = file.find_last_of('/');
    folderNoDelimiter = p == std::string::npos ? "." : file.substr(0, p);
    // "/a.so" leaves an empty folder, which becomes "/"; the delimiter step then adds no second
    // slash.
    if (folderNoDelimiter.empty()) folderNoDelimiter = "/";
    folder = folderNoDelimiter == "/" ? "/" : folderNoDelimiter + "/";
  }
};

const Paths& Get() {
  static const Paths* paths = new Paths;  // outlives static destruction
  return *paths;
}

}  // namespace

const std::string& LibraryFileName() { return Get().file; }
const std::string& LibraryFolder() { return Get().folder; }
const std::string& LibraryFolderNoDelimiter() { return Get().folderNoDelimiter; }

}  // namespace ferlo
