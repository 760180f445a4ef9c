// Byte streams in the runtime's own style: an abstract stream with 64-bit
// positions, and memory, handle, file and string streams.
#pragma once
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "rtl/exceptions.h"
#include "rtl/object.h"

namespace ferlo {

// A failed system call, with its error number.
class EOSError : public Exception {
 public:
  EOSError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  const char* ClassName() const override { return "EOSError"; }
  int ErrorCode;
};
// "System Error.  Code: %d.\r\n%s"
[[noreturn]] void RaiseLastOSError(int errorCode);

enum TSeekOrigin : uint16_t { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };
constexpr TSeekOrigin soBeginning = soFromBeginning;
constexpr TSeekOrigin soCurrent = soFromCurrent;
constexpr TSeekOrigin soEnd = soFromEnd;

// File modes: access in bits 0-1, sharing in bits 4-7. fmCreate includes
// read-write access and may be combined with a sharing flag.
constexpr uint32_t fmCreate = 0xFF00;
constexpr uint32_t fmOpenRead = 0x0000;
constexpr uint32_t fmOpenWrite = 0x0001;
constexpr uint32_t fmOpenReadWrite = 0x0002;
constexpr uint32_t fmShareCompat = 0x0000;
constexpr uint32_t fmShareExclusive = 0x0010;
constexpr uint32_t fmShareDenyWrite = 0x0020;
constexpr uint32_t fmShareDenyRead = 0x0030;
constexpr uint32_t fmShareDenyNone = 0x0040;

// The platform's access and sharing for a file mode (0 access: invalid mode).
uint32_t FileAccessFromMode(uint32_t mode);
uint32_t FileShareFromMode(uint32_t mode);

class TStream : public TObject {
  FERLO_CLASS(TStream, TObject)

 public:
  // Bytes actually moved; 0 on failure or for Count <= 0.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // The new position, or -1 when the move was refused.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Position() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soFromBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t /*NewSize*/) {}

  // All of Count or EReadError / EWriteError.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Count bytes from Source's position, or with Count 0 the whole of Source
  // from its start. Answers the bytes copied.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

class TMemoryStream : public TStream {
  FERLO_CLASS(TMemoryStream, TStream)

 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;
  TMemoryStream(TMemoryStream&& Other) noexcept { Swap(Other); }
  TMemoryStream& operator=(TMemoryStream&& Other) noexcept {
    Swap(Other);
    return *this;
  }

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return size_; }
  // New bytes are zero; the position stays unless it is beyond the new end.
  void SetSize(int64_t NewSize) override;

  // The bytes, valid until the next change of size; null when never grown.
  void* Memory() const { return memory_; }
  int64_t Capacity() const { return capacity_; }
  void SetCapacity(int64_t NewCapacity);
  void Clear();
  // Exchanges the contents (bytes, size, position) with Other, without copying.
  void Swap(TMemoryStream& Other) noexcept;

  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream);
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName);

 private:
  void Reallocate(int64_t capacity);
  uint8_t* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t capacity_ = 0;
};

// A stream over an open file handle it does not own.
class THandleStream : public TStream {
  FERLO_CLASS(THandleStream, TStream)

 public:
  explicit THandleStream(platform::FileHandle AHandle) : handle_(AHandle) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Moves to NewSize and ends the file there; a failure raises EOSError.
  void SetSize(int64_t NewSize) override;
  platform::FileHandle Handle() const { return handle_; }

 protected:
  platform::FileHandle handle_;
};

// A file opened by name with a file mode, closed on destruction. Failures
// raise EFCreateError "Cannot create file %s" or EFOpenError "Cannot open
// file %s". Sharing holds among the library's own opens (see platform/files.h).
class TFileStream : public THandleStream {
  FERLO_CLASS(TFileStream, THandleStream)

 public:
  TFileStream(const std::string& AFileName, uint32_t Mode, uint32_t Rights = 0666);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  const std::string& FileName() const { return fileName_; }

 private:
  std::string fileName_;
};

// A stream over a string of bytes. Writing overwrites and extends; it never
// cuts what follows.
class TStringStream : public TStream {
  FERLO_CLASS(TStringStream, TStream)

 public:
  explicit TStringStream(std::string AString = {}) : data_(std::move(AString)) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t NewSize) override;

  std::string ReadString(int64_t Count);
  void WriteString(const std::string& AString) { Write(AString.data(), static_cast<int64_t>(AString.size())); }
  const std::string& DataString() const { return data_; }

 private:
  std::string data_;
  int64_t position_ = 0;
};

}  // namespace ferlo
