// ferlo listing: what the library makes of a saved FTP listing. ferlo ls: one
// server folder listed through the library's listing transaction.
#pragma once
#include <string>

namespace ferlo::tools {

// argv[first..] are the subcommand's options and operands. Exit status 0 on
// success, 1 on failure, 2 on a usage error.
int ListingCommand(int argc, char** argv, int first);
// library: the library's file, empty for the default.
int LsCommand(int argc, char** argv, int first, const std::string& library = "");

}  // namespace ferlo::tools
