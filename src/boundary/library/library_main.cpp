// The shared object's five exports, and what loading and unloading it runs.
#include <cstdint>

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

__attribute__((constructor)) void LibraryLoad() {
  g_startup = new ferlo::TFerloStartup();
  ferlo::RegisterFerloTransferClasses();
}

__attribute__((destructor)) void LibraryUnload() {
  delete g_startup;
  g_startup = nullptr;
}

}  // namespace
