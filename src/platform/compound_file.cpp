#include "platform/compound_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "platform/hooks.h"

namespace ferlo::platform {

namespace {

using Kind = CompoundFileErrorKind;

constexpr uint32_t kMaxRegSect = 0xFFFFFFFAu;
constexpr uint32_t kDifSect = 0xFFFFFFFCu;
constexpr uint32_t kFatSect = 0xFFFFFFFDu;
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFreeSect = 0xFFFFFFFFu;
constexpr uint32_t kNoStream = 0xFFFFFFFFu;

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kEntriesPerSector = kSectorSize / kEntrySize;
constexpr uint32_t kIdsPerSector = kSectorSize / 4;
constexpr uint32_t kHeaderDifatCount = 109;
constexpr uint32_t kDifatIdsPerSector = kIdsPerSector - 1;

constexpr int kMaxStorageDepth = 256;

constexpr uint8_t kTypeStorage = 1;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;
constexpr uint8_t kRed = 0;
constexpr uint8_t kBlack = 1;

const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

[[noreturn]] void Fail(Kind kind, const std::string& message) { throw CompoundFileError(kind, message); }

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}

uint64_t DivUp(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// --- names -----------------------------------------------------------------

// A name in a file may hold a lone surrogate (the format stores any 16-bit
// units). Such a unit gets its three-byte form, which reads back to the same
// unit, so every element that is listed can be found by its name again.
bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
  out.clear();
  size_t i = 0;
  while (i < in.size()) {
    uint8_t c = uint8_t(in[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > in.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      uint8_t cc = uint8_t(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += n;
  }
  return true;
}

std::string Utf16ToUtf8(const std::u16string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The format orders names by simple upper-casing of each UTF-16 unit.
char16_t UpperUnit(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? char16_t(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!loc) return c;
  wint_t u = towupper_l(wint_t(c), loc);
  return u <= 0xFFFF ? char16_t(u) : c;
}

// Shorter names first, then unit by unit after upper-casing.
int CompareNames(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = UpperUnit(a[i]), y = UpperUnit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::u16string UpperName(const std::u16string& s) {
  std::u16string u(s);
  for (auto& c : u) c = UpperUnit(c);
  return u;
}

// A name that may be stored, or none.
std::optional<std::u16string> StorableName(std::string_view name) {
  std::u16string u;
  if (!Utf8ToUtf16(name, u) || u.empty() || u.size() > CompoundFile::kMaxNameLength) return std::nullopt;
  for (char16_t c : u)
    if (c == 0 || c == u'/' || c == u'\\' || c == u':' || c == u'!') return std::nullopt;
  return u;
}

// --- errors from the system ----------------------------------------------------

[[noreturn]] void FailErrno(int err, const std::string& what, const std::string& path) {
  std::string text = what + " \"" + path + "\": " + strerror(err);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      Fail(Kind::NotFound, text);
    case EACCES:
    case EPERM:
    case EROFS:
      Fail(Kind::AccessDenied, text);
    case EWOULDBLOCK:
      Fail(Kind::SharingViolation, text);
    case EISDIR:
      Fail(Kind::NotCompoundFile, text);
    case EFBIG:
      Fail(Kind::TooLarge, text);
    default:
      Fail(Kind::Io, text);
  }
}

std::string FolderOf(const std::string& path) {
  size_t p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string BaseOf(const std::string& path) {
  size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ResolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace

// --- sources: where an opened file's bytes are read from -------------------------

struct CompoundFile::Source {
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  virtual void ReadAt(uint64_t offset, void* buffer, size_t count) const = 0;
  virtual int Fd() const { return -1; }
};

namespace {

class MemorySource final : public CompoundFile::Source {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  void ReadAt(uint64_t offset, void* buffer, size_t count) const override {
    if (offset > bytes_.size() || count > bytes_.size() - offset) Fail(Kind::Damaged, "read outside the compound file");
    memcpy(buffer, bytes_.data() + offset, count);
  }

 private:
  std::string bytes_;
};

// Owns the descriptor; closing it lets go of the lock.
class FileSource final : public CompoundFile::Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { close(fd_); }
  uint64_t Size() const override { return size_; }
  int Fd() const override { return fd_; }
  void ReadAt(uint64_t offset, void* buffer, size_t count) const override {
    if (offset > size_ || count > size_ - offset) Fail(Kind::Damaged, "read outside the compound file");
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
      ssize_t n = pread(fd_, p, count, off_t(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(Kind::Io, std::string("cannot read the compound file: ") + strerror(errno));
      if (n == 0) Fail(Kind::Damaged, "the compound file ends early");
      p += n;
      offset += uint64_t(n);
      count -= size_t(n);
    }
  }

 private:
  int fd_;
  uint64_t size_;
};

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

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  void Write(const void* data, size_t count) override {
    auto* p = static_cast<const char*>(data);
    if (buffer_.size() + count > kBuffer) Flush();
    if (count >= kBuffer) {
      WriteAll(p, count);
    } else {
      buffer_.append(p, count);
    }
  }
  void Flush() {
    WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

 private:
  static constexpr size_t kBuffer = 1 << 16;
  void WriteAll(const char* p, size_t count) {
    while (count > 0) {
      ssize_t n = write(fd_, p, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(errno == EFBIG ? Kind::TooLarge : Kind::Io, std::string("cannot write the compound file: ") + strerror(errno));
      p += n;
      count -= size_t(n);
    }
  }
  int fd_;
  std::string buffer_;
};

}  // namespace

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

namespace {

using Node = CompoundFile::Node;
using Source = CompoundFile::Source;

Node* FindChild(const Node& parent, const std::u16string& name, size_t* index = nullptr) {
  for (size_t i = 0; i < parent.children.size(); ++i)
    if (CompareNames(parent.children[i]->name, name) == 0) {
      if (index) *index = i;
      return parent.children[i].get();
    }
  return nullptr;
}

Node* FindChild(const Node& parent, std::string_view name, size_t* index = nullptr) {
  std::u16string u;
  if (!Utf8ToUtf16(name, u) || u.empty() || u.size() > CompoundFile::kMaxNameLength) return nullptr;
  return FindChild(parent, u, index);
}

// Where a new element goes: before the first that sorts after it.
void InsertChild(Node& parent, std::unique_ptr<Node> child) {
  size_t at = 0;
  while (at < parent.children.size() && CompareNames(parent.children[at]->name, child->name) < 0) ++at;
  parent.children.insert(parent.children.begin() + ptrdiff_t(at), std::move(child));
}

// Calls `out` with runs of a stream's bytes as read from the source.
void ReadContent(const Node& node, const Source& source, const std::vector<uint32_t>& miniStream,
                 const std::function<void(const uint8_t*, size_t)>& out) {
  if (node.data) {
    out(reinterpret_cast<const uint8_t*>(node.data->data()), node.data->size());
    return;
  }
  uint64_t left = node.size;
  std::vector<uint8_t> buffer;
  if (!node.inMini) {
    // Runs of consecutive sectors are read in one go.
    size_t i = 0;
    while (left > 0 && i < node.sectors.size()) {
      size_t j = i + 1;
      while (j < node.sectors.size() && node.sectors[j] == node.sectors[j - 1] + 1 && (j - i) < 256) ++j;
      uint64_t bytes = std::min<uint64_t>(left, uint64_t(j - i) * kSectorSize);
      buffer.resize(size_t(bytes));
      source.ReadAt(kHeaderSize + uint64_t(node.sectors[i]) * kSectorSize, buffer.data(), size_t(bytes));
      out(buffer.data(), size_t(bytes));
      left -= bytes;
      i = j;
    }
  } else {
    uint8_t mini[kMiniSectorSize];
    for (uint32_t m : node.sectors) {
      if (left == 0) break;
      uint64_t pos = uint64_t(m) * kMiniSectorSize;
      uint32_t sector = miniStream.at(size_t(pos / kSectorSize));
      size_t bytes = size_t(std::min<uint64_t>(left, kMiniSectorSize));
      source.ReadAt(kHeaderSize + uint64_t(sector) * kSectorSize + pos % kSectorSize, mini, bytes);
      out(mini, bytes);
      left -= bytes;
    }
  }
  if (left != 0) Fail(Kind::Damaged, "a stream is shorter than its size");
}

std::string ReadWhole(const Node& node, const Source* source, const std::vector<uint32_t>& miniStream) {
  if (node.data) return *node.data;
  std::string s;
  s.reserve(size_t(node.size));
  if (node.size > 0) {
    if (!source) Fail(Kind::Damaged, "stream content missing");
    ReadContent(node, *source, miniStream, [&](const uint8_t* p, size_t n) { s.append(reinterpret_cast<const char*>(p), n); });
  }
  return s;
}

// A copy that no longer needs the source it came from.
std::unique_ptr<Node> Detach(const Node& node, const Source* source, const std::vector<uint32_t>& miniStream) {
  auto copy = std::make_unique<Node>();
  copy->name = node.name;
  copy->type = node.type;
  memcpy(copy->clsid, node.clsid, sizeof copy->clsid);
  copy->stateBits = node.stateBits;
  copy->created = node.created;
  copy->modified = node.modified;
  copy->size = node.size;
  if (node.type == ElementType::Stream) {
    copy->data = node.data ? node.data : std::make_shared<const std::string>(ReadWhole(node, source, miniStream));
  } else {
    for (const auto& c : node.children) copy->children.push_back(Detach(*c, source, miniStream));
  }
  return copy;
}

// --- reading and checking a file ------------------------------------------------

struct Parsed {
  std::unique_ptr<Node> root;
  std::vector<uint32_t> miniStream;
};

class Parser {
 public:
  explicit Parser(const Source& source) : src_(source), fileSize_(source.Size()) {}

  Parsed Run() {
    uint8_t h[kHeaderSize];
    if (fileSize_ < sizeof kSignature) Fail(Kind::NotCompoundFile, "not a compound file (too short)");
    src_.ReadAt(0, h, sizeof kSignature);
    if (memcmp(h, kSignature, sizeof kSignature) != 0) Fail(Kind::NotCompoundFile, "not a compound file (no signature)");
    if (fileSize_ < kHeaderSize + kSectorSize) Fail(Kind::Damaged, "damaged compound file: truncated");
    src_.ReadAt(0, h, kHeaderSize);
    if (Get16(h + 28) != 0xFFFE) Fail(Kind::Damaged, "damaged compound file: bad byte order mark");
    uint16_t major = Get16(h + 26);
    if (major == 4) Fail(Kind::Unsupported, "unsupported compound file: version 4 (4096-byte sectors)");
    if (major != 3) Fail(Kind::Damaged, "damaged compound file: unknown version " + std::to_string(major));
    if (Get16(h + 30) != 9 || Get16(h + 32) != 6) Fail(Kind::Damaged, "damaged compound file: bad sector size");
    if (Get32(h + 56) != CompoundFile::kMiniStreamCutoff) Fail(Kind::Damaged, "damaged compound file: bad mini stream cutoff");

    uint64_t body = fileSize_ - kHeaderSize;
    fullSectors_ = std::min<uint64_t>(body / kSectorSize, uint64_t(kMaxRegSect) + 1);
    sectorCount_ = std::min<uint64_t>(DivUp(body, kSectorSize), uint64_t(kMaxRegSect) + 1);
    used_.assign(size_t(sectorCount_), false);

    uint32_t numFat = Get32(h + 44);
    uint32_t firstDir = Get32(h + 48);
    uint32_t firstMiniFat = Get32(h + 60);
    uint32_t firstDifat = Get32(h + 68);
    if (numFat == 0 || numFat > fullSectors_) Fail(Kind::Damaged, "damaged compound file: bad FAT size");

    // The FAT's sectors: 109 in the header, the rest in the DIFAT chain.
    std::vector<uint32_t> fatSectors;
    fatSectors.reserve(numFat);
    for (uint32_t i = 0; i < numFat && i < kHeaderDifatCount; ++i) {
      uint32_t s = Get32(h + 76 + 4 * i);
      Claim(s, true);
      fatSectors.push_back(s);
    }
    uint32_t next = firstDifat;
    uint8_t sec[kSectorSize];
    while (fatSectors.size() < numFat) {
      if (next > kMaxRegSect) Fail(Kind::Damaged, "damaged compound file: the FAT sector list ends early");
      Claim(next, true);
      ReadSector(next, sec);
      for (uint32_t j = 0; j < kDifatIdsPerSector && fatSectors.size() < numFat; ++j) {
        uint32_t s = Get32(sec + 4 * j);
        Claim(s, true);
        fatSectors.push_back(s);
      }
      next = Get32(sec + 4 * kDifatIdsPerSector);
    }
    fat_.resize(size_t(numFat) * kIdsPerSector);
    for (size_t i = 0; i < fatSectors.size(); ++i) {
      ReadSector(fatSectors[i], sec);
      for (uint32_t j = 0; j < kIdsPerSector; ++j) fat_[i * kIdsPerSector + j] = Get32(sec + 4 * j);
    }

    // Directory.
    std::vector<uint32_t> dirSectors = Chain(firstDir, kUntilEnd, true);
    if (dirSectors.empty()) Fail(Kind::Damaged, "damaged compound file: no directory");
    dir_.resize(dirSectors.size() * kSectorSize);
    for (size_t i = 0; i < dirSectors.size(); ++i) ReadSector(dirSectors[i], dir_.data() + i * kSectorSize);
    entryCount_ = uint32_t(std::min<uint64_t>(dirSectors.size() * kEntriesPerSector, kNoStream));
    const uint8_t* rootEntry = dir_.data();
    if (rootEntry[66] != kTypeRoot) Fail(Kind::Damaged, "damaged compound file: no root entry");

    // Mini FAT and the mini stream (the root's content).
    if (firstMiniFat != kEndOfChain && firstMiniFat != kFreeSect) {
      std::vector<uint32_t> miniFatSectors = Chain(firstMiniFat, kUntilEnd, true);
      miniFat_.resize(miniFatSectors.size() * kIdsPerSector);
      for (size_t i = 0; i < miniFatSectors.size(); ++i) {
        ReadSector(miniFatSectors[i], sec);
        for (uint32_t j = 0; j < kIdsPerSector; ++j) miniFat_[i * kIdsPerSector + j] = Get32(sec + 4 * j);
      }
    }
    uint64_t miniSize = Get32(rootEntry + 120);  // version 3: the high half is not used
    Parsed out;
    if (miniSize > 0) out.miniStream = StreamChain(Get32(rootEntry + 116), miniSize);
    miniSectorCount_ = std::min<uint64_t>(miniSize / kMiniSectorSize, miniFat_.size());
    miniUsed_.assign(size_t(miniSectorCount_), false);

    // The tree: each storage's elements in order, every entry reached once.
    out.root = std::make_unique<Node>();
    out.root->isRoot = true;
    out.root->type = ElementType::Storage;
    ReadCommon(rootEntry, *out.root);
    seen_.assign(entryCount_, false);
    seen_[0] = true;
    struct Pending {
      Node* parent;
      uint32_t top;
      int depth;
    };
    std::vector<Pending> storages{{out.root.get(), Get32(rootEntry + 76), 0}};
    while (!storages.empty()) {
      auto [parent, top, depth] = storages.back();
      storages.pop_back();
      std::unordered_set<std::u16string> names;
      std::vector<uint32_t> stack;
      uint32_t cur = top;
      while (cur != kNoStream || !stack.empty()) {
        while (cur != kNoStream) {
          if (cur >= entryCount_) Fail(Kind::Damaged, "damaged compound file: a directory entry points outside the directory");
          if (seen_[cur]) Fail(Kind::Damaged, "damaged compound file: a directory entry is reached twice");
          seen_[cur] = true;
          stack.push_back(cur);
          cur = Get32(Entry(cur) + 68);
        }
        cur = stack.back();
        stack.pop_back();
        const uint8_t* e = Entry(cur);
        auto node = ReadElement(e);
        if (!names.insert(UpperName(node->name)).second)
          Fail(Kind::Damaged, "damaged compound file: two elements of the same name");
        if (node->type == ElementType::Storage) {
          // The element tree is walked recursively elsewhere (copies, clean-up).
          if (depth + 1 > kMaxStorageDepth) Fail(Kind::Unsupported, "unsupported compound file: storages nested too deeply");
          storages.push_back({node.get(), Get32(e + 76), depth + 1});
        }
        parent->children.push_back(std::move(node));
        cur = Get32(e + 72);
      }
    }
    return out;
  }

 private:
  static constexpr uint64_t kUntilEnd = UINT64_MAX;

  const uint8_t* Entry(uint32_t id) const { return dir_.data() + size_t(id) * kEntrySize; }

  // Marks a sector as in use; a sector outside the file or used twice is damage
  // (which also stops every cycle).
  void Claim(uint32_t s, bool whole) {
    if (s >= sectorCount_ || (whole && s >= fullSectors_)) Fail(Kind::Damaged, "damaged compound file: a sector lies outside the file");
    if (used_[s]) Fail(Kind::Damaged, "damaged compound file: a sector is used twice");
    used_[s] = true;
  }

  void ReadSector(uint32_t s, uint8_t* out) const { src_.ReadAt(kHeaderSize + uint64_t(s) * kSectorSize, out, kSectorSize); }

  std::vector<uint32_t> Chain(uint32_t start, uint64_t count, bool whole) {
    std::vector<uint32_t> out;
    uint32_t s = start;
    while (out.size() < count) {
      if (s == kEndOfChain && count == kUntilEnd) break;
      if (s > kMaxRegSect) Fail(Kind::Damaged, "damaged compound file: a sector chain ends early");
      if (s >= fat_.size()) Fail(Kind::Damaged, "damaged compound file: a sector lies outside the FAT");
      Claim(s, whole);
      out.push_back(s);
      s = fat_[s];
    }
    return out;
  }

  // The sectors of `size` bytes in regular sectors; the last may be cut short
  // by the end of the file only where the stream does not need it.
  std::vector<uint32_t> StreamChain(uint32_t start, uint64_t size) {
    std::vector<uint32_t> chain = Chain(start, DivUp(size, kSectorSize), false);
    for (size_t i = 0; i + 1 < chain.size(); ++i)
      if (chain[i] >= fullSectors_) Fail(Kind::Damaged, "damaged compound file: a stream runs past the end of the file");
    uint64_t lastBytes = size - uint64_t(chain.size() - 1) * kSectorSize;
    if (kHeaderSize + uint64_t(chain.back()) * kSectorSize + lastBytes > fileSize_)
      Fail(Kind::Damaged, "damaged compound file: a stream runs past the end of the file");
    return chain;
  }

  std::vector<uint32_t> MiniChain(uint32_t start, uint64_t size) {
    std::vector<uint32_t> out;
    uint64_t count = DivUp(size, kMiniSectorSize);
    uint32_t m = start;
    while (out.size() < count) {
      if (m >= miniSectorCount_) Fail(Kind::Damaged, "damaged compound file: a mini sector lies outside the mini stream");
      if (miniUsed_[m]) Fail(Kind::Damaged, "damaged compound file: a mini sector is used twice");
      miniUsed_[m] = true;
      out.push_back(m);
      m = miniFat_[m];
    }
    return out;
  }

  void ReadCommon(const uint8_t* e, Node& node) {
    memcpy(node.clsid, e + 80, sizeof node.clsid);
    node.stateBits = Get32(e + 96);
    node.created = Get64(e + 100);
    node.modified = Get64(e + 108);
  }

  std::unique_ptr<Node> ReadElement(const uint8_t* e) {
    auto node = std::make_unique<Node>();
    uint8_t type = e[66];
    if (type != kTypeStorage && type != kTypeStream) Fail(Kind::Damaged, "damaged compound file: bad directory entry type");
    uint16_t nameBytes = Get16(e + 64);
    if (nameBytes < 4 || nameBytes > 64 || nameBytes % 2 != 0)
      Fail(Kind::Damaged, "damaged compound file: bad name length in a directory entry");
    size_t units = nameBytes / 2 - 1;
    for (size_t i = 0; i < units; ++i) {
      char16_t c = char16_t(Get16(e + 2 * i));
      if (c == 0) Fail(Kind::Damaged, "damaged compound file: a name holds a zero");
      node->name.push_back(c);
    }
    if (Get16(e + 2 * units) != 0) Fail(Kind::Damaged, "damaged compound file: a name is not terminated");
    ReadCommon(e, *node);
    if (type == kTypeStorage) {
      node->type = ElementType::Storage;
      return node;
    }
    node->type = ElementType::Stream;
    node->size = Get32(e + 120);  // version 3: the high half is not used
    if (node->size == 0) return node;
    uint32_t start = Get32(e + 116);
    if (node->size < CompoundFile::kMiniStreamCutoff) {
      node->inMini = true;
      node->sectors = MiniChain(start, node->size);
    } else {
      node->sectors = StreamChain(start, node->size);
    }
    return node;
  }

  const Source& src_;
  uint64_t fileSize_;
  uint64_t fullSectors_ = 0, sectorCount_ = 0;
  std::vector<bool> used_;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> miniFat_;
  uint64_t miniSectorCount_ = 0;
  std::vector<bool> miniUsed_;
  std::vector<uint8_t> dir_;
  uint32_t entryCount_ = 0;
  std::vector<bool> seen_;
};

// --- writing a file --------------------------------------------------------------

struct OutEntry {
  const Node* node;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint8_t color = kBlack;
  uint32_t start = kEndOfChain;
};

// A balanced tree over ids [first, first + n) in order: the middle at the top,
// every level full but the last, whose nodes are red when it is not full, so
// every path holds the same number of black nodes and no red node has a red child.
uint32_t BuildTree(std::vector<OutEntry>& entries, uint32_t first, uint32_t lo, uint32_t hi, int depth, int redDepth) {
  if (lo >= hi) return kNoStream;
  uint32_t mid = lo + (hi - lo) / 2;
  OutEntry& e = entries[first + mid];
  e.color = depth == redDepth ? kRed : kBlack;
  uint32_t l = BuildTree(entries, first, lo, mid, depth + 1, redDepth);
  uint32_t r = BuildTree(entries, first, mid + 1, hi, depth + 1, redDepth);
  entries[first + mid].left = l;
  entries[first + mid].right = r;
  return first + mid;
}

uint32_t MakeTree(std::vector<OutEntry>& entries, uint32_t first, uint32_t n) {
  if (n == 0) return kNoStream;
  int height = 0;  // depth of the deepest level
  while ((uint64_t(2) << height) <= n) ++height;
  bool full = (uint64_t(2) << height) - 1 == n;
  return BuildTree(entries, first, 0, n, 0, full ? -1 : height);
}

void WriteImage(const Node& root, const Source* source, const std::vector<uint32_t>& miniStream, Sink& sink) {
  // Directory ids: the root, then each storage's elements together, in order.
  std::vector<OutEntry> entries;
  entries.push_back(OutEntry{&root});
  for (size_t i = 0; i < entries.size(); ++i) {
    const Node* n = entries[i].node;
    if (n->type != ElementType::Storage) continue;
    if (entries.size() + n->children.size() >= kNoStream) Fail(Kind::TooLarge, "too many elements for a compound file");
    uint32_t first = uint32_t(entries.size());
    for (const auto& c : n->children) entries.push_back(OutEntry{c.get()});
    entries[i].child = MakeTree(entries, first, uint32_t(n->children.size()));
  }

  // Streams below the cutoff go to the mini stream, the others to sectors.
  uint64_t miniSectors = 0, streamSectors = 0;
  for (auto& e : entries) {
    const Node* n = e.node;
    if (n->type != ElementType::Stream || n->size == 0) continue;
    if (n->size > CompoundFile::kMaxStreamSize) Fail(Kind::TooLarge, "a stream is too large for a compound file");
    if (n->size < CompoundFile::kMiniStreamCutoff) {
      e.start = uint32_t(miniSectors);
      miniSectors += DivUp(n->size, kMiniSectorSize);
    } else {
      e.start = uint32_t(streamSectors);  // relative for now
      streamSectors += DivUp(n->size, kSectorSize);
    }
  }
  uint64_t dirSectors = DivUp(entries.size(), kEntriesPerSector);
  uint64_t miniFatSectors = DivUp(miniSectors, kIdsPerSector);
  uint64_t miniStreamBytes = miniSectors * kMiniSectorSize;
  uint64_t miniStreamSectors = DivUp(miniStreamBytes, kSectorSize);
  uint64_t base = dirSectors + miniFatSectors + miniStreamSectors + streamSectors;
  uint64_t fatSectors = 1, difatSectors = 0;
  for (;;) {
    uint64_t total = base + fatSectors + difatSectors;
    uint64_t f = DivUp(total, kIdsPerSector);
    uint64_t x = f > kHeaderDifatCount ? DivUp(f - kHeaderDifatCount, kDifatIdsPerSector) : 0;
    if (f == fatSectors && x == difatSectors) break;
    fatSectors = f;
    difatSectors = x;
  }
  uint64_t total = base + fatSectors + difatSectors;
  if (total > kMaxRegSect) Fail(Kind::TooLarge, "too much data for a compound file");

  // Layout: FAT, DIFAT, directory, mini FAT, mini stream, streams.
  uint32_t firstDifat = uint32_t(fatSectors);
  uint32_t firstDir = firstDifat + uint32_t(difatSectors);
  uint32_t firstMiniFat = firstDir + uint32_t(dirSectors);
  uint32_t firstMiniStream = firstMiniFat + uint32_t(miniFatSectors);
  uint32_t firstStream = firstMiniStream + uint32_t(miniStreamSectors);

  std::vector<uint32_t> fat(size_t(fatSectors) * kIdsPerSector, kFreeSect);
  auto chain = [&](uint32_t first, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) fat[size_t(first + i)] = i + 1 < count ? uint32_t(first + i + 1) : kEndOfChain;
  };
  for (uint32_t i = 0; i < fatSectors; ++i) fat[i] = kFatSect;
  for (uint32_t i = 0; i < difatSectors; ++i) fat[firstDifat + i] = kDifSect;
  chain(firstDir, dirSectors);
  chain(firstMiniFat, miniFatSectors);
  chain(firstMiniStream, miniStreamSectors);
  for (auto& e : entries) {
    const Node* n = e.node;
    if (n->type == ElementType::Stream && n->size >= CompoundFile::kMiniStreamCutoff) {
      e.start += firstStream;
      chain(e.start, DivUp(n->size, kSectorSize));
    }
  }
  entries[0].start = miniSectors ? firstMiniStream : kEndOfChain;

  // Header.
  uint8_t h[kHeaderSize] = {};
  memcpy(h, kSignature, sizeof kSignature);
  Put16(h + 24, 0x003E);
  Put16(h + 26, 3);
  Put16(h + 28, 0xFFFE);
  Put16(h + 30, 9);
  Put16(h + 32, 6);
  Put32(h + 44, uint32_t(fatSectors));
  Put32(h + 48, firstDir);
  Put32(h + 56, CompoundFile::kMiniStreamCutoff);
  Put32(h + 60, miniFatSectors ? firstMiniFat : kEndOfChain);
  Put32(h + 64, uint32_t(miniFatSectors));
  Put32(h + 68, difatSectors ? firstDifat : kEndOfChain);
  Put32(h + 72, uint32_t(difatSectors));
  for (uint32_t i = 0; i < kHeaderDifatCount; ++i) Put32(h + 76 + 4 * i, i < fatSectors ? i : kFreeSect);
  sink.Write(h, sizeof h);

  uint8_t sec[kSectorSize];
  auto putIds = [&](const std::vector<uint32_t>& ids) {
    for (size_t i = 0; i < ids.size(); i += kIdsPerSector) {
      for (uint32_t j = 0; j < kIdsPerSector; ++j) Put32(sec + 4 * j, i + j < ids.size() ? ids[i + j] : kFreeSect);
      sink.Write(sec, sizeof sec);
    }
  };
  putIds(fat);

  // DIFAT sectors: the FAT sectors after the first 109.
  for (uint32_t d = 0; d < difatSectors; ++d) {
    for (uint32_t j = 0; j < kDifatIdsPerSector; ++j) {
      uint64_t f = kHeaderDifatCount + uint64_t(d) * kDifatIdsPerSector + j;
      Put32(sec + 4 * j, f < fatSectors ? uint32_t(f) : kFreeSect);
    }
    Put32(sec + 4 * kDifatIdsPerSector, d + 1 < difatSectors ? firstDifat + d + 1 : kEndOfChain);
    sink.Write(sec, sizeof sec);
  }

  // Directory.
  for (size_t i = 0; i < dirSectors * kEntriesPerSector; ++i) {
    uint8_t e[kEntrySize] = {};
    if (i >= entries.size()) {
      Put32(e + 68, kNoStream);
      Put32(e + 72, kNoStream);
      Put32(e + 76, kNoStream);
      sink.Write(e, sizeof e);
      continue;
    }
    const OutEntry& o = entries[i];
    const Node* n = o.node;
    std::u16string name = n->isRoot ? u"Root Entry" : n->name;
    for (size_t k = 0; k < name.size(); ++k) Put16(e + 2 * k, name[k]);
    Put16(e + 64, uint16_t((name.size() + 1) * 2));
    e[66] = n->isRoot ? kTypeRoot : n->type == ElementType::Storage ? kTypeStorage : kTypeStream;
    e[67] = n->isRoot ? kBlack : o.color;
    Put32(e + 68, o.left);
    Put32(e + 72, o.right);
    Put32(e + 76, n->type == ElementType::Storage ? o.child : kNoStream);
    if (n->type == ElementType::Storage) memcpy(e + 80, n->clsid, sizeof n->clsid);
    Put32(e + 96, n->stateBits);
    if (!n->isRoot) Put64(e + 100, n->created);
    Put64(e + 108, n->modified);
    if (n->isRoot) {
      Put32(e + 116, o.start);
      Put64(e + 120, miniStreamBytes);
    } else if (n->type == ElementType::Stream) {
      Put32(e + 116, n->size ? o.start : kEndOfChain);
      Put64(e + 120, n->size);
    }
    sink.Write(e, sizeof e);
  }

  // Mini FAT: each small stream's mini sectors in a row.
  if (miniSectors) {
    std::vector<uint32_t> miniFat(static_cast<size_t>(miniSectors), kFreeSect);
    for (const auto& e : entries) {
      const Node* n = e.node;
      if (n->type != ElementType::Stream || n->size == 0 || n->size >= CompoundFile::kMiniStreamCutoff) continue;
      uint64_t count = DivUp(n->size, kMiniSectorSize);
      for (uint64_t i = 0; i < count; ++i) miniFat[size_t(e.start + i)] = i + 1 < count ? uint32_t(e.start + i + 1) : kEndOfChain;
    }
    putIds(miniFat);
  }

  // Mini stream, then the big streams, each padded to its sector size.
  auto content = [&](const Node& n, uint32_t unit) {
    if (!n.data && !source) Fail(Kind::Damaged, "stream content missing");
    uint64_t written = 0;
    ReadContent(n, *source, miniStream, [&](const uint8_t* p, size_t c) {
      sink.Write(p, c);
      written += c;
    });
    if (written != n.size) Fail(Kind::Damaged, "a stream changed its size");
    sink.Zeros(size_t(DivUp(n.size, unit) * unit - n.size));
  };
  for (const auto& e : entries) {
    const Node* n = e.node;
    if (n->type == ElementType::Stream && n->size > 0 && n->size < CompoundFile::kMiniStreamCutoff) content(*n, kMiniSectorSize);
  }
  sink.Zeros(size_t(miniStreamSectors * kSectorSize - miniStreamBytes));
  for (const auto& e : entries) {
    const Node* n = e.node;
    if (n->type == ElementType::Stream && n->size >= CompoundFile::kMiniStreamCutoff) content(*n, kSectorSize);
  }
}

// The descriptor of `path`, opened and locked, still the file that has that name.
int OpenLocked(const std::string& path, int flags, mode_t mode, bool exclusive) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Non-blocking, so that a named pipe in its place cannot hang us.
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) FailErrno(errno, "cannot open", path);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      Fail(Kind::NotCompoundFile, "not a compound file (not a regular file): \"" + path + "\"");
    }
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) Fail(Kind::SharingViolation, "the file is in use: \"" + path + "\"");
      FailErrno(err, "cannot lock", path);
    }
    // A writer may have renamed a new version into place meanwhile.
    struct stat now;
    if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) return fd;
    close(fd);
  }
  Fail(Kind::SharingViolation, "the file keeps changing: \"" + path + "\"");
}

// Writes a file beside `target` and renames it into place. The new file's
// descriptor comes back locked exclusively, or -1 when `keep` is false. The new
// file takes the mode and owner of `like` (the file it replaces); without one,
// what a plain create gives.
int WriteFileReplacing(const std::string& target, const struct stat* like, bool keep,
                       const std::function<void(Sink&)>& write) {
  static std::atomic<uint32_t> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%x%x%x", unsigned(getpid()), unsigned(++counter), unsigned(time(nullptr) & 0xFFF));
    tmp = FolderOf(target) + "/." + BaseOf(target) + suffix;
    fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) FailErrno(errno, "cannot create a file beside", target);
  }
  try {
    if (like) {
      fchmod(fd, like->st_mode & 07777);
      if (like->st_uid != geteuid() || like->st_gid != getegid()) (void)!fchown(fd, like->st_uid, like->st_gid);
    }
    if (keep) flock(fd, LOCK_EX | LOCK_NB);
    FdSink sink(fd);
    write(sink);
    sink.Flush();
    if (fsync(fd) != 0) FailErrno(errno, "cannot write", target);
    if (rename(tmp.c_str(), target.c_str()) != 0) FailErrno(errno, "cannot replace", target);
  } catch (...) {
    close(fd);
    unlink(tmp.c_str());
    throw;
  }
  int dir = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  if (!keep) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// --- CompoundFile ------------------------------------------------------------------

