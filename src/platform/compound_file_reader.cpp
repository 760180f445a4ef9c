/*
 * Turns the bytes of a version 3 compound file into a tree of nodes, and later fetches stream
 * content through that tree. Parsing checks the header, then loads the FAT, the directory and the
 * mini FAT in that order, because each later table is found through an earlier one. The finished
 * nodes hold sector numbers, not content, so reading a stream afterwards needs the same source and
 * the mini stream's sector list. Structural faults end in Fail, and a sector claimed twice counts
 * as one, which keeps chains from looping or overlapping.
 */
#include "platform/compound_file_format.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

namespace ferlo::platform::cfb {

// --- sources: where an opened file's bytes are read from -------------------------

void MemorySource::ReadAt(uint64_t offset, void* buffer, size_t count) const {
  // Written as a subtraction because offset + count could wrap around for huge values; the first
  // test ensures that the subtraction itself cannot go below zero.
  if (offset > bytes_.size() || count > bytes_.size() - offset) Fail(Kind::Damaged, "read outside the compound file");
  memcpy(buffer, bytes_.data() + offset, count);
}

// The source owns its descriptor, so it must not be closed elsewhere while the source lives.
FileSource::~FileSource() { close(fd_); }

void FileSource::ReadAt(uint64_t offset, void* buffer, size_t count) const {
  if (offset > size_ || count > size_ - offset) Fail(Kind::Damaged, "read outside the compound file");
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // pread takes the position as an argument and leaves the descriptor's own position alone. It
    // may deliver fewer bytes than asked, hence the loop.
    ssize_t n = pread(fd_, p, count, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(Kind::Io, std::string("cannot read the compound file: ") + strerror(errno));
    // The range was checked against size_ above, so reaching the end here means the file is now
    // shorter than that.
    if (n == 0) Fail(Kind::Damaged, "the compound file ends early");
    p += n;
    offset += uint64_t(n);
    count -= size_t(n);
  }
}

// --- stream content --------------------------------------------------------------

void ReadContent(const Node& node, const Source& source, const std::vector<uint32_t>& miniStream,
                 const std::function<void(const uint8_t*, size_t)>& out) {
  // Content held in memory takes precedence; source, sectors and miniStream are then not looked
  // at.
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
      // j ends one past the run that starts at i, and a run stops at 256 sectors to bound the
      // buffer. With 512-byte sectors, a stream of 5000 bytes in sectors 7 to 15 and 30 takes two
      // reads: 4608 bytes for the nine neighbours, then the remaining 392 from sector 30.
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
      // A mini sector number is a position in the mini stream, which is itself spread over regular
      // sectors. With sizes 64 and 512, mini sector 19 starts at byte 1216, so it lies in the
      // third sector of miniStream (index 2) at offset 192. Since 512 is a multiple of 64, a mini
      // sector does not straddle two sectors.
      uint32_t sector = miniStream.at(size_t(pos / kSectorSize));
      size_t bytes = size_t(std::min<uint64_t>(left, kMiniSectorSize));
      source.ReadAt(kHeaderSize + uint64_t(sector) * kSectorSize + pos % kSectorSize, mini, bytes);
      out(mini, bytes);
      left -= bytes;
    }
  }
  // The sector list ran out before the recorded size was delivered. By then out has already
  // received the earlier bytes, so a caller must discard them when this throws.
  if (left != 0) Fail(Kind::Damaged, "a stream is shorter than its size");
}

// A null source is accepted when the node holds its data or is empty; otherwise there is nowhere
// to read from and the call fails.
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

// Makes a deep copy that no longer depends on the source. Content already in memory is shared
// through the pointer, which works because the string is const, and other streams are read in
// full. The sector list, inMini and isRoot are not carried over, so the copy's streams are read
// from data alone. Storages recurse into their children.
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

