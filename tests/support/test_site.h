// A stored site in a test's own folder, set for quick loopback tests: one
// connection attempt, short pauses, no connection limit. The caller holds the
// reference it takes.
#pragma once
#include <filesystem>
#include <string>

#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"

namespace ferlo::test {

inline TSiteInformation* MakeLoopbackTestSite(const std::string& folder) {
  std::filesystem::create_directory(folder + "/classes");
  SetSiteClassesFolder(folder + "/classes");
  SetOptionsFileName(folder + "/options.cfg");
  TSiteInformation* site = FindSite(folder + "/site.ftp");
  if (!site) return nullptr;
  site->AddRef();
  site->SetHostName("127.0.0.1");
  site->SetResponseTimeOutOverRidden(true);
  site->SetResponseTimeOut(10);
  site->SetMaxConnectionAttemptsOverRidden(true);
  site->SetMaxConnectionAttempts(1);
  site->SetSecondsBetweenConnectionAttemptsOverRidden(true);
  site->SetSecondsBetweenConnectionAttempts(1);
  site->SetMaxConnectionCountOverRidden(true);
  site->SetMaxConnectionCount(0);
  return site;
}

}  // namespace ferlo::test
