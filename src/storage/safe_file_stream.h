// The file stream of transfers: it opens its file only when first used,
// creates missing folders, and pushes written data to disk every few seconds
// so that an interrupted transfer keeps most of what it wrote. With it, the
// local file helpers and the library's temporary file names.
#pragma once
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "rtl/stream.h"

namespace ferlo {

using platform::CREATE_ALWAYS;
using platform::CREATE_NEW;
using platform::OPEN_ALWAYS;
using platform::OPEN_EXISTING;
using platform::TRUNCATE_EXISTING;

// Prefix of every temporary file the library creates.
inline constexpr const char* TempFilePrefix = "FER";

class TSafeFileStream : public TStream {
  FERLO_CLASS(TSafeFileStream, TStream)

 public:
  // Mode: fmOpenRead/fmOpenWrite/fmOpenReadWrite with an fmShare flag.
  // Disposition: CREATE_NEW ... TRUNCATE_EXISTING. Nothing is opened here.
  TSafeFileStream(const std::string& AFileName, uint32_t AMode, uint32_t ADisposition, bool ASequentialScan = false);
  ~TSafeFileStream() override;
  TSafeFileStream(const TSafeFileStream&) = delete;
  TSafeFileStream& operator=(const TSafeFileStream&) = delete;

  // These open the file when needed; a failed open raises EFOpenError
  // "Cannot open file %s".
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Answers 0 without opening when the move cannot matter yet: a never-used
  // stream asked for the start or the current position, or a missing file.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Only for an existing file; a failure raises EOSError.
  void SetSize(int64_t NewSize) override;

  const std::string& FileName() const { return fileName_; }
  // Raises EStreamError "Cannot change name of open file" when the file is
  // open and Name differs.
  void SetFileName(const std::string& Name);
  uint32_t Mode() const { return mode_; }
  uint32_t Disposition() const { return disposition_; }
  bool SequentialScan() const { return sequentialScan_; }
  bool IsOpen() const { return handle_ != platform::InvalidFileHandle; }
  platform::FileHandle Handle() const { return handle_; }
  uint32_t LastFlushTick() const { return lastFlushTick_; }
  // Pushes written data to disk now, when the file is open.
  void FlushBuffers();

 private:
  void Open();
  void EnsureOpen() {
    if (!IsOpen()) Open();
  }

  std::string fileName_;
  uint32_t mode_;
  uint32_t disposition_;
  bool sequentialScan_;
  platform::FileHandle handle_ = platform::InvalidFileHandle;
  uint32_t lastFlushTick_ = 0;
  // Something was written since the last flush: only then does the close sync.
  bool unflushed_ = false;
};

// The path names an existing folder (false for "").
bool DirectoryExists(const std::string& Path);
// Creates the folder and every missing folder above it; failures are ignored.
void ForceDirectories(const std::string& Path);
// Looks Folder/Name up. Found: Name := the entry's own name (no folder), its
// size, folder flag and local last-write time; answers whether Name is not
// empty. Not found: Name is the joined path, Size 0, Modified 0, IsFolder
// false, answer false.
bool GetLocalFileInfo(const std::string& Folder, std::string& Name, int64_t& Size, bool& IsFolder, double& Modified);
// A new empty file in the system's temporary folder, named with
// TempFilePrefix; "" when none could be created.
std::string NewTempFileName();

}  // namespace ferlo