namespace {

// Holds the tables for a single parse. Run fills them in dependency order: Chain needs fat_,
// MiniChain needs miniFat_ and miniSectorCount_, and the tree walk needs dir_.
class Parser {
 public:
  explicit Parser(const Source& source) : src_(source), fileSize_(source.Size()) {}

  Parsed Run() {
    uint8_t h[kHeaderSize];
    // The signature is tested before the minimum size, so a short file of another kind is reported
    // as not a compound file, while one with the right signature but too few bytes is reported as
    // damaged.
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
    // fullSectors_ counts complete sectors and sectorCount_ also counts a cut-off one at the end:
    // 1300 bytes after the header give 2 and 3. Both are capped so that valid ids stop at
    // kMaxRegSect, above which the values are markers.
    fullSectors_ = std::min<uint64_t>(body / kSectorSize, uint64_t(kMaxRegSect) + 1);
    sectorCount_ = std::min<uint64_t>(DivUp(body, kSectorSize), uint64_t(kMaxRegSect) + 1);
    used_.assign(size_t(sectorCount_), false);

    uint32_t numFat = Get32(h + 44);
    uint32_t firstDir = Get32(h + 48);
    uint32_t firstMiniFat = Get32(h + 60);
    uint32_t firstDifat = Get32(h + 68);
    // Checked before the tables are sized from numFat, so a wrong count cannot demand more memory
    // than the file's own length justifies.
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
      // The header's FAT count ends this walk, not an end marker. The link in the last DIFAT
      // sector is read but not followed.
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
    // The tables are joined in list order, so the link of sector s can be looked up as fat_[s].
    // Sector 300, for example, comes from fatSectors[2], slot 44, as 300 = 2 * 128 + 44.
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
    // Keeps entry ids below kNoStream, which marks a missing link.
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
    // The smaller of the two counts keeps both uses of a mini sector number in range: its link in
    // miniFat_ and its 64 bytes in the mini stream.
    miniSectorCount_ = std::min<uint64_t>(miniSize / kMiniSectorSize, miniFat_.size());
    miniUsed_.assign(size_t(miniSectorCount_), false);

    // The tree: each storage's elements in order, every entry reached once.
    out.root = std::make_unique<Node>();
    out.root->isRoot = true;
    out.root->type = ElementType::Storage;
    ReadCommon(rootEntry, *out.root);
    seen_.assign(entryCount_, false);
    // The root is not an element of any storage, so a link back to entry 0 must count as reached
    // twice.
    seen_[0] = true;
    struct Pending {
      Node* parent;
      uint32_t top;
      int depth;
    };
    std::vector<Pending> storages{{out.root.get(), Get32(rootEntry + 76), 0}};
    while (!storages.empty()) {
      // The fields are copied out before the pop, which destroys the element they came from.
      auto [parent, top, depth] = storages.back();
      storages.pop_back();
      std::unordered_set<std::u16string> names;
      // Walks the sibling tree in order with an explicit stack, so a long one-sided tree cannot
      // exhaust the call stack. Left links sit at offset 68, right links at 72. For a top entry 2
      // with left 1 and right 3, the children are appended as 1, 2, 3.
      std::vector<uint32_t> stack;
      uint32_t cur = top;
      while (cur != kNoStream || !stack.empty()) {
        while (cur != kNoStream) {
          if (cur >= entryCount_) Fail(Kind::Damaged, "damaged compound file: a directory entry points outside the directory");
          // Shared by all storages, so an entry linked from two places is refused as well as a
          // cycle within one tree.
          if (seen_[cur]) Fail(Kind::Damaged, "damaged compound file: a directory entry is reached twice");
          seen_[cur] = true;
          stack.push_back(cur);
          cur = Get32(Entry(cur) + 68);
        }
        cur = stack.back();
        stack.pop_back();
        const uint8_t* e = Entry(cur);
        auto node = ReadElement(e);
        // Names are compared in their UpperName form and within one storage; the same name may
        // occur again in another.
        if (!names.insert(UpperName(node->name)).second)
          Fail(Kind::Damaged, "damaged compound file: two elements of the same name");
        if (node->type == ElementType::Storage) {
          // The element tree is walked recursively elsewhere (copies, clean-up).
          if (depth + 1 > kMaxStorageDepth) Fail(Kind::Unsupported, "unsupported compound file: storages nested too deeply");
          // The raw pointer stays good after the move below, because moving a unique_ptr does not
          // move the node it owns.
          storages.push_back({node.get(), Get32(e + 76), depth + 1});
        }
        parent->children.push_back(std::move(node));
        cur = Get32(e + 72);
      }
    }
    return out;
  }

