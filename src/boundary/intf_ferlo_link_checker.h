// The link checker's interface object: it owns one URL-testing engine, queues
// the URLs the host asks for and raises the host component's events, the
// checking and checked reports in the thread that made the object (through
// its hidden window), log lines in the test's thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "boundary/interfaced_ferlo_object.h"
#include "http/test_urls.h"

namespace ferlo {

class TFerloLinkChecker;

class TIntfFerloLinkChecker : public TInterfacedFerloObject, public IFerloLinkChecker {
  FERLO_CLASS(TIntfFerloLinkChecker, TInterfacedFerloObject)
 public:
  explicit TIntfFerloLinkChecker(TComponent* aComponent);
  // Aborts the running tests and frees the waiting URLs without reporting them.
  ~TIntfFerloLinkChecker() override;

  HRESULT QueryInterface(const TGUID& iid, void** obj) override { return TInterfacedObject::QueryInterface(iid, obj); }
  uint32_t AddRef() override { return TInterfacedObject::AddRef(); }
  uint32_t Release() override { return TInterfacedObject::Release(); }

  // IFerloComponent
  bool IsBusy() override;
  int32_t GetTimeOut() override { return timeOut_.load(); }
  void SetTimeOut(int32_t value) override { timeOut_.store(value); }
  bool Cancel() override;

  // IFerloLinkChecker
  int32_t GetMaxActiveCount() override;
  bool IsPaused() override;
  void SetMaxActiveCount(int32_t value) override;
  bool CheckURL(const char* url, void* data, int32_t attempts, int32_t timeOut) override;
  bool RemoveURL(const char* url) override;
  bool Pause() override;
  bool Resume() override;

  TTestURLs& URLs() { return *urls_; }
  // The engine's log-line hook.
  void URLLogInformation(TInternetServer* server, TSocketConnection* connection, const std::string& text,
                         TLogInfoType type);

 protected:
  void WndProc(platform::TMessage& msg) override;
  void* GetInterface(const TGUID& iid) override;

 private:
  TFerloLinkChecker* Checker() const;

  std::unique_ptr<TTestURLs> urls_;
  std::atomic<int32_t> timeOut_{30};
  std::atomic<bool> destroying_{false};
};

TInterfacedFerloObject* CreateIntfFerloLinkChecker(TComponent* aComponent);

}  // namespace ferlo
