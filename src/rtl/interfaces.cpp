/*
 * Turns GUIDs into text and runs the reference count that decides when an interfaced object is
 * destroyed.
 */
#include "rtl/interfaces.h"

#include <cstdio>

namespace ferlo {

std::string GUIDToString(const TGUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.D1, g.D2, g.D3, g.D4[0],
                g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return buf;
}

HRESULT TInterfacedObject::QueryInterface(const TGUID& iid, void** obj) {
  if (!obj) return E_NOINTERFACE;
  void* p = GetInterface(iid);
  *obj = p;
  if (!p) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

void* TInterfacedObject::GetInterface(const TGUID& iid) {
  // The cast yields the address of the IUnknown part, which callers must get rather than the
  // object's start.
  if (iid == IID_IUnknown) return static_cast<IUnknown*>(this);
  return nullptr;
}

uint32_t TInterfacedObject::Release() {
  // Testing the decrement's own result lets just one thread see 0.
  int32_t n = --refCount_;
  if (n == 0) delete this;
  return static_cast<uint32_t>(n);
}

}  // namespace ferlo
