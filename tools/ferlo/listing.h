// ferlo listing: what the library makes of a saved FTP listing. ferlo ls: one
// server folder listed through the library's listing transaction.
#pragma once

namespace ferlo::tools {

// argv[first..] are the subcommand's options and operands. Exit status 0 on
// success, 1 on failure, 2 on a usage error.
int ListingCommand(int argc, char** argv, int first);
int LsCommand(int argc, char** argv, int first);

}  // namespace ferlo::tools
