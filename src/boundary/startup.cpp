#include "boundary/startup.h"

#include "boundary/interfaced_ferlo_object.h"
#include "boundary/side_servers.h"
#include "boundary/intf_ferlo_link_checker.h"
#include "ftp/ftp_server.h"
#include "http/test_urls.h"
#include "ftp/ftp_queue_operations.h"
#include "http/http_queue_operations.h"
#include "net/internet_server.h"
#include "net/thread_pool.h"
#include "net/winsock.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "queue/queue_manager.h"
#include "rtl/debug_log.h"
#include "rtl/format_settings.h"
#include "rtl/library_info.h"
#include "storage/folder_cache.h"
#include "storage/global_options.h"
#include "storage/site_store.h"

namespace ferlo {

TFerloStartup::TFerloStartup(TStartupOptions options) : options_(std::move(options)) {
  if (options_.Library) {
    platform::SetMainThread(platform::CurrentThreadId());
    ApplicationTerminating = false;
    DebugLogStartup();
    LibraryFileName();
    FormatSettings();
    // The loading thread's window, through which workers synchronise with it.
    platform::InitSynchronize();
  }
  // Platform code cannot reach the debug log itself.
  previousSwallowedErrorHook_ = platform::SetSwallowedErrorHook(
      [](const std::string& where, const std::string& message) { DebugLog("%s: %s", {where, message}, 4); });
  if (options_.StartWinSock) InitializeWinSock();
  if (options_.QueueManagers) previousQueueManagerFactory_ = InstallTransferQueueManagerFactory();
  if (options_.FolderCache) previousFolderCacheHooks_ = InstallFolderCacheHooks();
  if (options_.QueueProcessorLookup) {
    previousQueueProcessorLookup_ = SetQueueProcessorLookup(options_.QueueProcessorLookup);
    lookupInstalled_ = true;
  } else if (options_.QueueManagers) {
    previousQueueProcessorLookup_ = InstallTransferQueueProcessorLookup();
    lookupInstalled_ = true;
  }
  if (options_.QueueOperations) {
    previousFTPOperations_ = SetQueueFTPOperations(FTPQueueOperations());
    previousHTTPOperations_ = SetQueueHTTPOperations(HTTPQueueOperations());
    // The first browser interface installs the listing-progress hook (its
    // reports wait for the main thread, which only a host with views serves);
    // shut-down puts back what was there before.
    previousListingChangedHook_ = SetListingChangedHook({});
    SetListingChangedHook(previousListingChangedHook_);
    previousSideServerFactory_ = SetSideServerFactory(SideServerFactory());
  }
  // The link checker tests ftp URLs with the FTP layer's server.
  previousFTPTestServerClass_ = SetTestURLServerClass(ipFTP, TSiteServer::ClassOf<TFTPServer>());
  RegisterFerloInterfaceClass(fikLinkChecker, &CreateIntfFerloLinkChecker);
}

TFerloStartup::~TFerloStartup() {
  if (options_.Library) ApplicationTerminating = true;
  // Tasks end before the servers they run on; sites write their profiles (and
  // may read options) before the options go.
  FinalizeDispatcher();
  FinalizeSiteServers();
  SiteStoreShutdown();
  GlobalOptionsShutdown();
  RegisterFerloInterfaceClass(fikLinkChecker, nullptr);
  SetTestURLServerClass(ipFTP, previousFTPTestServerClass_);
  if (options_.QueueOperations) {
    SetListingChangedHook(std::move(previousListingChangedHook_));
    SetSideServerFactory(std::move(previousSideServerFactory_));
    SetQueueHTTPOperations(std::move(previousHTTPOperations_));
    SetQueueFTPOperations(std::move(previousFTPOperations_));
  }
  if (lookupInstalled_) SetQueueProcessorLookup(std::move(previousQueueProcessorLookup_));
  if (options_.FolderCache) SetSiteFolderCacheHooks(std::move(previousFolderCacheHooks_));
  if (options_.QueueManagers) SetSiteQueueManagerFactory(std::move(previousQueueManagerFactory_));
  platform::SetSwallowedErrorHook(std::move(previousSwallowedErrorHook_));
  if (options_.Library) {
    platform::DoneSynchronize();
    DebugLogShutdown();
  }
  // A library's host starts the socket layer after the load; its clean-up
  // comes after the log's last line.
  if (options_.Library || options_.StartWinSock) FinalizeWinSock();
}

}  // namespace ferlo
