// Damaged or hostile compressed streams: decoding must end, stay in bounds,
// never give more than the header announces, and give exactly what the plain
// step-by-step decoder gives. Any input compressed and decoded again must
// come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/support/lzw_reference.h"
#include "storage/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferlo;
  TMemoryStream src, dst;
  src.WriteBuffer(data, static_cast<int64_t>(size));
  DecompressStream(src, dst);
  if (size >= 4) {
    uint32_t n = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    if (dst.Size() > n || dst.Position() != 0) std::abort();
    // The plain decoder is slow on streams that expand a lot; those are
    // compared when they announce at most 64 KB.
    if (n <= (1u << 16)) {
      std::string plain = test::RefDecompress(std::string(reinterpret_cast<const char*>(data), size)).data;
      if (plain.size() != static_cast<size_t>(dst.Size()) ||
          (!plain.empty() && std::memcmp(plain.data(), dst.Memory(), plain.size()) != 0))
        std::abort();
    }
  }

  TMemoryStream packed, back;
  CompressStream(src, packed);
  DecompressStream(packed, back);
  if (back.Size() != static_cast<int64_t>(size) || (size && std::memcmp(back.Memory(), data, size) != 0))
    std::abort();
  return 0;
}
