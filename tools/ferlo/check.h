// ferlo check: tests ftp and http URLs through the library's link checker, a
// host of TFerloLinkChecker like any other.
#pragma once
#include <string>

namespace ferlo::tools {

// argv[first..] are the options and URLs. Exit status 0 when every URL
// answered, 1 when any did not, 2 on a usage error, 130 when interrupted.
int CheckCommand(const std::string& library, int argc, char** argv, int first);

}  // namespace ferlo::tools
