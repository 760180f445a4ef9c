// The URL-testing engine: the URLs waiting or under test, tested on the
// dispatcher's pool threads at most MaxActiveCount at a time. Each test makes
// a throw-away site and server, runs the server's test transaction once per
// attempt and reports to Window by synchronous messages: before each attempt
// ("checking", the attempt number in the high word) and once at the end
// ("checked", 1); the item is destroyed as soon as the "checked" message
// returns.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "net/internet_server.h"
#include "net/thread_pool.h"
#include "platform/message_window.h"
#include "rtl/transfer_types.h"
#include "storage/named_collection.h"
#include "util/url.h"

namespace ferlo {

inline constexpr const char* TestResponseNames[] = {"trOK",           "trInvalidURL",    "trTimedOut", "trUnableToConnect",
                                                    "trHostNotFound", "trFileNotFound", "trFailed",   "trAborted"};
std::string TestResponseName(TTestResponse value);

// The report message sent to the engine's window (the interface objects'
// WM_URLCHECKEVENT): WParam the TTestURL, LParam (AttemptCount << 16) before
// an attempt, 1 when the test has ended.
inline constexpr uint32_t URLCheckEventMessage = 3208;
inline constexpr intptr_t URLCheckedReport = 1;

// The outcome of a finished test transaction as a response.
TTestResponse ClassifyTestOutcome(bool succeeded, TTransactionFlags flags);

class TTestURLs;

class TTestURL : public TCollectionItem {
  FERLO_CLASS(TTestURL, TCollectionItem)
 public:
  explicit TTestURL(TCollection* collection) : TCollectionItem(collection) {}

  std::atomic<bool> Aborted{false};
  int32_t AttemptCount = 0;
  bool InProgress = false;  // under the collection's lock
  std::string Log;
  void* Data = nullptr;
  TTestResponse Response = trFailed;
  uint32_t ResponseTime = 0;
  int32_t MaxAttempts = 1;
  TSiteServer* Server = nullptr;  // the running test's, under the collection's lock
  int32_t TimeOut = 30;
  std::string URL;
};

class TTestURLs : public TLockableCollection, public IDispatchTask {
  FERLO_CLASS(TTestURLs, TLockableCollection)
 public:
  explicit TTestURLs(platform::HWND window);
  // Aborts the running tests, frees the waiting URLs without reporting them
  // and waits until every task of this engine has ended.
  ~TTestURLs() override;

  TTestURL* Add(const std::string& url, void* data, int32_t attempts, int32_t timeOut);
  bool StartProcessing();
  bool ProcessNext();
  bool Abort(bool freeWaiting);
  bool RemoveURL(const std::string& url);
  TTestURL* FindByServer(TInternetServer* server);
  TTestURL* GetItem(int32_t index);

  // IDispatchTask. The owner frees the engine; the counts only tell its
  // destruction when the dispatcher has let go of the last task.
  HRESULT QueryInterface(const TGUID& iid, void** obj) override;
  uint32_t AddRef() override {
    ++holds_;
    return static_cast<uint32_t>(-1);
  }
  uint32_t Release() override {
    --holds_;
    return static_cast<uint32_t>(-1);
  }
  void Process(platform::Thread* thread) override;

  bool Aborting() const { return aborting_.load(); }
  int32_t ActiveCount() const { return activeCount_.load(); }
  int32_t MaxActiveCount() const { return maxActiveCount_.load(); }
  void SetMaxActiveCount(int32_t value) { maxActiveCount_.store(value); }
  int32_t ProcessCount() const { return processCount_.load(); }
  platform::HWND Window() const { return window_.load(); }
  void SetWindow(platform::HWND window) { window_.store(window); }
  TServerLogEvent OnLogInformation() const;
  void SetOnLogInformation(TServerLogEvent handler);
  // URLs held, waiting or under test.
  int32_t URLCount();
  // URLs waiting for a test.
  int32_t WaitingCount();

 private:
  // One attempt on the item.
  void Test(TTestURL* item);
  void Report(TTestURL* item, intptr_t lParam);

  std::atomic<bool> aborting_{false};
  std::atomic<int32_t> activeCount_{0};
  std::atomic<int32_t> maxActiveCount_{1};
  std::atomic<int32_t> processCount_{0};
  std::atomic<platform::HWND> window_;
  std::atomic<int32_t> holds_{0};
  TSiteClassInformation* defaultClass_ = nullptr;  // a reference held
  mutable std::mutex eventsLock_;
  TServerLogEvent onLogInformation_;
  // Set by Abort, cleared by StartProcessing: a task that ends does not go on
  // with URLs an abort left waiting.
  bool stopped_ = false;  // under the collection's lock
};

// The server class that tests the URLs of a protocol (ftp or http); the FTP
// layer's is installed at start-up. Answers the previous one.
TSiteServerClass SetTestURLServerClass(TInternetProtocol protocol, TSiteServerClass serverClass);
TSiteServerClass TestURLServerClass(TInternetProtocol protocol);

}  // namespace ferlo
