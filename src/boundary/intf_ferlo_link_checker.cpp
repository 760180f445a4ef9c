/*
 * Connects a host component to a TTestURLs engine. Calls from the host queue, pause, resume or
 * cancel URLs on the engine. Its reports come back as window messages that WndProc turns into
 * checking and checked events, while log lines arrive through a direct callback. Both return paths
 * stop raising events once destroying_ is set.
 */
#include "boundary/intf_ferlo_link_checker.h"

#include <algorithm>

#include "boundary/host/ferlo_components.h"
#include "rtl/debug_log.h"

namespace ferlo {

// WndProc compares against WM_URLCHECKEVENT, so the two constants must agree or the engine's
// reports would pass to the default handling.
static_assert(URLCheckEventMessage == WM_URLCHECKEVENT);

TInterfacedFerloObject* CreateIntfFerloLinkChecker(TComponent* aComponent) {
  return TInterfacedFerloObject::Construct<TIntfFerloLinkChecker>(aComponent);
}

TIntfFerloLinkChecker::TIntfFerloLinkChecker(TComponent* aComponent)
    : TInterfacedFerloObject(aComponent), urls_(std::make_unique<TTestURLs>(Window())) {
  urls_->SetOnLogInformation([this](TInternetServer* server, TSocketConnection* connection, const std::string& text,
                                    TLogInfoType type) { URLLogInformation(server, connection, text, type); });
  // The component's count as it stands: a host that set it before the first
  // use would otherwise test one URL at a time.
  const TFerloLinkChecker* checker = Checker();
  // At least one test may run: a component count of 0 becomes 1.
  urls_->SetMaxActiveCount(checker ? std::max<int32_t>(1, checker->MaxActiveCount()) : 1);
}

TIntfFerloLinkChecker::~TIntfFerloLinkChecker() {
  // Set before the engine is deleted, so that reports arriving during the teardown no longer reach
  // the host's handlers.
  destroying_.store(true);
  // Ended while the pointer still names it: a test that is still running may
  // log through it until the engine has let go of every task.
  if (TTestURLs* urls = urls_.get()) {
    // Resetting the unique_ptr would null it before the delete, and a log call already past the
    // destroying_ test could then find no engine. release() afterwards prevents a second delete.
    delete urls;
    (void)urls_.release();
  }
}

TFerloLinkChecker* TIntfFerloLinkChecker::Checker() const {
  // The host's component is its own copy of the shared declaration.
  return ClassMatches(Component(), TFerloLinkChecker::StaticClass()) ? static_cast<TFerloLinkChecker*>(Component())
                                                                     : nullptr;
}

void* TIntfFerloLinkChecker::GetInterface(const TGUID& iid) {
  if (iid == IID_IFerloLinkChecker) return static_cast<IFerloLinkChecker*>(this);
  return TInterfacedFerloObject::GetInterface(iid);
}

bool TIntfFerloLinkChecker::IsBusy() { return urls_->ActiveCount() > 0; }

bool TIntfFerloLinkChecker::Cancel() {
  const bool busy = IsBusy();
  if (busy) urls_->Abort(true);
  return busy;
}

int32_t TIntfFerloLinkChecker::GetMaxActiveCount() { return urls_->MaxActiveCount(); }

void TIntfFerloLinkChecker::SetMaxActiveCount(int32_t value) { urls_->SetMaxActiveCount(value); }

// Derived from the engine's counts, with no flag of its own: URLs are present but none is being
// tested.
bool TIntfFerloLinkChecker::IsPaused() { return urls_->URLCount() > 0 && urls_->ActiveCount() == 0; }

bool TIntfFerloLinkChecker::CheckURL(const char* url, void* data, int32_t attempts, int32_t timeOut) {
  // The call's own value wins, then the object's, then 30. With timeOut_ at 45, passing 0 gives
  // 45; after SetTimeOut(0) it gives 30.
  if (timeOut < 1) timeOut = timeOut_.load();
  if (timeOut < 1) timeOut = 30;
  urls_->Add(url ? url : "", data, attempts, timeOut);
  return true;
}

bool TIntfFerloLinkChecker::RemoveURL(const char* url) { return url && urls_->RemoveURL(url); }

bool TIntfFerloLinkChecker::Pause() {
  // False tells the host that there was nothing to pause, either because no URLs are held or
  // because none is active.
  if (urls_->URLCount() == 0 || urls_->ActiveCount() == 0) return false;
  urls_->Abort(false);
  return true;
}

bool TIntfFerloLinkChecker::Resume() { return IsPaused() && urls_->StartProcessing(); }

void TIntfFerloLinkChecker::WndProc(platform::TMessage& msg) {
  if (msg.Msg != WM_URLCHECKEVENT) {
    TInterfacedFerloObject::WndProc(msg);
    return;
  }
  try {
    TFerloLinkChecker* checker = Checker();
    auto* item = reinterpret_cast<TTestURL*>(msg.WParam);
    if (!checker || !item || destroying_.load()) return;
    const uint32_t lParam = static_cast<uint32_t>(msg.LParam);
    // The low word selects the event and the high word carries the checking event's number:
    // 0x00030000 raises OnChecking with 3, and 0x00000001 raises OnChecked. Other low words are
    // ignored.
    if ((lParam & 0xFFFF) == 0) {
      if (const TURLCheckingEvent& handler = checker->OnChecking())
        handler(checker, item->URL, item->Data, static_cast<int32_t>(lParam >> 16));
    } else if ((lParam & 0xFFFF) == 1) {
      if (const TURLCheckedEvent& handler = checker->OnChecked())
        handler(checker, item->URL, item->Log, item->Data, item->Response, item->ResponseTime);
    }
  } catch (...) {
    // A host's handler must not end the test thread's report.
    DebugLogCurrentException("TIntfFerloLinkChecker.WndProc", 4);
  }
}

void TIntfFerloLinkChecker::URLLogInformation(TInternetServer* server, TSocketConnection*, const std::string& text,
                                              TLogInfoType type) {
  TFerloLinkChecker* checker = Checker();
  if (!checker || destroying_.load()) return;
  const TURLCheckLogInfoEvent& handler = checker->OnLogInformation();
  if (!handler) return;
  // The engine reports only the server, so the URL and the host's data are found through it; a
  // line whose server matches no item is dropped.
  TTestURL* item = urls_ ? urls_->FindByServer(server) : nullptr;
  if (!item) return;
  handler(checker, item->URL, text, item->Data, type);
}

}  // namespace ferlo