CompoundFile::CompoundFile() = default;

CompoundFile::~CompoundFile() {
  try {
    if (!closed_ && modified_ && !readOnly_) Commit();
  } catch (...) {
    ReportSwallowedError("CompoundFile(" + path_ + ").~CompoundFile(Commit)");
  }
}

void CompoundFile::Load(std::unique_ptr<Source> source) {
  Parsed parsed = Parser(*source).Run();
  root_ = std::move(parsed.root);
  miniStreamSectors_ = std::move(parsed.miniStream);
  source_ = std::move(source);
}

std::unique_ptr<CompoundFile> CompoundFile::Create(const std::string& path) {
  int fd = OpenLocked(path, O_RDWR | O_CREAT, 0666, true);
  struct stat st;
  fstat(fd, &st);
  if (st.st_size > 0) {
    close(fd);
    Fail(Kind::FileExists, "the file already exists: \"" + path + "\"");
  }
  std::unique_ptr<CompoundFile> cf(new CompoundFile());
  cf->path_ = path;
  cf->target_ = ResolvedPath(path);
  cf->source_ = std::make_unique<FileSource>(fd, 0);
  cf->root_ = std::make_unique<Node>();
  cf->root_->isRoot = true;
  cf->root_->type = ElementType::Storage;
  cf->modified_ = true;
  cf->Commit();
  return cf;
}

