/*
 * Lays a node tree out as a version 3 compound file and puts such a file in place of an existing
 * one. The layout is computed completely before the first byte goes out, because the header and
 * FAT come first yet depend on the sizes of what follows. The sink is written front to back, so
 * the order of the writes must match the sector numbers handed out earlier. Replacing works
 * through a temporary file that is renamed over the target once its data has been synced.
 */
#include "platform/compound_file_format.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

namespace ferlo::platform::cfb {

namespace {

// --- sinks -------------------------------------------------------------------------

class FdSink final : public Sink {
 public:
  // The descriptor is borrowed and not closed here. Nothing is flushed on destruction, so the user
  // must call Flush at the end or lose the buffered tail.
  explicit FdSink(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  void Write(const void* data, size_t count) override {
    auto* p = static_cast<const char*>(data);
    // Flushing first keeps the bytes in order. With 60000 bytes waiting, a write of 10000 would
    // pass 65536, so the old bytes go out before the new ones are buffered. A block of 65536 or
    // more skips the buffer, which is empty by then.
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
      // A file size limit is reported as TooLarge rather than as a general write error.
      if (n < 0) Fail(errno == EFBIG ? Kind::TooLarge : Kind::Io, std::string("cannot write the compound file: ") + strerror(errno));
      p += n;
      count -= size_t(n);
    }
  }
  int fd_;
  std::string buffer_;
};


// --- writing a file --------------------------------------------------------------

struct OutEntry {
  // Borrowed from the caller's tree. The position of an OutEntry in its vector is its directory
  // id, so the order must not change once links are set.
  const Node* node;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint8_t color = kBlack;
  // For a small stream this is its first mini sector; for a large one it is relative to the stream
  // area until firstStream is known.
  uint32_t start = kEndOfChain;
};

// A balanced tree over ids [first, first + n) in order: the middle at the top,
// every level full but the last, whose nodes are red when it is not full, so
// every path holds the same number of black nodes and no red node has a red child.
uint32_t BuildTree(std::vector<OutEntry>& entries, uint32_t first, uint32_t lo, uint32_t hi, int depth, int redDepth) {
  if (lo >= hi) return kNoStream;
  // Four ids split as two to the left, the middle, and one to the right, so sizes on the two sides
  // differ by at most one.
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
  // For n = 6 the loop stops at height 2; a full tree of that height holds 7, so level 2 is
  // incomplete and coloured red. For n = 7 the tree is full, and -1 matches no depth, leaving
  // every node black.
  int height = 0;  // depth of the deepest level
  while ((uint64_t(2) << height) <= n) ++height;
  bool full = (uint64_t(2) << height) - 1 == n;
  return BuildTree(entries, first, 0, n, 0, full ? -1 : height);
}

}  // namespace

void WriteImage(const Node& root, const Source* source, const std::vector<uint32_t>& miniStream, Sink& sink) {
  // Directory ids: the root, then each storage's elements together, in order.
  std::vector<OutEntry> entries;
  entries.push_back(OutEntry{&root});
  // The vector grows while it is walked, hence the index instead of iterators. A root holding
  // storage A and stream B, with C inside A, yields ids 0, 1, 2 and 3 in the order root, A, B, C.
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
      // Starts are handed out in entry order without gaps. Streams of 100 and 65 bytes take mini
      // sectors 0-1 and 2-3.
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
  // The FAT also has to describe its own sectors and the DIFAT's, so the counts are repeated until
  // they agree. A base of 127 fits one FAT sector (128 ids in all); a base of 128 makes 129, needs
  // two, and settles at 130. The counts only grow, so the loop ends.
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
  // Must come before the layout below, whose 32-bit casts would drop the upper part of a larger
  // number.
  if (total > kMaxRegSect) Fail(Kind::TooLarge, "too much data for a compound file");

  // Layout: FAT, DIFAT, directory, mini FAT, mini stream, streams.
  uint32_t firstDifat = uint32_t(fatSectors);
  // With 1 FAT sector, no DIFAT, 2 directory, 1 mini FAT and 3 mini stream sectors, the directory
  // starts at 1, the mini FAT at 3, the mini stream at 4 and the streams at 7.
  uint32_t firstDir = firstDifat + uint32_t(difatSectors);
  uint32_t firstMiniFat = firstDir + uint32_t(dirSectors);
  uint32_t firstMiniStream = firstMiniFat + uint32_t(miniFatSectors);
  uint32_t firstStream = firstMiniStream + uint32_t(miniStreamSectors);

  std::vector<uint32_t> fat(size_t(fatSectors) * kIdsPerSector, kFreeSect);
  // Links count neighbouring sectors: 3 from sector 5 gives 5 to 6, 6 to 7 and 7 to the end
  // marker. A count of 0 writes nothing.
  auto chain = [&](uint32_t first, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) fat[size_t(first + i)] = i + 1 < count ? uint32_t(first + i + 1) : kEndOfChain;
  };
  // FAT and DIFAT sectors carry a marker instead of a link; they are located through the header's
  // list and the DIFAT.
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
  // The root entry's start field points at the mini stream, which the reader follows as an
  // ordinary sector chain.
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
  // The FAT occupies sectors 0 upwards, so the i-th list item is simply i.
  for (uint32_t i = 0; i < kHeaderDifatCount; ++i) Put32(h + 76 + 4 * i, i < fatSectors ? i : kFreeSect);
  sink.Write(h, sizeof h);

