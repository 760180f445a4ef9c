// Compound files (structured storage): our own reader and writer of the
// published format, version 3 with 512-byte sectors, a FAT (with DIFAT for big
// files), the mini stream for streams below 4096 bytes and the red-black tree of
// directory entries.
//
// What the settings objects need: named streams at the root, replacing and
// deleting elements, the root's element names in the storage's order, stream
// sizes, the root's state bits, and copying a whole root storage. Sub-storages
// found in a file are kept (enumerated, deleted, copied) but not opened.
//
// A file is read and checked in full when it is opened; a damaged or foreign
// file is refused with a CompoundFileError and never written. Changes are held
// in memory until Commit (or destruction, or Close), which writes a fresh,
// compacted file beside the old one and renames it into place, so the file on
// disk is always either the old or the new version. An open file holds an
// exclusive advisory lock (shared when read-only), as the storage's
// exclusive-access open did; a second open answers SharingViolation.
//
// Limits: version 4 files (4096-byte sectors) are refused as Unsupported;
// a stream holds at most 2 GiB, as version 3 allows.
//
// Names are UTF-8 here and UTF-16 in the file, at most 31 UTF-16 units, without
// '/', '\', ':' or '!'. They compare without regard to letter case.
// A CompoundFile is not thread-safe; its owner serialises access.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ferlo::platform {

enum class CompoundFileErrorKind {
  NotFound,           // no such file (or folder, when creating)
  FileExists,         // Create: a non-empty file is already there
  AccessDenied,       // the file or its folder may not be read or written
  SharingViolation,   // another open holds the file
  NotCompoundFile,    // wrong signature, empty file, not a regular file
  Damaged,            // a compound-file signature, but the structure does not hold
  Unsupported,        // a valid file of a form we do not read (version 4)
  InvalidName,        // an element name that cannot be stored
  NoSuchElement,      // no stream of that name
  TooLarge,           // beyond what version 3 can hold
  ReadOnly,           // a change on a file opened read-only
  Io                  // reading or writing failed
};

class CompoundFileError : public std::runtime_error {
 public:
  CompoundFileError(CompoundFileErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  CompoundFileErrorKind Kind() const noexcept { return kind_; }

 private:
  CompoundFileErrorKind kind_;
};

enum class ElementType { Storage, Stream };

struct ElementInfo {
  std::string Name;
  ElementType Type = ElementType::Stream;
  uint64_t Size = 0;  // bytes of a stream; 0 for a storage
};

class CompoundFile {
 public:
  static constexpr uint32_t kMiniStreamCutoff = 4096;
  static constexpr size_t kMaxNameLength = 31;             // UTF-16 units
  static constexpr uint64_t kMaxStreamSize = 0x80000000u;  // version 3 limit

  // A new, empty compound file at `path`, locked at once and written by the
  // first Commit (Close and destruction commit too); until then the file is
  // empty. An empty file of that name is taken over; a non-empty one is left
  // alone (FileExists). The folder must exist.
  static std::unique_ptr<CompoundFile> Create(const std::string& path);
  // An existing file, checked in full. Read-only opens refuse every change.
  static std::unique_ptr<CompoundFile> Open(const std::string& path, bool readOnly = false);
  // The same over bytes in memory (parsers, tests); Commit rebuilds the bytes.
  static std::unique_ptr<CompoundFile> OpenMemory(std::string bytes);
  static std::unique_ptr<CompoundFile> CreateInMemory();

  // Commits pending changes, swallowing errors; call Commit or Close to see them.
  ~CompoundFile();
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  const std::string& Path() const { return path_; }
  bool IsReadOnly() const { return readOnly_; }
  bool Modified() const { return modified_; }

  // The root's elements in the storage's order (the directory tree in order).
  std::vector<std::string> ElementNames() const;
  std::vector<ElementInfo> Elements() const;
  // The type of the root element `name`, or none.
  std::optional<ElementType> ElementTypeOf(std::string_view name) const;
  bool StreamExists(std::string_view name) const;
  // NoSuchElement when there is no stream of that name.
  uint64_t StreamSize(std::string_view name) const;
  std::string ReadStream(std::string_view name) const;
  // Creates the stream or replaces the element of that name, whatever it was.
  void WriteStream(std::string_view name, std::string_view data);
  // False when there is no element of that name.
  bool DeleteElement(std::string_view name);

  uint32_t StateBits() const;
  // Changes the bits selected by `mask` to those of `bits`.
  void SetStateBits(uint32_t bits, uint32_t mask = 0xFFFFFFFFu);

  // Writes pending changes. Nothing happens when there are none.
  void Commit();
  // Commit, then let go of the file and its lock. Only the destructor may follow.
  void Close();

  // Copies every root element (with sub-storages), the state bits and the class
  // id into `dest`, replacing elements of the same names there.
  void CopyTo(CompoundFile& dest) const;
  // Writes the current content as a fresh file at `path`, replacing whatever
  // is there in one step.
  void CopyTo(const std::string& path) const;
  // The bytes of the current content as a file, compacted.
  std::string ToBytes() const;

  struct Node;
  struct Source;

 private:
  CompoundFile();
  void Load(std::unique_ptr<Source> source);
  void CheckWritable() const;
  void CheckOpen() const;

  std::string path_;    // as given; empty in memory
  std::string target_;  // the file renames go to (symbolic links resolved)
  bool readOnly_ = false;
  bool modified_ = false;
  bool closed_ = false;
  std::unique_ptr<Source> source_;
  std::unique_ptr<Node> root_;
  std::vector<uint32_t> miniStreamSectors_;  // the mini stream's sectors in source_
};

}  // namespace ferlo::platform