std::unique_ptr<CompoundFile> CompoundFile::Open(const std::string& path, bool readOnly) {
  int fd = OpenLocked(path, readOnly ? O_RDONLY : O_RDWR, 0, !readOnly);
  struct stat st;
  fstat(fd, &st);
  std::unique_ptr<CompoundFile> cf(new CompoundFile());
  cf->path_ = path;
  cf->target_ = ResolvedPath(path);
  cf->readOnly_ = readOnly;
  auto source = std::make_unique<FileSource>(fd, uint64_t(st.st_size));
  if (st.st_size == 0) Fail(Kind::NotCompoundFile, "not a compound file (empty): \"" + path + "\"");
  try {
    cf->Load(std::move(source));
  } catch (const CompoundFileError& e) {
    throw CompoundFileError(e.Kind(), std::string(e.what()) + ": \"" + path + "\"");
  }
  return cf;
}

std::unique_ptr<CompoundFile> CompoundFile::OpenMemory(std::string bytes) {
  std::unique_ptr<CompoundFile> cf(new CompoundFile());
  cf->Load(std::make_unique<MemorySource>(std::move(bytes)));
  return cf;
}

std::unique_ptr<CompoundFile> CompoundFile::CreateInMemory() {
  std::unique_ptr<CompoundFile> cf(new CompoundFile());
  cf->root_ = std::make_unique<Node>();
  cf->root_->isRoot = true;
  cf->root_->type = ElementType::Storage;
  cf->source_ = std::make_unique<MemorySource>(std::string());
  cf->modified_ = true;
  cf->Commit();
  return cf;
}

