// The shared object's five exports, and what loading and unloading it runs.
#include <cstdint>
#include <cstdlib>

#include "boundary/interfaced_ferlo_object.h"
#include "boundary/startup.h"
#include "net/winsock.h"
#include "platform/message_window.h"
#include "rtl/debug_log.h"

#define FERLO_EXPORT extern "C" __attribute__((visibility("default")))

FERLO_EXPORT bool InitializeWinSock() { return ferlo::InitializeWinSock(); }

FERLO_EXPORT void SetApplicationInstance(ferlo::TObject* app) { ferlo::SetApplicationInstance(app); }

FERLO_EXPORT void DebugInitialize(int8_t level) { ferlo::DebugInitialize(level); }

FERLO_EXPORT bool SystemIsOnline() { return ferlo::SystemIsOnline(); }

FERLO_EXPORT void GetFerloInterface(ferlo::TObject* aComponent, ferlo::IFerloComponent** intf) {
  ferlo::GetFerloInterface(aComponent, intf);
}

// The library's hidden windows belong to the host's threads, but their message
// queues live in the library: a host thread serves them here, as a Windows
// host's message loop serves every window of its thread. The descriptor is
// readable while messages wait for the calling thread.
FERLO_EXPORT int FerloProcessMessages() { return ferlo::platform::ProcessMessages(); }

FERLO_EXPORT int FerloMessageQueueFd() { return ferlo::platform::MessageQueueFd(); }

namespace {

ferlo::TFerloStartup* g_startup = nullptr;
bool g_processExiting = false;

__attribute__((constructor)) void LibraryLoad() {
  g_startup = new ferlo::TFerloStartup();
  // Runs at exit before the unload below, but at an unload by the host
  // after it (the library's static objects go last then).
  std::atexit([] { g_processExiting = true; });
}

__attribute__((destructor)) void LibraryUnload() {
  // A library still loaded when the process exits (a host thread's
  // thread-local data keeps it) finds its static objects destroyed already:
  // nothing can be ended safely then, and the process ends anyway.
  if (g_processExiting) return;
  delete g_startup;
  g_startup = nullptr;
}

}  // namespace
