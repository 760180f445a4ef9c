// ferlo open-dialog / save-dialog: a small host of TFerloTransferDialogs. It
// opens the library's Open or Save dialog and runs the transfers chosen there
// with the tool's progress line.
#pragma once
#include <string>

namespace ferlo::tools {

// Exit status: 0 the transfers done, 1 cancelled or failed, 2 usage error.
int DialogCommand(bool save, int argc, char** argv, int i, const std::string& library);

}  // namespace ferlo::tools
