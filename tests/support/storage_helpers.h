// Small helpers for tests of stored settings: the codec's envelope both ways,
// a property name as the stream writes it, and a counted reference for a scope.
#pragma once
#include <string>

#include "rtl/stream.h"
#include "storage/codec.h"

namespace ferlo::test {

inline std::string Compressed(const std::string& plain) {
  TStringStream in(plain);
  TMemoryStream out;
  CompressStream(in, out);
  return std::string(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
}

inline std::string Decompressed(const std::string& packed) {
  TMemoryStream m;
  m.WriteBuffer(packed.data(), static_cast<int64_t>(packed.size()));
  DecompressStream(m, m);
  return std::string(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size()));
}

// A property name as the stream writes it: its length byte, then the bytes.
inline std::string Name(const std::string& n) { return std::string(1, static_cast<char>(n.size())) + n; }

template <class T>
struct Held {
  explicit Held(T* o) : p(o) {
    if (p) p->AddRef();
  }
  ~Held() {
    if (p) p->Release();
  }
  Held(const Held&) = delete;
  T* operator->() const { return p; }
  T* p;
};

}  // namespace ferlo::test
