// ResolveURL of a reference against a base: the input holds both, split at
// its first newline.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string base = nl == std::string::npos ? text : text.substr(0, nl);
  std::string reference = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  std::string r = ferlo::ResolveURL(base, reference);
  if (reference.empty() && r != base) __builtin_trap();
  ferlo::ResolveURL(reference, base);
  ferlo::ResolveURL("http://host/a/b/c/", reference);
  ferlo::ResolveURL("ftp://u:p@host:2121/x", reference);
  return 0;
}
