/*
 * Keeps a compound file as an in-memory tree of named elements plus the source its unread content
 * still lies in, and turns the two into a fresh image on demand. Opening locks the file, parses it
 * and fills root_, source_ and miniStreamSectors_ together, since stream nodes may refer to
 * sectors of exactly that source. Edits touch only the tree and set modified_. Commit writes the
 * image from tree and old source, then loads the result as the new state. Errors leave as
 * CompoundFileError, except from the destructor, which reports and swallows them.
 */
#include "platform/compound_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/compound_file_format.h"
#include "platform/hooks.h"

namespace ferlo::platform {

namespace cfb {

// --- errors from the system ----------------------------------------------------

[[noreturn]] void FailErrno(int err, const std::string& what, const std::string& path) {
  std::string text = what + " \"" + path + "\": " + strerror(err);
  switch (err) {
    // The groups need no break: Fail is noreturn and throws, so no case runs into the next.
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

// "a.dat" gives ".", "/a.dat" gives "/", and "/x/a.dat" gives "/x".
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

// realpath fails when the file does not exist yet, for instance as the target of a copy; the path
// then stays as given.
std::string ResolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}


}  // namespace cfb

using namespace cfb;

namespace {

// The node stays owned by the parent, so the pointer dies when that child is erased. index is set
// only on a hit.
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
  // A name that cannot be converted, is empty or exceeds 31 units counts as not found rather than
  // as an error. Characters that StorableName refuses are let through here, so an element a file
  // already holds under such a name can still be found and deleted.
  if (!Utf8ToUtf16(name, u) || u.empty() || u.size() > CompoundFile::kMaxNameLength) return nullptr;
  return FindChild(parent, u, index);
}

// Where a new element goes: before the first that sorts after it.
void InsertChild(Node& parent, std::unique_ptr<Node> child) {
  // Length decides before letters, so "b" goes before "aa". Callers erase an element of an equal
  // name first; the insertion itself does not look for duplicates.
  size_t at = 0;
  while (at < parent.children.size() && CompareNames(parent.children[at]->name, child->name) < 0) ++at;
  parent.children.insert(parent.children.begin() + ptrdiff_t(at), std::move(child));
}

// The descriptor of `path`, opened and locked, still the file that has that name.
int OpenLocked(const std::string& path, int flags, mode_t mode, bool exclusive) {
  // Each round opens the name afresh, because a commit elsewhere replaces the file by renaming.
  // Eight lost races in a row end as a SharingViolation.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Non-blocking, so that a named pipe in its place cannot hang us.
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) FailErrno(errno, "cannot open", path);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      Fail(Kind::NotCompoundFile, "not a compound file (not a regular file): \"" + path + "\"");
    }
    // LOCK_NB makes a held lock fail at once instead of waiting for its owner.
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) Fail(Kind::SharingViolation, "the file is in use: \"" + path + "\"");
      FailErrno(err, "cannot lock", path);
    }
    // A writer may have renamed a new version into place meanwhile.
    struct stat now;
    // The lock belongs to the opened file, not to its name. If device or inode differ, we have
    // locked a version that no longer bears the name, so it is closed, which drops the lock, and
    // the next round tries the new one.
    if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) return fd;
    close(fd);
  }
  Fail(Kind::SharingViolation, "the file keeps changing: \"" + path + "\"");
}

}  // namespace

// --- CompoundFile ------------------------------------------------------------------

CompoundFile::CompoundFile() = default;

CompoundFile::~CompoundFile() {
  try {
    // closed_ is still false when an earlier Close failed in its Commit, so the pending changes
    // get one more try here.
    if (!closed_ && modified_ && !readOnly_) Commit();
  } catch (...) {
    ReportSwallowedError("CompoundFile(" + path_ + ").~CompoundFile(Commit)");
  }
}

// Parsing comes before any member is touched: if it throws, the tree and source from before stay
// usable. Replacing source_ destroys the old one, and with it any descriptor it owns.
void CompoundFile::Load(std::unique_ptr<Source> source) {
  Parsed parsed = ParseFile(*source);
  root_ = std::move(parsed.root);
  miniStreamSectors_ = std::move(parsed.miniStream);
  source_ = std::move(source);
}

std::unique_ptr<CompoundFile> CompoundFile::Create(const std::string& path) {
  // There is no O_TRUNC, so a file with content survives untouched until the size check, made
  // under the lock, refuses it.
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
  // From here the source owns the descriptor and closes it.
  cf->source_ = std::make_unique<FileSource>(fd, 0);
  cf->root_ = std::make_unique<Node>();
  cf->root_->isRoot = true;
  cf->root_->type = ElementType::Storage;
  // Written by the first commit (at the latest on close), not here: a file
  // that gets streams at once is then written and synced once, not twice.
  // Until then it is empty, which Create takes over and readers take as
  // holding nothing.
  cf->modified_ = true;
  return cf;
}

