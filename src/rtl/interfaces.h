// Reference-counted interfaces with GUIDs. Interfaces are abstract classes whose
// virtual functions are in slot order, QueryInterface/AddRef/Release first, and
// without a virtual destructor, so host and library agree on every slot.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "rtl/object.h"

namespace ferlo {

struct TGUID {
  uint32_t D1;
  uint16_t D2, D3;
  uint8_t D4[8];
  bool operator==(const TGUID& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

// "1A728D87-ADF4-45AE-A0A2-E8F748217996" -> TGUID; all zero when malformed.
constexpr TGUID StringToGUID(const char* s) {
  auto hex = [](char c) -> int {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  TGUID g{};
  int nibbles[32] = {};
  int n = 0;
  for (int i = 0; s[i] && n < 32; ++i) {
    if (s[i] == '-' || s[i] == '{' || s[i] == '}') continue;
    int h = hex(s[i]);
    if (h < 0) return TGUID{};
    nibbles[n++] = h;
  }
  if (n != 32) return TGUID{};
  auto take = [&](int from, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = v << 4 | static_cast<uint32_t>(nibbles[from + i]);
    return v;
  };
  g.D1 = take(0, 8);
  g.D2 = static_cast<uint16_t>(take(8, 4));
  g.D3 = static_cast<uint16_t>(take(12, 4));
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(take(16 + 2 * i, 2));
  return g;
}

std::string GUIDToString(const TGUID& g);

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);

inline constexpr TGUID IID_IUnknown = StringToGUID("00000000-0000-0000-C000-000000000046");

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const TGUID& iid, void** obj) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Counts references with interlocked operations and destroys itself when the
// last one goes. The count is 0 after construction; the first holder takes it to 1.
class TInterfacedObject : public TObject, public IUnknown {
  FERLO_CLASS(TInterfacedObject, TObject)
 public:
  HRESULT QueryInterface(const TGUID& iid, void** obj) override;
  uint32_t AddRef() override { return static_cast<uint32_t>(++refCount_); }
  uint32_t Release() override;
  int32_t RefCount() const { return refCount_.load(); }

 protected:
  // Descendants answer their own interfaces, then ask the parent.
  virtual void* GetInterface(const TGUID& iid);

 private:
  std::atomic<int32_t> refCount_{0};
};

// A holder that releases what it holds, like a Delphi interface variable.
template <class I>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(I* p) : p_(p) { if (p_) p_->AddRef(); }  // NOLINT: converting, like an assignment
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~ComPtr() { reset(); }
  ComPtr& operator=(ComPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  void reset() { if (p_) { I* p = p_; p_ = nullptr; p->Release(); } }
  // Takes over a reference already counted for us (an out-parameter's).
  static ComPtr Adopt(I* p) { ComPtr c; c.p_ = p; return c; }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  I** put() { reset(); return &p_; }

 private:
  I* p_ = nullptr;
};

}  // namespace ferlo
