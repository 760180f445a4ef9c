// ParseMaskList and MatchesMaskList: the input is a mask text, a newline and a
// name.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/masks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string masks = nl == std::string::npos ? text : text.substr(0, nl);
  std::string name = nl == std::string::npos ? text : text.substr(nl + 1);
  std::unique_ptr<ferlo::TStringList> list;
  ferlo::ParseMaskList(masks, list);
  ferlo::MatchesMaskList(name, list.get());
  ferlo::MatchesMaskList(masks, list.get());
  // A star matches everything; a name without wild cards matches itself.
  if (!ferlo::MatchesMask(name, "*")) __builtin_trap();
  if (name.find_first_of("*?") == std::string::npos && !ferlo::MatchesMask(name, name)) __builtin_trap();
  ferlo::MatchesMask(name, masks);
  return 0;
}
