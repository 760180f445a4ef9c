// The shared object's five exports, and what loading and unloading it runs.
#include <cstdint>
#include <cstdlib>

#include "boundary/ferlo_transfer.h"
#include "boundary/interfaced_ferlo_object.h"
#include "boundary/startup.h"
#include "net/winsock.h"
#include "rtl/debug_log.h"

#define FERLO_EXPORT extern "C" __attribute__((visibility("default")))

FERLO_EXPORT bool InitializeWinSock() { return ferlo::InitializeWinSock(); }

FERLO_EXPORT void SetApplicationInstance(ferlo::TObject* app) { ferlo::SetApplicationInstance(app); }

FERLO_EXPORT void DebugInitialize(int8_t level) { ferlo::DebugInitialize(level); }

FERLO_EXPORT bool SystemIsOnline() { return ferlo::SystemIsOnline(); }

FERLO_EXPORT void GetFerloInterface(ferlo::TObject* aComponent, ferlo::IFerloComponent** intf) {
  ferlo::GetFerloInterface(aComponent, intf);
}

namespace {

ferlo::TFerloStartup* g_startup = nullptr;
bool g_processExiting = false;

__attribute__((constructor)) void LibraryLoad() {
  g_startup = new ferlo::TFerloStartup();
  ferlo::RegisterFerloTransferClasses();
  // Runs at exit before the unload below, but at an unload by the host
  // after it (the library's static objects go last then).
  std::atexit([] { g_processExiting = true; });
}

__attribute__((destructor)) void LibraryUnload() {
  // A library still loaded when the process exits (a host thread's
  // thread-local data keeps it) finds the static objects of its settings
  // destroyed already: only the log's last line is still written then.
  if (g_processExiting) {
    ferlo::DebugLogShutdown();
    return;
  }
  delete g_startup;
  g_startup = nullptr;
}

}  // namespace
