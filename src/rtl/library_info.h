// The library's own file and folder (of the module that holds this code, not of
// the host executable), computed once.
#pragma once
#include <string>

namespace ferlo {

const std::string& LibraryFileName();
// With a trailing "/".
const std::string& LibraryFolder();
const std::string& LibraryFolderNoDelimiter();

}  // namespace ferlo
