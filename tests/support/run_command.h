// Runs a shell command and gives what it wrote on standard output.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace ferlo::test {

// status: what pclose said (-1 when the command could not be started).
inline std::string RunCommand(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

inline std::string RunCommand(const std::string& command) {
  int status = 0;
  return RunCommand(command, status);
}

// What a run of a tool gave: its exit code (-1 when it did not exit or could
// not be started), standard output and standard error.
struct ToolRun {
  int Status = -1;
  std::string Out, Err;
};

// Runs "env command 2>errFile <input" through the shell. env goes before the
// command as it stands: NAME=value settings, or an "env -u NAME ..." call.
// Standard error goes to a file, not a pipe, so that a tool writing much to
// both cannot block on the one nobody reads.
inline ToolRun RunTool(const std::string& command, const std::string& errFile, const std::string& input = "/dev/null",
                       const std::string& env = "") {
  const std::string line =
      (env.empty() ? std::string() : env + " ") + command + " 2>'" + errFile + "' <'" + input + "'";
  ToolRun r;
  int status = -1;
  r.Out = RunCommand(line, status);
  r.Status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.Err = ReadFile(errFile);
  return r;
}

}  // namespace ferlo::test