std::unique_ptr<CompoundFile> CompoundFile::Open(const std::string& path, bool readOnly) {
  // Readers share the lock with each other; a writable open excludes them and other writers.
  int fd = OpenLocked(path, readOnly ? O_RDONLY : O_RDWR, 0, !readOnly);
  struct stat st;
  fstat(fd, &st);
  std::unique_ptr<CompoundFile> cf(new CompoundFile());
  cf->path_ = path;
  cf->target_ = ResolvedPath(path);
  cf->readOnly_ = readOnly;
  // The source takes the descriptor before the checks below, so a throw from them also closes the
  // file and releases the lock.
  auto source = std::make_unique<FileSource>(fd, uint64_t(st.st_size));
  if (st.st_size == 0) Fail(Kind::NotCompoundFile, "not a compound file (empty): \"" + path + "\"");
  try {
    cf->Load(std::move(source));
  } catch (const CompoundFileError& e) {
    // The parser sees only a Source and knows no path, so the path is added here and the error
    // kind kept.
    throw CompoundFileError(e.Kind(), std::string(e.what()) + ": \"" + path + "\"");
  }
  return cf;
}

// path_ stays empty, which is what sends Commit down its in-memory branch.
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
  // Commit returns early without this flag. Committing at once gives source_ a complete image of
  // an empty root instead of no bytes.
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
  // An absent element yields an empty optional, which never equals Stream, so it answers false
  // just as a storage does.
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

// Each check runs before the tree changes, so a refused write leaves the old element in place. A
// stream of exactly kMaxStreamSize bytes still passes.
void CompoundFile::WriteStream(std::string_view name, std::string_view data) {
  CheckWritable();
  auto u = StorableName(name);
  if (!u) Fail(Kind::InvalidName, "cannot store an element named \"" + std::string(name) + "\"");
  if (data.size() > kMaxStreamSize) Fail(Kind::TooLarge, "stream \"" + std::string(name) + "\" is too large");
  size_t index;
  // The match ignores letter case and type: writing "DATA" removes a stream "Data", or a storage
  // of that name with all it contains, and the new spelling takes over.
  if (FindChild(*root_, *u, &index)) root_->children.erase(root_->children.begin() + ptrdiff_t(index));
  auto node = std::make_unique<Node>();
  node->name = *u;
  node->type = ElementType::Stream;
  node->size = data.size();
  // The bytes are copied, so the caller's buffer need not outlive the call.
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
  // With state 0x0F, bits 0xA0 and mask 0xF0, the kept part is 0x0F and the new part 0xA0, giving
  // 0xAF.
  uint32_t value = (root_->stateBits & ~mask) | (bits & mask);
  // An unchanged value must not set modified_, or the next commit would rewrite the file for
  // nothing.
  if (value == root_->stateBits) return;
  root_->stateBits = value;
  modified_ = true;
}

// A failure at any step throws before modified_ is cleared, so the changes stay pending and a
// later call can try again.
void CompoundFile::Commit() {
  CheckOpen();
  if (!modified_) return;
  if (readOnly_) Fail(Kind::ReadOnly, "the compound file is open read-only: \"" + path_ + "\"");
  if (path_.empty()) {
    // The image grows in a separate string because WriteImage may still read unchanged streams
    // from the old source; Load swaps them afterwards.
    std::string bytes;
    StringSink sink(bytes);
    WriteImage(*root_, source_.get(), miniStreamSectors_, sink);
    Load(std::make_unique<MemorySource>(std::move(bytes)));
  } else {
    struct stat st;
    // The old file's status is taken from the open descriptor, so the replacement gets the mode
    // and owner of the file we hold.
    bool haveOld = fstat(source_->Fd(), &st) == 0;
    // Writing to target_ rather than path_ keeps a symbolic link in place and replaces the file it
    // points to. The descriptor returned is already locked, so the lock passes from old file to
    // new without a gap of ours.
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
  // Commit goes first: if it throws, the object is still open with its tree and lock, and the
  // caller may retry.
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
    // Detach gives the copy its own content, because sector numbers from our source would mean
    // nothing in dest. Elements found only in dest remain, and nothing reaches its file until dest
    // commits.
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
  // Only an existing regular file lends its mode and owner to the copy.
  bool exists = stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Uncommitted changes are included, since the image comes from the tree. keep is false, so no
  // descriptor or lock on the copy is left with us.
  WriteFileReplacing(target, exists ? &st : nullptr, false,
                     [&](Sink& sink) { WriteImage(*root_, source_.get(), miniStreamSectors_, sink); });
}

// Pending changes are in the bytes too, but modified_ stays as it was: this does not count as a
// commit.
std::string CompoundFile::ToBytes() const {
  CheckOpen();
  std::string bytes;
  StringSink sink(bytes);
  WriteImage(*root_, source_.get(), miniStreamSectors_, sink);
  return bytes;
}

}  // namespace ferlo::platform
