// The one place where the process-wide pieces are wired. Start-up installs the
// factories and hooks in one order; shut-down ends the process-wide objects
// (dispatcher, site servers, site store, global options) and then undoes the
// start-up in the reverse order. The library (load and unload), the ferlo tool
// and the test fixtures each hold one; the setters it calls stay the mechanism.
#pragma once
#include "net/internet_server.h"
#include "net/socket_connection.h"
#include "platform/hooks.h"
#include "queue/queue_item.h"
#include "queue/queue_operations.h"
#include "storage/site_information.h"

namespace ferlo {

struct TStartupOptions {
  // What loading the library runs: the loading thread becomes the main thread,
  // the debug log starts switched off, the library's path and the user's format
  // settings are read, and the main thread's synchronisation window is made.
  // Unloading ends with the log's last line. Hosts that run the engine in their
  // own process (the tool, tests) leave it out.
  bool Library = true;
  // Starts the socket layer; a loaded library leaves that to the host's
  // InitializeWinSock. Both clean it up at the end.
  bool StartWinSock = false;
  // Sites get their transfer queues from the queue layer.
  bool QueueManagers = true;
  // A site that ends cleans its folder cache up.
  bool FolderCache = true;
  // The queue processor of a connection; empty makes connections work their
  // site's transfer queue (with QueueManagers) or keeps the one installed.
  TQueueProcessorLookup QueueProcessorLookup;
  // The queue reaches the FTP and HTTP servers' operations, and the servers
  // of sides of other sites.
  bool QueueOperations = true;

  // A program that runs the engine in its own process (the tool): no library
  // load, and the socket layer started here.
  static TStartupOptions InProcess() {
    TStartupOptions o;
    o.Library = false;
    o.StartWinSock = true;
    return o;
  }
};

class TFerloStartup {
 public:
  explicit TFerloStartup(TStartupOptions options = {});
  ~TFerloStartup();
  TFerloStartup(const TFerloStartup&) = delete;
  TFerloStartup& operator=(const TFerloStartup&) = delete;

 private:
  TStartupOptions options_;
  platform::SwallowedErrorHook previousSwallowedErrorHook_;
  TSiteQueueManagerFactory previousQueueManagerFactory_;
  TSiteFolderCacheHooks previousFolderCacheHooks_;
  TQueueProcessorLookup previousQueueProcessorLookup_;
  bool lookupInstalled_ = false;
  TSiteServerClass previousFTPTestServerClass_;
  TQueueFTPOperations previousFTPOperations_;
  TQueueHTTPOperations previousHTTPOperations_;
  TListingChangedHook previousListingChangedHook_;
  TSideServerFactory previousSideServerFactory_;
};

}  // namespace ferlo
