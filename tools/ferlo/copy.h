// ferlo copy: one file, or the files of a folder that match a wildcard,
// copied from one FTP server to another (FXP) through the destination site's
// queue, with both servers' logs and the estimated progress.
#pragma once

namespace ferlo::tools {

// The subcommand: argv[first..] are its options and operands. Exit status
// 0 on success, 1 on failure, 2 on a usage error.
int CopyCommand(int argc, char** argv, int first);

}  // namespace ferlo::tools
