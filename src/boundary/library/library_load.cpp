// What loading and unloading the shared object runs. Linked after every
// layer: its constructor must run once their globals (hooks, factories) are
// constructed. The host runs the shut-down before it frees the library (see
// TFerloMessagePump); at exit without that, the destructor runs it.
#include "boundary/ferlo_transfer.h"
#include "boundary/interfaced_ferlo_object.h"
#include "boundary/startup.h"

namespace {

ferlo::TFerloStartup* g_startup = nullptr;

void Start() {
  if (g_startup) return;
  g_startup = new ferlo::TFerloStartup();
  ferlo::RegisterFerloTransferClasses();
}

void Stop() {
  delete g_startup;
  g_startup = nullptr;
}

__attribute__((constructor)) void LibraryLoad() {
  Start();
  ferlo::SetLibraryLifecycle(&Start, &Stop);
}

__attribute__((destructor)) void LibraryUnload() {
  ferlo::SetLibraryLifecycle(nullptr, nullptr);
  Stop();
}

}  // namespace
