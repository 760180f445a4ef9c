#include "boundary/interfaced_ferlo_object.h"

#include <gtest/gtest.h>

#include <thread>

#include "boundary/host/ferlo_components.h"
#include "rtl/debug_log.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

// A test-only interface object standing in for the concrete ones.
class TIntfTest : public TInterfacedFerloObject {
  FERLO_CLASS(TIntfTest, TInterfacedFerloObject)
 public:
  using TInterfacedFerloObject::TInterfacedFerloObject;
  bool IsBusy() override { return false; }
  int32_t GetTimeOut() override { return timeOut; }
  void SetTimeOut(int32_t v) override { timeOut = v; }
  bool Cancel() override { return false; }
  int32_t timeOut = 60;
  int handled = 0;

 protected:
  void WndProc(platform::TMessage& msg) override {
    if (msg.Msg == WM_ITEMPROGRESS) {
      ++handled;
      msg.Result = 42;
      return;
    }
    TInterfacedFerloObject::WndProc(msg);
  }
};

TInterfacedFerloObject* MakeTest(TComponent* c) { return TInterfacedFerloObject::Construct<TIntfTest>(c); }

// A host's own subclass, and a class that only shares a name in another case.
class TMyTransfer : public TFerloTransfer {
  FERLO_CLASS(TMyTransfer, TFerloTransfer)
 public:
  using TFerloTransfer::TFerloTransfer;
};
namespace hostcopy {
class tferlotransfer : public TComponent {
  FERLO_CLASS(tferlotransfer, TComponent)
 public:
  using TComponent::TComponent;
};
}  // namespace hostcopy
class TUnrelated : public TComponent {
  FERLO_CLASS(TUnrelated, TComponent)
 public:
  using TComponent::TComponent;
};

class InterfaceObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugLogStartup();
    SetDebugLogFolder(dir_.path());
    DebugInitialize(5);
    RegisterFerloInterfaceClass(fikTransfer, &MakeTest);
    // What the log says of itself when it starts; the tests look at what follows.
    logStart_ = LogTexts().size();
  }
  void TearDown() override {
    RegisterFerloInterfaceClass(fikTransfer, nullptr);
    DebugInitialize(-1);
    DebugLogShutdown();
  }
  std::vector<std::string> LogTexts() {
    std::vector<std::string> out;
    for (const std::string& l : test::SplitCrLf(test::ReadFile(dir_ / "Debug.txt"))) {
      // The text is the fourth field; the thread tag has spaces of its own.
      size_t p = l.find("  ", l.find("ms  ") + 4);
      out.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return out;
  }
  test::TempDir dir_;
  size_t logStart_ = 0;
};

TEST_F(InterfaceObjectTest, CountsAndLogLines) {
  TFerloTransfer a;
  a.SetName("Transfer1");
  TMyTransfer b;
  b.SetName("Mine");
  hostcopy::tferlotransfer c;
  c.SetName("Lower");
  IFerloComponent* ia = nullptr;
  IFerloComponent* ib = nullptr;
  IFerloComponent* ic = nullptr;
  GetFerloInterface(&a, &ia);
  GetFerloInterface(&b, &ib);
  GetFerloInterface(&c, &ic);
  ASSERT_TRUE(ia && ib && ic);
  EXPECT_EQ(InstanceCount.load(), 3);
  EXPECT_EQ(ia->GetTimeOut(), 60);
  ia->Release();
  ib->Release();
  ic->Release();
  EXPECT_EQ(InstanceCount.load(), 0);
  auto texts = LogTexts();
  std::vector<std::string> want = {
      "TIntfTest.Create(RefCount = 0, aComponent = TFerloTransfer.Transfer1)",
      "TIntfTest.Create(RefCount = 1, aComponent = TMyTransfer.Mine)",
      "TIntfTest.Create(RefCount = 2, aComponent = tferlotransfer.Lower)",
      "TIntfTest.Destroy(RefCount = 3)",
      "TIntfTest.Destroy(RefCount = 2)",
      "TIntfTest.Destroy(RefCount = 1)",
  };
  ASSERT_EQ(texts.size(), logStart_ + want.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(logStart_), texts.end()), want);
}

TEST_F(InterfaceObjectTest, UnmatchedOrUnbuiltClassesGiveNull) {
  TUnrelated u;
  TFerloLinkChecker checker;  // matches, but no object is registered for it
  IFerloComponent* intf = reinterpret_cast<IFerloComponent*>(&u);
  GetFerloInterface(&u, &intf);
  EXPECT_EQ(intf, nullptr);
  GetFerloInterface(&checker, &intf);
  EXPECT_EQ(intf, nullptr);
  GetFerloInterface(nullptr, &intf);
  EXPECT_EQ(intf, nullptr);
  GetFerloInterface(&u, nullptr);  // no slot: nothing to do
  EXPECT_EQ(InstanceCount.load(), 0);
  EXPECT_EQ(LogTexts().size(), logStart_);  // no creation line, nothing at all
}

TEST_F(InterfaceObjectTest, NullComponentIsRefused) {
  try {
    TIntfTest t(nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Valid Ferlo Component required");
  }
  EXPECT_EQ(InstanceCount.load(), 0);
}

TEST_F(InterfaceObjectTest, QueryInterfaceAndWindowMessages) {
  TFerloTransfer a;
  IFerloComponent* intf = nullptr;
  GetFerloInterface(&a, &intf);
  ASSERT_NE(intf, nullptr);
  void* unk = nullptr;
  ASSERT_EQ(intf->QueryInterface(IID_IUnknown, &unk), S_OK);
  EXPECT_EQ(unk, static_cast<void*>(intf));
  static_cast<IUnknown*>(unk)->Release();
  void* other = nullptr;
  EXPECT_EQ(intf->QueryInterface(IID_IFerloTransfer, &other), E_NOINTERFACE);
  auto* obj = static_cast<TIntfTest*>(intf);
  // A worker sends; the handler runs here, in the window's thread, while it pumps.
  intptr_t result = 0;
  std::thread worker([&] { result = platform::SendMessage(obj->Window(), WM_ITEMPROGRESS, 0, 1); });
  for (int i = 0; i < 200 && obj->handled == 0; ++i) {
    platform::WaitMessage(10);
    TInterfacedFerloObject::ProcessAppMessages();
  }
  worker.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(obj->handled, 1);
  // System broadcasts get the default answer.
  EXPECT_EQ(platform::SendMessage(obj->Window(), platform::WM_QUERYENDSESSION, 0, 0), 1);
  intf->Release();
  auto texts = LogTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "TInterfacedFerloObject.ProcessAppMessages(Before)"), texts.end());
}

TEST_F(InterfaceObjectTest, ProcessAppMessagesIsForTheMainThreadOnly) {
  std::thread t([] { TInterfacedFerloObject::ProcessAppMessages(); });
  t.join();
  // It did nothing there: not a line.
  EXPECT_EQ(LogTexts().size(), logStart_);
}

}  // namespace
}  // namespace ferlo
