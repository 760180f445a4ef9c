// Files and folders as the Windows file API offers them, on POSIX calls:
// access and sharing on open, creation dispositions, long paths, temporary
// file names.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ferlo::platform {

using FileHandle = int;
constexpr FileHandle InvalidFileHandle = -1;

// What an open asks for.
constexpr uint32_t faRead = 1;
constexpr uint32_t faWrite = 2;
// What others may do while the file is open. Enforced among everything that
// opens through OpenFile (any thread or process); others are not held back.
constexpr uint32_t fsRead = 1;
constexpr uint32_t fsWrite = 2;

// Creation dispositions, numbered as the Windows API numbers them.
constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;
constexpr uint32_t TRUNCATE_EXISTING = 5;

// The error of an open refused because of another open's sharing (errno space).
int SharingViolationError();

// Opens or creates a file. rights are the permission bits of a new file (the
// umask applies). Answers InvalidFileHandle and sets *error (an errno value)
// on failure; a folder is never opened. Truncation happens only after the
// sharing check passed.
FileHandle OpenFile(const std::string& name, uint32_t access, uint32_t share, uint32_t disposition,
                    bool sequentialScan = false, uint32_t rights = 0666, int* error = nullptr);
void CloseFile(FileHandle h);
// Whole-count read and write (short only at end of file or on error); -1 on error.
int64_t ReadFile(FileHandle h, void* buffer, int64_t count);
int64_t WriteFile(FileHandle h, const void* buffer, int64_t count);
// origin 0 beginning, 1 current, 2 end; the new position or -1.
int64_t SeekFile(FileHandle h, int64_t offset, int origin);
// Sets the end of the file at its current position, like SetEndOfFile.
bool SetEndOfFile(FileHandle h);
// Data to disk, like FlushFileBuffers.
bool FlushFileBuffers(FileHandle h);
// Last-write time as a local TDateTime.
bool SetFileModified(FileHandle h, double localDateTime);
// errno of the last failed call in this thread.
int LastError();
std::string SysErrorMessage(int error);

bool FileExists(const std::string& name);       // anything but a folder
bool DirectoryExists(const std::string& name);  // false for ""
bool CreateDirectory(const std::string& name);
bool DeleteFile(const std::string& name);
// An empty folder.
bool RemoveDirectory(const std::string& name);
// Gives the owner write access to a file that lacks it (the read-only
// attribute); true when the file is writable afterwards.
bool ClearReadOnly(const std::string& name);

struct FileInfo {
  std::string Name;  // as the file system spells it, no folder
  int64_t Size = 0;
  bool IsFolder = false;
  double Modified = 0;  // local TDateTime, 0 when the file has no time
};
// Looks one path up (links followed).
bool FindFile(const std::string& path, FileInfo& info);
// The entries of a folder, "." and ".." included as the system gives them;
// false when the folder cannot be read.
bool ListDirectory(const std::string& path, std::vector<FileInfo>& entries);

// The system's temporary folder, with a trailing "/".
std::string TempFolder();
// Creates a new empty file "<folder><prefix>XXXXXX.tmp" only this user can
// read; answers its full name, or "" on failure.
std::string CreateTempFile(const std::string& folder, const std::string& prefix);

}  // namespace ferlo::platform
