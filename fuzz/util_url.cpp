// ParseURL and the operations built on it, on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ferlo::TURLParts parts;
  bool ok = ferlo::ParseURL(text, "guest@", parts);
  // A failed parse must leave no half-filled result: the protocol stays unknown and the host
  // empty.
  if (!ok && (parts.Protocol != ferlo::ipUnknown || !parts.Host.empty())) __builtin_trap();
  if (ok && parts.Protocol != ferlo::ipFTP && parts.Protocol != ferlo::ipHTTP && parts.Protocol != ferlo::ipHTTPS)
    __builtin_trap();
  ferlo::IsValidURL(text);
  std::string masked = ferlo::MaskURLPassword(text, true);
  if (ferlo::MaskURLPassword(text, false) != text) __builtin_trap();
  ferlo::ExtractFirstURL(text);
  // Only parts of a successful parse are put together again; the result itself is not compared.
  if (ok) ferlo::BuildURL(parts.Host, parts.Port, parts.UserName, parts.Password, "ftp", 21);
  std::string decoded = text;
  ferlo::PercentDecode(decoded);
  // An escape such as %41 shrinks from three characters to one, so decoding cannot lengthen the
  // text.
  if (decoded.size() > text.size()) __builtin_trap();
  ferlo::Base64Encode(text);
  return 0;
}
