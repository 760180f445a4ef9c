// The host components as a host links them: ferlo_host only, the library
// loaded at run time from a folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "boundary/host/ferlo_components.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

// A copy of the library in a temporary folder, used by the components of the test.
class LibraryCopy {
 public:
  LibraryCopy() {
    path_ = dir_ / "libferlo32e.so";
    std::filesystem::copy_file(FERLO_LIBRARY_PATH, path_);
    SetFerloLibraryFileName(path_);
  }
  ~LibraryCopy() { SetFerloLibraryFileName(""); }
  const std::string& Path() const { return path_; }

 private:
  test::TempDir dir_;
  std::string path_;
};

TEST(FerloComponents, UnusedComponentsNeverLoadTheLibrary) {
  LibraryCopy copy;
  {
    TFerloTransfer transfer;
    TFerloLinkChecker checker;
    EXPECT_EQ(LiveComponentCount(), 2);
    EXPECT_EQ(LiveComponent(0), &transfer);
    transfer.SetTimeOut(12);
    transfer.SetQueueResolving(qrEnabled);
    checker.SetMaxActiveCount(4);
    EXPECT_EQ(transfer.TimeOut(), 12);
    EXPECT_EQ(checker.MaxActiveCount(), 4);
    EXPECT_FALSE(transfer.IsBusy());
    EXPECT_FALSE(transfer.Cancel());
    EXPECT_FALSE(FerloLibraryLoaded());
    EXPECT_EQ(transfer.ComponentIntf(), nullptr);
  }
  EXPECT_EQ(LiveComponentCount(), 0);
  EXPECT_FALSE(FerloLibraryLoaded());
}

TEST(FerloComponents, AMissingLibraryEndsEveryUseSilently) {
  SetFerloLibraryFileName("/nonexistent-folder/libferlo32e.so");
  TFerloTransfer transfer;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(transfer.DownloadFile("/tmp/x", "ftp://127.0.0.1/x"), EAbort);
    EXPECT_FALSE(FerloLibraryLoaded());
    EXPECT_EQ(transfer.ComponentIntf(), nullptr);
    EXPECT_NE(FerloLibraryError(), "");
  }
  SetFerloLibraryFileName("");
}

TEST(FerloComponents, LoadedOnFirstUseAndUnloadedWithTheLastComponent) {
  LibraryCopy copy;
  auto first = std::make_unique<TFerloTransfer>();
  auto second = std::make_unique<TFerloTransfer>();
  first->SetTimeOut(7);
  ASSERT_NE(first->TransferIntf(), nullptr);
  EXPECT_TRUE(FerloLibraryLoaded());
  EXPECT_EQ(first->TransferIntf()->GetTimeOut(), 7);
  EXPECT_NE(DebugInitializeProc(), nullptr);
  EXPECT_NE(SystemIsOnlineProc(), nullptr);
  EXPECT_GE(Application().MessageFd(), 0);
  EXPECT_FALSE(first->IsBusy());
  EXPECT_FALSE(first->IsPaused());
  first.reset();
  EXPECT_TRUE(FerloLibraryLoaded());
  second.reset();
  EXPECT_FALSE(FerloLibraryLoaded());
  EXPECT_EQ(Application().MessageFd(), -1);
}

// A host class derived under another name is served as a transfer component.
class TMyTransfer : public TFerloTransfer {
  FERLO_CLASS(TMyTransfer, TFerloTransfer)
 public:
  using TFerloTransfer::TFerloTransfer;
};

TEST(FerloComponents, ADerivedHostClassIsATransfer) {
  LibraryCopy copy;
  TMyTransfer transfer;
  EXPECT_NE(transfer.TransferIntf(), nullptr);
}

}  // namespace
}  // namespace ferlo
