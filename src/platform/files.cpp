/*
 * Implements file and folder operations in the style of the Windows API on Linux calls. Most path
 * operations go through a helper that also copes with paths longer than the kernel accepts at
 * once. Opening a file emulates share modes with advisory locks, which last as long as the
 * descriptor, so they bind just the opens made through this code. Failures are mostly reported
 * through the return value with the reason in errno, and times are converted between Unix seconds
 * and day numbers in local time.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <vector>

namespace ferlo::platform {

namespace {

// A path the kernel takes at once, or for longer ones the folder reached
// component by component and the last name in it.
class AtPath {
 public:
  // PATH_MAX includes the closing zero, hence the strict comparison. A short path is kept whole
  // and resolved by the later call; for a long one the folder stays open until destruction.
  // Callers must check ok() before using dir() and name().
  explicit AtPath(const std::string& path) {
    if (path.size() < PATH_MAX) {
      name_ = path;
      return;
    }
    size_t last = path.find_last_of('/');
    size_t pos = 0;
    int dir = AT_FDCWD;
    if (path[0] == '/') {
      dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) {
        error_ = errno;
        return;
      }
      pos = 1;
    }
    while (pos < last) {
      size_t next = path.find('/', pos);
      std::string part = path.substr(pos, next - pos);
      pos = next + 1;
      // Repeated slashes give empty parts, which name no folder.
      if (part.empty()) continue;
      int fd = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      // Saved at once, because the close that follows may overwrite errno. Closing the previous
      // folder at each step keeps just one descriptor open however deep the path is.
      int err = errno;
      if (dir != AT_FDCWD) close(dir);
      if (fd < 0) {
        error_ = err;
        return;
      }
      dir = fd;
    }
    dir_ = dir;
    name_ = path.substr(last + 1);
    // A path ending in a slash means the folder itself: for a long path ending in "b/", dir_ is
    // folder b and the name is ".".
    if (name_.empty()) name_ = ".";
  }
  ~AtPath() {
    if (dir_ >= 0) close(dir_);
  }
  // A copy would close the same descriptor a second time.
  AtPath(const AtPath&) = delete;
  AtPath& operator=(const AtPath&) = delete;

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  // For a short path this is the current folder, which the *at calls ignore when the name is
  // absolute.
  int dir() const { return dir_ >= 0 ? dir_ : AT_FDCWD; }
  const char* name() const { return name_.c_str(); }

 private:
  int dir_ = -1;
  int error_ = 0;
  std::string name_;
};

// Sharing among our own opens, on open-file-description locks over single
// bytes far beyond any data: a shared lock on "has read"/"has write" for the
// access an open holds, and on "denies read"/"denies write" for what it
// refuses to others. An open first takes its own locks and then looks for a
// conflicting one of another open, so of two racing opens at least one sees
// the other.
constexpr off_t kLockBase = off_t(1) << 62;
constexpr off_t kHasRead = kLockBase, kHasWrite = kLockBase + 1;
constexpr off_t kDeniesRead = kLockBase + 2, kDeniesWrite = kLockBase + 3;

enum class LockResult { Held, Unsupported };

// A read lock is compatible with other read locks, so several opens can hold the same byte at
// once. That makes it a mark of presence, not an exclusion.
LockResult Hold(int fd, off_t at) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? LockResult::Held : LockResult::Unsupported;
}

// Asks whether a write lock could be placed, since that conflicts with a read lock of any other
// open. Nothing is placed, and locks of this same open file are not reported, so the marks just
// set by Hold do not count. A failed query counts as no conflict.
bool OthersHold(int fd, off_t at) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool SharingAllows(int fd, uint32_t access, uint32_t share) {
  // share lists what others may do, so its complement is what they may not. With share = fsRead,
  // writing is denied: this open marks kDeniesWrite and then looks for kHasWrite.
  uint32_t denied = ~share & (fsRead | fsWrite);
  struct Want {
    bool on;
    off_t at;
  } holds[] = {{(access & faRead) != 0, kHasRead},
               {(access & faWrite) != 0, kHasWrite},
               {(denied & fsRead) != 0, kDeniesRead},
               {(denied & fsWrite) != 0, kDeniesWrite}};
  for (const auto& h : holds)
    // A file system without these locks (or a write-only descriptor) cannot
    // take part; the open goes ahead as on a system without sharing.
    if (h.on && Hold(fd, h.at) != LockResult::Held) return true;
  // Each mark is checked against its opposite. If one open reads and shares only reading, a second
  // one asking to write finds kDeniesWrite and is refused. The marks already set are not removed
  // here; the caller releases them by closing the descriptor.
  if ((access & faRead) && OthersHold(fd, kDeniesRead)) return false;
  if ((access & faWrite) && OthersHold(fd, kDeniesWrite)) return false;
  if ((denied & fsRead) && OthersHold(fd, kHasRead)) return false;
  if ((denied & fsWrite) && OthersHold(fd, kHasWrite)) return false;
  return true;
}

double LocalDateTime(time_t t, long nsec) {
  tm lt{};
  localtime_r(&t, &lt);
  // Adds the zone's offset at that moment, so the result shows local wall-clock time. For t =
  // 39600 in a zone one hour ahead, localSecs is 43200 and the result 25569.5.
  time_t localSecs = t + lt.tm_gmtoff;
  return 25569.0 + (static_cast<double>(localSecs) + nsec / 1e9) / 86400.0;
}

}  // namespace

int SharingViolationError() { return EBUSY; }

// Opens first, then checks file type and sharing, and truncates last, so a refused open does not
// empty a file that someone else is using. The error goes to both *error and errno; on success
// *error is 0.
FileHandle OpenFile(const std::string& name, uint32_t access, uint32_t share, uint32_t disposition,
                    bool sequentialScan, uint32_t rights, int* error) {
  auto fail = [&](int e) {
    if (error) *error = e;
    errno = e;
    return InvalidFileHandle;
  };
  if (access == 0 || access > (faRead | faWrite) || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    return fail(EINVAL);
  // Emptying a file is a change, so it requires write access.
  if (disposition == TRUNCATE_EXISTING && !(access & faWrite)) return fail(EINVAL);
  if (name.empty()) return fail(ENOENT);
  AtPath at(name);
  if (!at.ok()) return fail(at.error());

  // A write-only open is made read-write when the file allows it, because the
  // sharing locks need a readable descriptor.
  auto openWith = [&](int extra) {
    int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra;
    if (access == faRead) return openat(at.dir(), at.name(), base | O_RDONLY, rights);
    int fd = openat(at.dir(), at.name(), base | O_RDWR, rights);
    if (fd < 0 && errno == EACCES && access == faWrite) fd = openat(at.dir(), at.name(), base | O_WRONLY, rights);
    return fd;
  };

  int fd = -1;
  bool created = false;
  switch (disposition) {
    case CREATE_NEW:
      fd = openWith(O_CREAT | O_EXCL);
      // Remembers that the file is new: it is then removed if a later check fails, and it needs no
      // truncation.
      created = fd >= 0;
      break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      fd = openWith(0);
      break;
    default:  // CREATE_ALWAYS, OPEN_ALWAYS
      // Creating exclusively instead of with plain O_CREAT tells whether this call made the file.
      // If another process creates it between the two tries, EEXIST starts a new round. The limit
      // also ends the case of a dangling symbolic link, which answers ENOENT and then EEXIST every
      // time.
      for (int attempt = 0; attempt < 8; ++attempt) {
        fd = openWith(0);
        if (fd >= 0 || errno != ENOENT) break;
        fd = openWith(O_CREAT | O_EXCL);
        if (fd >= 0) {
          created = true;
          break;
        }
        if (errno != EEXIST) break;
      }
      break;
  }
  if (fd < 0) return fail(errno);

  // The error arrives by value, so close and unlinkat cannot change what is reported. Closing also
  // drops the sharing locks.
  auto discard = [&](int e) {
    close(fd);
    if (created) unlinkat(at.dir(), at.name(), 0);
    return fail(e);
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return discard(errno);
  // Opening a folder for reading succeeds on Linux, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return discard(EISDIR);
  // Opened without blocking so that a FIFO cannot hang the open; reads and
  // writes block as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!SharingAllows(fd, access, share)) return discard(SharingViolationError());
  // Pipes and devices have no length to cut, so they are skipped.
  if (!created && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && S_ISREG(st.st_mode) &&
      ftruncate(fd, 0) != 0)
    return discard(errno);
  if (sequentialScan) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (error) *error = 0;
  return fd;
}

// Closing ends the sharing locks of this open too. Negative handles, such as the one from a failed
// open, are ignored.
void CloseFile(FileHandle h) {
  if (h >= 0) close(h);
}

namespace {
// Reads or writes in pieces of at most 1 GiB until done, the end or an error;
// an error after some bytes answers those bytes.
template <class Byte, class Op>
int64_t TransferAll(Byte* p, int64_t count, Op op) {
  // A count of zero or less returns 0 without calling op.
  int64_t total = 0;
  while (total < count) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count - total, int64_t(1) << 30));
    ssize_t n = op(p + total, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The caller sees a short count in this case, and -1 only when nothing was transferred.
      return total > 0 ? total : -1;
    }
    if (n == 0) break;
    total += n;
  }
  return total;
}
}  // namespace

int64_t ReadFile(FileHandle h, void* buffer, int64_t count) {
  return TransferAll(static_cast<char*>(buffer), count, [h](char* p, size_t n) { return read(h, p, n); });
}

int64_t WriteFile(FileHandle h, const void* buffer, int64_t count) {
  return TransferAll(static_cast<const char*>(buffer), count, [h](const char* p, size_t n) { return write(h, p, n); });
}

int64_t SeekFile(FileHandle h, int64_t offset, int origin) {
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) {
    errno = EINVAL;
    return -1;
  }
  return lseek(h, offset, whence);
}

// Cuts or extends the file at the current position, which itself does not move. An extension reads
// as zeros.
bool SetEndOfFile(FileHandle h) {
  off_t pos = lseek(h, 0, SEEK_CUR);
  return pos >= 0 && ftruncate(h, pos) == 0;
}

// fdatasync writes the data and what is needed to read it back, such as the size, but may leave
// out timestamps.
bool FlushFileBuffers(FileHandle h) { return fdatasync(h) == 0; }

// Reverses LocalDateTime. gmtime_r splits the number into clock fields without a zone shift, and
// mktime reads those fields as local time: 25569.5 gives 43200 seconds, which in a zone one hour
// ahead becomes 39600.
bool SetFileModified(FileHandle h, double localDateTime) {
  double localSecs = (localDateTime - 25569.0) * 86400.0;
  // Rounding down rather than toward zero keeps the fraction non-negative for dates before 1970,
  // as the nanosecond field requires.
  double whole = std::floor(localSecs);
  time_t lt = static_cast<time_t>(whole);
  tm parts{};
  gmtime_r(&lt, &parts);  // the local wall-clock fields
  // Leaves it to the C library to decide whether daylight saving applied on that date.
  parts.tm_isdst = -1;
  time_t utc;
  {
    // mktime refreshes the C library's shared time-zone state.
    static std::mutex tzLock;
    std::lock_guard<std::mutex> g(tzLock);
    utc = mktime(&parts);
  }
  if (utc == static_cast<time_t>(-1) && errno == EOVERFLOW) return false;
  timespec times[2];
  times[0].tv_sec = 0;
  // Keeps the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = utc;
  times[1].tv_nsec = static_cast<long>((localSecs - whole) * 1e9);
  if (times[1].tv_nsec < 0 || times[1].tv_nsec > 999999999) times[1].tv_nsec = 0;
  return futimens(h, times) == 0;
}

int LastError() { return errno; }

std::string SysErrorMessage(int error) {
  char buf[256];
  return strerror_r(error, buf, sizeof buf);  // GNU form: answers the text
}

namespace {
// Follows symbolic links, so a link whose target is missing counts as not found.
bool StatPath(const std::string& name, struct stat& st) {
  if (name.empty()) return false;
  AtPath at(name);
  return at.ok() && fstatat(at.dir(), at.name(), &st, 0) == 0;
}
}  // namespace

// True for anything that exists and is not a folder, devices and pipes included.
bool FileExists(const std::string& name) {
  struct stat st {};
  return StatPath(name, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& name) {
  struct stat st {};
  return StatPath(name, st) && S_ISDIR(st.st_mode);
}

// Creates a single level: the parent must exist, and an existing name is a failure. The umask
// reduces the mode.
bool CreateDirectory(const std::string& name) {
  if (name.empty()) return false;
  AtPath at(name);
  return at.ok() && mkdirat(at.dir(), at.name(), 0777) == 0;
}

bool RemoveDirectory(const std::string& name) {
  if (name.empty()) return false;
  AtPath at(name);
  return at.ok() && unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0;
}

bool DeleteFile(const std::string& name) {
  if (name.empty()) return false;
  AtPath at(name);
  return at.ok() && unlinkat(at.dir(), at.name(), 0) == 0;
}

// Answers true without a change when the owner can already write. The mask keeps just the
// permission bits of st_mode, dropping the file type.
bool ClearReadOnly(const std::string& name) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & S_IWUSR) return true;
  return chmod(name.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool FindFile(const std::string& path, FileInfo& info) {
  info = FileInfo{};
  struct stat st {};
  if (!StatPath(path, st)) return false;
  // Trailing slashes are skipped before the last name is cut out. For "/a/b/" end is 3 and start
  // is 2, giving "b". A path of slashes alone leaves Name empty.
  size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t start = path.find_last_of('/', end);
    info.Name = path.substr(start == std::string::npos ? 0 : start + 1,
                            start == std::string::npos ? end + 1 : end - start);
  }
  info.Size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  info.IsFolder = S_ISDIR(st.st_mode);
  // A timestamp of exactly zero is treated as absent, and Modified keeps its default.
  if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0)
    info.Modified = LocalDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

bool ListDirectory(const std::string& path, std::vector<FileInfo>& entries) {
  entries.clear();
  DIR* dir = opendir(path.empty() ? "." : path.c_str());
  if (!dir) return false;
  // An empty path lists the current folder, so its entries are looked up by bare name.
  const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  while (dirent* e = readdir(dir)) {
    FileInfo info;
    const std::string name = e->d_name;
    if (name != "." && name != ".." && FindFile(prefix + name, info)) {
      info.Name = name;
    } else {
      // Reached for "." and "..", and for names that cannot be examined, such as dangling links.
      // They are still listed, without size or date.
      info = FileInfo{};
      info.Name = name;
      info.IsFolder = e->d_type == DT_DIR;
    }
    entries.push_back(std::move(info));
  }
  closedir(dir);
  return true;
}

std::string TempFolder() {
  // Taken as set, like GetTempPath: a missing folder makes the later create fail.
  const char* env = std::getenv("TMPDIR");
  // An empty variable is treated like an unset one, which also guarantees that back() has a
  // character.
  std::string dir = env && *env ? env : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Leaves an empty, closed file behind; the caller opens it by name and removes it when done. An
// empty result means failure.
std::string CreateTempFile(const std::string& folder, const std::string& prefix) {
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // The prefix is cut to three bytes, so "report" leads to "repXXXXXX.tmp".
  std::string tmpl = dir + prefix.substr(0, 3) + "XXXXXX.tmp";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  // Replaces the X characters in place, hence the writable buffer with its own closing zero. The 4
  // is the length of ".tmp", which stays unchanged.
  int fd = mkostemps(buf.data(), 4, O_CLOEXEC);
  if (fd < 0) return {};
  close(fd);
  return buf.data();
}

}  // namespace ferlo::platform
