// The 227 and 229 reply readers and the size a 1xx reply announces, over
// arbitrary server text. The first four bytes are the control peer's address.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ftp/ftp_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t peer = 0;
  if (size >= 4) {
    std::memcpy(&peer, data, 4);
    data += 4;
    size -= 4;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);

  uint32_t address = 0;
  int32_t port = -1;
  if (ferlo::ParsePassiveText(text, peer, address, port)) {
    if (port <= 0 || port > 65535) __builtin_trap();
    // The command built from it is one line.
    const std::string command = ferlo::PortCommand(address, port);
    if (command.find_first_of("\r\n") != std::string::npos || command.size() > 5 + 23) __builtin_trap();
  }
  // The checked reading whose port goes to another server: every group a
  // byte, so it never accepts what the plain reading refuses.
  uint32_t checkedAddress = 0;
  int32_t checkedPort = -1;
  if (ferlo::ParsePassivePort(text, peer, checkedAddress, checkedPort)) {
    if (checkedPort <= 0 || checkedPort > 65535) __builtin_trap();
    uint32_t plainAddress = 0;
    int32_t plainPort = -1;
    if (!ferlo::ParsePassiveText(text, peer, plainAddress, plainPort) || plainPort != checkedPort ||
        plainAddress != checkedAddress)
      __builtin_trap();
  }
  // The same text without the peer: a start is still needed.
  ferlo::ParsePassiveText(text, 0, address, port);

  int32_t extended = -1;
  if (ferlo::ParseExtendedPassiveText(text, extended) && (extended <= 0 || extended > 65535)) __builtin_trap();

  const int64_t announced = ferlo::AnnouncedTransferSize(text);
  if (announced < 0) __builtin_trap();
  if (announced > 0 && text.size() < 8) __builtin_trap();
  const std::string error = ferlo::ReplyErrorText(text);
  if (error.size() > text.size() || (!error.empty() && error.back() == '.')) __builtin_trap();
  return 0;
}
