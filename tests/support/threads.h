// Helpers for tests of threaded code: a watchdog that turns a deadlock into a
// failed run, and the process's thread count.
#pragma once
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

}  // namespace ferlo::test
