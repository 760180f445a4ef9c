// Helpers for tests of threaded code: a watchdog that turns a deadlock into a
// failed run, the process's thread count, and whether a thread is blocked.
#pragma once
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace ferlo::test {

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit, const char* what = "test") {
    thread_ = std::thread([this, limit, what] {
      std::unique_lock<std::mutex> lk(m_);
      if (!cv_.wait_for(lk, limit, [this] { return disarmed_; })) {
        std::fprintf(stderr, "%s hung; aborting\n", what);
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(m_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

inline int TaskCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The thread count once threads that were ending (joined ones included: the
// kernel lists them a moment longer) have gone.
inline int Baseline() {
  int last = TaskCount();
  for (int stable = 0, i = 0; stable < 3 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int now = TaskCount();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

// The calling thread's id, for ThreadBlocked.
inline pid_t ThreadId() { return static_cast<pid_t>(gettid()); }

// Whether the thread sleeps in the kernel (a wait, a lock, a blocking call).
inline bool ThreadBlocked(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stat = ss.str();
  // The name may hold blanks and parentheses: the state follows the last ")".
  const size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'S' || stat[p + 2] == 'D');
}

// Waits until the thread tid blocks, as it does once it waits for what the
// test is about to do; false if it does not within the limit.
inline bool WaitUntilBlocked(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ThreadBlocked(tid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace ferlo::test