 private:
  // As a count for Chain, this means the length is unknown and the end marker decides.
  static constexpr uint64_t kUntilEnd = UINT64_MAX;

  const uint8_t* Entry(uint32_t id) const { return dir_.data() + size_t(id) * kEntrySize; }

  // Marks a sector as in use; a sector outside the file or used twice is damage
  // (which also stops every cycle).
  void Claim(uint32_t s, bool whole) {
    // whole is set for tables, which are read a full sector at a time. Stream sectors may include
    // the cut-off last one, and StreamChain then checks how much of it is needed.
    if (s >= sectorCount_ || (whole && s >= fullSectors_)) Fail(Kind::Damaged, "damaged compound file: a sector lies outside the file");
    if (used_[s]) Fail(Kind::Damaged, "damaged compound file: a sector is used twice");
    used_[s] = true;
  }

  void ReadSector(uint32_t s, uint8_t* out) const { src_.ReadAt(kHeaderSize + uint64_t(s) * kSectorSize, out, kSectorSize); }

  // With a fixed count the walk stops after that many sectors without looking at the link that
  // follows, and an end marker met earlier fails because it lies above kMaxRegSect. With kUntilEnd
  // the marker ends the walk, and a start equal to it gives an empty list.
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
    // size must not be 0, since back() and size() - 1 below need at least one sector; both callers
    // ensure this. For 5000 bytes the chain has 10 sectors and the last must supply 5000 - 9 * 512
    // = 392 bytes.
    std::vector<uint32_t> chain = Chain(start, DivUp(size, kSectorSize), false);
    for (size_t i = 0; i + 1 < chain.size(); ++i)
      if (chain[i] >= fullSectors_) Fail(Kind::Damaged, "damaged compound file: a stream runs past the end of the file");
    uint64_t lastBytes = size - uint64_t(chain.size() - 1) * kSectorSize;
    if (kHeaderSize + uint64_t(chain.back()) * kSectorSize + lastBytes > fileSize_)
      Fail(Kind::Damaged, "damaged compound file: a stream runs past the end of the file");
    return chain;
  }

  // The size fixes the number of links followed. A chain that ends too soon hits the range test,
  // as the end marker is far above any mini sector count.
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
    // The length is in bytes and includes the closing zero, so 4 means one character and 64 means
    // 31. A three-letter name has length 8, giving units = 8 / 2 - 1 = 3.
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
    // An empty stream owns no sectors, so its start field is not examined.
    if (node->size == 0) return node;
    uint32_t start = Get32(e + 116);
    // The size alone decides where the content lives; no flag in the entry says so.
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
  // One flag per sector for the FAT, the directory and the streams together, so an overlap between
  // different structures is caught too.
  std::vector<bool> used_;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> miniFat_;
  uint64_t miniSectorCount_ = 0;
  std::vector<bool> miniUsed_;
  // Entry returns pointers into this buffer, so it must not be resized once the tree walk has
  // begun.
  std::vector<uint8_t> dir_;
  uint32_t entryCount_ = 0;
  std::vector<bool> seen_;
};

}  // namespace

// Stream bytes are not loaded here. The source has to stay available for as long as content is
// read through the returned nodes.
Parsed ParseFile(const Source& source) { return Parser(source).Run(); }

}  // namespace ferlo::platform::cfb
