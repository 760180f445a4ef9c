// The base of every interface object the host receives: it serves one host
// component and owns a hidden window through which worker threads reach the
// component's thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "boundary/ferlo_interfaces.h"
#include "platform/message_window.h"
#include "rtl/interfaces.h"

namespace ferlo {

class TComponent;

// Private messages from worker threads to an object's window.
constexpr uint32_t WM_URLCHECKEVENT = 3208;
constexpr uint32_t WM_ITEMPROGRESS = 3209;
constexpr uint32_t WM_QUEUEPROGRESS = 3210;
constexpr uint32_t WM_QUEUESTARTING = 3211;
constexpr uint32_t WM_QUEUECOMPLETED = 3212;

// Live interface objects, changed only by interlocked operations.
extern std::atomic<int32_t> InstanceCount;
// The host's application object, from SetApplicationInstance.
extern TObject* HostApplication;
// Set while the library's application object is shutting down.
extern std::atomic<bool> ApplicationTerminating;

class TInterfacedFerloObject : public TInterfacedObject, public IFerloComponent {
  FERLO_CLASS(TInterfacedFerloObject, TInterfacedObject)
 public:
  // Raises "Valid Ferlo Component required" for a null component.
  explicit TInterfacedFerloObject(TComponent* aComponent);
  ~TInterfacedFerloObject() override;

  // IUnknown, once for both bases.
  HRESULT QueryInterface(const TGUID& iid, void** obj) override { return TInterfacedObject::QueryInterface(iid, obj); }
  uint32_t AddRef() override { return TInterfacedObject::AddRef(); }
  uint32_t Release() override { return TInterfacedObject::Release(); }

  // IFerloComponent
  bool IsBusy() override = 0;
  int32_t GetTimeOut() override = 0;
  void SetTimeOut(int32_t value) override = 0;
  bool Cancel() override = 0;

  TComponent* Component() const { return component_; }
  platform::HWND Window() const { return window_; }

  // Delivers what waits in the main thread's queue; elsewhere it does nothing.
  static void ProcessAppMessages();

  // Constructs a descendant and writes its creation line, which needs the
  // finished object's class name.
  template <class T, class... A>
  static T* Construct(TComponent* aComponent, A&&... args) {
    T* obj = new T(aComponent, std::forward<A>(args)...);
    obj->AfterConstruction();
    return obj;
  }

 protected:
  // Descendants handle their own messages first and pass the rest here.
  virtual void WndProc(platform::TMessage& msg);
  void* GetInterface(const TGUID& iid) override;

 private:
  void AfterConstruction();

  TComponent* component_;
  int32_t countAtCreation_ = 0;
  std::string className_ = "TInterfacedFerloObject";
  platform::HWND window_ = 0;
};

// GetFerloInterface's choice: the host component's class is matched by name
// against these three, in this order.
enum TFerloInterfaceKind { fikTransfer, fikTransferDialogs, fikLinkChecker };
using TFerloInterfaceFactory = TInterfacedFerloObject* (*)(TComponent* aComponent);
// The concrete objects register here; a kind without a factory yields null.
void RegisterFerloInterfaceClass(TFerloInterfaceKind kind, TFerloInterfaceFactory factory);

void GetFerloInterface(TObject* aComponent, IFerloComponent** intf);
void SetApplicationInstance(TObject* app);
// The library's start-up (a no-op while it runs) and shut-down, which the
// host's application object is given to run before the library is freed.
void SetLibraryLifecycle(void (*start)(), void (*stop)());

}  // namespace ferlo
