// The shared object as a host sees it: loaded from a folder of its own through
// its five exports.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "support/temp_dir.h"

namespace ferlo {
namespace {

using test::ReadFile;
using test::SplitCrLf;

std::set<std::string> DynamicSymbols(const std::string& lib) {
  std::set<std::string> out;
  std::string cmd = "nm -D --defined-only " + lib;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[900];
    if (sscanf(line, "%63s %7s %899s", addr, type, name) == 3 && (type[0] == 'T' || type[0] == 'W')) out.insert(name);
  }
  pclose(p);
  return out;
}

TEST(Exports, ExactlyTheFive) {
  std::set<std::string> want = {"InitializeWinSock", "SetApplicationInstance", "DebugInitialize", "SystemIsOnline",
                                "GetFerloInterface"};
  std::set<std::string> got = DynamicSymbols(FERLO_LIBRARY_PATH);
  EXPECT_EQ(got, want);
}

// Runs body in a child process (a library copy loads afresh only in a new
// process). The child ends with exit, so the library's shut-down runs even when
// the loader keeps it mapped after dlclose (thread-local state pins it).
int InChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Exports, DebugLogBesideACopiedLibrary) {
  test::TempDir dir;
  std::string lib = dir / "libferlo32e.so";
  std::filesystem::copy_file(FERLO_LIBRARY_PATH, lib);
  std::string during;
  int rc = InChild([&] {
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return 1;
    auto init = reinterpret_cast<void (*)(int8_t)>(dlsym(h, "DebugInitialize"));
    auto ws = reinterpret_cast<bool (*)()>(dlsym(h, "InitializeWinSock"));
    auto online = reinterpret_cast<bool (*)()>(dlsym(h, "SystemIsOnline"));
    if (!init || !ws || !online) return 2;
    if (!ws()) return 3;
    online();
    init(3);
    init(7);
    // Three lines before unloading; the unload adds the stop line.
    std::string text = ReadFile(dir / "Debug.txt");
    if (SplitCrLf(text).size() != 3) return 4;
    dlclose(h);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  auto lines = SplitCrLf(ReadFile(dir / "Debug.txt"));
  ASSERT_EQ(lines.size(), 4u);
  const std::regex line(R"(^0  \d{6}ms  \xC2\xB7 main \xC2\xB7  (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_TRUE(std::regex_search(std::string(m[1]), std::regex(R"(^Ferlo 0\.00\.0 \(.+\) Started on .+ with DebugLevel = 3$)")));
  ASSERT_TRUE(std::regex_match(lines[1], m, line));
  EXPECT_EQ(std::string(m[1]).rfind("Running on ", 0), 0u);
  ASSERT_TRUE(std::regex_match(lines[2], m, line));
  EXPECT_EQ(m[1], "DebugLevel changed to 7");
  ASSERT_TRUE(std::regex_match(lines[3], m, line));
  EXPECT_EQ(std::string(m[1]).rfind("Application Stopped on ", 0), 0u);
  // Nothing was written beside the original library.
  EXPECT_NE(std::filesystem::path(FERLO_LIBRARY_PATH).parent_path(), std::filesystem::path(dir.path()));
}

TEST(Exports, UnknownComponentGivesNullInterface) {
  test::TempDir dir;
  std::string lib = dir / "libferlo32e.so";
  std::filesystem::copy_file(FERLO_LIBRARY_PATH, lib);
  int rc = InChild([&] {
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return 1;
    auto get = reinterpret_cast<void (*)(void*, void**)>(dlsym(h, "GetFerloInterface"));
    if (!get) return 2;
    void* intf = &intf;
    get(nullptr, &intf);
    if (intf) return 3;
    get(nullptr, nullptr);
    dlclose(h);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace ferlo
