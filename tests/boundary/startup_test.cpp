/*
 * Checks that a TFerloStartup puts its own queue processor lookup, queue managers and error
 * reporting in place while it is in scope. Once it is destroyed, the earlier lookup is back and a
 * newly found site has no queue manager.
 */
#include "boundary/startup.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/hooks.h"
#include "queue/queue_manager.h"
#include "rtl/debug_log.h"
#include "storage/global_options.h"
#include "storage/site_store.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

// What a start-up installs is in place while it lives, and what was there
// before is back after it.
TEST(FerloStartup, InstallsForItsLifeAndRestoresWhatWasThere) {
  test::TempDir dir;
  SetSiteClassesFolder(dir.path());
  SetOptionsFileName(dir / "options.cfg");
  SetDebugLogFolder(dir.path());
  // Both addresses are invented and are compared but not dereferenced; they show which lookup gave
  // the answer.
  TConnectionQueueProcessor* const earlier = reinterpret_cast<TConnectionQueueProcessor*>(0x10);
  TConnectionQueueProcessor* const ours = reinterpret_cast<TConnectionQueueProcessor*>(0x20);
  SetQueueProcessorLookup([=](TSiteInformation&) { return earlier; });
  {
    TFerloStartup startup(TStartupOptions{.Library = false, .QueueProcessorLookup = [=](TSiteInformation&) {
                                            return ours;
                                          }});
    DebugInitialize(4);
    TSiteInformation* site = FindSite(dir / "a.ftp");
    ASSERT_NE(site, nullptr);
    site->AddRef();
    EXPECT_NE(dynamic_cast<TTransferQueueManager*>(site->GetQueueManager()), nullptr) << "queue managers installed";
    // The setter returns the lookup it replaces, so reading the current one takes it out. It is
    // put back below, while the start-up still lives.
    TQueueProcessorLookup current = SetQueueProcessorLookup(nullptr);
    EXPECT_EQ(current(*site), ours);
    SetQueueProcessorLookup(current);
    // Platform code that swallows an error reaches the debug log through the start-up.
    try {
      throw std::runtime_error("swallowed below");
    } catch (...) {
      // No exception is passed, so this has to run inside the catch block, where the current
      // exception is still available.
      platform::ReportSwallowedError("Platform.Thing");
    }
    site->Release();
  }
  DebugInitialize(-1);
  EXPECT_NE(test::ReadFile(dir / "Debug.txt").find("Platform.Thing: swallowed below"), std::string::npos);
  TQueueProcessorLookup restored = SetQueueProcessorLookup(nullptr);
  ASSERT_TRUE(restored);
  // A second file name, because the site for a.ftp got its queue manager during the start-up.
  TSiteInformation* site = FindSite(dir / "b.ftp");
  ASSERT_NE(site, nullptr);
  site->AddRef();
  EXPECT_EQ(restored(*site), earlier);
  EXPECT_EQ(site->GetQueueManager(), nullptr) << "no factory before, none after";
  site->Release();
  SiteStoreShutdown();
  GlobalOptionsShutdown();
}

}  // namespace
}  // namespace ferlo