void CompoundFile::CheckOpen() const {
  if (closed_) Fail(Kind::Io, "the compound file is closed");
}

void CompoundFile::CheckWritable() const {
  CheckOpen();
  if (readOnly_) Fail(Kind::ReadOnly, "the compound file is open read-only: \"" + path_ + "\"");
}

std::vector<std::string> CompoundFile::ElementNames() const {
  CheckOpen();
  std::vector<std::string> names;
  for (const auto& c : root_->children) names.push_back(Utf16ToUtf8(c->name));
  return names;
}

std::vector<ElementInfo> CompoundFile::Elements() const {
  CheckOpen();
  std::vector<ElementInfo> out;
  for (const auto& c : root_->children) out.push_back(ElementInfo{Utf16ToUtf8(c->name), c->type, c->size});
  return out;
}

std::optional<ElementType> CompoundFile::ElementTypeOf(std::string_view name) const {
  CheckOpen();
  const Node* n = FindChild(*root_, name);
  if (!n) return std::nullopt;
  return n->type;
}

bool CompoundFile::StreamExists(std::string_view name) const {
  return ElementTypeOf(name) == ElementType::Stream;
}

uint64_t CompoundFile::StreamSize(std::string_view name) const {
  CheckOpen();
  const Node* n = FindChild(*root_, name);
  if (!n || n->type != ElementType::Stream) Fail(Kind::NoSuchElement, "no stream \"" + std::string(name) + "\"");
  return n->size;
}

