/*
 * Answers questions about clocks, threads, loaded modules, network interfaces and the system by
 * calling POSIX and Linux interfaces and turning the results into the forms callers expect:
 * wrapping millisecond counts, day-based doubles, host-order addresses. Failures come back as
 * empty, null or zero values rather than exceptions. The main thread id is the one piece of shared
 * state, held in an atomic.
 */
#include "platform/system.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ferlo::platform {

uint32_t GetTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The sum is made in 64 bits and then cut to 32, so it wraps cleanly. Unsigned subtraction still
  // gives elapsed time across the wrap: 0x00000010 - 0xFFFFFFF0 is 32 ms.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

void Sleep(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000L)};
  // nanosleep writes the unslept time back into ts, so a signal does not shorten or restart the
  // sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

namespace {
// The thread running static initialisation is the one that loaded us.
std::atomic<uint32_t> g_mainThread{CurrentThreadId()};
}  // namespace

uint32_t MainThreadId() { return g_mainThread.load(); }
void SetMainThread(uint32_t threadId) { g_mainThread.store(threadId); }
bool IsMainThread() { return CurrentThreadId() == g_mainThread.load(); }

std::string ModuleFileName(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fname && info.dli_fname[0]) {
    char resolved[PATH_MAX];
    // Symbolic links are resolved where possible; otherwise the name the loader recorded is
    // returned as it is.
    if (realpath(info.dli_fname, resolved)) return resolved;
    return info.dli_fname;
  }
  return ExecutableFileName();
}

std::string ExecutableFileName() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for the zero stored below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

void* LoadModule(const std::string& fileName) {
  // RTLD_NOW makes an unresolved function fail here, as a null handle, instead of at its first
  // call.
  return dlopen(LocalModuleName(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* ModuleSymbol(void* module, const char* name) { return module ? dlsym(module, name) : nullptr; }

std::string LastModuleError() {
  // dlerror clears the message it returns, so a second call in a row gives "".
  const char* e = dlerror();
  return e ? e : "";
}

void FreeModule(void* module) {
  if (module) dlclose(module);
}

std::string LocalModuleName(const std::string& windowsName) {
  // Only a bare "NAME.DLL" is translated; anything with a folder is taken as it is.
  std::string dir, base = windowsName;
  if (auto p = windowsName.find_last_of('/'); p != std::string::npos) {
    dir = windowsName.substr(0, p + 1);
    base = windowsName.substr(p + 1);
  }
  std::string lower = base;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The folder keeps its case while the base is lowered: "Mods/ABC.DLL" becomes "Mods/libabc.so".
  // A bare ".dll" or another extension returns the name untouched.
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0)
    return dir + "lib" + lower.substr(0, lower.size() - 4) + ".so";
  return windowsName;
}

std::vector<uint32_t> MachineAddresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // ifa_addr can be null for an interface without an address. Loopback is not filtered out.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
}

OsVersion GetOsVersion() {
  OsVersion v;
  utsname u{};
  if (uname(&u) == 0) {
    v.Name = u.sysname;
    // Parsing stops at the first mismatch, so "6.8.0-45-generic" gives 6, 8, 0, and parts not
    // found keep their 0.
    std::sscanf(u.release, "%d.%d.%d", &v.Major, &v.Minor, &v.Build);
  } else {
    v.Name = "Linux";
  }
  std::ifstream os("/etc/os-release");
  std::string line;
  while (std::getline(os, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      v.Details = line.substr(12);
      if (v.Details.size() >= 2 && v.Details.front() == '"' && v.Details.back() == '"')
        v.Details = v.Details.substr(1, v.Details.size() - 2);
    }
  }
  return v;
}

namespace {
double ToDateTime(time_t t, long nsec) {
  tm lt{};
  localtime_r(&t, &lt);
  // Local wall-clock seconds since the epoch, then days since 1899-12-30.
  time_t localSecs = t + lt.tm_gmtoff;
  // 25569 is the number of days from 1899-12-30 to 1970-01-01; 21600 local seconds give 25569.25,
  // six in the morning.
  return 25569.0 + (static_cast<double>(localSecs) + nsec / 1e9) / 86400.0;
}
}  // namespace

double FileModifiedDateTime(const std::string& fileName) {
  struct stat st {};
  if (stat(fileName.c_str(), &st) != 0) return 0;
  return ToDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ToDateTime(ts.tv_sec, ts.tv_nsec);
}

std::string GetEnvironmentVariable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace ferlo::platform
