/*
 * Tests the registry file reader, module names, ticks and thread ids, and the answers given when
 * no user interface is attached. The environment variable and the message box hook are
 * process-wide state, so the tests that set them clear them again before they end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/hooks.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace ferlo::platform {
namespace {

TEST(Registry, ReadsTheUsersValuesFile) {
  test::TempDir dir;
  std::string file = dir / "registry";
  {
    // This scope closes the stream, so the text is in the file before the first read.
    std::ofstream out(file);
    out << "; the user's values\n"
           "[\\Software\\Other\\]\n"
           "SiteClasses=/wrong\n"
           "[\\Software\\Morvane Works\\Ferlo v2\\]\n"
           "SiteClasses = /home/me/classes \n"
           "OptionsFile=/home/me/opts.dat\n";
  }
  setenv("FERLO_REGISTRY", file.c_str(), 1);
  EXPECT_EQ(RegistryFileName(), file);
  const std::string key = "\\Software\\Morvane Works\\Ferlo v2\\";
  // The spaces around the value are trimmed, and the same name in the earlier section is not
  // picked up.
  EXPECT_EQ(ReadRegistryString(RegistryRoot::CurrentUser, key, "SiteClasses").value_or("-"), "/home/me/classes");
  // Key and value names match in any case, and the key's last backslash may be left out.
  EXPECT_EQ(ReadRegistryString(RegistryRoot::CurrentUser, "software\\morvane works\\ferlo v2", "optionsfile")
                .value_or("-"),
            "/home/me/opts.dat");
  EXPECT_FALSE(ReadRegistryString(RegistryRoot::CurrentUser, key, "Missing"));
  EXPECT_FALSE(ReadRegistryString(RegistryRoot::LocalMachine, key, "SiteClasses"));
  setenv("FERLO_REGISTRY", (dir / "absent").c_str(), 1);
  EXPECT_FALSE(ReadRegistryString(RegistryRoot::CurrentUser, key, "SiteClasses"));
  unsetenv("FERLO_REGISTRY");
}

TEST(Modules, WindowsNamesBecomeLocalOnes) {
  // A .dll name is lowercased and gets the lib prefix and .so ending; its directory and names of
  // other kinds stay as they are.
  EXPECT_EQ(LocalModuleName("FERLO32E.DLL"), "libferlo32e.so");
  EXPECT_EQ(LocalModuleName("/opt/x/Ferlo32e.dll"), "/opt/x/libferlo32e.so");
  EXPECT_EQ(LocalModuleName("/opt/x/libother.so"), "/opt/x/libother.so");
  EXPECT_EQ(LoadModule("/nonexistent/FERLO32E.DLL"), nullptr);
  EXPECT_EQ(ModuleSymbol(nullptr, "x"), nullptr);
}

TEST(System, TicksThreadsAndTime) {
  uint32_t t0 = GetTickCount();
  Sleep(20);
  uint32_t elapsed = GetTickCount() - t0;
  EXPECT_GE(elapsed, 19u);
  EXPECT_TRUE(IsMainThread());
  EXPECT_EQ(MainThreadId(), CurrentThreadId());
  // 2000-01-01 is day 36526; now is well after it.
  EXPECT_GT(Now(), 36526.0);
  EXPECT_EQ(FileModifiedDateTime("/nonexistent"), 0.0);
  EXPECT_FALSE(ExecutableFileName().empty());
  // The function is linked into the test program, so its address leads to the executable.
  EXPECT_EQ(ModuleFileName(reinterpret_cast<const void*>(&GetTickCount)), ExecutableFileName());
  OsVersion v = GetOsVersion();
  EXPECT_FALSE(v.Name.empty());
  EXPECT_GT(v.Major, 0);
}

TEST(Hooks, ConsoleDefaultsTakeTheSafeAnswer) {
  // Tests have no terminal on standard input under CTest.
  if (isatty(0)) GTEST_SKIP() << "interactive";
  EXPECT_EQ(MessageBox("question?", "", MB_YESNO), IDNO);
  EXPECT_EQ(MessageBox("note", "", MB_OK), IDOK);
  EXPECT_FALSE(ShellOpen("https://example.invalid/"));
  int seen = 0;
  // The comma expression counts the call and then answers IDYES, which differs from the default
  // IDNO.
  SetMessageBoxHook([&](const std::string&, const std::string&, uint32_t) { return ++seen, IDYES; });
  EXPECT_EQ(MessageBox("question?", "", MB_YESNO), IDYES);
  // The hook refers to the local seen, so it must be gone before the test returns.
  SetMessageBoxHook(nullptr);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace ferlo::platform
