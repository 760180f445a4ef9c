// Runs a shell command and gives what it wrote on standard output.
#pragma once
#include <cstdio>
#include <string>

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

}  // namespace ferlo::test