  uint8_t sec[kSectorSize];
  // Pads the last sector with free markers, so a table of any length ends on a sector boundary. It
  // serves both the FAT and the mini FAT.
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
      // The header lists FAT sectors 0 to 108, so the first DIFAT sector begins with 109 and the
      // second, 127 ids later, with 236.
      uint64_t f = kHeaderDifatCount + uint64_t(d) * kDifatIdsPerSector + j;
      Put32(sec + 4 * j, f < fatSectors ? uint32_t(f) : kFreeSect);
    }
    Put32(sec + 4 * kDifatIdsPerSector, d + 1 < difatSectors ? firstDifat + d + 1 : kEndOfChain);
    sink.Write(sec, sizeof sec);
  }

  // Directory.
  for (size_t i = 0; i < dirSectors * kEntriesPerSector; ++i) {
    uint8_t e[kEntrySize] = {};
    // The directory fills whole sectors; the leftover slots are zeroed entries whose links must
    // say kNoStream, as 0 would point at the root.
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
    // A name may have at most 31 units: with its closing zero it fills the 64 bytes before the
    // length field. The zero itself comes from the cleared buffer.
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
      // Counts the padding of each small stream, so it is a multiple of the mini sector size.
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
      // The same size test chose the mini stream when starts were assigned. If the two differed,
      // e.start would be a regular sector number used as an index here.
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
    // The layout was computed from n.size, so one byte more or less would shift all following
    // sectors away from their FAT entries.
    if (written != n.size) Fail(Kind::Damaged, "a stream changed its size");
    // A stream of 100 bytes in 64-byte units is followed by 28 zeros; an exact multiple gets none.
    sink.Zeros(size_t(DivUp(n.size, unit) * unit - n.size));
  };
  // Content must go out in the entry order in which the starts were assigned, small streams first
  // and then the large ones.
  for (const auto& e : entries) {
    const Node* n = e.node;
    if (n->type == ElementType::Stream && n->size > 0 && n->size < CompoundFile::kMiniStreamCutoff) content(*n, kMiniSectorSize);
  }
  // Completes the last regular sector of the mini stream. Four mini sectors make 256 bytes, so 256
  // zeros follow.
  sink.Zeros(size_t(miniStreamSectors * kSectorSize - miniStreamBytes));
  for (const auto& e : entries) {
    const Node* n = e.node;
    if (n->type == ElementType::Stream && n->size >= CompoundFile::kMiniStreamCutoff) content(*n, kSectorSize);
  }
}

// Creates the new file in the target's own folder, because rename replaces atomically within one
// file system. Others therefore see either the old file or the finished new one. With keep set,
// the open descriptor is returned and belongs to the caller; otherwise the result is -1.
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
    // O_EXCL makes a name clash an error instead of reusing a stranger's file. Just that error
    // leads to another try with the next counter value, up to a limit.
    if (fd < 0 && (errno != EEXIST || attempt > 100)) FailErrno(errno, "cannot create a file beside", target);
  }
  try {
    if (like) {
      // Set explicitly, since the mode given to open is reduced by the process's umask.
      fchmod(fd, like->st_mode & 07777);
      // Changing the owner usually takes privileges, so a refusal is ignored and the file keeps
      // the current user.
      if (like->st_uid != geteuid() || like->st_gid != getegid()) (void)!fchown(fd, like->st_uid, like->st_gid);
    }
    // Taken before the rename, so the lock is already in place when the file appears under the
    // target name. It belongs to the open file and survives the rename.
    if (keep) flock(fd, LOCK_EX | LOCK_NB);
    FdSink sink(fd);
    write(sink);
    sink.Flush();
    // The data must reach the disk before the rename; otherwise a crash could leave the target
    // name on an incomplete file.
    if (fsync(fd) != 0) FailErrno(errno, "cannot write", target);
    if (rename(tmp.c_str(), target.c_str()) != 0) FailErrno(errno, "cannot replace", target);
  } catch (...) {
    // Nothing in the try block follows the rename, so on this path tmp still names the unfinished
    // file and the target is as it was.
    close(fd);
    unlink(tmp.c_str());
    throw;
  }
  // Syncing the folder makes the rename itself durable. Failure is ignored, as the new file is
  // already in place.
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

}  // namespace ferlo::platform::cfb
