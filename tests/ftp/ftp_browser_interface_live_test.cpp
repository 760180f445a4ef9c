// Browser interfaces against vsftpd through the site's queue: folders asked
// for, listed by list-folder items, cached, handed over by the folder-ready
// message on the main thread; stale results kept out of the view; the server
// going away while an interface shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ftp/browser_fixture.h"
#include "platform/system.h"
#include "rtl/debug_log.h"

namespace ferlo::test {
namespace {

class FTPBrowserInterfaceLive : public BrowserSiteFixture {
 protected:
  // The main thread's messages are served while the condition is polled.
  template <class F>
  bool Serve(F&& done, std::chrono::milliseconds limit = 20s) {
    return WaitUntil(
        [&] {
          platform::ProcessMessages();
          return done();
        },
        limit);
  }
  struct Recorded {
    std::vector<std::string> ready;  // folder paths, in order
    int progress = 0;
    int readyOffThread = 0;
  };
  TFTPBrowserInterface* Add(Recorded& r) {
    TFTPBrowserInterface* intf = server_->AddBrowserInterface();
    const uint32_t mainThread = platform::CurrentThreadId();
    intf->OnFolderReady = [&r, mainThread](TFTPBrowserInterface*, TFolder* folder) {
      if (platform::CurrentThreadId() != mainThread) ++r.readyOffThread;
      r.ready.push_back(folder->Path());
    };
    intf->OnListingProgress = [&r](TFTPBrowserInterface*) { ++r.progress; };
    return intf;
  }
  static std::vector<std::string> Names(TFolder* folder) {
    std::vector<std::string> names;
    for (int i = 0; folder && i < folder->EntryCount(); ++i) names.push_back(folder->EntryName(i));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FTPBrowserInterfaceLive, ListedThroughTheQueueThenAnsweredFromTheCacheThenRefreshed) {
  START_VSFTPD_OR_SKIP();
  Recorded r1, r2;
  std::unique_ptr<TFTPBrowserInterface> first(Add(r1));
  first->ChangeToFolder(serverFolder_);
  ASSERT_NE(first->PendingListItem(), nullptr) << "not in the cache: a list-folder item is queued";
  EXPECT_EQ(first->PendingListItem()->Operation, toListFolder);
  EXPECT_EQ(first->PendingListItem()->ListPurpose, lpUpdate);
  EXPECT_GE(r1.progress, 1);
  ASSERT_TRUE(Serve([&] { return !r1.ready.empty() && QueueIdle(); }));
  EXPECT_EQ(r1.readyOffThread, 0);
  EXPECT_EQ(r1.ready.back(), serverFolder_);
  EXPECT_EQ(first->PendingListItem(), nullptr);
  ASSERT_NE(first->Folder(), nullptr);
  EXPECT_TRUE(first->Folder()->Active());
  EXPECT_EQ(Names(first->Folder()), (std::vector<std::string>{"Beta.bin", "alpha.txt", "docs", "huge.iso", "pub"}));
  const int index = first->Folder()->IndexOfEntry("huge.iso");
  ASSERT_GE(index, 0);
  EXPECT_EQ(first->Folder()->EntrySize(index), 5000000000LL);
  EXPECT_EQ(CountCommand("LIST"), 1);

  // A second interface: the same folder comes from the cache, nothing is sent.
  const size_t commands = Commands().size();
  std::unique_ptr<TFTPBrowserInterface> second(Add(r2));
  EXPECT_EQ(second->Index(), 1);
  second->ChangeToFolder(serverFolder_);
  EXPECT_EQ(second->PendingListItem(), nullptr);
  EXPECT_EQ(log_.Count("Reading information from cache for folder " + serverFolder_), 1);
  ASSERT_TRUE(Serve([&] { return !r2.ready.empty(); }));
  EXPECT_EQ(second->Folder(), first->Folder());
  EXPECT_EQ(Commands().size(), commands);

  // Refresh always lists again.
  first->Refresh();
  ASSERT_TRUE(Serve([&] { return CountCommand("LIST") == 2 && QueueIdle() && r1.ready.size() >= 2; }));
  EXPECT_EQ(Names(first->Folder()).size(), 5u);

  // Up and into a subfolder: CWD into it, PWD, LIST.
  first->ChangeToFolder(serverFolder_ + "docs/");
  ASSERT_TRUE(Serve([&] { return r1.ready.back() == serverFolder_ + "docs/" && QueueIdle(); }));
  EXPECT_EQ(Names(first->Folder()), std::vector<std::string>{"readme.md"});
  const size_t before = Commands().size();
  first->GoUp();
  ASSERT_TRUE(Serve([&] { return r1.ready.back() == serverFolder_; }));
  EXPECT_EQ(Commands().size(), before) << "the parent is cached";
  EXPECT_EQ(log_.Count("Reading information from cache for folder " + serverFolder_), 2);
}

// Two requests for one folder before the queue runs give one item; both
// interfaces that were given it get the folder.
TEST_F(FTPBrowserInterfaceLive, TwoRequestsForOneFolderShareOneListFolderItem) {
  START_VSFTPD_OR_SKIP();
  site_->SetOnLine(false);
  Recorded r1, r2;
  std::unique_ptr<TFTPBrowserInterface> a(Add(r1)), b(Add(r2));
  a->RequestListing(serverFolder_ + "pub", 0, false, 0, nullptr, false);
  b->RequestListing(serverFolder_ + "pub/", 0, false, 0, nullptr, false);
  ASSERT_NE(a->PendingListItem(), nullptr);
  EXPECT_EQ(a->PendingListItem(), b->PendingListItem());
  EXPECT_EQ(a->PendingListItem()->Source().Folder(), serverFolder_ + "pub/");
  {
    TCollectionLock l(manager_->PendingItems());
    EXPECT_EQ(manager_->PendingItems().Count(), 1);
  }
  site_->SetOnLine(true);
  manager_->StartProcessing();
  ASSERT_TRUE(Serve([&] { return !r1.ready.empty() && !r2.ready.empty() && QueueIdle(); }));
  EXPECT_EQ(CountCommand("LIST"), 1);
  EXPECT_EQ(a->Folder(), b->Folder());
  EXPECT_EQ(Names(a->Folder()), std::vector<std::string>{"notes.txt"});
}

// The user moved on to a cached folder while a listing ran: the listing is
// stored in the cache but does not take the view back.
TEST_F(FTPBrowserInterfaceLive, AListingForAFolderNoLongerShownIsCachedAndNotShown) {
  START_VSFTPD_OR_SKIP();
  Recorded r;
  std::unique_ptr<TFTPBrowserInterface> intf(Add(r));
  intf->ChangeToFolder(serverFolder_);
  ASSERT_TRUE(Serve([&] { return !r.ready.empty() && QueueIdle(); }));
  TFolder* root = intf->Folder();
  site_->SetOnLine(false);
  intf->ChangeToFolder(serverFolder_ + "docs/");
  ASSERT_NE(intf->PendingListItem(), nullptr);
  intf->ChangeToFolder(serverFolder_);  // from the cache, at once
  EXPECT_EQ(intf->PendingListItem(), nullptr);
  site_->SetOnLine(true);
  manager_->StartProcessing();
  ASSERT_TRUE(Serve([&] { return CountCommand("LIST") == 2 && QueueIdle(); }));
  // Whatever was posted meanwhile has been served.
  for (int i = 0; i < 5; ++i) platform::ProcessMessages();
  EXPECT_EQ(intf->Folder(), root);
  EXPECT_EQ(r.ready.back(), serverFolder_);
  EXPECT_TRUE(
      std::none_of(r.ready.begin(), r.ready.end(), [&](const std::string& p) { return p == serverFolder_ + "docs/"; }));
  TFolder* docs = server_->FindFolder(serverFolder_ + "docs/", false);
  ASSERT_NE(docs, nullptr);
  EXPECT_TRUE(docs->IsCacheValid());
}

TEST_F(FTPBrowserInterfaceLive, AddingAnInterfaceOffTheMainThreadRaisesAnException) {
  std::string message;
  std::thread([&] {
    try {
      delete server_->AddBrowserInterface();
    } catch (const Exception& e) {
      message = e.Message();
    }
  }).join();
  EXPECT_EQ(message, "BrowserInterfaces can only be added from the main VCL thread");
  EXPECT_TRUE(server_->BrowserInterfaces().empty());
}

TEST_F(FTPBrowserInterfaceLive, InterfacesChangedReachesEveryInterface) {
  int calls = 0;
  std::unique_ptr<TFTPBrowserInterface> a(server_->AddBrowserInterface());
  a->SetOnInterfacesChanged([&](TFTPBrowserInterface*) { ++calls; });
  EXPECT_EQ(calls, 1) << "called at once when assigned";
  std::unique_ptr<TFTPBrowserInterface> b(server_->AddBrowserInterface());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(b->Index(), 1);
  b.reset();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(a->Index(), 0);
}

// The server goes while an interface shows one of its folders and a message
// for it waits: the view drops its interface in OnServerDestroying, and the
// waiting message is never delivered (ASan checks the rest).
TEST_F(FTPBrowserInterfaceLive, AServerThatGoesAwayEndsTheBinding) {
  START_VSFTPD_OR_SKIP();
  Recorded r;
  TFTPBrowserInterface* intf = Add(r);
  intf->ChangeToFolder(serverFolder_);
  ASSERT_TRUE(Serve([&] { return !r.ready.empty() && QueueIdle(); }));
  intf->PostFolderReady(intf->Folder());
  int destroying = 0;
  intf->OnServerDestroying = [&](TFTPBrowserInterface* i) {
    ++destroying;
    delete i;
  };
  // A second interface nobody drops stays, bound to nothing.
  std::unique_ptr<TFTPBrowserInterface> orphan(server_->AddBrowserInterface());
  const size_t shown = r.ready.size();
  TInternetServer::Free(server_);
  server_ = nullptr;
  EXPECT_EQ(destroying, 1);
  EXPECT_EQ(orphan->Server(), nullptr);
  EXPECT_EQ(orphan->Index(), -1);
  orphan->ChangeToFolder("/");
  orphan->Refresh();
  for (int i = 0; i < 3; ++i) platform::ProcessMessages();
  EXPECT_EQ(r.ready.size(), shown);
  // The fixture frees no server twice.
  server_ = TSiteServer::Create<TFTPServer>(site_);
}

}  // namespace
}  // namespace ferlo::test
