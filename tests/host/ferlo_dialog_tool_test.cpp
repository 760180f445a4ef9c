// ferlo open-dialog and save-dialog where no dialog can be shown: a host
// without a display gets the library's clear reason, bad input its usage or
// input error, and nothing hangs or crashes. (The dialogs themselves are
// driven in tests/ui and tests/ui_host.)
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

using test::ToolRun;

// Without DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM, as on a server.
ToolRun RunFerlo(const test::TempDir& dir, const std::string& args) {
  return test::RunTool(std::string(FERLO_TOOL) + " " + args, dir / "stderr.txt", "/dev/null",
                       "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM LC_ALL=C FERLO_REGISTRY='" +
                           (dir / "registry") + "' HOME='" + dir.path() + "'");
}

TEST(FerloDialogTool, ReasonsAndStatuses) {
  test::TempDir dir;
  const std::string file = dir / "a.txt";
  std::ofstream(file) << "a";
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"no display", "open-dialog ftp://bob:Pw-9x@127.0.0.1:1/pub/ '" + dir.path() + "'", 1,
       "No display to show the dialog on"},
      {"no display, save", "save-dialog ftp://127.0.0.1:1/ '" + file + "'", 1, "No display to show the dialog on"},
      {"not ftp", "open-dialog http://127.0.0.1:1/ '" + dir.path() + "'", 1, "not an ftp URL"},
      {"no such profile", "open-dialog '" + (dir / "missing.ftp") + "'", 1, "no such site profile"},
      {"no such file", "save-dialog ftp://127.0.0.1:1/ '" + (dir / "missing.txt") + "'", 1, "no such file"},
      {"no such folder", "open-dialog ftp://127.0.0.1:1/ '" + (dir / "missing") + "'", 1, "no such folder"},
      {"nothing to save", "save-dialog ftp://127.0.0.1:1/", 2, "usage: ferlo save-dialog"},
      {"no target", "open-dialog", 2, "usage: ferlo open-dialog"},
      {"unknown option", "open-dialog --bogus ftp://127.0.0.1:1/", 2, "usage: ferlo open-dialog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = RunFerlo(dir, c.args);
    EXPECT_EQ(r.Status, c.status) << r.Err;
    EXPECT_NE(r.Err.find(c.err), std::string::npos) << r.Err;
    EXPECT_EQ((r.Out + r.Err).find("Pw-9x"), std::string::npos);
  }
}

}  // namespace
}  // namespace ferlo
