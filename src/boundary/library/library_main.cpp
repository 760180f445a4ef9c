// The shared object's five exports.
#include <cstdint>

#include "boundary/interfaced_ferlo_object.h"
#include "net/winsock.h"
#include "rtl/debug_log.h"

// C linkage keeps the names unmangled, so that TFerloLibrary finds them by plain string; default
// visibility exports them even in a build that hides symbols.
#define FERLO_EXPORT extern "C" __attribute__((visibility("default")))

FERLO_EXPORT bool InitializeWinSock() { return ferlo::InitializeWinSock(); }

FERLO_EXPORT void SetApplicationInstance(ferlo::TObject* app) { ferlo::SetApplicationInstance(app); }

FERLO_EXPORT void DebugInitialize(int8_t level) { ferlo::DebugInitialize(level); }

FERLO_EXPORT bool SystemIsOnline() { return ferlo::SystemIsOnline(); }

// The caller owns the reference returned in intf.
FERLO_EXPORT void GetFerloInterface(ferlo::TObject* aComponent, ferlo::IFerloComponent** intf) {
  ferlo::GetFerloInterface(aComponent, intf);
}
