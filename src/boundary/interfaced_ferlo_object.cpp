/*
 * Gives interface objects their window, their place in the live count and their logging, and hands
 * them out to the host. GetFerloInterface matches the component's class, calls the factory
 * registered for that kind and returns the new object with one reference. SetApplicationInstance
 * runs the library's start callback, then gives a matching host application the functions it needs
 * to pump this thread's messages.
 */
#include "boundary/interfaced_ferlo_object.h"

#include "boundary/host/ferlo_components.h"
#include "platform/system.h"
#include "rtl/component.h"
#include "rtl/debug_log.h"

namespace ferlo {

std::atomic<int32_t> InstanceCount{0};
TObject* HostApplication = nullptr;
std::atomic<bool> ApplicationTerminating{false};

namespace {
// Indexed by TFerloInterfaceKind; null means that the kind has no factory.
std::atomic<TFerloInterfaceFactory> g_factories[3] = {nullptr, nullptr, nullptr};
}

TInterfacedFerloObject::TInterfacedFerloObject(TComponent* aComponent) : component_(aComponent) {
  // Thrown before the window and the count exist, so a refused component leaves nothing to undo:
  // the destructor does not run for a constructor that throws.
  if (!aComponent) throw Exception("Valid Ferlo Component required");
  window_ = platform::AllocateHWnd([this](platform::TMessage& msg) { WndProc(msg); });
  // The postfix increment stores the count before this object, so the first one logs 0.
  countAtCreation_ = InstanceCount++;
}

void TInterfacedFerloObject::AfterConstruction() {
  className_ = ClassName();
  DebugLog("%s.Create(RefCount = %d, aComponent = %s.%s)",
           {ClassName(), countAtCreation_, component_->ClassName(), component_->Name()}, 5);
}

TInterfacedFerloObject::~TInterfacedFerloObject() {
  // The class name here is the base's: descendants' destructors have run.
  DebugLog("%s.Destroy(RefCount = %d)", {className_, InstanceCount.load()}, 5);
  // Decremented after the log line, so the last live object still logs 1.
  --InstanceCount;
  if (window_) {
    platform::DeallocateHWnd(window_);
    window_ = 0;
  }
}

void TInterfacedFerloObject::WndProc(platform::TMessage& msg) {
  try {
    // window_ stays 0 until AllocateHWnd has returned; a message that arrives earlier is left
    // without default handling.
    if (window_) msg.Result = platform::DefWindowProc(window_, msg.Msg, msg.WParam, msg.LParam);
  } catch (...) {
    // Nothing may cross the message dispatch.
    DebugLogCurrentException("TInterfacedFerloObject.WndProc", 4);
  }
}

void* TInterfacedFerloObject::GetInterface(const TGUID& iid) {
  if (iid == IID_IUnknown || iid == IID_IFerloComponent) return static_cast<IFerloComponent*>(this);
  return nullptr;
}

void TInterfacedFerloObject::ProcessAppMessages() {
  if (ApplicationTerminating.load()) return;
  if (!platform::IsMainThread()) return;
  DebugLogText("TInterfacedFerloObject.ProcessAppMessages(Before)", 5);
  platform::ProcessMessages();
  DebugLogText("TInterfacedFerloObject.ProcessAppMessages(After)", 5);
}

void RegisterFerloInterfaceClass(TFerloInterfaceKind kind, TFerloInterfaceFactory factory) {
  g_factories[kind].store(factory);
}

void GetFerloInterface(TObject* aComponent, IFerloComponent** intf) {
  if (intf) *intf = nullptr;
  // In the order of TFerloInterfaceKind, because k indexes both this table and g_factories.
  static const TClassInfo* const kClasses[3] = {TFerloTransfer::StaticClass(), TFerloTransferDialogs::StaticClass(),
                                                TFerloLinkChecker::StaticClass()};
  for (int k = 0; k < 3; ++k) {
    if (!ClassMatches(aComponent, kClasses[k])) continue;
    TFerloInterfaceFactory factory = g_factories[k].load();
    // The first matching class decides: without a factory the search ends here and *intf keeps the
    // null set above.
    if (!factory || !intf) return;
    // A host component is a TComponent in its own copy of the classes.
    auto* component = static_cast<TComponent*>(aComponent);
    TInterfacedFerloObject* obj = factory(component);
    // This reference belongs to the caller, who gives it up with Release.
    obj->AddRef();
    *intf = obj;
    return;
  }
}

namespace {
void (*g_libraryStart)() = nullptr;
void (*g_libraryStop)() = nullptr;
}  // namespace

void SetLibraryLifecycle(void (*start)(), void (*stop)()) {
  g_libraryStart = start;
  g_libraryStop = stop;
}

void SetApplicationInstance(TObject* app) {
  // A host that ran the shut-down and loads the library again starts it afresh.
  if (g_libraryStart) g_libraryStart();
  HostApplication = app;
  // The host's loop delivers this thread's messages to the library's windows.
  if (ClassMatches(app, TFerloApplication::StaticClass())) {
    TFerloMessagePump pump;
    pump.ProcessMessages = &platform::ProcessMessages;
    pump.WaitMessage = &platform::WaitMessage;
    pump.Fd = platform::MessageQueueFd();
    pump.Unload = g_libraryStop;
    static_cast<TFerloApplication*>(app)->SetMessagePump(pump);
  }
}

}  // namespace ferlo
