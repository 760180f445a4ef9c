/*
 * Wraps a platform file handle in a stream that opens on first need and syncs written data at
 * intervals. Read, Write, Seek and SetSize reach Open through EnsureOpen; Write and SetSize raise
 * unflushed_, which a flush clears and the destructor checks before closing. The free functions
 * create folder chains, look up entries and make temporary files.
 */
#include "storage/safe_file_stream.h"

#include <vector>

#include "platform/system.h"
#include "rtl/format.h"

namespace ferlo {

namespace {
// Written data goes to disk at most about this often.
constexpr uint32_t kFlushIntervalMs = 4999;
}  // namespace

TSafeFileStream::TSafeFileStream(const std::string& AFileName, uint32_t AMode, uint32_t ADisposition,
                                 bool ASequentialScan)
    : fileName_(AFileName), mode_(AMode), disposition_(ADisposition), sequentialScan_(ASequentialScan) {}

TSafeFileStream::~TSafeFileStream() {
  if (IsOpen()) {
    // A file that was only read has nothing of ours to sync.
    if (unflushed_) platform::FlushFileBuffers(handle_);
    platform::CloseFile(handle_);
  }
}

void TSafeFileStream::Open() {
  // The other dispositions need a file that is already there, so no folders are made for them.
  if (disposition_ == CREATE_NEW || disposition_ == CREATE_ALWAYS || disposition_ == OPEN_ALWAYS) {
    size_t slash = fileName_.find_last_of('/');
    if (slash != std::string::npos) ForceDirectories(fileName_.substr(0, slash + 1));
  }
  uint32_t access = FileAccessFromMode(mode_);
  // A mode that yields no access leaves the handle invalid and ends in the same EFOpenError as a
  // failed open.
  if (access != 0)
    handle_ = platform::OpenFile(fileName_, access, FileShareFromMode(mode_), disposition_, sequentialScan_);
  if (!IsOpen()) throw EFOpenError(Format("Cannot open file %s", fileName_));
  lastFlushTick_ = platform::GetTickCount();
}

int64_t TSafeFileStream::Read(void* Buffer, int64_t Count) {
  EnsureOpen();
  if (Count <= 0) return 0;
  int64_t n = platform::ReadFile(handle_, Buffer, Count);
  return n < 0 ? 0 : n;
}

int64_t TSafeFileStream::Write(const void* Buffer, int64_t Count) {
  // Tested before EnsureOpen: an empty write creates no file, whereas Read opens even for a count
  // of 0.
  if (Count <= 0) return 0;
  EnsureOpen();
  int64_t n = platform::WriteFile(handle_, Buffer, Count);
  unflushed_ = true;
  // With the last flush at FFFFFF00 (hex) and now at 5000, the difference is 5256 and a flush is
  // due. The test runs only during a write, so later data waits for the next write, FlushBuffers
  // or the destructor.
  uint32_t now = platform::GetTickCount();
  // Unsigned difference: right across the tick count's wrap.
  if (now - lastFlushTick_ > kFlushIntervalMs) {
    platform::FlushFileBuffers(handle_);
    lastFlushTick_ = now;
    unflushed_ = false;
  }
  return n < 0 ? 0 : n;
}

int64_t TSafeFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // On a closed stream, offset 0 from the end opens an existing file to learn its size, while
  // offset 0 from the beginning answers 0 unopened.
  if (!IsOpen() && !((Offset != 0 || Origin == soFromEnd) && platform::FileExists(fileName_))) return 0;
  EnsureOpen();
  return platform::SeekFile(handle_, Offset, Origin);
}

void TSafeFileStream::SetSize(int64_t NewSize) {
  if (!IsOpen() && !platform::FileExists(fileName_)) return;
  EnsureOpen();
  unflushed_ = true;
  // The end is set at the current position, so the seek comes first, and the stream is left
  // standing at NewSize.
  if (platform::SeekFile(handle_, NewSize, soFromBeginning) < 0 || !platform::SetEndOfFile(handle_))
    RaiseLastOSError(platform::LastError());
}

void TSafeFileStream::SetFileName(const std::string& Name) {
  if (Name == fileName_) return;
  if (IsOpen()) throw EStreamError("Cannot change name of open file");
  fileName_ = Name;
}

void TSafeFileStream::FlushBuffers() {
  if (IsOpen()) {
    platform::FlushFileBuffers(handle_);
    lastFlushTick_ = platform::GetTickCount();
    unflushed_ = false;
  }
}

bool DirectoryExists(const std::string& Path) { return platform::DirectoryExists(Path); }

void ForceDirectories(const std::string& Path) {
  // From the deepest folder up to the first that exists, then created
  // downwards; each level drops one trailing "/" and keeps its parent up to
  // and including the last "/".
  std::vector<std::string> missing;
  std::string path = Path;
  for (;;) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty() || platform::DirectoryExists(path)) break;
    missing.push_back(path);
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // Stops a path such as "//", whose parent "/" equals what is left after stripping, from
    // looping forever.
    if (parent == path) break;
    path = std::move(parent);
  }
  // For "/a/b/c/" with only "/a" present, missing holds "/a/b/c" then "/a/b"; the reverse walk
  // creates each parent before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) platform::CreateDirectory(*it);
}

bool GetLocalFileInfo(const std::string& Folder, std::string& Name, int64_t& Size, bool& IsFolder, double& Modified) {
  if (!Folder.empty()) Name = (Folder.back() == '/' ? Folder : Folder + "/") + Name;
  platform::FileInfo info;
  if (!platform::FindFile(Name, info)) {
    Size = 0;
    Modified = 0;
    IsFolder = false;
    return false;
  }
  Name = info.Name;
  Size = info.Size;
  Modified = info.Modified;
  IsFolder = info.IsFolder;
  return !Name.empty();
}

std::string NewTempFileName() { return platform::CreateTempFile(platform::TempFolder(), TempFilePrefix); }

}  // namespace ferlo
