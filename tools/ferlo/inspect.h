#pragma once
#include <string>

namespace ferlo::tools {
// Lists a compound file's elements and decodes its property-list streams.
int Inspect(const std::string& fileName);
}  // namespace ferlo::tools
