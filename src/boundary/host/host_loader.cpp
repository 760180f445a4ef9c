/*
 * Opens the library from the first candidate that loads, then looks its exports up by name and
 * keeps them as function pointers. The constructor reports failure through Loaded() and Error(),
 * so callers check Loaded() before they call through a pointer.
 */
#include "boundary/host/host_loader.h"


#include "platform/files.h"
#include "platform/system.h"

namespace ferlo {

TFerloLibrary::TFerloLibrary(const std::string& fileName) {
  std::string local = platform::LocalModuleName(fileName);
  std::string candidates[2];
  if (local.find('/') == std::string::npos) {
    std::string exe = platform::ExecutableFileName();
    // With the host at /opt/app/host the last slash is at index 8, so the nine characters
    // /opt/app/ precede the name. Without a slash, npos + 1 wraps to 0 and the prefix is empty.
    candidates[0] = exe.substr(0, exe.find_last_of('/') + 1) + local;
    candidates[1] = local;
  } else {
    candidates[0] = local;
  }
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    // Only paths are tested for existence; a bare name goes straight to the loader's own search.
    if (c.find('/') != std::string::npos && !platform::FileExists(c)) continue;
    module_ = platform::LoadModule(c);
    if (module_) {
      fileName_ = c;
      break;
    }
    error_ = platform::LastModuleError();
    if (error_.empty()) error_ = "cannot load " + c;
  }
  if (!module_) {
    if (error_.empty()) error_ = "cannot find " + local;
    return;
  }
  InitializeWinSock = reinterpret_cast<TInitializeWinSock>(platform::ModuleSymbol(module_, "InitializeWinSock"));
  SetApplicationInstance =
      reinterpret_cast<TSetApplicationInstance>(platform::ModuleSymbol(module_, "SetApplicationInstance"));
  DebugInitialize = reinterpret_cast<TDebugInitialize>(platform::ModuleSymbol(module_, "DebugInitialize"));
  SystemIsOnline = reinterpret_cast<TSystemIsOnline>(platform::ModuleSymbol(module_, "SystemIsOnline"));
  GetFerloInterface = reinterpret_cast<TGetFerloInterface>(platform::ModuleSymbol(module_, "GetFerloInterface"));
  if (!Loaded()) error_ = "missing exports in " + fileName_;
}

TFerloLibrary::~TFerloLibrary() { platform::FreeModule(module_); }

}  // namespace ferlo