std::string CompoundFile::ReadStream(std::string_view name) const {
  CheckOpen();
  const Node* n = FindChild(*root_, name);
  if (!n || n->type != ElementType::Stream) Fail(Kind::NoSuchElement, "no stream \"" + std::string(name) + "\"");
  return ReadWhole(*n, source_.get(), miniStreamSectors_);
}

void CompoundFile::WriteStream(std::string_view name, std::string_view data) {
  CheckWritable();
  auto u = StorableName(name);
  if (!u) Fail(Kind::InvalidName, "cannot store an element named \"" + std::string(name) + "\"");
  if (data.size() > kMaxStreamSize) Fail(Kind::TooLarge, "stream \"" + std::string(name) + "\" is too large");
  size_t index;
  if (FindChild(*root_, *u, &index)) root_->children.erase(root_->children.begin() + ptrdiff_t(index));
  auto node = std::make_unique<Node>();
  node->name = *u;
  node->type = ElementType::Stream;
  node->size = data.size();
  node->data = std::make_shared<const std::string>(data);
  InsertChild(*root_, std::move(node));
  modified_ = true;
}

bool CompoundFile::DeleteElement(std::string_view name) {
  CheckWritable();
  size_t index;
  if (!FindChild(*root_, name, &index)) return false;
  root_->children.erase(root_->children.begin() + ptrdiff_t(index));
  modified_ = true;
  return true;
}

