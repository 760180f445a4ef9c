// The shared object's five exports, and what loading and unloading it runs.
#include <cstdint>

#include "boundary/interfaced_ferlo_object.h"
#include "net/thread_pool.h"
#include "net/winsock.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "rtl/debug_log.h"
#include "rtl/format_settings.h"
#include "queue/queue_manager.h"
#include "storage/folder_cache.h"
#include "rtl/library_info.h"
#include "storage/global_options.h"
#include "storage/site_store.h"

#define FERLO_EXPORT extern "C" __attribute__((visibility("default")))

FERLO_EXPORT bool InitializeWinSock() { return ferlo::InitializeWinSock(); }

FERLO_EXPORT void SetApplicationInstance(ferlo::TObject* app) { ferlo::SetApplicationInstance(app); }

FERLO_EXPORT void DebugInitialize(int8_t level) { ferlo::DebugInitialize(level); }

FERLO_EXPORT bool SystemIsOnline() { return ferlo::SystemIsOnline(); }

FERLO_EXPORT void GetFerloInterface(ferlo::TObject* aComponent, ferlo::IFerloComponent** intf) {
  ferlo::GetFerloInterface(aComponent, intf);
}

namespace {

// Start-up in dependency order; shut-down in reverse.
__attribute__((constructor)) void LibraryLoad() {
  ferlo::platform::SetMainThread(ferlo::platform::CurrentThreadId());
  ferlo::DebugLogStartup();
  ferlo::LibraryFileName();
  ferlo::FormatSettings();
  // The loading thread's window, through which workers synchronise with it.
  ferlo::platform::InitSynchronize();
  // Sites get their transfer queues from the queue layer.
  ferlo::InstallTransferQueueManagerFactory();
  // A site that ends cleans its folder cache up.
  ferlo::InstallFolderCacheHooks();
}

__attribute__((destructor)) void LibraryUnload() {
  ferlo::ApplicationTerminating = true;
  ferlo::FinalizeDispatcher();
  // Sites write their profiles (and may read options) before the options go.
  ferlo::SiteStoreShutdown();
  ferlo::GlobalOptionsShutdown();
  ferlo::platform::DoneSynchronize();
  ferlo::DebugLogShutdown();
  ferlo::FinalizeWinSock();
}

}  // namespace
