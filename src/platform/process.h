// Starting other programs, for opening files with the application the user set.
#pragma once
#include <string>
#include <vector>

namespace ferlo::platform {

// Starts program (looked up on PATH when it has no "/") with the arguments, in
// folder when not empty, without a shell. The child is reaped in the
// background. True when the start succeeded.
bool StartProcess(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder);

}  // namespace ferlo::platform