uint32_t CompoundFile::StateBits() const {
  CheckOpen();
  return root_->stateBits;
}

void CompoundFile::SetStateBits(uint32_t bits, uint32_t mask) {
  CheckWritable();
  uint32_t value = (root_->stateBits & ~mask) | (bits & mask);
  if (value == root_->stateBits) return;
  root_->stateBits = value;
  modified_ = true;
}

void CompoundFile::Commit() {
  CheckOpen();
  if (!modified_) return;
  if (readOnly_) Fail(Kind::ReadOnly, "the compound file is open read-only: \"" + path_ + "\"");
  if (path_.empty()) {
    std::string bytes;
    StringSink sink(bytes);
    WriteImage(*root_, source_.get(), miniStreamSectors_, sink);
    Load(std::make_unique<MemorySource>(std::move(bytes)));
  } else {
    struct stat st;
    bool haveOld = fstat(source_->Fd(), &st) == 0;
    int fd = WriteFileReplacing(target_, haveOld ? &st : nullptr, true,
                                [&](Sink& sink) { WriteImage(*root_, source_.get(), miniStreamSectors_, sink); });
    struct stat now;
    fstat(fd, &now);
    // The old descriptor (and its lock) goes with the old source.
    Load(std::make_unique<FileSource>(fd, uint64_t(now.st_size)));
  }
  modified_ = false;
}

