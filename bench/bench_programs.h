// The programs a benchmark compares with run as whole processes, standard
// input from /dev/null and, unless kept, their output thrown away.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// Starts a program as a child process, waits for its end and measures it. Spawn does the work and
// reports wall time, CPU time and peak memory; Available uses it to let a shell look a program up.
// Env is apart from both and reads a setting, with a fallback when the variable is not set.
extern char** environ;

namespace ferlo::bench {

inline std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

struct TProgramRun {
  bool Ok = false;  // started and exited with status 0
  double Seconds = 0;
  double CpuSeconds = 0;  // user and system
  long MaxRSSKiB = 0;
};

inline TProgramRun Spawn(const std::vector<std::string>& argv, bool discardOutput = true) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (discardOutput) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  TProgramRun r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  // posix_spawnp searches PATH and returns the error number itself, so rc is checked and not
  // errno; on failure there is no child to wait for.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  rusage usage{};
  // A signal can interrupt the wait, so it is repeated; wait4 also fills in the usage of this one
  // child.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.CpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  r.MaxRSSKiB = usage.ru_maxrss;
  r.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

inline bool Available(const char* program) {
  return Spawn({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}).Ok;
}

}  // namespace ferlo::bench
