// Inside the compound-file code: the format's constants and byte helpers, the
// element tree, where an opened file's bytes come from and where a written
// image goes, shared by the name helpers, the reader and the writer.
// Included only by platform/compound_file*.cpp.
#pragma once
#include "platform/compound_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferlo::platform {

// --- sources: where an opened file's bytes are read from -------------------------

struct CompoundFile::Source {
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  virtual void ReadAt(uint64_t offset, void* buffer, size_t count) const = 0;
  virtual int Fd() const { return -1; }
};

// --- the element tree ------------------------------------------------------------

struct CompoundFile::Node {
  std::u16string name;
  ElementType type = ElementType::Stream;
  bool isRoot = false;
  uint8_t clsid[16] = {};
  uint32_t stateBits = 0;
  uint64_t created = 0, modified = 0;
  // A stream: its size, and either its content (written here or copied) or
  // where it lies in the source: mini-stream or regular sectors, checked.
  uint64_t size = 0;
  bool inMini = false;
  std::vector<uint32_t> sectors;
  std::shared_ptr<const std::string> data;
  // A storage: its elements in order.
  std::vector<std::unique_ptr<Node>> children;
};

namespace cfb {

using Kind = CompoundFileErrorKind;

inline constexpr uint32_t kMaxRegSect = 0xFFFFFFFAu;
inline constexpr uint32_t kDifSect = 0xFFFFFFFCu;
inline constexpr uint32_t kFatSect = 0xFFFFFFFDu;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
inline constexpr uint32_t kFreeSect = 0xFFFFFFFFu;
inline constexpr uint32_t kNoStream = 0xFFFFFFFFu;

inline constexpr uint32_t kSectorSize = 512;
inline constexpr uint32_t kMiniSectorSize = 64;
inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint32_t kEntrySize = 128;
inline constexpr uint32_t kEntriesPerSector = kSectorSize / kEntrySize;
inline constexpr uint32_t kIdsPerSector = kSectorSize / 4;
inline constexpr uint32_t kHeaderDifatCount = 109;
inline constexpr uint32_t kDifatIdsPerSector = kIdsPerSector - 1;

inline constexpr int kMaxStorageDepth = 256;

inline constexpr uint8_t kTypeStorage = 1;
inline constexpr uint8_t kTypeStream = 2;
inline constexpr uint8_t kTypeRoot = 5;
inline constexpr uint8_t kRed = 0;
inline constexpr uint8_t kBlack = 1;

inline constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

[[noreturn]] inline void Fail(Kind kind, const std::string& message) { throw CompoundFileError(kind, message); }

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}

inline uint64_t DivUp(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

using Node = CompoundFile::Node;
using Source = CompoundFile::Source;

// --- names (compound_file_names.cpp) ---------------------------------------------

bool Utf8ToUtf16(std::string_view in, std::u16string& out);
std::string Utf16ToUtf8(const std::u16string& in);
// Shorter names first, then unit by unit after upper-casing, as the format orders them.
int CompareNames(const std::u16string& a, const std::u16string& b);
std::u16string UpperName(const std::u16string& s);
// A name that may be stored, or none.
std::optional<std::u16string> StorableName(std::string_view name);

// --- errors from the system and paths (compound_file.cpp) -------------------------

[[noreturn]] void FailErrno(int err, const std::string& what, const std::string& path);
std::string FolderOf(const std::string& path);
std::string BaseOf(const std::string& path);
std::string ResolvedPath(const std::string& path);

// --- reading (compound_file_reader.cpp) --------------------------------------------

// Bytes in memory, or a file through its descriptor (which it owns: closing
// it lets go of the lock).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  void ReadAt(uint64_t offset, void* buffer, size_t count) const override;

 private:
  std::string bytes_;
};

class FileSource final : public Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override;
  uint64_t Size() const override { return size_; }
  int Fd() const override { return fd_; }
  void ReadAt(uint64_t offset, void* buffer, size_t count) const override;

 private:
  int fd_;
  uint64_t size_;
};

struct Parsed {
  std::unique_ptr<Node> root;
  std::vector<uint32_t> miniStream;
};
// Reads and checks the whole file: a damaged or foreign one raises CompoundFileError.
Parsed ParseFile(const Source& source);

// Calls `out` with runs of a stream's bytes as read from the source.
void ReadContent(const Node& node, const Source& source, const std::vector<uint32_t>& miniStream,
                 const std::function<void(const uint8_t*, size_t)>& out);
std::string ReadWhole(const Node& node, const Source* source, const std::vector<uint32_t>& miniStream);
// A copy that no longer needs the source it came from.
std::unique_ptr<Node> Detach(const Node& node, const Source* source, const std::vector<uint32_t>& miniStream);

// --- writing (compound_file_writer.cpp) --------------------------------------------

// --- sinks: where a written image goes -----------------------------------------

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const void* data, size_t count) = 0;
  void Zeros(size_t count) {
    static const uint8_t zeros[kSectorSize] = {};
    while (count > 0) {
      size_t n = std::min<size_t>(count, sizeof zeros);
      Write(zeros, n);
      count -= n;
    }
  }
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Write(const void* data, size_t count) override { out_.append(static_cast<const char*>(data), count); }

 private:
  std::string& out_;
};

// The whole image of the tree below root, compacted.
void WriteImage(const Node& root, const Source* source, const std::vector<uint32_t>& miniStream, Sink& sink);
// Writes a file beside `target` and renames it into place. The new file's
// descriptor comes back locked exclusively, or -1 when `keep` is false. The new
// file takes the mode and owner of `like` (the file it replaces); without one,
// what a plain create gives.
int WriteFileReplacing(const std::string& target, const struct stat* like, bool keep,
                       const std::function<void(Sink&)>& write);

}  // namespace cfb
}  // namespace ferlo::platform
