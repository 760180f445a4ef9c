// Readable lines of a stored property stream, for looking inside settings files
// without knowing the class that wrote them.
#pragma once
#include <string>
#include <vector>

namespace ferlo {

struct TPropertyDump {
  std::vector<std::string> Lines;  // "Name = value"
  bool Complete = false;           // the closing 0 was reached
  size_t Consumed = 0;
  std::string Stop;                // when not complete: why the reading stopped at Consumed
};

// Values of properties whose name contains "Password" are shown as "***".
TPropertyDump DumpPropertyStream(const void* data, size_t size);

}  // namespace ferlo