void CompoundFile::Close() {
  if (closed_) return;
  Commit();
  closed_ = true;
  source_.reset();
  root_.reset();
  miniStreamSectors_.clear();
}

void CompoundFile::CopyTo(CompoundFile& dest) const {
  CheckOpen();
  dest.CheckWritable();
  if (&dest == this) return;
  for (const auto& c : root_->children) {
    auto copy = Detach(*c, source_.get(), miniStreamSectors_);
    size_t index;
    if (FindChild(*dest.root_, copy->name, &index)) dest.root_->children.erase(dest.root_->children.begin() + ptrdiff_t(index));
    InsertChild(*dest.root_, std::move(copy));
  }
  dest.root_->stateBits = root_->stateBits;
  memcpy(dest.root_->clsid, root_->clsid, sizeof root_->clsid);
  dest.modified_ = true;
}

void CompoundFile::CopyTo(const std::string& path) const {
  CheckOpen();
  std::string target = ResolvedPath(path);
  // Our own file stays ours (and locked) until Commit.
  if (!target_.empty() && target == target_) Fail(Kind::Io, "cannot copy a compound file onto itself: \"" + path + "\"");
  struct stat st;
  bool exists = stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  WriteFileReplacing(target, exists ? &st : nullptr, false,
                     [&](Sink& sink) { WriteImage(*root_, source_.get(), miniStreamSectors_, sink); });
}

std::string CompoundFile::ToBytes() const {
  CheckOpen();
  std::string bytes;
  StringSink sink(bytes);
  WriteImage(*root_, source_.get(), miniStreamSectors_, sink);
  return bytes;
}

}  // namespace ferlo::platform
