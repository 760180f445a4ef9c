// A stored site whose queue really runs, served by vsftpd on loopback, for the
// browser interfaces and the views: folders are listed by list-folder items
// on the site's queue and handed over through the folder-ready message.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ftp/folder.h"
#include "ftp/ftp_browser_interface.h"
#include "ftp/ftp_server.h"
#include "net/line_fixture.h"
#include "platform/message_window.h"
#include "platform/thread.h"
#include "queue/queue_manager.h"
#include "storage/global_options.h"

namespace ferlo::test {

class BrowserSiteFixture : public SiteFixture<TFTPServer> {
 protected:
  TStartupOptions StartupOptions() override { return TStartupOptions{.Library = false}; }
  void SetUp() override {
    SiteFixture::SetUp();
    // Workers reach this thread (listing progress) through its window.
    platform::InitSynchronize();
    ASSERT_NE(site_, nullptr);
    root_ = dir_ / "root";
    std::filesystem::create_directory(root_);
    site_->SoundEventsEnabled = false;
    site_->SetUsePassiveModeOverRidden(true);
    site_->SetUsePassiveMode(true);
    manager_ = dynamic_cast<TTransferQueueManager*>(site_->GetQueueManager());
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // The server's log tells what the queue did.
    if (HasFailure())
      for (const std::string& line : log_.All()) std::fprintf(stderr, "log: %s\n", line.c_str());
    if (manager_) {
      manager_->PendingItems().AbortAll();
      // A worker may wait for this thread (a progress report) meanwhile.
      WaitUntil(
          [this] {
            platform::ProcessMessages();
            return !server_ || server_->BusyConnectionCount() == 0;
          },
          20s);
    }
    SiteFixture::TearDown();
    platform::DoneSynchronize();
  }
  // vsftpd over root_: a few files (one past 4 GB, sparse), two folders with
  // a file each. Skips with the reason when vsftpd cannot start.
  bool StartVsftpd() {
    namespace fs = std::filesystem;
    std::ofstream(root_ + "/alpha.txt") << "alpha";
    std::ofstream(root_ + "/Beta.bin") << std::string(1048576, 'b');
    {
      std::ofstream(root_ + "/huge.iso").flush();
      fs::resize_file(root_ + "/huge.iso", 5000000000LL);
    }
    fs::create_directory(root_ + "/docs");
    std::ofstream(root_ + "/docs/readme.md") << "# readme";
    fs::create_directory(root_ + "/pub");
    std::ofstream(root_ + "/pub/notes.txt") << "notes";
    peer_ = StartPeerIfAvailable(
        {FERLO_PYTHON, std::string(FERLO_TEST_PEERS) + "/vsftpd_server.py", "--root", root_, "--lifetime", "120"},
        unavailable_);
    if (!peer_) return false;
    site_->Port = peer_->Port();
    site_->SetAnonymous(true);
    site_->SetPassword("");
    // vsftpd's test mode is not chrooted: the served folder by its real path.
    serverFolder_ = root_ + "/";
    return true;
  }
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const std::string& c : log_.Texts(liCommand))
      if (c.rfind("USER", 0) != 0 && c.rfind("PASS", 0) != 0 && c != "SYST") out.push_back(c);
    return out;
  }
  int CountCommand(const std::string& prefix) {
    int n = 0;
    for (const std::string& c : Commands()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // No list-folder item waits or runs any more, and the connection is back in
  // the idle pool. (An item submitted while the last connection still ends
  // its run waits until the queue is started again.)
  bool QueueIdle() {
    if (server_->BusyConnectionCount() != 0 || !server_->HasIdleConnection()) return false;
    TCollectionLock l(manager_->PendingItems());
    return manager_->PendingItems().Count() == 0;
  }

  std::string root_, serverFolder_, unavailable_;
  std::unique_ptr<PeerProcess> peer_;
  TTransferQueueManager* manager_ = nullptr;
};

#define START_VSFTPD_OR_SKIP() \
  if (!StartVsftpd()) GTEST_SKIP() << unavailable_

}  // namespace ferlo::test
