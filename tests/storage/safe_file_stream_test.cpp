/*
 * Checks a file stream that puts off opening its file until an operation needs it, together with
 * the helpers for folders, file information and temporary names. Because opening is deferred, a
 * stream's constructor succeeds even for a path that cannot be opened, and the error comes from
 * the first read or write. Tests that look at the finished file keep the stream in an inner block,
 * so that it is closed first. Results are compared with the file system itself, read by plain
 * system calls or the standard library.
 */
#include "storage/safe_file_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/system.h"
#include "support/temp_dir.h"

namespace ferlo {
namespace {

using test::ReadFile;
using test::TempDir;
namespace fs = std::filesystem;

void WriteText(const std::string& name, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file when
  // the function returns.
  std::ofstream(name, std::ios::binary) << text;
}

// True for files and folders alike; the tests use it for both.
bool Exists(const std::string& name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0;
}

constexpr uint32_t kDownload = fmOpenWrite | fmShareDenyNone;
constexpr uint32_t kUpload = fmOpenRead | fmShareDenyNone;

TEST(SafeFileStreamTest, NothingIsOpenedUntilUsed) {
  TempDir dir;
  std::string name = dir / "new/deeper/file.bin";
  TSafeFileStream s(name, kDownload, CREATE_ALWAYS, true);
  EXPECT_EQ(s.FileName(), name);
  EXPECT_EQ(s.Mode(), kDownload);
  EXPECT_EQ(s.Disposition(), CREATE_ALWAYS);
  EXPECT_TRUE(s.SequentialScan());
  // Asking where it stands, or moving to the start, opens nothing.
  EXPECT_EQ(s.Seek(0, soFromBeginning), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 0);
  // Moves elsewhere on a missing file answer 0 as well, and SetSize does nothing.
  EXPECT_EQ(s.Seek(100, soFromBeginning), 0);
  // Even CREATE_ALWAYS must not act on this call, or a stream that was merely set up would leave
  // an empty file and two new folders behind.
  s.SetSize(50);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_FALSE(Exists(dir / "new"));
}

TEST(SafeFileStreamTest, FirstWriteCreatesTheFoldersAndTheFile) {
  TempDir dir;
  std::string name = dir / "a/b/c/file.bin";
  {
    TSafeFileStream s(name, kDownload, CREATE_ALWAYS);
    // This first write makes a, b and c as well as the file, then stores the 7 bytes.
    EXPECT_EQ(s.Write("payload", 7), 7);
    EXPECT_TRUE(s.IsOpen());
    EXPECT_EQ(s.Position(), 7);
    EXPECT_EQ(s.Size(), 7);
  }
  EXPECT_EQ(ReadFile(name), "payload");
}

// Each disposition on an existing and on a missing file.
TEST(SafeFileStreamTest, DispositionsOnExistingAndMissingFiles) {
  // The expected bytes tell cutting from keeping. Writing "new" over "old contents" without
  // cutting replaces three characters and leaves "new contents"; a disposition that empties the
  // file first leaves "new". Where opening is refused, an existing file keeps its old text.
  struct Case {
    uint32_t disposition;
    bool existing;
    bool opens;
    std::string after;  // the file's bytes after writing "new" at its start
  } cases[] = {
      {CREATE_NEW, false, true, "new"},           {CREATE_NEW, true, false, "old contents"},
      {CREATE_ALWAYS, false, true, "new"},        {CREATE_ALWAYS, true, true, "new"},
      {OPEN_EXISTING, false, false, ""},          {OPEN_EXISTING, true, true, "new contents"},
      {OPEN_ALWAYS, false, true, "new"},          {OPEN_ALWAYS, true, true, "new contents"},
      {TRUNCATE_EXISTING, false, false, ""},      {TRUNCATE_EXISTING, true, true, "new"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string name = dir / "sub/file.txt";
    if (c.existing) {
      fs::create_directories(dir / "sub");
      WriteText(name, "old contents");
    }
    bool opened = true;
    {
      TSafeFileStream s(name, fmOpenReadWrite | fmShareDenyWrite, c.disposition);
      try {
        // The open happens here and not in the constructor, so the exception has to be caught
        // around the write.
        s.WriteBuffer("new", 3);
      } catch (const EFOpenError& e) {
        opened = false;
        EXPECT_EQ(e.Message(), "Cannot open file " + name);
      }
    }
    EXPECT_EQ(opened, c.opens) << c.disposition << " existing " << c.existing;
    // With no file before and a refused open there is nothing to read, so the absence of the file
    // is checked instead.
    if (c.existing || c.opens) {
      EXPECT_EQ(ReadFile(name), c.after) << c.disposition << " existing " << c.existing;
    } else {
      EXPECT_FALSE(Exists(name));
    }
    // Only dispositions that may create a file create its folder.
    bool mayCreate = c.disposition == CREATE_NEW || c.disposition == CREATE_ALWAYS || c.disposition == OPEN_ALWAYS;
    // For an existing file the test made the folder itself, so the check would prove nothing.
    if (!c.existing) {
      EXPECT_EQ(Exists(dir / "sub"), mayCreate) << c.disposition;
    }
  }
}

TEST(SafeFileStreamTest, SeekAndSetSizeOnAnExistingFile) {
  TempDir dir;
  std::string name = dir / "f.txt";
  WriteText(name, "0123456789");
  {
    TSafeFileStream s(name, fmOpenRead | fmShareDenyWrite, OPEN_EXISTING);
    // 10 bytes less 4 gives position 6. Unlike a move to the start, this one needs the file's
    // size, so it opens the file.
    EXPECT_EQ(s.Seek(-4, soFromEnd), 6);  // opens: the move matters
    EXPECT_TRUE(s.IsOpen());
    char buf[16];
    // Asks for 16 bytes and gets the 4 that are left; a short read is no error.
    EXPECT_EQ(s.Read(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // A read-only file cannot be cut: the system's error.
    EXPECT_THROW(s.SetSize(2), EOSError);
  }
  {
    TSafeFileStream s(name, fmOpenReadWrite, OPEN_EXISTING);
    EXPECT_EQ(s.Size(), 10);  // the size is asked with a move to the end
    EXPECT_TRUE(s.IsOpen());
  }
  {
    TSafeFileStream s(name, fmOpenReadWrite, OPEN_EXISTING);
    // The cut opens the file and leaves the position at the new end, 4, so the "!" written next
    // lands right behind "0123".
    s.SetSize(4);
    EXPECT_TRUE(s.IsOpen());
    EXPECT_EQ(s.Position(), 4);
    s.WriteBuffer("!", 1);
  }
  EXPECT_EQ(ReadFile(name), "0123!");
  {
    TSafeFileStream s(name, fmOpenRead, OPEN_EXISTING);
    char buf[3];
    EXPECT_EQ(s.Read(buf, 3), 3);  // a read opens too
    // The file has 5 bytes: 3 came with the first read, 2 come now, and after that 0 marks the
    // end.
    EXPECT_EQ(s.Read(buf, 3), 2);
    EXPECT_EQ(s.Read(buf, 3), 0);
  }
}

TEST(SafeFileStreamTest, NameChangesOnlyWhileClosed) {
  TempDir dir;
  TSafeFileStream s(dir / "first.txt", kDownload, CREATE_ALWAYS);
  // The stream is still closed, so the new name simply replaces the first, and first.txt is not
  // created.
  s.SetFileName(dir / "second.txt");
  s.WriteBuffer("data", 4);
  // Accepted although the file is open, since a caller may set the name again without checking
  // whether it differs.
  s.SetFileName(dir / "second.txt");  // the same name is no change
  try {
    s.SetFileName(dir / "third.txt");
    FAIL() << "renamed an open file";
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), "Cannot change name of open file");
  }
  EXPECT_EQ(s.FileName(), dir / "second.txt");
  EXPECT_FALSE(Exists(dir / "first.txt"));
  EXPECT_TRUE(Exists(dir / "second.txt"));
}

TEST(SafeFileStreamTest, TransferModesShareAndExclusiveOnesDoNot) {
  TempDir dir;
  std::string name = dir / "shared.bin";
  TSafeFileStream download(name, kDownload, CREATE_ALWAYS);
  download.WriteBuffer("abc", 3);
  // An upload (read, others may read and write) and a second writer of the
  // same kind coexist with the download.
  TSafeFileStream upload(name, kUpload, OPEN_EXISTING);
  char buf[3];
  EXPECT_EQ(upload.Read(buf, 3), 3);
  // OPEN_ALWAYS and not CREATE_ALWAYS, which would empty the file the other two streams have open.
  TSafeFileStream second(name, kDownload, OPEN_ALWAYS);
  EXPECT_EQ(second.Write("x", 1), 1);
  // One that refuses other writers cannot open while they have it.
  TSafeFileStream exclusive(name, fmOpenRead | fmShareDenyWrite, OPEN_EXISTING);
  EXPECT_THROW(exclusive.Read(buf, 1), EFOpenError);
  EXPECT_FALSE(exclusive.IsOpen());
}

TEST(SafeFileStreamTest, OpeningAFolderFails) {
  TempDir dir;
  // Linux lets a program open a folder for reading, so the stream has to refuse it on its own
  // account.
  TSafeFileStream s(dir.path(), fmOpenRead, OPEN_EXISTING);
  char buf[1];
  EXPECT_THROW(s.Read(buf, 1), EFOpenError);
  // 3 is none of the three access modes (read, write, read and write), and is refused when the
  // first write tries to open the file.
  TSafeFileStream badMode(dir / "x", 3, CREATE_ALWAYS);
  EXPECT_THROW(badMode.Write("x", 1), EFOpenError);
}

// A write more than five seconds after the last flush flushes again.
TEST(SafeFileStreamTest, FlushesAboutEveryFiveSeconds) {
  TempDir dir;
  TSafeFileStream s(dir / "slow.bin", kDownload, CREATE_ALWAYS);
  s.WriteBuffer("a", 1);
  // The tick set by the first write, which also opened the file, is the start from which the five
  // seconds are counted.
  uint32_t opened = s.LastFlushTick();
  s.WriteBuffer("b", 1);
  EXPECT_EQ(s.LastFlushTick(), opened);  // not on every block
  // Slightly over 5000 ms, so the next write is due to flush. No timer is involved: the flush
  // happens as part of a write.
  platform::Sleep(5100);
  s.WriteBuffer("c", 1);
  EXPECT_NE(s.LastFlushTick(), opened);
  // Unsigned subtraction gives the right distance even if the tick counter wraps round to 0 in
  // between.
  EXPECT_GE(s.LastFlushTick() - opened, 5000u);
}

// A download that keeps the server's time stamp sets it on the open file.
TEST(SafeFileStreamTest, TimeStampOfTheOpenFile) {
  TempDir dir;
  // The fraction .5 is noon, and 1/86400 of a day is one second. The odd second would be lost if
  // the time were rounded more coarsely.
  const double stamp = 45000.5 + 1.0 / 86400;  // 2023-03-15 12:00:01 local
  {
    TSafeFileStream s(dir / "dated.bin", kDownload, CREATE_ALWAYS);
    s.WriteBuffer("x", 1);
    // Set after the last write, because a write would renew the file's time. Closing the stream
    // must leave the stamp alone, which is why it is read back after the block.
    ASSERT_TRUE(platform::SetFileModified(s.Handle(), stamp));
  }
  std::string name = "dated.bin";
  int64_t size = 0;
  bool isFolder = false;
  double modified = 0;
  ASSERT_TRUE(GetLocalFileInfo(dir.path(), name, size, isFolder, modified));
  // The tolerance of 1e-6 days is about 0.09 seconds, far less than the extra second in the stamp.
  EXPECT_NEAR(modified, stamp, 1e-6);
}

TEST(SafeFileStreamTest, PathsLongerThanTheKernelTakesAtOnce) {
  TempDir dir;
  std::string folder = dir.path();
  // Adds 24 names of 201 characters with their separators, 4824 in all. That is above Linux's
  // limit of 4096 for one path, while each single name stays below the limit of 255.
  for (int i = 0; i < 24; ++i) folder += "/" + std::string(200, char('a' + i));
  std::string name = folder + "/long.txt";
  ASSERT_GT(name.size(), 4800u);
  {
    TSafeFileStream s(name, kDownload, CREATE_ALWAYS);
    s.WriteBuffer("deep", 4);
  }
  EXPECT_TRUE(DirectoryExists(folder));
  {
    TSafeFileStream s(name, kUpload, OPEN_EXISTING);
    char buf[4];
    s.ReadBuffer(buf, 4);
    EXPECT_EQ(std::string(buf, 4), "deep");
  }
  std::string fileName = "long.txt";
  int64_t size = 0;
  bool isFolder = true;
  double modified = 0;
  EXPECT_TRUE(GetLocalFileInfo(folder, fileName, size, isFolder, modified));
  EXPECT_EQ(size, 4);
  // Removed here: the test folder's cleanup walks paths whole.
  std::string rm = "rm -rf '" + dir.path() + "/" + std::string(200, 'a') + "'";
  // Naming the outermost of the 24 folders is enough, and keeps the path in the command short.
  EXPECT_EQ(std::system(rm.c_str()), 0);
}

// ---- file helpers

TEST(FileHelpersTest, DirectoryExists) {
  TempDir dir;
  WriteText(dir / "file", "x");
  EXPECT_TRUE(DirectoryExists(dir.path()));
  // A separator at the end makes no difference, but a plain file or an empty name does not count
  // as a folder.
  EXPECT_TRUE(DirectoryExists(dir.path() + "/"));
  EXPECT_FALSE(DirectoryExists(dir / "file"));
  EXPECT_FALSE(DirectoryExists(dir / "missing"));
  EXPECT_FALSE(DirectoryExists(""));
}

TEST(FileHelpersTest, ForceDirectories) {
  TempDir dir;
  ForceDirectories(dir / "x/y/z/");
  EXPECT_TRUE(DirectoryExists(dir / "x/y/z"));
  ForceDirectories(dir / "x/y/z");  // already there
  ForceDirectories(dir / "p//q");   // a doubled separator
  EXPECT_TRUE(DirectoryExists(dir / "p/q"));
  // A file in the way: nothing raised, nothing created under it.
  WriteText(dir / "blocker", "x");
  // The function reports no failure, so a caller that needs the folder has to ask DirectoryExists
  // afterwards, as is done here.
  ForceDirectories(dir / "blocker/sub");
  EXPECT_FALSE(DirectoryExists(dir / "blocker/sub"));
  // Neither an empty name nor the root leaves anything to create; both calls must simply return.
  ForceDirectories("");
  ForceDirectories("/");
  // Relative to the working folder.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // The working folder belongs to the whole process, so it is changed just for this call and put
  // back before anything else runs.
  ForceDirectories("rel/one");
  fs::current_path(cwd);
  EXPECT_TRUE(DirectoryExists(dir / "rel/one"));
}

// The local TDateTime of a Unix time, worked out apart from the library.
double ExpectedDateTime(time_t t) {
  tm lt{};
  localtime_r(&t, &lt);
  int y = lt.tm_year + 1900, m = lt.tm_mon + 1, d = lt.tm_mday;
  // Days from 1899-12-30 by the civil calendar.
  int a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // the year's end. For 2023-11-14, a is 0, yy 6823 and mm 8, giving day number 2460263; less
  // 2415019 that is 45244.
  long jdn = d + (153 * mm + 2) / 5 + 365L * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
  // The time of day becomes a fraction: 22:13:20 is 80000 seconds, or about 0.926 of a day.
  return double(jdn - 2415019) + (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) / 86400.0;
}

TEST(FileHelpersTest, GetLocalFileInfo) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  WriteText(dir / "sub/report.txt", std::string(1234, 'r'));
  const time_t stamp = 1700000000;  // 2023-11-14 22:13:20 UTC
  utimbuf times{stamp, stamp};
  ASSERT_EQ(utime((dir / "sub/report.txt").c_str(), &times), 0);

  // The name is both input and output. When the file is found it comes back as the bare name, even
  // if it went in as a full path with an empty folder; when it is not found it comes back as
  // folder and name joined. A folder reports size 0.
  struct Case {
    std::string folder, name;
    bool found;
    std::string nameAfter;
    int64_t size;
    bool isFolder;
  } cases[] = {
      {dir / "sub", "report.txt", true, "report.txt", 1234, false},
      {dir / "sub/", "report.txt", true, "report.txt", 1234, false},
      {"", dir / "sub/report.txt", true, "report.txt", 1234, false},
      {dir.path(), "sub", true, "sub", 0, true},
      {dir / "sub", "missing.txt", false, dir / "sub/missing.txt", 0, false},
      {"", "", false, "", 0, false},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    // The outputs start with values that no case expects, so a result left unset shows up, also
    // when nothing is found.
    int64_t size = -1;
    bool isFolder = !c.isFolder;
    double modified = -1;
    EXPECT_EQ(GetLocalFileInfo(c.folder, name, size, isFolder, modified), c.found) << c.folder << " " << c.name;
    EXPECT_EQ(name, c.nameAfter);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(isFolder, c.isFolder);
    if (!c.found) {
      EXPECT_EQ(modified, 0);
    } else if (!c.isFolder) {
      // A folder's time is not compared, since the test sets a known stamp on the file alone.
      EXPECT_NEAR(modified, ExpectedDateTime(stamp), 1e-6) << c.name;
    }
  }
}

TEST(FileHelpersTest, NewTempFileName) {
  TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string name = NewTempFileName();
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // name begins with the folder and the prefix.
    ASSERT_EQ(name.rfind(dir.path() + "/" + TempFilePrefix, 0), 0u) << name;
    struct stat st {};
    // The call also creates the file, empty, which keeps the name taken; the set below confirms
    // that 50 calls gave 50 different names.
    ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // not readable by other users
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 50u);
  setenv("TMPDIR", (dir / "missing").c_str(), 1);
  // If the file cannot be created the answer is an empty name and no exception, so callers have to
  // check for it.
  EXPECT_EQ(NewTempFileName(), "");
  // An unset variable differs from an empty one, so it is removed again if it was not there
  // before; later tests share this environment.
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

}  // namespace
}  // namespace ferlo
